// A small owner of everything the seismic unit reads and writes, laid out as
// the job arrays are (first index fastest), with views for the unit.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "seismic/Tx4Seismic.h"

namespace tx4::test {

// One well of samples; ntime is derived from the times as the sample reader
// does, unless given.
struct TestWell {
  std::vector<double> depth, time, density, vp, vs, recorded;
  int traceLength = -1;
};

class SeismicTestJob {
 public:
  // Sentinel in every per-sample output, to see what the modelling touched.
  static constexpr double kUntouched = 7.25;

  explicit SeismicTestJob(double sampleInterval, std::int32_t waveletSize = 1,
                          std::vector<double> wavelet = {1.0})
      : wavelet_(1000, 0.0) {
    settings.SEISMIC_SAMPLE_INTERVAL = sampleInterval;
    settings.SEISMIC_WAVELET_SIZE = waveletSize;
    for (std::size_t i = 0; i < wavelet.size(); ++i) wavelet_[i] = wavelet[i];
    settings.DDCWAVELETVALS = wavelet_;
  }

  // Appends a well's samples and its row of the well table.
  void addWell(const TestWell& well) {
    const auto first = static_cast<std::int32_t>(depth.size()) + 1;
    const auto n = static_cast<std::int32_t>(well.depth.size());
    std::int32_t ntime = well.traceLength;
    if (ntime < 0) {
      double tmin = well.time.at(0), tmax = well.time.at(0);
      for (double t : well.time) {
        if (t < tmin) tmin = t;
        if (t > tmax) tmax = t;
      }
      ntime = static_cast<std::int32_t>(std::floor((tmax - tmin) / settings.SEISMIC_SAMPLE_INTERVAL)) + 1;
    }
    addRow({first, first + n - 1, n, ntime, static_cast<std::int32_t>(rows_.size()) + 1});
    for (std::int32_t r = 0; r < n; ++r) {
      depth.push_back(well.depth.at(r));
      time.push_back(well.time.at(r));
      recorded.push_back(well.recorded.empty() ? 0.0 : well.recorded.at(r));
      density.push_back(well.density.at(r));
      vp.push_back(well.vp.at(r));
      vs.push_back(well.vs.at(r));
    }
  }

  // A table row as given (for rows the data does not fill).
  void addRow(std::array<std::int32_t, 5> row) { rows_.push_back(row); }

  // Sizes the outputs and the work arrays for the wells added; depth and
  // trace capacities can be forced smaller or larger.
  void finish(std::int32_t depthCapacity = -1, std::int32_t traceCapacity = -1) {
    const std::size_t samples = depth.size();
    output.assign(samples, kUntouched);
    rpp.assign(samples, kUntouched);
    modeld.assign(samples * 3, 0.0);
    for (std::size_t s = 0; s < samples; ++s) {
      modeld[s] = density[s];
      modeld[s + samples] = vp[s];
      modeld[s + 2 * samples] = vs[s];
    }
    info.assign(rows_.size() * 5, 0);
    std::int32_t d = 0, t = 0;
    for (std::size_t w = 0; w < rows_.size(); ++w) {
      for (std::size_t c = 0; c < 5; ++c) info[w + c * rows_.size()] = rows_[w][c];
      d = std::max(d, rows_[w][2]);
      t = std::max(t, rows_[w][3]);
    }
    depthRows_ = static_cast<std::size_t>(depthCapacity >= 0 ? depthCapacity : d);
    traceRows_ = static_cast<std::size_t>(traceCapacity >= 0 ? traceCapacity : t);
    const std::size_t spline = std::max(depthRows_, traceRows_);
    wellInd.assign(depthRows_ * 8, 0.0);
    wellInt.assign(traceRows_ * 8, 0.0);
    timeInd.assign(depthRows_, 0.0);
    dataInd.assign(depthRows_, 0.0);
    buffInd.assign(depthRows_, 0.0);
    timeInt.assign(traceRows_, 0.0);
    dataInt.assign(traceRows_, 0.0);
    accel.assign(spline, 0.0);
    splineBuff.assign(spline, 0.0);
  }

  SeismicWellTable wells() const {
    return {{info.data(), rows_.size(), 5}, static_cast<std::int32_t>(rows_.size())};
  }
  SeismicTraceArrays traces() {
    return {depth, time, recorded, {modeld.data(), depth.size(), 3}, output, rpp};
  }
  SeismicWorkArrays work() {
    return {{wellInd.data(), depthRows_, 8}, {wellInt.data(), traceRows_, 8}, timeInd, dataInd, buffInd,
            timeInt,        dataInt,        accel,        splineBuff};
  }

  void model() { MODELSEISMIC(wells(), traces(), settings, work(), table); }
  SeismicCorrelation correlate() const {
    return CORRELATESEISMIC(wells(), recorded, output, settings.SEISMIC_WAVELET_SIZE);
  }
  // Sample values of the well table's row w (1-based), first to last.
  std::vector<double> wellOutput(std::size_t w) const {
    const std::int32_t first = rows_.at(w - 1)[0], last = rows_.at(w - 1)[1];
    return {output.begin() + first - 1, output.begin() + last};
  }
  double ind(std::size_t r, std::size_t c) const { return wellInd[(r - 1) + (c - 1) * depthRows_]; }
  double grid(std::size_t i, std::size_t c) const { return wellInt[(i - 1) + (c - 1) * traceRows_]; }

  SeismicModelSettings settings;
  CosineWindowTable table;
  std::vector<double> depth, time, recorded, density, vp, vs;
  std::vector<double> output, rpp, modeld;
  std::vector<std::int32_t> info;
  std::vector<double> wellInd, wellInt, timeInd, dataInd, buffInd, timeInt, dataInt, accel, splineBuff;

 private:
  std::vector<double> wavelet_;
  std::vector<std::array<std::int32_t, 5>> rows_;
  std::size_t depthRows_ = 0, traceRows_ = 0;
};

// A well of n samples every 2 m from depth 1000, with time rising by
// timeStep per sample from startTime, and layered rock properties whose
// impedance changes at a few depths.
inline TestWell layeredWell(int n, double startTime, double timeStep, double shift = 0.0) {
  TestWell well;
  for (int r = 0; r < n; ++r) {
    well.depth.push_back(1000.0 + 2.0 * r);
    well.time.push_back(startTime + timeStep * r);
    const int layer = (r + static_cast<int>(shift)) / 9 % 3;
    well.density.push_back(2.2 + 0.15 * layer + 0.002 * r);
    well.vp.push_back(2800.0 + 400.0 * layer + 3.0 * r);
    well.vs.push_back(1400.0 + 200.0 * layer);
    well.recorded.push_back(std::sin(0.37 * r + shift));
  }
  return well;
}

}  // namespace tx4::test
