#include "job/RowStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/NanRules.h"

namespace tx4 {

namespace {

constexpr double CONSTANT_ROW = 1e-6;   // a row whose values span less than this is widened
constexpr double ZERO = 1e-7;           // zero and sign tests
constexpr double SPREAD_FACTOR = 0.9;
constexpr double QMIN_START = 0.5;
constexpr double AUTOMATIC_CAP = 0.01;  // ratio cap of automatic and synthetic rows
constexpr double WEIGHT_FLOOR = 1e-6;

std::size_t at(int r) { return static_cast<std::size_t>(r - 1); }

// Gives a row whose values are all (nearly) the same a range to work with.
void widenConstantRow(double& lo, double& hi, std::int32_t isAuto) {
  if (std::abs(hi - lo) >= CONSTANT_ROW) return;
  const double v = hi;
  if (isAuto % 2 != 0) {
    lo = 0.0;
    hi = 1.0;
  } else if (std::abs(v - 1.0) < ZERO) {
    lo = 0.0;
  } else if (std::abs(v) < ZERO) {
    lo = -0.1;
    hi = 0.1;
  } else {
    const double w = std::max(0.1, std::abs(v) / 20.0);
    lo = v - w / 2.0;
    hi = v + w / 2.0;
  }
}

}  // namespace

void FINISHROWSTATISTICS(const RowAccumulators& acc, JobArrays& arrays, ModelDefinition& model) {
  const int R = std::clamp(model.NNCMDLROWS, 0, std::min<int>(MAXMODELROWS, static_cast<int>(arrays.DDCSAMPMIN.size())));
  const int firstSynthetic = model.NNCMDLROWS - model.NNCSYNTHROWS + 1;
  auto& lo = arrays.DDCSAMPMIN;
  auto& hi = arrays.DDCSAMPMAX;
  auto& mean = arrays.DDCSAMPAVG;

  // Steps 1 and 2: widening, then the summary of each row.
  for (int r = 1; r <= R; ++r) widenConstantRow(lo(r), hi(r), model.IICROWISAUTO[at(r)]);
  for (int r = 1; r <= R; ++r) {
    if (acc.BBFIRST[at(r)]) {
      lo(r) = 0.0;
      hi(r) = 2.0;
      mean(r) = 1.0;
    } else {
      mean(r) = acc.DDSUM[at(r)] / acc.DDCNT[at(r)];
    }
  }

  // Step 3: spreads and the ratios of the rows with a given tolerance.
  std::array<double, MAXMODELROWS> spread{};
  double qmin = QMIN_START, qsum = 0.0;
  int qcount = 0;
  for (int r = 1; r <= R; ++r) {
    spread[at(r)] = (std::abs(mean(r) - lo(r)) + std::abs(hi(r) - mean(r))) * SPREAD_FACTOR;
    const double tol = model.DDCMDLTOLS[at(r)];
    if (std::abs(hi(r) - lo(r)) > ZERO && tol > ZERO) {
      const double q = tol / spread[at(r)];
      if (q > ZERO) {
        if (q < qmin) qmin = q;
        qsum += q;
        ++qcount;
      }
    }
  }
  const double qmean = qcount > 0 ? qsum / qcount : qmin;
  const double qcapped = std::min(qmin, AUTOMATIC_CAP);

  // Step 4: automatic and synthetic row tolerances.
  for (int r = 1; r <= R; ++r) {
    double& tol = model.DDCMDLTOLS[at(r)];
    const double d = spread[at(r)];
    if (tol < -ZERO) {
      if (model.IICROWISCRV[at(r)] != 0) tol = d * qmean;
      else if (model.IICROWISAUTO[at(r)] != 0) tol = d * qcapped;
      else if (model.IICROWRELN[at(r)] != 0) tol = d * qmin;
      else tol = d * (qmin + qmean) * 0.5;
    } else if (r >= firstSynthetic) {
      const double e = (hi(r) - lo(r)) * SPREAD_FACTOR;
      if (e > ZERO) tol = qcapped * e;
    }
  }

  // Steps 5 and 6: weights and coefficient tolerances.
  const int m = std::clamp(model.MODEL_NUM_MINERALS_COLUMNS, 0, MAXMODELCOLS);
  for (int r = 1; r <= R; ++r) {
    const double tol = model.DDCMDLTOLS[at(r)];
    model.DDCMDLWEIGHT[at(r)] = 1.0 / maxKeepingNaN(WEIGHT_FLOOR, tol);
    for (int c = 1; c <= m; ++c) model.DDCPARTOL[static_cast<std::size_t>((r - 1) * m + c - 1)] = tol;
  }

  // Step 7: per-sample tolerances that ask for the row tolerance.
  const std::size_t rowsInTable = arrays.DDCSAMPTOLS.rows();
  const std::size_t samples = std::min<std::size_t>(arrays.NNCSAMPLES > 0 ? arrays.NNCSAMPLES : 0,
                                                    arrays.DDCSAMPTOLS.cols());
  const int tolRows = std::min<int>(R, static_cast<int>(rowsInTable));
  double* tols = arrays.DDCSAMPTOLS.data();
  for (std::size_t s = 0; s < samples; ++s) {
    double* column = tols + s * rowsInTable;
    for (int r = 1; r <= tolRows; ++r)
      if (column[at(r)] < -ZERO) column[at(r)] = model.DDCMDLTOLS[at(r)];
  }

  // Step 8: rows that count in the error.
  model.BBCISINERROR.fill(false);
  for (int r = 1; r <= R && r < firstSynthetic; ++r) {
    model.BBCISINERROR[at(r)] = model.IICROWRELN[at(r)] == 0 && model.DDCMDLTOLS[at(r)] > ZERO &&
                                model.IICROWISCRV[at(r)] != 0 && model.IICROWISAUTO[at(r)] == 0;
  }
}

}  // namespace tx4
