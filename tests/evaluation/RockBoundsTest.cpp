// Rock bounds of solved fractions against textbook mixtures: Voigt and
// Reuss averages and the Hashin-Shtrikman bounds in Berryman's form, checked
// also against the classic two-phase formulas.
#include <gtest/gtest.h>

#include <cmath>

#include "EvaluationFixture.h"
#include "evaluation/RockBounds.h"
#include "evaluation/RockPhysics.h"

namespace tx4 {
namespace {

using test::EvaluationJob;
using test::kNaN;

struct Moduli {
  double K, MU;
};
const Moduli kQuartz{36.6, 45.0}, kCalcite{76.8, 32.0}, kDolomite{94.9, 45.0};

// Zeta term of the Hashin-Shtrikman shear bound: mu/6 (9K + 8mu)/(K + 2mu).
double zeta(double K, double mu) { return mu / 6.0 * (9.0 * K + 8.0 * mu) / (K + 2.0 * mu); }

// Penalty entry e in use with value 2^(e-1), so a total names its entries.
double valueOf(int e) { return std::ldexp(1.0, e - 1); }

// Minerals with the given moduli (M = K + 4/3 MU) in slot 1, the special
// curves of density, P and S present, every penalty entry in use.
struct BoundsJob {
  std::unique_ptr<EvaluationJob> job;
  explicit BoundsJob(const std::vector<Moduli>& minerals, bool shear = true) {
    const int n = static_cast<int>(minerals.size());
    job = std::make_unique<EvaluationJob>(std::vector<test::RowSpec>{{std::vector<double>(n, 1.0), 0, 1.0, true}});
    ModelDefinition& m = job->settings.model;
    m.IICSPCLCRVS[KIND_DENSITY - 1] = 1;
    m.IICSPCLCRVS[KIND_P_VELOCITY - 1] = 1;
    if (shear) m.IICSPCLCRVS[KIND_S_VELOCITY - 1] = 1;
    ModelMatrices& x = job->settings.matrices;
    double Kmin = INFINITY, Kmax = -INFINITY, MUmin = INFINITY, MUmax = -INFINITY;
    for (int j = 1; j <= n; ++j) {
      m.IICSOLIDS[j - 1] = 1;
      const Moduli& q = minerals[j - 1];
      x.mineral(j, ROCK_K, 1) = q.K;
      x.mineral(j, ROCK_MU, 1) = q.MU;
      x.mineral(j, ROCK_M, 1) = q.K + 4.0 * q.MU / 3.0;
      Kmin = std::fmin(Kmin, q.K), Kmax = std::fmax(Kmax, q.K);
      MUmin = std::fmin(MUmin, q.MU), MUmax = std::fmax(MUmax, q.MU);
    }
    x.extreme(EXTREME_MUMIN, 1) = MUmin;
    x.extreme(EXTREME_MUMAX, 1) = MUmax;
    x.extreme(EXTREME_CMIN, 1) = zeta(Kmin, MUmin);
    x.extreme(EXTREME_CMAX, 1) = zeta(Kmax, MUmax);
    PenaltyTable& p = job->settings.penalties;
    for (int e = 1; e <= NUMPENALTYENTRIES; ++e) {
      p.IICMTPNLTYUSE[e - 1] = 1;
      p.DDCMTPNLTYVAL[e - 1] = valueOf(e);
    }
  }
  // Total penalty and DDROCKPARMS for fractions x and observed M, K, MU.
  double evaluate(const std::vector<double>& x, double M, double K, double MU, double* rock) const {
    const CandidateView view = describeCandidate(job->settings, job->arrays, 1);
    const double rpq[6] = {kNaN, kNaN, kNaN, M, K, MU};
    return EVALUATEROCKBOUNDS(view, static_cast<std::int32_t>(x.size()), x.data(), rock, rpq);
  }
};

void expectRelative(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, 1e-10 * std::fabs(expected)) << what;
}

TEST(RockBounds, ThreeMineralMixtureMatchesTextbookBounds) {
  BoundsJob b({kQuartz, kCalcite, kDolomite});
  double rock[NUMROCKPARMS];
  // Observed values inside every bound: no penalty.
  EXPECT_EQ(b.evaluate({0.6, 0.3, 0.1}, 108.0, 50.0, 40.6, rock), 0.0);
  expectRelative(rock[ROCKPARM_REUSS_K - 1], 46.8308763813, "Reuss K");
  expectRelative(rock[ROCKPARM_HS_LOWER_K - 1], 49.8619523751, "HS- K");
  expectRelative(rock[ROCKPARM_HS_UPPER_K - 1], 50.5004076183, "HS+ K");
  expectRelative(rock[ROCKPARM_VOIGT_K - 1], 54.49, "Voigt K");
  expectRelative(rock[ROCKPARM_REUSS_MU - 1], 40.1114206128, "Reuss MU");
  expectRelative(rock[ROCKPARM_HS_LOWER_MU - 1], 40.5697850901, "HS- MU");
  expectRelative(rock[ROCKPARM_HS_UPPER_MU - 1], 40.6831908845, "HS+ MU");
  expectRelative(rock[ROCKPARM_VOIGT_MU - 1], 41.1, "Voigt MU");
  expectRelative(rock[ROCKPARM_REUSS_M - 1], 106.7472978181, "Reuss M");
  expectRelative(rock[ROCKPARM_VOIGT_M - 1], 109.29, "Voigt M");
  expectRelative(rock[ROCKPARM_SOLIDS_VOIGT_M - 1], 109.29, "solids Voigt M");
  EXPECT_EQ(rock[ROCKPARM_OBSERVED_M - 1], 108.0);
  EXPECT_EQ(rock[ROCKPARM_OBSERVED_K - 1], 50.0);
  EXPECT_EQ(rock[ROCKPARM_OBSERVED_MU - 1], 40.6);

  // Each breach adds its entry's value (strictly beyond the bound).
  struct Case { double M, K, MU; double total; };
  const std::vector<Case> cases = {
      {200.0, 50.0, 40.6, valueOf(7) + valueOf(6)},
      {100.0, 50.0, 40.6, valueOf(5)},
      {108.0, 60.0, 40.6, valueOf(23) + valueOf(17)},
      {108.0, 40.0, 40.6, valueOf(22) + valueOf(16)},
      {108.0, 49.5, 40.6, valueOf(16)},
      {108.0, 50.0, 40.65, 0.0},
      {108.0, 50.0, 40.69, valueOf(19)},
      {108.0, 50.0, 40.0, valueOf(24) + valueOf(18)},
      {108.0, 50.0, 45.0, valueOf(25) + valueOf(19)},
  };
  for (const Case& c : cases) EXPECT_EQ(b.evaluate({0.6, 0.3, 0.1}, c.M, c.K, c.MU, rock), c.total) << c.M << " " << c.K << " " << c.MU;
}

TEST(RockBounds, TwoPhaseBoundsAgreeWithTheClassicFormulas) {
  // Hashin and Shtrikman (1963), phase 1 the stiffer (upper) or softer
  // (lower) mineral in both K and MU.
  const Moduli stiff = kDolomite, soft = kCalcite;
  const double f1 = 0.4, f2 = 0.6;
  auto bulk = [](Moduli a, double fa, Moduli b, double fb) {
    return a.K + fb / (1.0 / (b.K - a.K) + fa / (a.K + 4.0 * a.MU / 3.0));
  };
  auto shear = [](Moduli a, double fa, Moduli b, double fb) {
    return a.MU + fb / (1.0 / (b.MU - a.MU) + 2.0 * fa * (a.K + 2.0 * a.MU) / (5.0 * a.MU * (a.K + 4.0 * a.MU / 3.0)));
  };
  BoundsJob b({stiff, soft});
  double rock[NUMROCKPARMS];
  b.evaluate({f1, f2}, 130.0, 83.47, 36.7, rock);
  expectRelative(rock[ROCKPARM_HS_UPPER_K - 1], bulk(stiff, f1, soft, f2), "HS+ K");
  expectRelative(rock[ROCKPARM_HS_LOWER_K - 1], bulk(soft, f2, stiff, f1), "HS- K");
  expectRelative(rock[ROCKPARM_HS_UPPER_MU - 1], shear(stiff, f1, soft, f2), "HS+ MU");
  expectRelative(rock[ROCKPARM_HS_LOWER_MU - 1], shear(soft, f2, stiff, f1), "HS- MU");
  expectRelative(rock[ROCKPARM_HS_UPPER_K - 1], 83.5075172694, "HS+ K value");
  expectRelative(rock[ROCKPARM_HS_LOWER_MU - 1], 36.6640506126, "HS- MU value");
}

TEST(RockBounds, IdentitiesOfTheBounds) {
  double rock[NUMROCKPARMS];
  // A single mineral: every bound is its modulus.
  BoundsJob single({kCalcite});
  single.evaluate({1.0}, 1.0, 1.0, 1.0, rock);
  for (int k : {ROCKPARM_REUSS_K, ROCKPARM_HS_LOWER_K, ROCKPARM_HS_UPPER_K, ROCKPARM_VOIGT_K})
    expectRelative(rock[k - 1], 76.8, "K bound");
  for (int k : {ROCKPARM_REUSS_MU, ROCKPARM_HS_LOWER_MU, ROCKPARM_HS_UPPER_MU, ROCKPARM_VOIGT_MU})
    expectRelative(rock[k - 1], 32.0, "MU bound");
  // Equal shear moduli close the bulk-modulus bounds.
  BoundsJob equal({kQuartz, kDolomite});
  equal.evaluate({0.5, 0.5}, 1.0, 1.0, 1.0, rock);
  expectRelative(rock[ROCKPARM_HS_UPPER_K - 1], 58.9927634195, "HS+ K");
  expectRelative(rock[ROCKPARM_HS_LOWER_K - 1], 58.9927634195, "HS- K");
}

TEST(RockBounds, InactiveChecks) {
  double rock[NUMROCKPARMS];
  auto isNaN = [&](std::initializer_list<int> entries) {
    for (int k : entries) EXPECT_TRUE(std::isnan(rock[k - 1])) << k;
  };
  {
    // M 40 and 80 (no S source: only the M checks), half each, observed 70:
    // above Voigt 60, above Reuss 160/3.
    BoundsJob b({{40.0, 0.0}, {80.0, 0.0}}, false);
    EXPECT_EQ(b.evaluate({0.5, 0.5}, 70.0, 1.0, 1.0, rock), valueOf(7) + valueOf(6));
    EXPECT_DOUBLE_EQ(rock[ROCKPARM_VOIGT_M - 1], 60.0);
    EXPECT_DOUBLE_EQ(rock[ROCKPARM_REUSS_M - 1], 160.0 / 3.0);
    isNaN({5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    EXPECT_EQ(b.evaluate({0.5, 0.5}, 60.0, 1.0, 1.0, rock), 0.0);  // on the bound
    // No solid column: check 1 is inactive.
    b.job->settings.model.IICSOLIDS.fill(0);
    EXPECT_EQ(b.evaluate({0.5, 0.5}, 70.0, 1.0, 1.0, rock), valueOf(6));
    isNaN({ROCKPARM_SOLIDS_VOIGT_M});
    // An unused entry still stores its bound and adds nothing.
    b.job->settings.penalties.IICMTPNLTYUSE[5] = 0;
    EXPECT_EQ(b.evaluate({0.5, 0.5}, 70.0, 1.0, 1.0, rock), 0.0);
    EXPECT_DOUBLE_EQ(rock[ROCKPARM_VOIGT_M - 1], 60.0);
  }
  {
    // A fluid column (no shear modulus, so no K either) skips checks 4..11
    // for every sample, even with none of the fluid.
    BoundsJob b({kQuartz, kCalcite, {2.2, 0.0}});
    b.job->settings.matrices.mineral(3, ROCK_MU, 1) = kNaN;
    b.job->settings.matrices.mineral(3, ROCK_K, 1) = kNaN;
    b.job->settings.matrices.mineral(3, ROCK_M, 1) = 2.2;
    b.evaluate({0.5, 0.5, 0.0}, 70.0, 50.0, 40.0, rock);
    isNaN({5, 6, 8, 9, 10, 11, 13, 14});
    EXPECT_FALSE(std::isnan(rock[ROCKPARM_VOIGT_M - 1]));
  }
  {
    // Observed values all missing: nothing active, nothing stored.
    BoundsJob b({kQuartz, kCalcite});
    EXPECT_EQ(b.evaluate({0.5, 0.5}, kNaN, kNaN, kNaN, rock), 0.0);
    for (double v : rock) EXPECT_TRUE(std::isnan(v));
    // All fractions 0: the Reuss sums vanish, the Voigt bounds are 0.
    EXPECT_EQ(b.evaluate({0.0, 0.0}, 70.0, 50.0, 40.0, rock), valueOf(6) + valueOf(25) + valueOf(23));
    isNaN({ROCKPARM_REUSS_M, ROCKPARM_REUSS_MU, ROCKPARM_REUSS_K, ROCKPARM_SOLIDS_VOIGT_M});
    EXPECT_EQ(rock[ROCKPARM_VOIGT_M - 1], 0.0);
    // Fractions that are not numbers make every sum, and so every check, inactive.
    EXPECT_EQ(b.evaluate({kNaN, 0.5}, 70.0, 50.0, 40.0, rock), 0.0);
  }
}

}  // namespace
}  // namespace tx4
