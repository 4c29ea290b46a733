// Row statistics of the sample data and the tolerances derived from them.
//
// While the samples are read, every model row accumulates the minimum,
// maximum, count, sum and sum of squares of its finite values. When the data
// has ended the rows are summarised (constant rows widened, rows without data
// given minimum 0, maximum 2, mean 1), and from the spread of each row
//   d(r) = 0.9 (|mean - min| + |max - mean|)
// and the ratios q = tolerance / d(r) of the rows with a given tolerance,
// rows asking for an automatic tolerance get d(r) times a ratio chosen by the
// kind of row (mean ratio for curves, min(qmin, 0.01) for automatic rows,
// qmin for inequalities, the average of qmin and qmean otherwise), and the
// synthetic rows get 0.9 (max - min) min(qmin, 0.01). The weights, the
// coefficient tolerances, the per-sample tolerances and the rows that count
// in the error follow from the final row tolerances.
#pragma once

#include <array>
#include <cstdint>

#include "core/JobArrays.h"
#include "core/MissingValues.h"
#include "core/Settings.h"

namespace tx4 {

// Work values of one sample-data read, per model row: BBFIRST is true until
// the row's first finite value; DDCNT counts its finite values.
struct RowAccumulators {
  std::array<bool, MAXMODELROWS> BBFIRST;
  std::array<double, MAXMODELROWS> DDCNT, DDSUM, DDSUMSQ;
  RowAccumulators() { reset(); }
  void reset() {
    BBFIRST.fill(true);
    DDCNT.fill(0.0);
    DDSUM.fill(0.0);
    DDSUMSQ.fill(0.0);
  }
};

// The statistics step for value v of row r (1..63): a non-finite value is
// passed over; otherwise it updates DDCSAMPMIN(r) and DDCSAMPMAX(r) of
// `arrays` (created for at least r rows) and the accumulators.
inline void ADDROWSTATISTIC(std::int32_t r, double v, RowAccumulators& acc, JobArrays& arrays) {
  if (!ISFINITE(v)) return;
  const std::size_t k = static_cast<std::size_t>(r - 1);
  double& lo = arrays.DDCSAMPMIN(static_cast<std::size_t>(r));
  double& hi = arrays.DDCSAMPMAX(static_cast<std::size_t>(r));
  if (acc.BBFIRST[k]) {
    lo = v;
    hi = v;
  } else {
    if (v <= lo) lo = v;
    if (v >= hi) hi = v;
  }
  acc.DDSUM[k] += v;
  acc.DDSUMSQ[k] += v * v;
  acc.DDCNT[k] += 1.0;
  acc.BBFIRST[k] = false;
}

// The post-processing once the data has ended, over the NNCSAMPLES samples
// stored in `arrays` and rows 1..NNCMDLROWS: widening and summary of the
// rows (DDCSAMPMIN, DDCSAMPMAX, DDCSAMPAVG), automatic and synthetic row
// tolerances (model.DDCMDLTOLS), row weights 1 / max(1e-6, tolerance)
// (model.DDCMDLWEIGHT; a not-a-number tolerance keeps a not-a-number
// weight), coefficient tolerances (model.DDCPARTOL, (r-1) x columns + c),
// per-sample tolerances below -1e-7 replaced by the row tolerance
// (DDCSAMPTOLS), and the rows in the error (model.BBCISINERROR, all 63).
void FINISHROWSTATISTICS(const RowAccumulators& acc, JobArrays& arrays, ModelDefinition& model);

}  // namespace tx4
