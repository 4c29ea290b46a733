/*
 * Models one well at a time on a regular time grid and brings the result back to the depth
 * samples. MODELSEISMIC copies a well's samples into the work table, MODELWELLSYNTHETIC resamples
 * them to the grid by spline, computes reflectivity and convolution there and resamples both back,
 * and scaleSyntheticToRecorded fits the amplitudes to the recorded trace. The work arrays and the
 * smoothing table are shared by all wells, so wells run strictly one after another and each starts
 * from cleared arrays. Range and capacity tests come before the loops because the copying helpers
 * check nothing themselves.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "seismic/Tx4Seismic.h"

namespace tx4 {
namespace {

// The smoothing width in depth samples; the settings' smoothing window does
// not change it.
constexpr std::int32_t kSmoothingWidth = 23;

// Largest sample number that every per-sample array can hold.
std::size_t sampleCapacity(const SeismicTraceArrays& t) {
  std::size_t capacity = t.DDCSEISDEPTH.size();
  for (std::size_t size : {t.DDCSEISTIME.size(), t.DDCSEISINPUT.size(), t.DDCSEISOUTPUT.size(), t.DDCSEISRPP.size()})
    capacity = std::min(capacity, size);
  // With fewer than three model columns the capacity is 0, so rangeWithin rejects every well and
  // no output is written.
  if (t.DDCSEISMODELD.cols < 3) return 0;
  return std::min(capacity, t.DDCSEISMODELD.rows);
}

// The sign tests come first, so the cast to an unsigned type only sees a positive number.
bool rangeWithin(std::int32_t first, std::int32_t last, std::size_t samples) {
  return first >= 1 && last >= first && static_cast<std::size_t>(last) <= samples;
}

// The spline buffers count here and in traceCapacity, because the knots are depth rows on the way
// to the grid and grid rows on the way back.
std::size_t depthCapacity(const SeismicWorkArrays& w) {
  if (w.DDCWELLIND.cols < kWellColumns) return 0;
  return std::min({w.DDCWELLIND.rows, w.DDCTIMEIND.size(), w.DDCDATAIND.size(), w.DDCBUFFIND.size(),
                   w.DDCSPLNACCEL.size(), w.DDCSPLNBUFF.size()});
}

std::size_t traceCapacity(const SeismicWorkArrays& w) {
  if (w.DDCWELLINT.cols < kWellColumns) return 0;
  return std::min({w.DDCWELLINT.rows, w.DDCTIMEINT.size(), w.DDCDATAINT.size(), w.DDCSPLNACCEL.size(),
                   w.DDCSPLNBUFF.size()});
}

// Spline knots must be finite and strictly increasing.
bool strictlyIncreasingFinite(std::span<const double> values, std::int32_t count) {
  for (std::int32_t i = 1; i <= count; ++i) {
    if (!std::isfinite(at(values, i))) return false;
    if (i > 1 && !(at(values, i) > at(values, i - 1))) return false;
  }
  return true;
}

void clearAll(std::span<double> values) { std::fill(values.begin(), values.end(), 0.0); }

// Does not check lengths: both spans must hold count values, which the callers ensure through the
// capacity tests.
void copyRows(std::span<const double> from, std::span<double> to, std::int32_t count) {
  std::copy(from.begin(), from.begin() + count, to.begin());
}

struct FiniteRange {
  // The limits start inverted so that the first finite value replaces both; they have no meaning
  // while any is false.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool any = false;
};

// Extremes over the finite values; a missing amplitude has no place in the
// range of a trace.
FiniteRange finiteRange(std::span<const double> values) {
  FiniteRange range;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    if (v < range.lo) range.lo = v;
    if (v > range.hi) range.hi = v;
    range.any = true;
  }
  return range;
}

// Needs a range that passed rangeWithin, since it writes both outputs without a further test.
void markNotModelled(const SeismicTraceArrays& traces, std::int32_t first, std::int32_t last) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  for (std::int32_t s = first; s <= last; ++s) {
    at(traces.DDCSEISOUTPUT, s) = none;
    at(traces.DDCSEISRPP, s) = none;
  }
}

}  // namespace

// The table is built on the first call and then shared; nothing here guards later writes to it by
// several threads.
CosineWindowTable& processCosineWindowTable() {
  static CosineWindowTable table;
  return table;
}

void scaleSyntheticToRecorded(std::span<const double> recorded, std::span<double> synthetic) {
  const FiniteRange in = finiteRange(recorded);
  const FiniteRange out = finiteRange(synthetic);
  if (!in.any || !out.any) return;
  double scale = 0.0;
  double offset = 0.0;
  if (in.lo < 0.0 && in.hi > 0.0 && out.lo < 0.0 && out.hi > 0.0) {
    // Stretch about 0 until the first side reaches the recorded extreme of
    // the same sign; 0 stays 0.
    const double byMaximum = in.hi / out.hi;
    const double byMinimum = in.lo / out.lo;
    scale = byMinimum < byMaximum ? byMinimum : byMaximum;
  } else if (out.hi > out.lo) {
    // Recorded 2 to 6 and synthetic 0 to 1 give scale 4 and offset 0.5 * (8 - 4) = 2, so 0 becomes
    // 2 and 1 becomes 6.
    scale = (in.hi - in.lo) / (out.hi - out.lo);
    offset = 0.5 * ((in.lo + in.hi) - scale * (out.lo + out.hi));
  } else {
    // A constant synthetic has no range to map: it lies flat at the middle of
    // the recorded range.
    offset = 0.5 * (in.lo + in.hi);
  }
  // A not-a-number in the synthetic stays one, even when scale is 0.
  for (double& v : synthetic) v = scale * v + offset;
}

bool MODELWELLSYNTHETIC(std::int32_t n, std::int32_t ntime, const SeismicModelSettings& settings,
                        const SeismicWorkArrays& work, CosineWindowTable& table) {
  const double dt = settings.SEISMIC_SAMPLE_INTERVAL;
  const auto& ind = work.DDCWELLIND;
  const auto& grid = work.DDCWELLINT;
  if (n < 2 || ntime < 2 || !fits(n, depthCapacity(work)) || !fits(ntime, traceCapacity(work))) return false;
  if (!(dt > 0.0) || !std::isfinite(dt)) return false;
  if (!strictlyIncreasingFinite(ind.column(kWellTime), n)) return false;

  clearAll(work.DDCDATAIND);
  clearAll(grid.all());
  copyRows(ind.column(kWellTime), work.DDCTIMEIND, n);

  // The grid starts at the multiple of dt at or just below the earliest time.
  double tmin = at(work.DDCTIMEIND, 1);
  for (std::int32_t r = 2; r <= n; ++r) tmin = std::min(tmin, at(work.DDCTIMEIND, r));
  // With dt = 4 and an earliest time of 10, origin is 2 and the grid runs 8, 12, 16 and so on.
  const double origin = std::floor(tmin / dt);
  // Tested before the cast, because converting a double outside the integer's range is undefined.
  if (!(origin >= std::numeric_limits<std::int32_t>::min() && origin <= std::numeric_limits<std::int32_t>::max()))
    return false;
  const auto k = static_cast<std::int32_t>(origin);
  for (std::int32_t i = 1; i <= ntime; ++i) at(work.DDCTIMEINT, i) = (i - 1) * dt + k * dt;

  // Depth to time, column by column; the elastic columns are smoothed first
  // (only for the resampling: DDCWELLIND keeps them as they are).
  for (std::size_t c = kWellDepth; c <= kWellVs; ++c) {
    // DDCDATAIND is a scratch copy refilled for each column, so smoothing it leaves the well table
    // alone.
    copyRows(ind.column(c), work.DDCDATAIND, n);
    if (c >= kWellDensity)
      SMOOTHCOSINEWINDOW(n, work.DDCDATAIND, work.DDCBUFFIND, kSmoothingWidth, table.NNCOSWIDTH, table.DDCOS);
    RESAMPLEBYSPLINE(n, work.DDCTIMEIND, work.DDCDATAIND, ntime, work.DDCTIMEINT, work.DDCDATAINT,
                     work.DDCSPLNACCEL, work.DDCSPLNBUFF);
    copyRows(work.DDCDATAINT, grid.column(c), ntime);
  }

  COMPUTEREFLECTIVITYCOLUMN(ntime, grid);
  CONVOLVEWAVELET(ntime, grid, settings.DDCWAVELETVALS, settings.SEISMIC_WAVELET_SIZE);

  // Back to depth. The knots are the resampled time column, which
  // reproduces the grid times; it must still increase strictly.
  clearAll(work.DDCTIMEINT);
  clearAll(work.DDCDATAINT);
  // The roles are now swapped: grid times are the knots and DDCTIMEIND, unchanged since the start,
  // holds the points to evaluate.
  copyRows(grid.column(kWellTime), work.DDCTIMEINT, ntime);
  if (!strictlyIncreasingFinite(work.DDCTIMEINT, ntime)) return false;
  for (std::size_t c : {std::size_t{kWellReflectivity}, std::size_t{kWellSynthetic}}) {
    copyRows(grid.column(c), work.DDCDATAINT, ntime);
    RESAMPLEBYSPLINE(ntime, work.DDCTIMEINT, work.DDCDATAINT, n, work.DDCTIMEIND, work.DDCDATAIND,
                     work.DDCSPLNACCEL, work.DDCSPLNBUFF);
    copyRows(work.DDCDATAIND, ind.column(c), n);
  }
  return true;
}

void MODELSEISMIC(const SeismicWellTable& wells, const SeismicTraceArrays& traces,
                  const SeismicModelSettings& settings, const SeismicWorkArrays& work) {
  MODELSEISMIC(wells, traces, settings, work, processCosineWindowTable());
}

void MODELSEISMIC(const SeismicWellTable& wells, const SeismicTraceArrays& traces,
                  const SeismicModelSettings& settings, const SeismicWorkArrays& work, CosineWindowTable& table) {
  const auto& info = wells.IICWELLINFO;
  if (info.cols < 4) return;
  // A negative count becomes 0 and one beyond the table is cut to its rows: 12 wells with 9 rows
  // gives 9.
  const std::int32_t wellCount =
      static_cast<std::int32_t>(std::min<std::size_t>(std::max(wells.INPUT_WELL_COUNT, 0), info.rows));
  const std::size_t samples = sampleCapacity(traces);
  const auto& ind = work.DDCWELLIND;

  for (std::int32_t w = 1; w <= wellCount; ++w) {
    const std::int32_t first = info(w, 1);
    const std::int32_t last = info(w, 2);
    const std::int32_t n = info(w, 3);
    const std::int32_t ntime = info(w, 4);
    // Must precede every write for the well, as even the not-a-number marking needs a valid range.
    if (!rangeWithin(first, last, samples)) continue;

    clearAll(ind.all());
    clearAll(work.DDCWELLINT.all());
    clearAll(work.DDCDATAIND);
    clearAll(work.DDCDATAINT);
    clearAll(work.DDCTIMEIND);
    // A well from sample 11 to 20 must state n = 10; otherwise rows and samples would not pair up.
    if (n != last - first + 1 || !fits(n, depthCapacity(work))) {
      markNotModelled(traces, first, last);
      continue;
    }
    for (std::int32_t r = 1; r <= n; ++r) {
      const std::int32_t s = first + r - 1;
      ind(r, kWellDepth) = at(traces.DDCSEISDEPTH, s);
      ind(r, kWellTime) = at(traces.DDCSEISTIME, s);
      ind(r, kWellAngle) = 0.0;
      ind(r, kWellDensity) = traces.DDCSEISMODELD(s, 1);
      ind(r, kWellVp) = traces.DDCSEISMODELD(s, 2);
      ind(r, kWellVs) = traces.DDCSEISMODELD(s, 3);
    }
    if (!MODELWELLSYNTHETIC(n, ntime, settings, work, table)) {
      markNotModelled(traces, first, last);
      continue;
    }
    for (std::int32_t s = first; s <= last; ++s) {
      const std::int32_t r = s - first + 1;
      at(traces.DDCSEISOUTPUT, s) = ind(r, kWellSynthetic);
      at(traces.DDCSEISRPP, s) = ind(r, kWellReflectivity);
    }
    // Runs after the whole well is stored, since the extremes cover all its samples. Spans count
    // from 0, hence first - 1. The reflection coefficients stay unscaled.
    scaleSyntheticToRecorded(traces.DDCSEISINPUT.subspan(first - 1, n), traces.DDCSEISOUTPUT.subspan(first - 1, n));
  }
}

}  // namespace tx4
