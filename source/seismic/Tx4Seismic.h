// Seismic modelling: a synthetic seismogram per well from the solved density
// and velocities, and its correlation with the recorded trace.
//
// The unit knows nothing of jobs. The caller passes views of its arrays:
// the per-well table, the per-sample traces, the settings and the work
// arrays sized for the largest well. Samples are numbered from 1; sample s
// is element s - 1 of every per-sample span. The modelling allocates
// nothing and is not re-entrant (it writes the work arrays and the
// process-wide smoothing table).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "seismic/SeismicArrays.h"
#include "seismic/SeismicKernels.h"

namespace tx4 {

// Per-well sample ranges.
struct SeismicWellTable {
  // IICWELLINFO (wells x 5, first index fastest): column 1 first sample,
  // 2 last sample, 3 number of samples n, 4 trace length ntime on the time
  // grid, 5 well number. A row whose range does not lie within the samples
  // (first = last = 0 for a well that is not in the data) is skipped.
  ColumnMajor<const std::int32_t> IICWELLINFO;
  // INPUT_WELL_COUNT: rows of the table to use (at most its rows).
  std::int32_t INPUT_WELL_COUNT = 0;
};

// Per-sample inputs and outputs, one entry per sample read (the spans may be
// longer; ranges beyond the shortest of them are skipped).
struct SeismicTraceArrays {
  std::span<const double> DDCSEISDEPTH;      // depth of the seismic value
  std::span<const double> DDCSEISTIME;       // seismic time
  std::span<const double> DDCSEISINPUT;      // recorded amplitude
  ColumnMajor<const double> DDCSEISMODELD;   // samples x 3: density, P velocity, S velocity
  std::span<double> DDCSEISOUTPUT;           // out: synthetic, scaled to the recorded range
  std::span<double> DDCSEISRPP;              // out: reflection coefficient back at the sample
};

// The SEISMIC_ settings the modelling reads.
struct SeismicModelSettings {
  std::int32_t SEISMIC_WAVELET_SIZE = 0;     // negative counts as 0
  double SEISMIC_SAMPLE_INTERVAL = 0.0;      // time step of the grid; 0 or less models no well
  std::span<const double> DDCWAVELETVALS;    // wavelet values (the first SEISMIC_WAVELET_SIZE are used)
  // Kept by the settings but without influence on the modelling: the
  // smoothing width is fixed at 23 depth samples.
  std::int32_t SEISMIC_LOG_SMOOTHING_WINDOW = 0;
  double SEISMIC_TRACE_OFFSET = 0.0;
};

// Work arrays for one well, sized for the largest: D = NNCMAXDPTHSAMPS
// depth samples, T = NNCMAXTRACELEN grid samples, NNCSPLNEXTENT = max(D, T).
// Their contents matter only during one call of MODELSEISMIC. A well larger
// than the arrays gets no synthetic.
struct SeismicWorkArrays {
  ColumnMajor<double> DDCWELLIND;   // D x 8 (columns as WellColumn)
  ColumnMajor<double> DDCWELLINT;   // T x 8
  std::span<double> DDCTIMEIND;     // D
  std::span<double> DDCDATAIND;     // D
  std::span<double> DDCBUFFIND;     // D
  std::span<double> DDCTIMEINT;     // T
  std::span<double> DDCDATAINT;     // T
  std::span<double> DDCSPLNACCEL;   // NNCSPLNEXTENT
  std::span<double> DDCSPLNBUFF;    // NNCSPLNEXTENT
};

// The smoothing weight table, filled once for the width in use.
struct CosineWindowTable {
  std::array<double, kCosineTableExtent> DDCOS{};
  std::int32_t NNCOSWIDTH = 0;
};

// The table that lives for the whole process, across wells and
// optimisations.
CosineWindowTable& processCosineWindowTable();

// MODELSEISMIC: for each well row 1..INPUT_WELL_COUNT in order, the
// synthetic of MODELWELLSYNTHETIC brought back to the well's samples, stored
// in DDCSEISOUTPUT (scaled to the recorded range by scaleSyntheticToRecorded)
// and DDCSEISRPP. Rows whose range is not within the samples are skipped and
// write nothing; a well that cannot be modelled (see MODELWELLSYNTHETIC, or
// a count n that differs from last - first + 1) gets not-a-number in both
// outputs, so that the correlation takes no pairs from it. Samples outside
// all wells are not touched. Uses the process-wide smoothing table.
void MODELSEISMIC(const SeismicWellTable& wells, const SeismicTraceArrays& traces,
                  const SeismicModelSettings& settings, const SeismicWorkArrays& work);
// The same with an explicit smoothing table.
void MODELSEISMIC(const SeismicWellTable& wells, const SeismicTraceArrays& traces,
                  const SeismicModelSettings& settings, const SeismicWorkArrays& work, CosineWindowTable& table);

// MODELWELLSYNTHETIC: from DDCWELLIND rows 1..n, columns 1 to 6 (depth,
// time, angle, density, P and S velocity), fills the time-grid work arrays
// (DDCWELLINT rows 1..ntime) and DDCWELLIND columns 7 (reflection
// coefficient) and 8 (unscaled synthetic). Returns false, with no meaning in
// the outputs, when the well cannot be modelled: n < 2, ntime < 2, a count
// beyond the work arrays, a sample interval that is not finite and above 0,
// times that are not finite or not strictly increasing, or a grid origin
// beyond 32-bit multiples of the interval.
bool MODELWELLSYNTHETIC(std::int32_t n, std::int32_t ntime, const SeismicModelSettings& settings,
                        const SeismicWorkArrays& work, CosineWindowTable& table);

// Maps one well's synthetic onto the range of its recorded trace (both
// spans over the well's samples). When both take negative and positive
// values the synthetic is stretched about 0 by the smaller ratio of the
// extremes of equal sign; otherwise its range is mapped linearly onto the
// recorded range. A synthetic without range is set to the middle of the
// recorded range. Extremes are taken over finite values only; without any
// finite recorded or synthetic value nothing changes.
void scaleSyntheticToRecorded(std::span<const double> recorded, std::span<double> synthetic);

// Result of CORRELATESEISMIC.
struct SeismicCorrelation {
  double r = -999.0;        // Pearson coefficient (the best of the pooled and the thirds)
  double slope = 1.0;       // least-squares line of the synthetic on the recorded amplitude
  double intercept = 0.0;
};

// CORRELATESEISMIC: pools the pairs (recorded DDCSEISINPUT, synthetic
// DDCSEISOUTPUT) of every well's window first + W/2 .. last - W/2
// (W = SEISMIC_WAVELET_SIZE, negative counting as 0), skipping pairs with a
// value that is not finite. With more than 10 pairs: r, slope and intercept
// of the pooled pairs. Windows longer than 61 samples also feed three bins,
// the first, middle and last third of each window, shared by all wells; when
// every bin holds more than 10 pairs, r becomes the largest of the pooled and
// the bin coefficients. A series without spread (all values equal) has no
// coefficient: not-a-number, and a bin without one does not enter the
// largest. With 10 pairs or fewer the result is (-999, 1, 0).
SeismicCorrelation CORRELATESEISMIC(const SeismicWellTable& wells, std::span<const double> DDCSEISINPUT,
                                    std::span<const double> DDCSEISOUTPUT, std::int32_t SEISMIC_WAVELET_SIZE);

// COUNTSEISMICMISFITS: number of samples of the same windows whose synthetic
// differs from the recorded amplitude by more than tolerance times the range
// of the finite recorded amplitudes over all samples.
double COUNTSEISMICMISFITS(const SeismicWellTable& wells, std::span<const double> DDCSEISINPUT,
                           std::span<const double> DDCSEISOUTPUT, std::int32_t SEISMIC_WAVELET_SIZE,
                           double tolerance);

}  // namespace tx4
