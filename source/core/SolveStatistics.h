// What one evaluation of a candidate over the samples returns: summary
// values and the mean fraction of each mineral column. The CPU evaluation
// fills it today; the GPU path fills the same struct from the device.
//
// Both paths also speak of the values by position, r(1)..r(6), in two orders.
// The mapping, written here once:
//
//   field              CPU evaluation   device solve
//   meanError               r(1)            r(2)
//   meanPenalty             r(2)            r(3)
//   meanErrorPenalty        r(3)            r(4)
//   meanMetric              r(4)            -    (the evaluation combines it
//                                                 from the device's means)
//   meanFitNorm             -               r(1)
//   conditionNumber         r(5)            r(5)
//   penalisedSamples        r(6)            r(6)
//   DDAVGFRACS(1..nC)       mean truncated and scaled fraction of each column
//
// Means are over the samples that count in the metric; not-a-number when no
// sample could be counted, so that the candidate ranks below every other.
#pragma once

#include <array>
#include <limits>

#include "core/Limits.h"

namespace tx4 {

struct SolveStatistics {
  double meanError = 0.0;         // mean error of the counted samples
  double meanPenalty = 0.0;       // mean penalty total
  double meanErrorPenalty = 0.0;  // mean of penalty x error
  double meanMetric = 0.0;        // mean per-sample metric
  double meanFitNorm = 0.0;       // mean best fit norm (device only)
  double conditionNumber = 0.0;   // condition number of the model's system
  double penalisedSamples = 0.0;  // counted samples that the metric penalised
  std::array<double, MAXMODELCOLS> DDAVGFRACS{};  // mean fraction of column j at [j - 1]

  // r(1..6) of the CPU evaluation, at [0]..[5].
  std::array<double, 6> cpuPositional() const {
    return {meanError, meanPenalty, meanErrorPenalty, meanMetric, conditionNumber, penalisedSamples};
  }
  // r(1..6) of the device solve, at [0]..[5].
  std::array<double, 6> devicePositional() const {
    return {meanFitNorm, meanError, meanPenalty, meanErrorPenalty, conditionNumber, penalisedSamples};
  }
  // The named values of the device's r(1..6); the other fields are left.
  void setFromDevicePositional(const std::array<double, 6>& r) {
    meanFitNorm = r[0];
    meanError = r[1];
    meanPenalty = r[2];
    meanErrorPenalty = r[3];
    conditionNumber = r[4];
    penalisedSamples = r[5];
  }
};

}  // namespace tx4
