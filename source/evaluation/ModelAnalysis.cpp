#include "evaluation/ModelAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "evaluation/ModelMatrix.h"
#include "core/MissingValues.h"

namespace tx4 {

namespace {

constexpr double SAME_ROW = 1e-7;          // coefficient-independence and shape tests
constexpr double CLOSURE_THRESHOLD = 10.0;
constexpr double LIQUID_THRESHOLD = 122.0;
constexpr double INEQUALITY_THRESHOLD = 1.0;

// Penalty entry of each of the 13 active pairs, in pair order.
constexpr std::array<int, NUMPENALTYPAIRS> PAIRENTRIES = {1, 2, 3, 4, 8, 9, 7, 5, 6, 24, 25, 22, 23};

// A group counts as on when the use flag of one of its entries is not 0
// (unlike the pairs, which need a flag above 0).
bool entryOn(const PenaltyTable& p, int e) { return p.IICMTPNLTYUSE[e - 1] != 0; }
double valueIfOn(const PenaltyTable& p, int e) { return entryOn(p, e) ? p.DDCMTPNLTYVAL[e - 1] : 0.0; }

struct PenaltyGroups {
  bool fraction, liquid, inequality;
  double cF, cL, cI;
};

PenaltyGroups groupsOf(const PenaltyTable& p) {
  return {entryOn(p, 1) || entryOn(p, 2), entryOn(p, 3) || entryOn(p, 4), entryOn(p, 8) || entryOn(p, 9),
          valueIfOn(p, 2) + valueIfOn(p, 1),  valueIfOn(p, 4) + valueIfOn(p, 3),  valueIfOn(p, 9) + valueIfOn(p, 8)};
}

// Model rows 1..rows, columns 1..columns of slot s after a full build, row
// index fastest with leading dimension 63.
void buildAt(std::span<const double> limits, std::int32_t s, OptimisationSettings& settings,
             std::vector<double>& matrix) {
  BUILDMODELMATRIX(settings.model.NNCCOEFFS, limits, s, settings);
  const std::span<const double> built = settings.matrices.modelMatrix(s);
  matrix.assign(built.begin(), built.end());
}

// What classifies one row: the largest, smallest and sum of its entries at
// the upper limits, the largest change between the limits, and the largest
// signed distance from the fluid pattern.
struct RowShape {
  double mx = -std::numeric_limits<double>::infinity();
  double mn = std::numeric_limits<double>::infinity();
  double sm = 0.0;
  double Z = -std::numeric_limits<double>::infinity();
  double fluidGap = -std::numeric_limits<double>::infinity();
};

RowShape shapeOf(int r, int columns, const std::vector<double>& atMin, const std::vector<double>& atMax,
                 const std::array<int, MAXMODELCOLS>& fluid) {
  RowShape shape;
  for (int j = 1; j <= columns; ++j) {
    const double hi = atMax[planeIndex(r, j)], lo = atMin[planeIndex(r, j)];
    if (hi > shape.mx) shape.mx = hi;
    if (hi < shape.mn) shape.mn = hi;
    shape.sm += hi;
    const double change = std::abs(hi - lo);
    if (change > shape.Z) shape.Z = change;
    const double gap = fluid[static_cast<std::size_t>(j - 1)] - hi;
    if (gap > shape.fluidGap) shape.fluidGap = gap;
  }
  return shape;
}

bool near(double a, double b) { return std::abs(a - b) <= SAME_ROW; }

void classifyRow(int r, std::int32_t relation, const RowShape& shape, int fluidCount, const PenaltyGroups& g,
                 PenaltyTable& p) {
  if (shape.Z > SAME_ROW || relation == 0) return;
  const bool unitShape = near(1.0, shape.mx) && near(0.0, shape.mn);
  // A closure row has every coefficient 1: the test "largest 1, smallest 0,
  // sum 1" would describe a bound on one mineral, and no row that adds up
  // all the fractions would ever be recognised.
  const bool closureShape = near(1.0, shape.mx) && near(1.0, shape.mn);
  if (g.fraction && closureShape && relation == 1) {
    p.rowViolation(r, 1, 1) = CLOSURE_THRESHOLD;
    p.rowViolation(r, 2, 1) = g.cF;
    return;
  }
  if (g.liquid && unitShape && near(static_cast<double>(fluidCount), shape.sm) && relation == -1 &&
      std::abs(shape.fluidGap) <= SAME_ROW) {
    p.rowViolation(r, 1, 2) = LIQUID_THRESHOLD;
    p.rowViolation(r, 2, 2) = g.cL;
    return;
  }
  if (g.inequality) {
    p.rowViolation(r, 1, 2) = INEQUALITY_THRESHOLD;
    p.rowViolation(r, 2, 2) = g.cI;
  }
}

}  // namespace

void COMPILEACTIVEPENALTYPAIRS(PenaltyTable& penalties) {
  penalties.DDCACTPNLTYPAIRS.fill(0.0);
  for (std::size_t pair = 0; pair < PAIRENTRIES.size(); ++pair) {
    const int e = PAIRENTRIES[pair];
    const double threshold = penalties.DDCMTPNLTYTHRSH[e - 1], value = penalties.DDCMTPNLTYVAL[e - 1];
    if (penalties.IICMTPNLTYUSE[e - 1] > 0 && ISFINITE(threshold) && ISFINITE(value)) {
      penalties.DDCACTPNLTYPAIRS[2 * pair] = threshold;
      penalties.DDCACTPNLTYPAIRS[2 * pair + 1] = value;
    }
  }
}

void ANALYZEMODELMATRIX(std::int32_t s, OptimisationSettings& settings) {
  const ModelDefinition& model = settings.model;
  PenaltyTable& penalties = settings.penalties;
  const int columns = std::clamp(model.NNCMNRLS, 0, MAXMODELCOLS);
  const int rows = std::clamp(model.NNCMDLROWS, 0, MAXMODELROWS);

  std::array<int, MAXMODELCOLS> fluid{};
  int fluidCount = 0;
  for (int j = 1; j <= columns; ++j) {
    fluid[static_cast<std::size_t>(j - 1)] = model.IICSOLIDS[static_cast<std::size_t>(j - 1)] == 0 ? 1 : 0;
    fluidCount += fluid[static_cast<std::size_t>(j - 1)];
  }
  penalties.DDCROVIOPNLTY.fill(0.0);

  const PenaltyGroups groups = groupsOf(penalties);
  if (groups.fraction || groups.liquid || groups.inequality) {
    std::vector<double> atMin, atMax;
    buildAt(model.DDCPARMIN, s, settings, atMin);
    buildAt(model.DDCPARMAX, s, settings, atMax);
    for (int r = 1; r <= rows; ++r) {
      const RowShape shape = shapeOf(r, columns, atMin, atMax, fluid);
      classifyRow(r, model.IICROWRELN[static_cast<std::size_t>(r - 1)], shape, fluidCount, groups, penalties);
    }
  }
  COMPILEACTIVEPENALTYPAIRS(penalties);
}

}  // namespace tx4
