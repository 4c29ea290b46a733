// The G2 routines that a run does not use keep their contracts: bringing the
// fittest individuals to the front (how many, ties, whole individuals moved,
// refusals), the tolerance distance of two individuals against hand-worked
// values, and the older in-place breeding (parents drawn among a shrinking
// pool, one or two children, the roulette's tie rule, the draws each step
// takes, a method that refuses). Draws are scripted and counted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "optimisers/G2Operators.h"
#include "optimisers/G2TestSupport.h"

namespace tx4 {
namespace {

using test::limitsTable;
using test::ScriptedSource;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// P x N table whose row k holds k, 10 k, 100 k, ...: a row's origin is
// visible from its first gene.
RealTable labelledRows(std::int32_t P, std::int32_t N) {
  RealTable t(P, N);
  for (std::int32_t k = 1; k <= P; ++k) {
    double scale = 1.0;
    for (std::int32_t i = 1; i <= N; ++i, scale *= 10.0) t(k, i) = k * scale;
  }
  return t;
}

// The origin (first gene) of each row.
std::vector<double> origins(const RealTable& t) {
  std::vector<double> out;
  for (std::int32_t k = 1; k <= t.rows(); ++k) out.push_back(t(k, 1));
  return out;
}

// Every row is still a whole individual k, 10 k, 100 k.
void expectWholeRows(const RealTable& t) {
  for (std::int32_t k = 1; k <= t.rows(); ++k)
    for (std::int32_t i = 2; i <= t.cols(); ++i) EXPECT_EQ(t(k, i), 10.0 * t(k, i - 1)) << "row " << k;
}

// ---- MOVEBESTINDIVIDUALSTOFRONT -----------------------------------------------

// Fitness 4, 1, 6, 2, 5, 3 on rows 1..6. Worked by hand: each step j
// exchanges row j with the fittest of rows j..6, so n steps give
//   n = 1: 6 1 4 2 5 3   n = 2, 3: 6 5 4 2 1 3   n = 4: 6 5 4 3 1 2   n >= 5: 6 5 4 3 2 1
// A fraction below 1 is a share of the population, 1 or more a number.
TEST(MoveBestIndividualsToFront, BringsTheFittestForwardByShareOrNumber) {
  struct Case {
    double fraction;
    std::vector<double> fitness;
  } cases[] = {
      {0.1, {6, 1, 4, 2, 5, 3}},   // ceil(0.6) = 1
      {0.2, {6, 5, 4, 2, 1, 3}},   // ceil(1.2) = 2
      {0.5, {6, 5, 4, 2, 1, 3}},   // 3
      {0.6, {6, 5, 4, 3, 1, 2}},   // ceil(3.6) = 4
      {0.99, {6, 5, 4, 3, 2, 1}},  // ceil(5.94) = 6
      {1.0, {6, 1, 4, 2, 5, 3}},   // one individual, not all
      {1.5, {6, 5, 4, 2, 1, 3}},   // ceil(1.5) = 2
      {4.0, {6, 5, 4, 3, 1, 2}},
      {6.0, {6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    // Row k's genes are its fitness times 1, 10, 100, so they must travel
    // with the fitness value.
    const std::vector<double> start = {4, 1, 6, 2, 5, 3};
    RealTable t(6, 3);
    for (std::int32_t k = 1; k <= 6; ++k)
      for (std::int32_t i = 1; i <= 3; ++i) t(k, i) = start[static_cast<std::size_t>(k - 1)] * std::pow(10.0, i - 1);
    std::vector<double> fitness = start;
    EXPECT_TRUE(MOVEBESTINDIVIDUALSTOFRONT(c.fraction, t.view(), 6, 3, fitness)) << c.fraction;
    EXPECT_EQ(fitness, c.fitness) << c.fraction;
    EXPECT_EQ(origins(t), c.fitness) << c.fraction;
    expectWholeRows(t);
  }
}

TEST(MoveBestIndividualsToFront, EqualFitnessKeepsTheFirstAndMayReorder) {
  struct Case {
    std::vector<double> fitness;
    double fraction;
    std::vector<double> rows;  // original row now in rows 1..P
  } cases[] = {
      {{2, 2, 5}, 3.0, {3, 2, 1}},     // the exchange moves row 3 ahead of row 2
      {{1, 5, 5}, 3.0, {2, 3, 1}},     // the first of two equals comes first
      {{5, 1, 5}, 1.0, {1, 2, 3}},     // row 1 is already among the fittest
      {{kNaN, 1, 2}, 2.0, {3, 2, 1}},  // not-a-number ranks below every number
  };
  for (const auto& c : cases) {
    RealTable t = labelledRows(3, 2);
    std::vector<double> fitness = c.fitness;
    ASSERT_TRUE(MOVEBESTINDIVIDUALSTOFRONT(c.fraction, t.view(), 3, 2, fitness));
    EXPECT_EQ(origins(t), c.rows);
    for (std::size_t k = 0; k < 3; ++k) {
      const double moved = c.fitness[static_cast<std::size_t>(c.rows[k]) - 1];
      if (std::isnan(moved)) {
        EXPECT_TRUE(std::isnan(fitness[k]));
      } else {
        EXPECT_EQ(fitness[k], moved);
      }
    }
    expectWholeRows(t);
  }
}

TEST(MoveBestIndividualsToFront, RefusesWithoutChangingAnything) {
  struct Case {
    const char* what;
    std::int32_t rows, cols, population, N;
    std::size_t fitnessCount;
    double fraction;
  } cases[] = {
      {"two rows", 2, 2, 2, 2, 3, 1.0},
      {"rows below the population", 4, 2, 5, 2, 5, 1.0},
      {"columns below N", 4, 2, 4, 3, 4, 1.0},
      {"two fitness values", 4, 2, 2, 2, 2, 1.0},
      {"fitness values below the population", 4, 2, 4, 2, 3, 1.0},
      {"fraction 0", 4, 2, 4, 2, 4, 0.0},
      {"negative fraction", 4, 2, 4, 2, 4, -0.5},
      {"fraction above the population", 4, 2, 4, 2, 4, 4.5},
      {"fraction not a number", 4, 2, 4, 2, 4, kNaN},
      {"population 0", 4, 2, 0, 2, 4, 0.5},
  };
  for (const auto& c : cases) {
    RealTable t = labelledRows(c.rows, c.cols);
    const RealTable before = t;
    std::vector<double> fitness(c.fitnessCount);
    for (std::size_t k = 0; k < fitness.size(); ++k) fitness[k] = static_cast<double>(k);  // ascending: all would move
    const std::vector<double> fitnessBefore = fitness;
    EXPECT_FALSE(MOVEBESTINDIVIDUALSTOFRONT(c.fraction, t.view(), c.population, c.N, fitness)) << c.what;
    EXPECT_EQ(t.values(), before.values()) << c.what;
    EXPECT_EQ(fitness, fitnessBefore) << c.what;
  }
}

// ---- INDIVIDUALTOLERANCEDISTANCE ------------------------------------------------

TEST(IndividualToleranceDistance, SumsToleranceUnitsOverTheCountedCoefficients) {
  RealTable individuals(3, 4);
  const double rowA[] = {1.0, 2.0, 3.0, 4.0};
  const double rowB[] = {4.0, 6.0, 3.0, 0.0};
  for (std::int32_t i = 1; i <= 4; ++i) {
    individuals(1, i) = rowA[i - 1];
    individuals(2, i) = rowB[i - 1];
    individuals(3, i) = rowA[i - 1];
  }
  struct Case {
    const char* what;
    std::vector<double> tolerances;
    std::vector<std::pair<double, double>> limits;
    double expected;
  } cases[] = {
      // ((3 / 1)^2 + (4 / 2)^2 + 0) over three counted coefficients; the
      // fourth's tolerance is not above 1e-7.
      {"three counted", {1.0, 2.0, 0.5, 1e-8}, {{0, 10}, {0, 10}, {0, 10}, {0, 10}}, std::sqrt(13.0) / 3.0},
      // The first has no limit range (in either order), the third a negative tolerance.
      {"ranges and signs", {1.0, 2.0, -0.5, 4.0}, {{5, 5}, {10, 0}, {0, 10}, {0, 1e-7}}, 2.0 / 1.0},
      {"none counted", {0.0, 0.0, 0.0, 0.0}, {{0, 10}, {0, 10}, {0, 10}, {0, 10}}, 0.0},
      {"one counted", {0.0, 0.0, 0.0, 2.0}, {{0, 10}, {0, 10}, {0, 10}, {0, 10}}, 2.0},
  };
  for (const auto& c : cases) {
    const RealTable limits = limitsTable(c.limits);
    double d = -1.0, back = -1.0, self = -1.0;
    ASSERT_TRUE(INDIVIDUALTOLERANCEDISTANCE(individuals.view(), 1, 2, 4, limits.view(), c.tolerances, d)) << c.what;
    EXPECT_DOUBLE_EQ(d, c.expected) << c.what;
    ASSERT_TRUE(INDIVIDUALTOLERANCEDISTANCE(individuals.view(), 2, 1, 4, limits.view(), c.tolerances, back));
    EXPECT_EQ(back, d) << c.what;
    ASSERT_TRUE(INDIVIDUALTOLERANCEDISTANCE(individuals.view(), 1, 3, 4, limits.view(), c.tolerances, self));
    EXPECT_EQ(self, 0.0) << c.what;
  }
}

TEST(IndividualToleranceDistance, RefusesRowsAndArraysOutOfRange) {
  const RealTable individuals = labelledRows(3, 2);
  const RealTable limits = limitsTable({{0, 10}, {0, 10}});
  const RealTable oneLimit = limitsTable({{0, 10}});
  const std::vector<double> tolerances = {1.0, 1.0};
  const std::vector<double> oneTolerance = {1.0};
  struct Case {
    const char* what;
    std::int32_t a, b, N;
    ConstRealTableView limits;
    std::span<const double> tolerances;
  } cases[] = {
      {"row 0", 0, 1, 2, limits.view(), tolerances},
      {"row beyond the table", 1, 4, 2, limits.view(), tolerances},
      {"N beyond the columns", 1, 2, 3, limits.view(), tolerances},
      {"limits too short", 1, 2, 2, oneLimit.view(), tolerances},
      {"tolerances too short", 1, 2, 2, limits.view(), oneTolerance},
      {"negative N", 1, 2, -1, limits.view(), tolerances},
  };
  for (const auto& c : cases) {
    double d = -1.0;
    EXPECT_FALSE(INDIVIDUALTOLERANCEDISTANCE(individuals.view(), c.a, c.b, c.N, c.limits, c.tolerances, d)) << c.what;
    EXPECT_EQ(d, 0.0) << c.what;
  }
}

// ---- BREEDPAIRLEGACY --------------------------------------------------------------

// Single-point crossover with average first share 1 copies parent 1 into
// child 1 and parent 2 into child 2 and draws nothing itself, so each step
// shows its parents and takes only the breeding's own draws.
LegacyBreedingSettings copyingSettings(double twoChildProb) {
  LegacyBreedingSettings s;
  s.singleWeight = 1.0;
  s.singleAvgFirst = 1.0;
  s.twoChildProb = twoChildProb;
  return s;
}

TEST(BreedPairLegacy, ParentsAndChildRowsStepByStep) {
  struct Case {
    const char* what;
    std::int32_t P, U, children;
    double twoChildProb;
    std::vector<double> draws;
    std::vector<double> rows;  // origin of rows 1..P afterwards
    std::int64_t drawsTaken;
  } cases[] = {
      // U = 2: rows 1 and 2 are the parents, nothing is drawn for them, and
      // every step makes one child: u4 per step.
      {"U of 2", 5, 2, 2, 1.0, {}, {1, 2, 3, 1, 1}, 2},
      // U = 3: a = min(floor(0.9 x 3) + 1, 3) = 3, b = min(floor(0.9 x 2) + 1, 2) = 2;
      // parents 2 and 3 lie above the second child's row 5: two children.
      {"U of 3, two children", 6, 3, 2, 1.0, {0.9, 0.9, 0.0}, {1, 2, 3, 4, 3, 2}, 3},
      // Equal ranks a = b = 1: b becomes U.
      {"U of 3, equal ranks", 6, 3, 2, 1.0, {0.1, 0.1, 0.0}, {1, 2, 3, 4, 3, 1}, 3},
      // P = 4: parent 3 does not lie above the second child's row 3, so one
      // child; then U is lowered to 2 and rows 1 and 2 are the parents.
      {"parent beside the second child", 4, 3, 2, 1.0, {0.9, 0.9, 0.0, 0.0}, {1, 2, 1, 2}, 4},
      // The pool shrinks to the rows above the next child: 5, then 3, then 2.
      // Step 1: a = 5, b = 4; step 2: a = 3, b = 2; step 3: rows 1 and 2.
      {"shrinking pool", 5, 5, 3, 0.0, {0.99, 0.99, 0.0, 0.99, 0.99, 0.0, 0.0}, {1, 2, 1, 2, 4}, 7},
      // Two-child probability 0.5: u3 = 0.4 makes two children.
      {"two-child draw below", 6, 3, 2, 0.5, {0.9, 0.9, 0.4, 0.0}, {1, 2, 3, 4, 3, 2}, 4},
      // u3 = 0.6 makes one; the second step has one child left and draws no u3.
      {"two-child draw above", 6, 3, 2, 0.5, {0.9, 0.9, 0.6, 0.0, 0.1, 0.1, 0.0}, {1, 2, 3, 4, 1, 2}, 7},
      {"no children", 5, 3, 0, 1.0, {}, {1, 2, 3, 4, 5}, 0},
      // U above P counts as P: a = 4, b = 3 with P = 4.
      {"U above P", 4, 9, 1, 0.0, {0.99, 0.99, 0.0}, {1, 2, 3, 3}, 3},
  };
  for (const auto& c : cases) {
    RealTable t = labelledRows(c.P, 3);
    ScriptedSource rng(c.draws);
    EXPECT_TRUE(BREEDPAIRLEGACY(copyingSettings(c.twoChildProb), t.view(), c.P, 3, c.U, c.children, 1, rng))
        << c.what;
    EXPECT_EQ(origins(t), c.rows) << c.what;
    EXPECT_EQ(rng.count(), c.drawsTaken) << c.what;
    expectWholeRows(t);
  }
}

// The roulette takes the first method whose cumulative weight is at least
// x = u4 T: single-point, uniform, mixing. Uniform crossover with share 0
// and mix probability 0 gives child 1 parent 2's genes with two draws per
// gene; mixing with share 0 blends every gene with weight 0 (parent 2) and
// draws one number per gene.
TEST(BreedPairLegacy, RouletteTiesGoToTheEarlierMethod) {
  struct Case {
    const char* what;
    double single, uniform, mixing;
    double u4;
    double childOrigin;
    std::int64_t drawsTaken;
  } cases[] = {
      {"x on the single-point sum", 1.0, 1.0, 0.0, 0.5, 1.0, 1},
      {"x past it", 1.0, 1.0, 0.0, 0.51, 2.0, 1 + 2 * 3},
      {"x on the uniform sum", 0.0, 1.0, 1.0, 0.5, 2.0, 1 + 2 * 3},
      {"mixing", 0.0, 1.0, 1.0, 0.75, 2.0, 1 + 3},
      {"zero weight chosen at x = 0", 0.0, 1.0, 0.0, 0.0, 1.0, 1},
  };
  for (const auto& c : cases) {
    LegacyBreedingSettings s = copyingSettings(0.0);
    s.singleWeight = c.single;
    s.uniformWeight = c.uniform;
    s.mixingWeight = c.mixing;
    s.uniformAvgFirst = 0.0;
    s.uniformMixProb = 0.0;
    s.mixingAvgFirst = 0.0;
    RealTable t = labelledRows(4, 3);
    ScriptedSource rng({c.u4}, 0.5);
    ASSERT_TRUE(BREEDPAIRLEGACY(s, t.view(), 4, 3, 2, 1, 1, rng)) << c.what;
    EXPECT_EQ(origins(t), (std::vector<double>{1, 2, 3, c.childOrigin})) << c.what;
    EXPECT_EQ(rng.count(), c.drawsTaken) << c.what;
    expectWholeRows(t);
  }
}

TEST(BreedPairLegacy, StopsAtAMethodThatRefuses) {
  // A share of 1.5 makes single-point crossover refuse: the first step has
  // drawn its parents and u4, writes nothing, and no later step runs.
  LegacyBreedingSettings s = copyingSettings(0.0);
  s.singleAvgFirst = 1.5;
  RealTable t = labelledRows(6, 3);
  const RealTable before = t;
  ScriptedSource rng({0.9, 0.9, 0.0});
  EXPECT_FALSE(BREEDPAIRLEGACY(s, t.view(), 6, 3, 3, 3, 1, rng));
  EXPECT_EQ(t.values(), before.values());
  EXPECT_EQ(rng.count(), 3);
}

TEST(BreedPairLegacy, RefusesAtEntryWithoutDrawing) {
  struct Case {
    const char* what;
    std::int32_t rows, cols, P, N, children;
    double uniformWeight;
  } cases[] = {
      {"two rows", 2, 3, 2, 3, 1, 0.0},
      {"rows below P", 4, 3, 5, 3, 1, 0.0},
      {"columns below N", 5, 3, 5, 4, 1, 0.0},
      {"no columns", 5, 0, 5, 0, 1, 0.0},
      {"negative weight", 5, 3, 5, 3, 1, -1.0},
      {"weight not a number", 5, 3, 5, 3, 1, kNaN},
      {"more children than rows", 5, 3, 5, 3, 6, 0.0},
      {"negative children", 5, 3, 5, 3, -1, 0.0},
  };
  for (const auto& c : cases) {
    LegacyBreedingSettings s = copyingSettings(1.0);
    s.uniformWeight = c.uniformWeight;
    RealTable t = labelledRows(c.rows, c.cols);
    const RealTable before = t;
    ScriptedSource rng;
    EXPECT_FALSE(BREEDPAIRLEGACY(s, t.view(), c.P, c.N, 3, c.children, 1, rng)) << c.what;
    EXPECT_EQ(t.values(), before.values()) << c.what;
    EXPECT_EQ(rng.count(), 0) << c.what;
  }
}

}  // namespace
}  // namespace tx4
