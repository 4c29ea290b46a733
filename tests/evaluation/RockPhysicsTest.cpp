// Mineral rock physics against independent references: handbook moduli of
// common minerals, and the classic two-phase Voigt, Reuss and
// Hashin-Shtrikman bounds evaluated from the synthetic model rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "evaluation/ModelMatrix.h"
#include "evaluation/RockPhysics.h"

namespace tx4 {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Mineral {
  const char* name;
  double rho, vp, vs;  // g/cc, km/s, km/s: moduli in GPa
};

// Mavko, Mukerji and Dvorkin, The Rock Physics Handbook, table of mineral
// moduli: density, velocities and the tabulated bulk and shear moduli.
struct HandbookMineral {
  Mineral mineral;
  double K, MU;
};
const HandbookMineral kQuartz{{"quartz", 2.65, 6.04, 4.12}, 36.6, 45.0};
const HandbookMineral kCalcite{{"calcite", 2.71, 6.64, 3.44}, 76.8, 32.0};
const HandbookMineral kDolomite{{"dolomite", 2.87, 7.34, 3.96}, 94.9, 45.0};
const Mineral kClay{"Gulf clay", 2.60, 3.41, 1.63};
const Mineral kWater{"water", 1.0, 1.5, 0.0};

// A model whose three log rows carry density, P and S velocity (one column
// per mineral), with all twelve synthetic rows appended and every penalty
// entry in use.
struct MineralModel {
  ModelDefinition model;
  StaticData statics;
  PenaltyTable penalties;
  ControlSettings control;
  ModelMatrices matrices;
  std::vector<double> coefficients;

  explicit MineralModel(const std::vector<Mineral>& minerals) {
    const int n = static_cast<int>(minerals.size());
    model.NNCLOGROWS = 3;
    model.MODEL_NUM_MINERALS_COLUMNS = model.NNCMNRLS = n;
    model.NNCCOEFFS = 3 * n;
    model.NNCSYNTHROWS = 12;
    model.NNCMDLROWS = 15;
    for (int slot = 1; slot <= 12; ++slot) model.SYCO[slot - 1] = 3 + slot;
    model.IICSPCLCRVS[KIND_DENSITY - 1] = 1;
    model.IICSPCLCRVS[KIND_P_VELOCITY - 1] = 2;
    model.IICSPCLCRVS[KIND_S_VELOCITY - 1] = 3;
    penalties.IICMTPNLTYUSE.fill(1);
    coefficients.resize(3 * n);
    for (int j = 0; j < n; ++j) {
      coefficients[j] = minerals[j].rho;
      coefficients[n + j] = minerals[j].vp;
      coefficients[2 * n + j] = minerals[j].vs;
    }
  }
  void build() {
    BUILDMODELMATRIX(static_cast<std::int32_t>(coefficients.size()), coefficients, 1, model, statics, penalties,
                     control, matrices);
  }
  double row(int slot, int j) const { return matrices.mdl(model.SYCO[slot - 1], j, 1); }
  // Fraction-weighted sum of a synthetic row over two minerals.
  double mix(int slot, double f1) const { return f1 * row(slot, 1) + (1.0 - f1) * row(slot, 2); }
};

void expectRelative(double actual, double expected, double tolerance, const char* what) {
  EXPECT_NEAR(actual, expected, tolerance * std::abs(expected)) << what;
}

// The handbook gives rho and the velocities to two decimals and the moduli
// to one, so its moduli and those computed from its rho, Vp and Vs may
// differ by what half a unit in each of those places can change:
//   |dK|  <= h |Vp^2 - 4/3 Vs^2| + rho (2 Vp h + 8/3 Vs h) + 0.05
//   |dMU| <= h Vs^2 + rho 2 Vs h + 0.05,   h = 0.005.
double handbookKTolerance(const Mineral& m) {
  const double h = 0.005;
  return h * std::abs(m.vp * m.vp - 4.0 / 3.0 * m.vs * m.vs) + m.rho * (2.0 * m.vp * h + 8.0 / 3.0 * m.vs * h) + 0.05;
}
double handbookMuTolerance(const Mineral& m) {
  const double h = 0.005;
  return h * m.vs * m.vs + m.rho * 2.0 * m.vs * h + 0.05;
}

TEST(MineralModuli, MatchHandbookValues) {
  // Besides the three minerals above, the handbook's second rows for
  // calcite and dolomite (other samples, other authors).
  const HandbookMineral minerals[] = {kQuartz, kCalcite, kDolomite,
                                      {{"calcite (second row)", 2.71, 6.34, 3.27}, 70.2, 29.0},
                                      {{"dolomite (second row)", 2.88, 6.93, 4.23}, 69.4, 51.6}};
  std::vector<Mineral> columns;
  for (const HandbookMineral& h : minerals) columns.push_back(h.mineral);
  MineralModel mm(columns);
  mm.build();
  for (int j = 1; j <= static_cast<int>(columns.size()); ++j) {
    const HandbookMineral& h = minerals[j - 1];
    const Mineral& m = h.mineral;
    // Closed forms: MU = rho Vs^2, K = rho (Vp^2 - 4/3 Vs^2).
    expectRelative(mm.matrices.mineral(j, ROCK_MU, 1), m.rho * m.vs * m.vs, 1e-14, m.name);
    expectRelative(mm.matrices.mineral(j, ROCK_K, 1), m.rho * (m.vp * m.vp - 4.0 / 3.0 * m.vs * m.vs), 1e-13, m.name);
    expectRelative(mm.matrices.mineral(j, ROCK_M, 1), m.rho * m.vp * m.vp, 1e-14, m.name);
    EXPECT_NEAR(mm.matrices.mineral(j, ROCK_K, 1), h.K, handbookKTolerance(m)) << m.name;
    EXPECT_NEAR(mm.matrices.mineral(j, ROCK_MU, 1), h.MU, handbookMuTolerance(m)) << m.name;
    EXPECT_EQ(mm.matrices.mineral(j, ROCK_RHO, 1), m.rho);
    EXPECT_EQ(mm.matrices.mineral(j, ROCK_VP, 1), m.vp);
    EXPECT_EQ(mm.matrices.mineral(j, ROCK_VS, 1), m.vs);
  }
  // Extremes over the five minerals.
  EXPECT_EQ(mm.matrices.extreme(EXTREME_MUMIN, 1), mm.matrices.mineral(4, ROCK_MU, 1));  // second calcite
  EXPECT_EQ(mm.matrices.extreme(EXTREME_MUMAX, 1), mm.matrices.mineral(5, ROCK_MU, 1));  // second dolomite
  EXPECT_EQ(mm.matrices.extreme(EXTREME_KMAX, 1), mm.matrices.mineral(3, ROCK_K, 1));    // dolomite
  EXPECT_EQ(mm.matrices.extreme(EXTREME_KMIN, 1), mm.matrices.mineral(1, ROCK_K, 1));    // quartz
}

TEST(MineralModuli, WorkedExample) {
  MineralModel mm({{"example", 2.65, 6.0, 4.0}});
  mm.build();
  const double M = (2.65 * 6.0) * 6.0;
  const double MU = (2.65 * 4.0) * 4.0;
  EXPECT_DOUBLE_EQ(M, 95.4);
  EXPECT_DOUBLE_EQ(MU, 42.4);
  EXPECT_EQ(mm.matrices.mineral(1, ROCK_M, 1), M);
  EXPECT_EQ(mm.matrices.mineral(1, ROCK_MU, 1), MU);
  EXPECT_EQ(mm.matrices.mineral(1, ROCK_K, 1), M - (MU * 4.0) / 3.0);
}

// Classic two-phase bounds (Hashin and Shtrikman 1963, as given in the Rock
// Physics Handbook): with phase 1 the stiffer for the upper bound and the
// softer for the lower bound,
//   K_HS  = K1 + f2 / ((K2 - K1)^-1 + f1 (K1 + 4/3 mu1)^-1)
//   mu_HS = mu1 + f2 / ((mu2 - mu1)^-1 + 2 f1 (K1 + 2 mu1) / (5 mu1 (K1 + 4/3 mu1))).
double classicHsK(double k1, double mu1, double k2, double f1) {
  return k1 + (1.0 - f1) / (1.0 / (k2 - k1) + f1 / (k1 + 4.0 / 3.0 * mu1));
}
double classicHsMu(double k1, double mu1, double mu2, double f1) {
  return mu1 + (1.0 - f1) / (1.0 / (mu2 - mu1) + 2.0 * f1 * (k1 + 2.0 * mu1) / (5.0 * mu1 * (k1 + 4.0 / 3.0 * mu1)));
}

TEST(MixingBounds, SyntheticRowsGiveTheClassicTwoPhaseBounds) {
  struct Pair {
    Mineral stiff, soft;
  } pairs[] = {{kDolomite.mineral, kCalcite.mineral}, {kQuartz.mineral, kClay}};
  for (const Pair& p : pairs) {
    MineralModel mm({p.stiff, p.soft});
    mm.build();
    const ModelMatrices& mx = mm.matrices;
    const double k1 = mx.mineral(1, ROCK_K, 1), mu1 = mx.mineral(1, ROCK_MU, 1), m1 = mx.mineral(1, ROCK_M, 1);
    const double k2 = mx.mineral(2, ROCK_K, 1), mu2 = mx.mineral(2, ROCK_MU, 1), m2 = mx.mineral(2, ROCK_M, 1);
    ASSERT_GT(k1, k2);
    ASSERT_GT(mu1, mu2);
    for (double f1 : {0.0, 0.2, 0.5, 0.9, 1.0}) {
      const double f2 = 1.0 - f1;
      const char* name = p.soft.name;
      expectRelative(mm.mix(6, f1), f1 * k1 + f2 * k2, 1e-13, name);              // Voigt K
      expectRelative(mm.mix(5, f1), f1 * mu1 + f2 * mu2, 1e-13, name);            // Voigt MU
      expectRelative(mm.mix(4, f1), f1 * m1 + f2 * m2, 1e-13, name);              // Voigt M
      expectRelative(1.0 / mm.mix(3, f1), 1.0 / (f1 / k1 + f2 / k2), 1e-13, name);    // Reuss K
      expectRelative(1.0 / mm.mix(2, f1), 1.0 / (f1 / mu1 + f2 / mu2), 1e-13, name);  // Reuss MU
      expectRelative(1.0 / mm.mix(1, f1), 1.0 / (f1 / m1 + f2 / m2), 1e-13, name);    // Reuss M

      const double muMin = mx.extreme(EXTREME_MUMIN, 1), muMax = mx.extreme(EXTREME_MUMAX, 1);
      const double cMin = mx.extreme(EXTREME_CMIN, 1), cMax = mx.extreme(EXTREME_CMAX, 1);
      const double kUpper = 1.0 / mm.mix(12, f1) - 4.0 / 3.0 * muMax;
      const double kLower = 1.0 / mm.mix(9, f1) - 4.0 / 3.0 * muMin;
      const double muUpper = 1.0 / mm.mix(11, f1) - cMax;
      const double muLower = 1.0 / mm.mix(8, f1) - cMin;
      expectRelative(kUpper, classicHsK(k1, mu1, k2, f1), 1e-12, name);
      expectRelative(kLower, classicHsK(k2, mu2, k1, f2), 1e-12, name);
      expectRelative(muUpper, classicHsMu(k1, mu1, mu2, f1), 1e-12, name);
      expectRelative(muLower, classicHsMu(k2, mu2, mu1, f2), 1e-12, name);
      // The bounds are ordered.
      EXPECT_LE(1.0 / mm.mix(3, f1), kLower * (1 + 1e-12)) << name;
      EXPECT_LE(kLower, kUpper * (1 + 1e-12)) << name;
      EXPECT_LE(kUpper, mm.mix(6, f1) * (1 + 1e-12)) << name;
      EXPECT_LE(muLower, muUpper * (1 + 1e-12)) << name;
    }
  }
}

TEST(HashinShtrikmanTerms, ClosedFormsAndTheirGates) {
  struct Case {
    double K, MU;
  } cases[] = {{36.6, 45.0}, {76.8, 32.0}, {2.25, 0.0}, {0.0, 1e-3}};
  for (const Case& c : cases) {
    const double zeta = c.MU / 6.0 * (9.0 * c.K + 8.0 * c.MU) / (c.K + 2.0 * c.MU);
    expectRelative(HSSHEARTERMZETA(c.K, c.MU), zeta, 1e-14, "zeta");
    expectRelative(HSMODULUSTERMD(c.K, c.MU), 4.0 / 3.0 * c.MU + 4.0 / 3.0 * zeta, 1e-14, "D");
  }
  // Each term needs finite moduli and a positive denominator above 1e-7.
  struct Gate {
    double K, MU;
    bool zetaDefined, dDefined;
  } gates[] = {
      {kNaN, 1.0, false, false}, {1.0, kNaN, false, false}, {kInf, 1.0, false, false},
      {0.0, 0.0, false, false},  {-3.0, 1.0, false, false},
      {1e-8, 1e-8, false, true},  // K + 2MU = 3e-8, 6K + 12MU = 1.8e-7
  };
  for (const Gate& g : gates) {
    EXPECT_EQ(!std::isnan(HSSHEARTERMZETA(g.K, g.MU)), g.zetaDefined) << g.K << " " << g.MU;
    EXPECT_EQ(!std::isnan(HSMODULUSTERMD(g.K, g.MU)), g.dDefined) << g.K << " " << g.MU;
  }
}

TEST(SpecialCurveValues, ImplausibleValuesBecomeNotANumber) {
  struct Case {
    double x;
    int kind;
    bool kept;
  } cases[] = {
      {1e-7, KIND_DENSITY, false},    {2e-7, KIND_DENSITY, true},
      {0.0, KIND_COMPRESSIONAL_SLOWNESS, false}, {55.5, KIND_COMPRESSIONAL_SLOWNESS, true},
      {-1.0, KIND_P_VELOCITY, false}, {0.0, KIND_P_VELOCITY, true},
      {-4.0, KIND_SHEAR_SLOWNESS, true}, {-4.0, KIND_S_VELOCITY, true},
      {kInf, KIND_DENSITY, true},
  };
  for (const Case& c : cases) {
    const double v = VALIDATESPECIALCURVEVALUE(c.x, c.kind);
    if (c.kept)
      EXPECT_EQ(v, c.x) << c.x << " kind " << c.kind;
    else
      EXPECT_TRUE(std::isnan(v)) << c.x << " kind " << c.kind;
  }
  EXPECT_TRUE(std::isnan(VALIDATESPECIALCURVEVALUE(kNaN, KIND_S_VELOCITY)));
}

// The sources of a mineral property, tried in order: model row of the kind,
// model row of the slowness, static coefficient of the kind, static
// coefficient of the slowness.
TEST(MineralProperty, SourcesInOrder) {
  struct Case {
    const char* name;
    int kindRow[9];       // model row per kind 1..8 (index 0 unused)
    int staticColumn[9];  // static column per kind 1..8
    double rowValue[3];   // model rows 1..3, column 1
    double staticValue;   // static coefficient, column 1 of every static column
    int kind, alternative;
    double expected;
  } cases[] = {
      {"model row of the kind", {0, 0, 0, 1}, {}, {6.0, 0, 0}, 0, KIND_P_VELOCITY, 1, 6.0},
      {"slowness row turned into a velocity", {0, 1}, {}, {304.8, 0, 0}, 0, KIND_P_VELOCITY, 1, 1.0},
      {"infinite slowness gives 0", {0, 1}, {}, {kInf, 0, 0}, 0, KIND_P_VELOCITY, 1, 0.0},
      {"negative P velocity falls to the slowness", {0, 2, 0, 1}, {}, {-1.0, 152.4, 0}, 0, KIND_P_VELOCITY, 1, 2.0},
      {"zero density falls to the static value", {0, 0, 1}, {0, 0, 1}, {0.0, 0, 0}, 1.0, KIND_DENSITY, -1, 1.0},
      {"static slowness", {}, {0, 2}, {0, 0, 0}, 101.6, KIND_P_VELOCITY, 1, 3.0},
      {"negative shear slowness is not validated", {0, 0, 0, 0, 0, 0, 0, 0, 1}, {}, {-76.2, 0, 0}, 0,
       KIND_S_VELOCITY, 8, -4.0},
      {"no source", {}, {}, {1, 2, 3}, 0, KIND_DENSITY, -1, kNaN},
      {"static column 9 has no coefficient", {}, {0, 0, 9}, {0, 0, 0}, 2.0, KIND_DENSITY, -1, kNaN},
  };
  for (const Case& c : cases) {
    ModelDefinition model;
    StaticData statics;
    ModelMatrices matrices;
    model.MODEL_NUM_MINERALS_COLUMNS = model.NNCMNRLS = 1;
    for (int k = 1; k <= 8; ++k) {
      model.IICSPCLCRVS[k - 1] = c.kindRow[k];
      statics.IICSTCDATACOLS[k - 1] = c.staticColumn[k];
    }
    for (int r = 1; r <= 3; ++r) matrices.mdl(r, 1, 1) = c.rowValue[r - 1];
    for (int col = 1; col <= 8; ++col) statics.coefficient(col, 1) = c.staticValue;
    const double v = GETMINERALPROPERTY(1, c.kind, c.alternative, 1, model, statics, matrices);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(v)) << c.name << ": " << v;
    else
      EXPECT_DOUBLE_EQ(v, c.expected) << c.name;
    // A column outside the model has no property.
    EXPECT_TRUE(std::isnan(GETMINERALPROPERTY(2, c.kind, c.alternative, 1, model, statics, matrices))) << c.name;
  }
}

// A fluid (Vs = 0) has no shear or bulk modulus: the extremes skip it, and
// every synthetic row that needs its MU or K ends up a zero row.
TEST(SyntheticRows, FluidColumnZeroesTheRowsThatNeedItsShearModulus) {
  MineralModel mm({kQuartz.mineral, kWater});
  mm.build();
  const ModelMatrices& mx = mm.matrices;
  EXPECT_TRUE(std::isnan(mx.mineral(2, ROCK_MU, 1)));
  EXPECT_TRUE(std::isnan(mx.mineral(2, ROCK_K, 1)));
  EXPECT_EQ(mx.extreme(EXTREME_MUMIN, 1), mx.mineral(1, ROCK_MU, 1));
  EXPECT_EQ(mx.extreme(EXTREME_MUMAX, 1), mx.mineral(1, ROCK_MU, 1));
  EXPECT_EQ(mx.extreme(EXTREME_MMIN, 1), mx.mineral(2, ROCK_M, 1));
  for (int slot : {2, 3, 5, 6, 8, 9, 11, 12})
    for (int j = 1; j <= 2; ++j) EXPECT_EQ(mm.row(slot, j), 0.0) << "slot " << slot;
  const double mWater = 1.0 * 1.5 * 1.5;
  EXPECT_DOUBLE_EQ(mm.row(4, 2), mWater);
  EXPECT_DOUBLE_EQ(mm.row(1, 2), 1.0 / mWater);
  EXPECT_DOUBLE_EQ(mm.row(7, 2), 1.0 / (mWater + mx.extreme(EXTREME_DMIN, 1)));
  EXPECT_DOUBLE_EQ(mm.row(10, 2), 1.0 / (mWater + mx.extreme(EXTREME_DMAX, 1)));
}

TEST(SyntheticRows, RowsAreWrittenOnlyForPenaltiesInUse) {
  MineralModel mm({kQuartz.mineral, kCalcite.mineral});
  mm.penalties.IICMTPNLTYUSE.fill(0);
  mm.penalties.IICMTPNLTYUSE[6 - 1] = 1;   // Voigt M (slot 4)
  mm.penalties.IICMTPNLTYUSE[17 - 1] = 2;  // HS upper K (slot 12)
  mm.penalties.IICMTPNLTYUSE[5 - 1] = -1;  // Reuss M (slot 1): not in use
  mm.build();
  for (int slot = 1; slot <= 12; ++slot) {
    for (int j = 1; j <= 2; ++j) {
      const double m = mm.matrices.mineral(j, ROCK_M, 1);
      const double k = mm.matrices.mineral(j, ROCK_K, 1);
      const double expected = slot == 4 ? m : slot == 12 ? 1.0 / (k + (mm.matrices.extreme(EXTREME_MUMAX, 1) * 4.0) / 3.0) : 0.0;
      EXPECT_EQ(mm.row(slot, j), expected) << "slot " << slot << " column " << j;
    }
  }
}

TEST(SyntheticRows, MineralWithoutDensityLeavesOnlyReussAndVoigtTerms) {
  MineralModel mm({kQuartz.mineral, {"no density", 0.0, 6.0, 3.0}});
  // Fill the matrix as the build leaves it before the rock physics, then run
  // the rock physics alone so the rows can be seen before any zeroing.
  for (int i = 1; i <= 15; ++i)
    for (int j = 1; j <= 2; ++j) mm.matrices.mdl(i, j, 1) = i <= 3 ? mm.coefficients[(i - 1) * 2 + (j - 1)] : kNaN;
  COMPUTEMODELROCKPHYSICS(1, mm.model, mm.statics, mm.penalties, mm.matrices);
  for (int e = 1; e <= 10; ++e) EXPECT_TRUE(std::isnan(mm.matrices.extreme(e, 1))) << e;
  for (int slot = 1; slot <= 12; ++slot) {
    EXPECT_EQ(std::isnan(mm.row(slot, 1)), slot > 6) << "slot " << slot;
    EXPECT_TRUE(std::isnan(mm.row(slot, 2))) << "slot " << slot;
  }
}

TEST(SyntheticRows, NoSyntheticRowsStillGiveTheQuantities) {
  MineralModel mm({kQuartz.mineral});
  mm.model.NNCSYNTHROWS = 0;
  mm.model.NNCMDLROWS = 3;
  mm.model.SYCO.fill(0);
  mm.build();
  EXPECT_DOUBLE_EQ(mm.matrices.mineral(1, ROCK_M, 1), 2.65 * 6.04 * 6.04);
  for (int i = 4; i <= 15; ++i) EXPECT_TRUE(std::isnan(mm.matrices.mdl(i, 1, 1))) << i;
}

TEST(SyntheticRows, WriterGates) {
  ModelDefinition model;
  PenaltyTable penalties;
  ModelMatrices matrices;
  model.SYCO[4 - 1] = 2;
  model.SYCO[1 - 1] = 3;
  penalties.IICMTPNLTYUSE.fill(1);
  struct Case {
    double x;
    int eA, nA, eB, nB, j;
    double row2, row3;
  } cases[] = {
      {4.0, 6, 4, 5, 1, 1, 4.0, 0.25},
      {1e-7, 6, 4, 5, 1, 1, -1.0, -1.0},
      {kNaN, 6, 4, 5, 1, 1, -1.0, -1.0},
      {kInf, 6, 4, 5, 1, 1, -1.0, -1.0},
      {4.0, -1, -1, 5, 1, 1, -1.0, 0.25},
      {4.0, 6, 4, -1, -1, 1, 4.0, -1.0},
      {4.0, 6, 7, 5, 1, 1, -1.0, 0.25},  // slot 7 has no row
      {4.0, 6, 4, 5, 1, 0, -1.0, -1.0},  // column 0
  };
  for (const Case& c : cases) {
    matrices.mdl(2, 1, 1) = matrices.mdl(3, 1, 1) = -1.0;
    SETSYNTHETICMATRIXCOEFFICIENTS(c.x, c.eA, c.nA, c.eB, c.nB, c.j, 1, model, penalties, matrices);
    EXPECT_EQ(matrices.mdl(2, 1, 1), c.row2) << c.x << " " << c.nA << " " << c.nB << " " << c.j;
    EXPECT_EQ(matrices.mdl(3, 1, 1), c.row3) << c.x << " " << c.nA << " " << c.nB << " " << c.j;
  }
  penalties.IICMTPNLTYUSE[5 - 1] = 0;
  matrices.mdl(3, 1, 1) = -1.0;
  SETSYNTHETICMATRIXCOEFFICIENTS(4.0, -1, -1, 5, 1, 1, 1, model, penalties, matrices);
  EXPECT_EQ(matrices.mdl(3, 1, 1), -1.0);

  std::vector<double> logs(3, -1.0);
  SETSYNTHETICLOGRECIPROCAL(3, logs, 8.0, 6, 4, model, penalties);
  SETSYNTHETICLOGRECIPROCAL(3, logs, 8.0, 5, 1, model, penalties);  // entry 5 not in use
  SETSYNTHETICLOGRECIPROCAL(2, logs, 8.0, 6, 1, model, penalties);  // row 3 beyond the 2 values
  EXPECT_EQ(logs, (std::vector<double>{-1.0, 0.125, -1.0}));
}

TEST(MineralExtremes, WithoutMineralsTheyAreTheLargestFiniteValues) {
  ModelDefinition model;
  StaticData statics;
  PenaltyTable penalties;
  ModelMatrices matrices;
  COMPUTEMODELROCKPHYSICS(1, model, statics, penalties, matrices);
  EXPECT_EQ(matrices.extreme(EXTREME_MMIN, 1), std::numeric_limits<double>::max());
  EXPECT_EQ(matrices.extreme(EXTREME_MUMAX, 1), -std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace tx4
