/*
 * Checks the genetic operators one at a time and then together: the draw around an average, the
 * ranking, the child-making methods, mutation, the breeding step that calls on them, the Latin
 * hypercube start and the convergence measure. Most tests feed a scripted source of uniform
 * numbers, so that expected genes can be worked out by hand, and then compare the number of draws
 * taken, because one draw more or less would shift the values that later steps receive. Seeded
 * streams serve the tests that check ranges or statistics instead. Rows, genes and ranks count
 * from 1 throughout, and tables are often filled with marker values so that a write in the wrong
 * place shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "optimisers/G2Operators.h"
#include "optimisers/G2TestSupport.h"
#include "optimisers/LatinHypercube.h"

namespace tx4 {
namespace {

using test::CountingSource;
using test::limitsTable;
using test::ScriptedSource;
using test::SeededStream;

// Stands for a missing fitness, a bad share or a bad weight. It compares unequal even to itself,
// so results that should be NaN are tested with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Draw around an average -------------------------------------------------

TEST(RandomAroundAverage, NarrowsToTheIntervalCentredOnTheAverage) {
  // The value b is the average wanted between the ends a and c, and centrality is the number of
  // uniform draws averaged. The interval reaches from b to the nearer end on both sides: for 0,
  // 0.8, 1 the half-width is 0.2, so a draw of 0.25 gives 0.6 + 0.25 x 0.4 = 0.7.
  struct Case {
    double a, b, c;
    std::int32_t centrality;
    std::vector<double> draws;
    double expected;
    std::int64_t drawsTaken;
  } cases[] = {
      {0.0, 0.0, 1.0, 1, {}, 0.0, 0},           // average on an end: no draw
      {0.0, 1.0, 1.0, 1, {}, 1.0, 0},
      {0.0, 0.5, 1.0, 1, {0.3}, 0.3, 1},        // full interval
      {0.0, 0.2, 1.0, 1, {0.5}, 0.2, 1},        // [0, 0.4]
      {0.0, 0.8, 1.0, 1, {0.25}, 0.7, 1},       // [0.6, 1]
      {1.0, 0.2, 0.0, 1, {0.5}, 0.2, 1},        // argument order does not matter
      {0.0, 0.5, 1.0, 3, {0.1, 0.2, 0.6}, 0.3, 3},  // mean of three draws
      {2.0, 2.0, 2.0, 1, {}, 2.0, 0},           // empty interval
      {0.0, kNaN, 1.0, 1, {}, kNaN, 0},
  };
  for (const auto& c : cases) {
    ScriptedSource rng(c.draws);
    const double value = RANDOMAROUNDAVERAGE(c.a, c.b, c.c, c.centrality, rng);
    // EXPECT_NEAR fails for a NaN result, even when NaN is what the case expects, so this case
    // needs its own branch.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_NEAR(value, c.expected, 1e-15) << c.a << " " << c.b << " " << c.c;
    }
    // Degenerate cases must take no draw at all; the crossover tests below rely on this when they
    // count draws for shares of 0 and 1.
    EXPECT_EQ(rng.count(), c.drawsTaken);
  }
}

// The average 0.3 lies 0.3 from the nearer end, so values fall in [0, 0.6] for both centralities.
// Averaging ten draws leaves the mean alone and divides the variance by ten.
TEST(RandomAroundAverage, HigherCentralityGathersAroundTheSameMean) {
  SeededStream s(4711);
  for (std::int32_t centrality : {1, 10}) {
    double sum = 0.0, sumSquares = 0.0;
    // With 4000 values the standard error of the mean is about sqrt(0.03 / 4000) = 0.0027 at
    // centrality 1, so the tolerance of 0.01 leaves room for more than three of them.
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
      const double v = RANDOMAROUNDAVERAGE(0.0, 0.3, 1.0, centrality, s.source);
      ASSERT_GE(v, 0.0);
      ASSERT_LE(v, 0.6);
      sum += v;
      sumSquares += v * v;
    }
    const double mean = sum / n;
    // Variance as the mean of the squares less the square of the mean.
    const double variance = sumSquares / n - mean * mean;
    EXPECT_NEAR(mean, 0.3, 0.01);
    // Uniform on [0, 0.6] has variance 0.03; the mean of ten draws 0.003.
    EXPECT_NEAR(variance, 0.03 / centrality, 0.2 * 0.03 / centrality);
  }
}

// Besides the rounding of halves, this fixes the results that a plain cast would leave undefined:
// NaN becomes 0 and a value beyond 32 bits stops at the largest integer.
TEST(NearestInteger, HalvesGoAwayFromZero) {
  EXPECT_EQ(nearestInteger(2.5), 3);
  EXPECT_EQ(nearestInteger(-2.5), -3);
  EXPECT_EQ(nearestInteger(2.4999), 2);
  EXPECT_EQ(nearestInteger(kNaN), 0);
  EXPECT_EQ(nearestInteger(1e300), std::numeric_limits<std::int32_t>::max());
}

// ---- Ranking ----------------------------------------------------------------

TEST(SortIndividualsByFitness, ExchangingSelectionSort) {
  // The order lists individual numbers, best first, and higher fitness is better. Ties do not keep
  // their input order, since they depend on the exchanges: for {2, 2, 5} individual 3 changes
  // places with individual 1, giving 3, 2, 1, and the tied 2 and 1 are then left as they stand.
  struct Case {
    std::vector<double> fitness;
    std::vector<std::int32_t> order;
  } cases[] = {
      {{2, 2, 5}, {3, 2, 1}},
      {{1, 5, 5}, {2, 3, 1}},
      {{5, 1, 5}, {1, 3, 2}},
      {{-3, 7, 0, 7.5}, {4, 2, 3, 1}},
      // Not-a-number ranks below every number.
      {{kNaN, 1, 3}, {3, 2, 1}},
      {{2, kNaN, kNaN, 7}, {4, 1, 3, 2}},
      {{kNaN, -1e300, kNaN}, {2, 1, 3}},
  };
  for (const auto& c : cases) {
    // Starts at -9, which is no individual number, so an entry that the sort left unwritten would
    // fail the comparison.
    std::vector<std::int32_t> order(c.fitness.size(), -9);
    EXPECT_TRUE(SORTINDIVIDUALSBYFITNESS(c.fitness, order, static_cast<std::int32_t>(c.fitness.size())));
    EXPECT_EQ(order, c.order);
  }
}

// Checks properties instead of exact orders: the result must hold every number from 1 to 17 once,
// and no individual may be better than the one ranked just before it.
TEST(SortIndividualsByFitness, RanksNumbersFirstWhateverTheNaNs) {
  SeededStream s(99);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<double> fitness(17);
    for (double& f : fitness) {
      const double u = s.source.next();
      // Draws from 0.3 upwards give floor(8u), so 0.3 becomes 2 and 0.99 becomes 7. Seventeen
      // individuals share these few values, which forces ties.
      f = u < 0.3 ? kNaN : std::floor(u * 8.0);  // many ties and NaNs
    }
    std::vector<std::int32_t> order(17);
    ASSERT_TRUE(SORTINDIVIDUALSBYFITNESS(fitness, order, 17));
    // Sorting a copy shows that the ranking is a permutation, while the original order is kept for
    // the neighbour check.
    std::vector<std::int32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::int32_t i = 0; i < 17; ++i) ASSERT_EQ(sorted[static_cast<std::size_t>(i)], i + 1);
    for (std::size_t j = 0; j + 1 < order.size(); ++j)
      ASSERT_FALSE(fitnessIsBetter(fitness[order[j + 1] - 1], fitness[order[j] - 1]));
  }
}

// A count below two, or a fitness span shorter than the count, is refused before the order is
// touched. On success, entries past the count become 0, which names no individual.
TEST(SortIndividualsByFitness, RefusesSmallInputAndZeroesSpareEntries) {
  std::vector<double> fitness{1.0, 2.0, 3.0};
  std::vector<std::int32_t> order{7, 7, 7};
  EXPECT_FALSE(SORTINDIVIDUALSBYFITNESS(fitness, order, 1));
  EXPECT_FALSE(SORTINDIVIDUALSBYFITNESS(std::span<const double>(fitness).first(2), order, 3));
  EXPECT_EQ(order, (std::vector<std::int32_t>{7, 7, 7}));
  std::vector<std::int32_t> longer{7, 7, 7, 7, 7};
  EXPECT_TRUE(SORTINDIVIDUALSBYFITNESS(fitness, longer, 3));
  EXPECT_EQ(longer, (std::vector<std::int32_t>{3, 2, 1, 0, 0}));
}

// ---- Child-making methods ---------------------------------------------------

// Parents: row 1 = 1..N, row 2 = 10, 20, ..., 10 N; rows 3, 4 other values.
// Children start at -7 so that unwritten genes show.
struct MatingFixture {
  // Tests may lower N to shorten a case. The tables keep nine columns, so the genes past N stay at
  // -7.
  std::int32_t P = 4;
  std::int32_t N = 9;
  RealTable parents{4, 9};
  RealTable children{4, 9};
  RealTable limits;
  MatingFixture() {
    for (std::int32_t i = 1; i <= N; ++i) {
      parents(1, i) = i;
      parents(2, i) = 10.0 * i;
      parents(3, i) = 3.0;
      parents(4, i) = 4.0;
    }
    resetChildren();
    std::vector<std::pair<double, double>> pairs(9, {0.0, 100.0});
    limits = limitsTable(pairs);
  }
  void resetChildren() {
    for (std::int32_t r = 1; r <= 4; ++r)
      for (double& g : children.row(r)) g = -7.0;
  }
  // Rows 1 and 2 are the parents and row 3 the first child. Passing -1 for child2 asks for one
  // child, and row 4 must then stay as it was.
  G2Mating mating(std::int32_t child2 = 4) { return {parents.view(), P, N, children.view(), 1, 2, 3, child2}; }
  std::vector<double> child(std::int32_t row) const {
    auto r = children.row(row);
    return {r.begin(), r.end()};
  }
  std::vector<double> parent(std::int32_t row) const {
    auto r = parents.row(row);
    return {r.begin(), r.end()};
  }
};

TEST(ChildMakingMethods, SinglePointCutsAndBlendsAtTheDrawnGene) {
  MatingFixture f;
  ScriptedSource rng({0.5});  // x = 0.5 * 10 = 5: cut gene 5, weight 0
  ASSERT_TRUE(CROSSOVERSINGLEPOINT(0.5, f.mating(), 1, rng));
  EXPECT_EQ(rng.count(), 1);
  EXPECT_EQ(f.child(3), (std::vector<double>{1, 2, 3, 4, 50, 60, 70, 80, 90}));
  EXPECT_EQ(f.child(4), (std::vector<double>{10, 20, 30, 40, 5, 6, 7, 8, 9}));

  f.resetChildren();
  ScriptedSource blend({0.55});  // x = 5.5: gene 5 half and half
  ASSERT_TRUE(CROSSOVERSINGLEPOINT(0.5, f.mating(), 1, blend));
  EXPECT_DOUBLE_EQ(f.child(3)[4], 27.5);
  EXPECT_DOUBLE_EQ(f.child(4)[4], 27.5);

  // Shares 0 and 1 swap or copy the parents without drawing.
  for (double share : {0.0, 1.0}) {
    // The cut is drawn around the share, and an average on an end of its interval needs no draw.
    // Share 0 gives the first child all of parent 2, share 1 all of parent 1.
    f.resetChildren();
    ScriptedSource none;
    ASSERT_TRUE(CROSSOVERSINGLEPOINT(share, f.mating(), 1, none));
    EXPECT_EQ(none.count(), 0);
    EXPECT_EQ(f.child(3), f.parent(share == 0.0 ? 2 : 1));
    EXPECT_EQ(f.child(4), f.parent(share == 0.0 ? 1 : 2));
  }
}

TEST(ChildMakingMethods, MultiplePointExchangesSourcesPerGene) {
  MatingFixture f;
  // One draw per gene, and a draw below q changes the source from that gene on. The 0.1 at gene 2
  // switches child 1 to parent 2, and the 0.1 at gene 5 switches it back.
  ScriptedSource rng({0.9, 0.1, 0.9, 0.9, 0.1, 0.9, 0.9, 0.9, 0.9});
  // q = (3.5 + 1) / 9 = 0.5: exchanges before genes 2 and 5.
  ASSERT_TRUE(CROSSOVERMULTIPLEPOINT(3.5, f.mating(), rng));
  EXPECT_EQ(rng.count(), 9);
  EXPECT_EQ(f.child(3), (std::vector<double>{1, 20, 30, 40, 5, 6, 7, 8, 9}));
  EXPECT_EQ(f.child(4), (std::vector<double>{10, 2, 3, 4, 50, 60, 70, 80, 90}));

  // q >= 1 exchanges at every gene, the first included.
  MatingFixture two;
  // With two genes q = (1 + 1) / 2 = 1, so the source changes before gene 1 as well: child 1
  // starts with 10 from parent 2 and returns to parent 1 for the 2.
  two.N = 2;
  ScriptedSource any;
  ASSERT_TRUE(CROSSOVERMULTIPLEPOINT(1.0, two.mating(), any));
  EXPECT_EQ(two.child(3)[0], 10.0);
  EXPECT_EQ(two.child(3)[1], 2.0);

  // P x points <= 1 refuses.
  ScriptedSource refused;
  // Four individuals x 0.25 points is exactly 1, the boundary value, which is still refused.
  EXPECT_FALSE(CROSSOVERMULTIPLEPOINT(0.25, f.mating(), refused));
  EXPECT_EQ(refused.count(), 0);
}

TEST(ChildMakingMethods, UniformCrossoverAndMixingDrawPerGene) {
  // Purely discrete (mix probability 0): u1 then u2 per gene.
  MatingFixture f;
  f.N = 3;
  // In each pair u1 decides between mixing and copying, and u2 picks the source: below the share
  // of 0.5 the first child copies parent 1, otherwise parent 2. So 0.1, 0.9 and 0.4 give 1, 20 and
  // 3, and the second child takes the opposite gene.
  ScriptedSource discrete({0.5, 0.1, 0.5, 0.9, 0.5, 0.4});
  ASSERT_TRUE(CROSSOVERUNIFORM(0.5, 0.0, f.mating(), 1, discrete));
  EXPECT_EQ(discrete.count(), 6);
  EXPECT_EQ(f.child(3)[0], 1.0);
  EXPECT_EQ(f.child(3)[1], 20.0);
  EXPECT_EQ(f.child(3)[2], 3.0);
  EXPECT_EQ(f.child(4)[1], 2.0);

  // Mixing with share 0 or 1: only the N values u1 are drawn.
  for (double share : {0.0, 1.0}) {
    MatingFixture m;
    ScriptedSource rng;
    // Mix probability 1 still costs one u1 per gene, while the weight, being an average on an end,
    // costs nothing even at centrality 2. That leaves nine draws for nine genes.
    ASSERT_TRUE(CROSSOVERUNIFORM(share, 1.0, m.mating(), 2, rng));
    EXPECT_EQ(rng.count(), 9);
    EXPECT_EQ(m.child(3), m.parent(share == 0.0 ? 2 : 1));
  }

  // Mixing with share 0.5: a fresh weight per gene (centrality 2: two draws).
  MatingFixture mix;
  mix.N = 2;
  // Three draws per gene: u1, then two that are averaged into the weight. Gene 1 gets (0.2 + 0.4)
  // / 2 = 0.3, hence 0.3 x 1 + 0.7 x 10 = 7.3; gene 2 gets (0 + 1) / 2 = 0.5, hence 11.
  ScriptedSource rng({0.3, 0.2, 0.4, 0.7, 0.0, 1.0});
  ASSERT_TRUE(CROSSOVERUNIFORM(0.5, 1.0, mix.mating(), 2, rng));
  EXPECT_EQ(rng.count(), 6);
  EXPECT_DOUBLE_EQ(mix.child(3)[0], 0.3 * 1 + 0.7 * 10);
  EXPECT_DOUBLE_EQ(mix.child(3)[1], 0.5 * 2 + 0.5 * 20);
}

TEST(ChildMakingMethods, AverageCopyAndCommonValue) {
  MatingFixture f;
  // One weight serves all genes, unlike the per-gene weights of uniform mixing. The second child
  // uses the same weight with the parents exchanged, so gene 1 becomes 7.75 and 3.25.
  ScriptedSource w({0.25});
  ASSERT_TRUE(COMBINEAVERAGE(0.5, f.mating(), 1, w));
  EXPECT_EQ(w.count(), 1);
  for (std::int32_t i = 1; i <= 9; ++i) {
    EXPECT_DOUBLE_EQ(f.children(3, i), 0.25 * i + 0.75 * 10 * i);
    EXPECT_DOUBLE_EQ(f.children(4, i), 0.25 * 10 * i + 0.75 * i);
  }

  f.resetChildren();
  ScriptedSource none;
  ASSERT_TRUE(COPYPARENT(f.mating()));
  EXPECT_EQ(f.child(3), f.parent(1));
  EXPECT_EQ(f.child(4), f.parent(2));

  // Common value: genes 1 and 2 of the parents agree within 10% of the
  // range 100; the rest are drawn for each written child.
  MatingFixture c;
  c.N = 4;
  c.parents(2, 1) = 1.0;   // equal
  c.parents(2, 2) = 11.5;  // |2 - 11.5| / 100 = 0.095
  // Draws alternate between the children within a gene: 0.1 and 0.2 fill gene 3 of children 1 and
  // 2, then 0.3 and 0.4 fill gene 4. Where the parents agree, each child keeps the value of its
  // own parent, so gene 2 stays 2 and 11.5.
  ScriptedSource draws({0.1, 0.2, 0.3, 0.4});
  ASSERT_TRUE(COMBINECOMMONVALUE(0.1, c.limits.view(), c.mating(), draws));
  EXPECT_EQ(draws.count(), 4);
  EXPECT_EQ(c.child(3)[0], 1.0);
  EXPECT_EQ(c.child(3)[1], 2.0);
  EXPECT_EQ(c.child(4)[1], 11.5);
  EXPECT_DOUBLE_EQ(c.child(3)[2], 10.0);
  EXPECT_DOUBLE_EQ(c.child(4)[2], 20.0);
  EXPECT_DOUBLE_EQ(c.child(4)[3], 40.0);

  // Without a second child only child 1 draws.
  c.resetChildren();
  ScriptedSource single;
  ASSERT_TRUE(COMBINECOMMONVALUE(0.1, c.limits.view(), c.mating(-1), single));
  // Genes 3 and 4 cost one draw each for the single child. Here the missing child does change the
  // draw count, in contrast to uniform crossover.
  EXPECT_EQ(single.count(), 2);
  EXPECT_EQ(c.child(4)[2], -7.0);

  // Equal limits: the difference is measured against 1e-7 and every drawn
  // value is the limit.
  MatingFixture e;
  // Gene 1 of the parents differs by 9, and 9 / 1e-7 is far above the limit of 1, so the gene is
  // redrawn between 5 and 5. Copied genes would have shown 1, 2 and 3.
  e.N = 3;
  e.limits = limitsTable({{5, 5}, {5, 5}, {5, 5}});
  ScriptedSource any;
  ASSERT_TRUE(COMBINECOMMONVALUE(1.0, e.limits.view(), e.mating(), any));
  EXPECT_EQ(e.child(3), (std::vector<double>{5, 5, 5, -7, -7, -7, -7, -7, -7}));
}

// Uniform crossover must consume the same draws with or without a second child, so that leaving it
// out changes neither the first child nor the numbers that later steps receive.
TEST(ChildMakingMethods, MissingSecondChildKeepsTheDrawsOfTwo) {
  MatingFixture a, b;
  ScriptedSource withTwo, withOne;
  ASSERT_TRUE(CROSSOVERUNIFORM(0.5, 0.5, a.mating(4), 2, withTwo));
  ASSERT_TRUE(CROSSOVERUNIFORM(0.5, 0.5, b.mating(-1), 2, withOne));
  EXPECT_EQ(withTwo.count(), withOne.count());
  EXPECT_EQ(a.child(3), b.child(3));
  EXPECT_EQ(b.child(4), std::vector<double>(9, -7.0));
}

TEST(ChildMakingMethods, RefusalsWriteAndDrawNothing) {
  // Each call changes one or more inputs of a valid mating. A refusal has to come before the first
  // draw and the first write, which the checks at the end confirm by the draw count and the -7
  // markers.
  struct Case {
    const char* what;
    std::function<bool(MatingFixture&, UniformSource&)> call;
  } cases[] = {
      {"parent row 0", [](MatingFixture& f, UniformSource& r) {
         auto m = f.mating();
         m.parent1 = 0;
         return CROSSOVERSINGLEPOINT(0.5, m, 1, r);
       }},
      {"both children outside", [](MatingFixture& f, UniformSource& r) {
         auto m = f.mating();
         // One child row outside the table is accepted as a missing child; with both outside there
         // is nothing to write, and the call is refused.
         m.child1 = 5;
         m.child2 = -1;
         return CROSSOVERUNIFORM(0.5, 0.5, m, 1, r);
       }},
      {"share above 1", [](MatingFixture& f, UniformSource& r) { return COMBINEAVERAGE(1.5, f.mating(), 1, r); }},
      {"share not a number", [](MatingFixture& f, UniformSource& r) { return CROSSOVERSINGLEPOINT(kNaN, f.mating(), 1, r); }},
      {"two-row arrays", [](MatingFixture& f, UniformSource& r) {
         auto m = f.mating();
         m.P = 2;
         m.parents.rows = 2;
         m.child2 = -1;
         // Joined with || so that a single success makes the case fail: both methods have to
         // refuse. Five points keep P x points at 10, so the rule on too few points is not the
         // reason.
         return COPYPARENT(m) || CROSSOVERMULTIPLEPOINT(5, m, r);
       }},
      {"limit -0.1", [](MatingFixture& f, UniformSource& r) {
         return COMBINECOMMONVALUE(-0.1, f.limits.view(), f.mating(), r);
       }},
      {"limits with 2 rows", [](MatingFixture& f, UniformSource& r) {
         auto lim = f.limits.view();
         lim.rows = 2;
         return COMBINECOMMONVALUE(0.1, lim, f.mating(), r);
       }},
  };
  for (auto& c : cases) {
    MatingFixture f;
    ScriptedSource rng;
    EXPECT_FALSE(c.call(f, rng)) << c.what;
    EXPECT_EQ(rng.count(), 0) << c.what;
    EXPECT_EQ(f.child(3), std::vector<double>(9, -7.0)) << c.what;
    EXPECT_EQ(f.child(4), std::vector<double>(9, -7.0)) << c.what;
  }
}

TEST(RandomizeIndividuals, FillsRowsRowByRowWithinLimits) {
  RealTable pop(5, 2);
  const RealTable limits = limitsTable({{0, 10}, {-1, 1}});
  // Ten draws are taken but two are scripted; after those the source returns 0.5. Hence 0 + 0.5 x
  // 10 = 5 and -1 + 0.25 x 2 = -0.5 in row 1, and 5 again in row 5. The request for rows 0 to 6 is
  // cut to the rows that exist.
  ScriptedSource rng({0.5, 0.25});
  ASSERT_TRUE(RANDOMIZEINDIVIDUALS(pop.view(), 5, 2, limits.view(), 0, 6, rng));  // rows 1..5
  EXPECT_EQ(rng.count(), 10);
  EXPECT_EQ(pop(1, 1), 5.0);
  EXPECT_EQ(pop(1, 2), -0.5);
  EXPECT_EQ(pop(5, 1), 5.0);

  RealTable untouched(5, 2);
  ScriptedSource none;
  // A first row after the last is an empty request and succeeds, whereas a population of 0, or one
  // larger than the table, is refused.
  EXPECT_TRUE(RANDOMIZEINDIVIDUALS(untouched.view(), 5, 2, limits.view(), 5, 3, none));
  EXPECT_EQ(none.count(), 0);
  EXPECT_FALSE(RANDOMIZEINDIVIDUALS(untouched.view(), 0, 2, limits.view(), 1, 1, none));
  EXPECT_FALSE(RANDOMIZEINDIVIDUALS(untouched.view(), 6, 2, limits.view(), 1, 1, none));
  EXPECT_EQ(untouched.values(), std::vector<double>(10, 0.0));
}

// ---- Mutation -----------------------------------------------------------------

TEST(MutateChildren, CountsDrawsAndProtectsTheElite) {
  // The number of mutations is the rows outside the elite x creep x genes, rounded up. Each takes
  // a row, a gene and a value draw. Whether it jumps costs a fourth draw only when the probability
  // lies strictly between 0 and 1, so 0.5 gives 3 x 4 = 12.
  struct Case {
    double creep, jump;
    std::int32_t keep;
    std::int64_t draws;
  } cases[] = {
      {0.05, 0.0, 2, 9},   // ceil(8 x 0.05 x 7) = 3 mutations, three draws each
      {0.05, 1.0, 2, 9},   // always jumps, no fourth draw
      {0.05, 0.5, 2, 12},  // jump test draws
      {0.0, 0.5, 2, 0},
      {1.0, 0.0, 10, 0},   // keep >= P
      {1.0, 0.0, 12, 0},
  };
  const RealTable limits = limitsTable(std::vector<std::pair<double, double>>(7, {-2.0, 3.0}));
  for (const auto& c : cases) {
    RealTable pop(10, 7);
    SeededStream s(5);
    CountingSource rng(s.source);
    ASSERT_TRUE(MUTATECHILDREN(c.keep, c.creep, c.jump, pop.view(), 10, 7, limits.view(), rng));
    EXPECT_EQ(rng.count(), c.draws) << c.creep << " " << c.jump;
    for (std::int32_t r = 1; r <= 10; ++r) {
      for (double v : pop.row(r)) {
        // The table starts at zero, so an exact 0.0 in the kept rows shows that no mutation landed
        // there.
        if (r <= c.keep) {
          EXPECT_EQ(v, 0.0);
        }
        EXPECT_GE(v, -2.0);
        EXPECT_LE(v, 3.0);
      }
    }
  }
}

TEST(MutateChildren, JumpMirrorsAndDrawsOfOneStayInRange) {
  RealTable pop(4, 3);
  const RealTable limits = limitsTable({{0, 10}, {0, 10}, {0, 10}});
  // One mutation (ceil(3 x 0.1 x 3) = 1): row and gene draws of exactly 1.0
  // must name the last row and gene.
  ScriptedSource rng({1.0, 1.0, 0.2});
  ASSERT_TRUE(MUTATECHILDREN(1, 0.1, 1.0, pop.view(), 4, 3, limits.view(), rng));
  EXPECT_EQ(pop(4, 3), 8.0);  // 0 + 10 x 0.2 mirrored
  // Equal limits give that limit.
  const RealTable fixed = limitsTable({{2, 2}, {2, 2}, {2, 2}});
  ScriptedSource any({0.3, 0.3, 0.9});
  // With nothing kept, ceil(4 x 0.1 x 3) = 2 mutations run. The first takes the scripted values:
  // 0.3 of four rows is row 2, and 0.3 of three genes is gene 1.
  ASSERT_TRUE(MUTATECHILDREN(0, 0.1, 0.0, pop.view(), 4, 3, fixed.view(), any));
  EXPECT_EQ(pop(2, 1), 2.0);
}

// ---- Breeding -----------------------------------------------------------------

struct BreedingFixture {
  std::int32_t P = 6;
  std::int32_t N = 3;
  RealTable prev{6, 3};
  RealTable next{6, 3};
  RealTable limits = limitsTable({{0, 100}, {0, 100}, {0, 100}});
  // Best first, and deliberately not 1 to 6, so that a rank mistaken for a row number gives a
  // different row. Each gene is 10 x row + gene, which lets a copied row be recognised.
  std::vector<std::int32_t> sorted{4, 2, 6, 1, 3, 5};
  BreedingFixture() {
    for (std::int32_t r = 1; r <= 6; ++r)
      for (std::int32_t k = 1; k <= 3; ++k) prev(r, k) = 10.0 * r + k;
  }
  std::vector<double> nextRow(std::int32_t r) const {
    auto v = next.row(r);
    return {v.begin(), v.end()};
  }
  std::vector<double> prevRow(std::int32_t r) const {
    auto v = prev.row(r);
    return {v.begin(), v.end()};
  }
};

// Baseline settings for the breeding tests: two elite rows, a pool of four parents, two children
// per step and copying as the sole method. With these fixed sizes and probabilities a step draws
// just u1 and u2 for the ranks and u4 for the method.
G2Options copyOnly() {
  G2Options s;
  s.G2_AVG_KEEP_INDIVS = 0.0;
  s.G2_MIN_KEEP_INDIVS = 2;
  s.G2_AVG_USE_INDIVS = 0.0;
  s.G2_MIN_USE_INDIVS = 4;
  s.G2_TWO_CHILD_PROB = 1.0;
  s.G2_SINGLE_XOVER_LIKELY = s.G2_MULTIPLE_XOVER_LIKELY = s.G2_UNIFORM_XOVER_LIKELY = s.G2_MIXING_COMBO_LIKELY = 0.0;
  s.G2_AVERAGE_COMBO_LIKELY = s.G2_COMMON_VALUE_COMBO_LIKELY = s.G2_RANDOMIZE_INDIV_LIKELY = 0.0;
  s.G2_COPY_PARENT_LIKELY = 1.0;
  return s;
}

TEST(BreedNextGeneration, EliteThenChildrenFromRankedParents) {
  BreedingFixture f;
  // Two steps of (u1, u2, u4): ranks (4, 1) and (2, 2).
  ScriptedSource rng({0.9, 0.1, 0.5, 0.3, 0.4, 0.5});
  ASSERT_TRUE(BREEDNEXTGENERATION(copyOnly(), f.prev.view(), 6, 3, f.next.view(), f.limits.view(), f.sorted, 1, rng));
  EXPECT_EQ(rng.count(), 6);
  EXPECT_EQ(f.nextRow(1), f.prevRow(4));  // elite in ranking order
  EXPECT_EQ(f.nextRow(2), f.prevRow(2));
  EXPECT_EQ(f.nextRow(3), f.prevRow(4));  // better rank (1) is parent 1
  EXPECT_EQ(f.nextRow(4), f.prevRow(1));  // rank 4
  EXPECT_EQ(f.nextRow(5), f.prevRow(2));  // equal ranks: the same parent twice
  EXPECT_EQ(f.nextRow(6), f.prevRow(2));
}

TEST(BreedNextGeneration, SmallParentPoolTakesRowsOneAndTwoWithoutDraws) {
  BreedingFixture f;
  G2Options s = copyOnly();
  // A pool of two bypasses the ranking: the parents are population rows 1 and 2 themselves. The
  // children therefore equal old row 1 and not row 4, which is ranked first.
  s.G2_MIN_USE_INDIVS = 1;  // U = max(1, 2) = 2
  s.G2_TWO_CHILD_PROB = 0.0;
  ScriptedSource rng;
  ASSERT_TRUE(BREEDNEXTGENERATION(s, f.prev.view(), 6, 3, f.next.view(), f.limits.view(), f.sorted, 1, rng));
  EXPECT_EQ(rng.count(), 4);  // one roulette draw per child, rows 3..6
  for (std::int32_t r = 3; r <= 6; ++r) EXPECT_EQ(f.nextRow(r), f.prevRow(1));
}

TEST(BreedNextGeneration, RouletteTakesTheFirstSumAboveTheDraw) {
  // Weights common value 1 and single point 1, T = 2. A draw x = u4 T equal
  // to the first sum goes on to single-point crossover (one draw of its own);
  // below it common value is chosen, which draws a fresh gene per differing
  // gene of the single child.
  struct Case {
    double u4;
    std::int64_t draws;
  } cases[] = {{0.5, 4}, {0.49, 6}};
  for (const auto& c : cases) {
    BreedingFixture f;
    G2Options s = copyOnly();
    // Two children are allowed, but a single row is left after the elite, so the step makes one
    // child.
    s.G2_MIN_KEEP_INDIVS = 5;  // one child, in row 6
    s.G2_COPY_PARENT_LIKELY = 0.0;
    s.G2_COMMON_VALUE_COMBO_LIKELY = 1.0;
    s.G2_SINGLE_XOVER_LIKELY = 1.0;
    s.G2_COMMON_VALUE_REL_DIFF_LIM = 0.0;
    // The draws 0.0 and 0.9 pick ranks 1 and 4, two parents that differ in all three genes. With
    // u4 = 0.49 the value 0.98 is below the first sum, so the count is 3 + 3 = 6; with 0.5 it is 3
    // + 1 = 4.
    ScriptedSource rng({0.0, 0.9, c.u4}, 0.5);
    ASSERT_TRUE(BREEDNEXTGENERATION(s, f.prev.view(), 6, 3, f.next.view(), f.limits.view(), f.sorted, 1, rng));
    EXPECT_EQ(rng.count(), c.draws) << c.u4;
  }
}

TEST(BreedNextGeneration, DrawsOfOneNeverLeaveTheRanks) {
  BreedingFixture f;
  G2Options s = copyOnly();
  s.G2_AVG_KEEP_INDIVS = 0.5;
  s.G2_AVG_USE_INDIVS = 0.5;
  // A draw of 1.0 is the edge case for turning a draw into a rank: 1.0 x 6 + 1 would be rank 7,
  // outside the pool, so it has to be held at 6.
  ScriptedSource rng({}, 1.0);  // every draw exactly 1.0
  ASSERT_TRUE(BREEDNEXTGENERATION(s, f.prev.view(), 6, 3, f.next.view(), f.limits.view(), f.sorted, 1, rng));
  // Elite of nearest(1.0 x 6) capped at 5, pool of 6: the worst-ranked row.
  for (std::int32_t r = 1; r <= 5; ++r) EXPECT_EQ(f.nextRow(r), f.prevRow(f.sorted[r - 1]));
  EXPECT_EQ(f.nextRow(6), f.prevRow(5));
}

TEST(BreedNextGeneration, RankingEntriesOutsideThePopulationStandForTheRank) {
  BreedingFixture f;
  // The entries 0 and 99 name no row of the six, so ranks 1 and 2 fall back to rows 1 and 2. The
  // draw 0.3 x 4 = 1.2 selects rank 2 for both parents, which sends row 2 to all children of the
  // first step.
  f.sorted = {0, 99, 6, 1, 3, 5};
  ScriptedSource rng({0.3, 0.3, 0.5, 0.3, 0.3, 0.5});  // rank 2 twice per step
  ASSERT_TRUE(BREEDNEXTGENERATION(copyOnly(), f.prev.view(), 6, 3, f.next.view(), f.limits.view(), f.sorted, 1, rng));
  EXPECT_EQ(f.nextRow(1), f.prevRow(1));
  EXPECT_EQ(f.nextRow(2), f.prevRow(2));
  EXPECT_EQ(f.nextRow(3), f.prevRow(2));
  EXPECT_EQ(f.nextRow(4), f.prevRow(2));
}

TEST(BreedNextGeneration, RandomizeOnlyModeGivesFreshChildrenWithTheSameDrawsBefore) {
  BreedingFixture f;
  G2Options s = copyOnly();
  s.G2_COPY_PARENT_LIKELY = 0.0;
  s.G2_RANDOMIZE_INDIV_LIKELY = 1.0;
  SeededStream stream(31);
  CountingSource rng(stream.source);
  ASSERT_TRUE(BREEDNEXTGENERATION(s, f.prev.view(), 6, 3, f.next.view(), f.limits.view(), f.sorted, 1, rng));
  // Two steps of u1, u2, u4 and three fresh genes per child.
  EXPECT_EQ(rng.count(), 2 * 3 + 4 * 3);
  // The old genes are kept as a set so that a child gene copied from a parent, instead of freshly
  // drawn, would be found.
  std::set<double> previous(f.prev.values().begin(), f.prev.values().end());
  for (std::int32_t r = 3; r <= 6; ++r) {
    for (double v : f.next.row(r)) {
      EXPECT_GE(v, 0.0);
      EXPECT_LT(v, 100.0);
      EXPECT_EQ(previous.count(v), 0u);
    }
  }
}

TEST(BreedNextGeneration, RefusesWithoutWritingAndZeroesSpareRows) {
  struct Case {
    const char* what;
    std::int32_t rows, P, N;
    double weight;
    bool accepted;
  } cases[] = {
      {"two rows", 2, 2, 3, 1.0, false},
      {"two coefficients", 6, 6, 2, 1.0, false},  // the limits need three rows
      {"negative weight", 6, 6, 3, -1.0, false},
      {"weight not a number", 6, 6, 3, kNaN, false},
      {"spare rows", 7, 5, 3, 1.0, true},
  };
  for (const auto& c : cases) {
    RealTable prev(c.rows, 3), next(c.rows, 3);
    for (std::int32_t r = 1; r <= c.rows; ++r)
      for (std::int32_t k = 1; k <= 3; ++k) {
        prev(r, k) = r;
        // The marker -5 lies outside the limits of 0 to 10. A refused call must leave it
        // everywhere, while an accepted one must replace it with zeros in the rows past P.
        next(r, k) = -5.0;
      }
    RealTable limits = limitsTable(std::vector<std::pair<double, double>>(static_cast<std::size_t>(c.N), {0, 10}));
    std::vector<std::int32_t> sorted(static_cast<std::size_t>(c.rows));
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = static_cast<std::int32_t>(i + 1);
    G2Options s = copyOnly();
    s.G2_AVERAGE_COMBO_LIKELY = c.weight;
    ScriptedSource rng;
    EXPECT_EQ(BREEDNEXTGENERATION(s, prev.view(), c.P, c.N, next.view(), limits.view(), sorted, 1, rng), c.accepted)
        << c.what;
    if (!c.accepted) {
      EXPECT_EQ(rng.count(), 0) << c.what;
      EXPECT_EQ(next.values(), std::vector<double>(next.values().size(), -5.0)) << c.what;
    } else {
      for (std::int32_t r = c.P + 1; r <= c.rows; ++r)
        EXPECT_EQ(std::vector<double>(next.row(r).begin(), next.row(r).end()), std::vector<double>(3, 0.0));
    }
  }
}

TEST(BreedNextGeneration, ChildrenStayWithinTheLimitsOfTheirParents) {
  SeededStream s(2024);
  const std::int32_t P = 30, N = 6;
  RealTable prev(P, N), next(P, N);
  // Includes equal limits, a very narrow range and negative ranges, where a blend that rounds past
  // an end would show, since the comparisons below allow no tolerance.
  const RealTable limits = limitsTable({{-1, 1}, {0, 5}, {2, 2}, {-100, -50}, {0, 1e-3}, {10, 20}});
  ASSERT_TRUE(RANDOMIZEINDIVIDUALS(prev.view(), P, N, limits.view(), 1, P, s.source));
  std::vector<std::int32_t> sorted(P);
  for (std::int32_t i = 0; i < P; ++i) sorted[static_cast<std::size_t>(i)] = P - i;
  G2Options settings;  // the defaults: every method in play
  settings.G2_MULTIPLE_XOVER_AVG_PTS = 2.0;
  for (int generation = 0; generation < 20; ++generation) {
    ASSERT_TRUE(BREEDNEXTGENERATION(settings, prev.view(), P, N, next.view(), limits.view(), sorted, 2, s.source));
    for (std::int32_t r = 1; r <= P; ++r)
      for (std::int32_t k = 1; k <= N; ++k) {
        ASSERT_GE(next(r, k), limits(k, 1));
        ASSERT_LE(next(r, k), limits(k, 2));
      }
    // The new generation becomes the parents of the next, so any drift out of the limits would
    // build up over the twenty rounds. The ranking stays the same reversed list because fitness
    // plays no part here.
    std::swap(prev, next);
  }
}

// ---- Latin hypercube ------------------------------------------------------------

// Stratum (0-based) of each value of coefficient k over rows first..last.
std::vector<std::int32_t> strataOf(const RealTable& pop, const RealTable& limits, std::int32_t k,
                                   std::int32_t first, std::int32_t last) {
  // Splits [lo, hi] into as many equal strata as the block has rows. For 0 to 10 and ten rows, 9.5
  // falls in stratum 9. The limits must differ, or the width used as divisor would be zero.
  const std::int32_t n = last - first + 1;
  const double lo = limits(k, 1), hi = limits(k, 2);
  std::vector<std::int32_t> strata;
  for (std::int32_t i = first; i <= last; ++i)
    strata.push_back(static_cast<std::int32_t>(std::floor((pop(i, k) - lo) / ((hi - lo) / n))));
  std::sort(strata.begin(), strata.end());
  return strata;
}

// Whatever the placement, the 20 rows of the block must cover strata 0 to 19 once for every
// coefficient. Rows 4 and 25 border the block and must keep their values.
TEST(LatinHypercube, OnePointInEveryStratumForEveryPlacement) {
  const RealTable limits = limitsTable({{0, 1}, {-5, 5}, {1e3, 2e3}, {-1e-3, 0}});
  for (std::int32_t placement : {1, 3, 2, 0, -5}) {
    for (std::int32_t seed : {1, 77, 1700000009}) {
      SeededStream s(seed);
      RealTable pop(30, 4);
      for (double& v : pop.row(4)) v = -9.0;
      FILLLATINHYPERCUBE(pop.view(), limits.view(), 5, 24, placement, s.source);
      std::vector<std::int32_t> all(20);
      for (std::int32_t m = 0; m < 20; ++m) all[static_cast<std::size_t>(m)] = m;
      for (std::int32_t k = 1; k <= 4; ++k) EXPECT_EQ(strataOf(pop, limits, k, 5, 24), all) << placement;
      EXPECT_EQ(pop(4, 1), -9.0);  // rows outside the block untouched
      EXPECT_EQ(pop(25, 2), 0.0);
    }
  }
}

TEST(LatinHypercube, PlacementsPutValuesAtTheirPositionInTheStratum) {
  const RealTable limits = limitsTable({{0, 3}, {10, 40}});
  // Graded: 1/30, 14/30 and 27/30 of the range, in draw order.
  SeededStream s(5);
  RealTable pop(3, 2);
  FILLLATINHYPERCUBE(pop.view(), limits.view(), 1, 3, 1, s.source);
  // Sorted before comparing because the row that gets each stratum depends on the stream. Within
  // their strata the three values sit at 0.1, 0.4 and 0.7, for example (1 + 0.4) / 3 = 14/30.
  std::vector<double> graded{pop(1, 2), pop(2, 2), pop(3, 2)};
  std::sort(graded.begin(), graded.end());
  EXPECT_NEAR(graded[0], 10 + 30.0 / 30, 1e-12);
  EXPECT_NEAR(graded[1], 10 + 30.0 * 14 / 30, 1e-12);
  EXPECT_NEAR(graded[2], 10 + 30.0 * 27 / 30, 1e-12);
  // Other placements: stratum centres.
  RealTable centres(3, 2);
  FILLLATINHYPERCUBE(centres.view(), limits.view(), 1, 3, 2, s.source);
  std::vector<double> c{centres(1, 1), centres(2, 1), centres(3, 1)};
  std::sort(c.begin(), c.end());
  EXPECT_EQ(c, (std::vector<double>{0.5, 1.5, 2.5}));
  // Random placement: between 5% and 95% of the stratum.
  RealTable random(20, 1);
  // Twenty strata over 0 to 20 are each 1 wide, so the fractional part of a value is its position
  // inside its stratum.
  const RealTable unit = limitsTable({{0, 20}});
  FILLLATINHYPERCUBE(random.view(), unit.view(), 1, 20, 3, s.source);
  for (std::int32_t i = 1; i <= 20; ++i) {
    const double inside = random(i, 1) - std::floor(random(i, 1));
    EXPECT_GE(inside, 0.05 - 1e-12);
    EXPECT_LE(inside, 0.95 + 1e-12);
  }
}

TEST(LatinHypercube, DrawCountsAndSkippedBlocks) {
  const RealTable limits = limitsTable({{0, 1}, {0, 1}, {0, 1}});
  // Five rows x three coefficients take 15 draws, and random placement doubles that with a second
  // draw per value. Blocks of fewer than three rows, or reaching outside rows 1 to 6, are skipped
  // without a draw or a write.
  struct Case {
    std::int32_t first, last, placement;
    std::int64_t draws;
  } cases[] = {
      {1, 5, 1, 15}, {1, 5, 3, 30}, {2, 3, 1, 0}, {0, 4, 1, 0}, {4, 7, 1, 0}, {3, 3, 3, 0},
  };
  for (const auto& c : cases) {
    RealTable pop(6, 3);
    ScriptedSource rng;
    FILLLATINHYPERCUBE(pop.view(), limits.view(), c.first, c.last, c.placement, rng);
    EXPECT_EQ(rng.count(), c.draws) << c.first << ".." << c.last;
    if (c.draws == 0) {
      EXPECT_EQ(pop.values(), std::vector<double>(18, 0.0));
    }
  }
}

TEST(LatinHypercube, DrawsOfOneAndEqualLimitsStayInside) {
  const RealTable limits = limitsTable({{0, 10}, {4, 4}});
  RealTable pop(10, 2);
  // Draws of 1.0 must neither pick a stratum past the last nor repeat one. The strata are checked
  // for coefficient 1 alone, as coefficient 2 has no width to divide.
  ScriptedSource ones({}, 1.0);
  FILLLATINHYPERCUBE(pop.view(), limits.view(), 1, 10, 3, ones);
  std::vector<std::int32_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(strataOf(pop, limits, 1, 1, 10), all);
  for (std::int32_t i = 1; i <= 10; ++i) EXPECT_EQ(pop(i, 2), 4.0);
}

TEST(LatinHypercube, FixedSizeBlockPlan) {
  using B = LatinHypercubeBlock;
  // The plan starts at row 11 and cuts the rest into blocks of T rows, with placement 1 for the
  // first and 3 for the others; the last is trimmed at P. For 23 and 4 this leaves a block of the
  // single row 23, too small for the filler to use. With P at 10 or below the plan is empty.
  struct Case {
    std::int32_t P, T;
    std::vector<B> plan;
  } cases[] = {
      {25, 5, {{11, 15, 1}, {16, 20, 3}, {21, 25, 3}}},
      {23, 4, {{11, 14, 1}, {15, 18, 3}, {19, 22, 3}, {23, 23, 3}}},
      {25, 20, {{11, 25, 1}}},
      {12, 4, {{11, 12, 1}}},
      {10, 4, {}},
      {3, 7, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fixedSizeBlockPlan(c.P, c.T), c.plan) << c.P << " " << c.T;
}

// ---- Convergence measure ------------------------------------------------------

TEST(PopulationConvergence, ShareOfCloseCoefficients) {
  // Five individuals of three coefficients in [0, 1]; four equal, the fifth
  // 0.5 away in every coefficient: 12 of 15 pairs are close.
  RealTable pop(5, 3);
  for (std::int32_t k = 1; k <= 3; ++k) {
    for (std::int32_t i = 1; i <= 4; ++i) pop(i, k) = 0.25;
    pop(5, k) = 0.75;
  }
  const RealTable limits = limitsTable({{0, 1}, {0, 1}, {0, 1}});
  // The reference individual counts as close to itself, so the share is 12 / 15 = 0.8. At D = 0.5
  // the fifth individual counts too and the share becomes 1.
  struct Case {
    double D, S;
    bool converged;
  } cases[] = {
      {0.03, 0.97, false}, {0.03, 0.75, true}, {0.03, 0.8, true},  // share equal to S counts
      {0.5, 0.97, true},                                            // distance equal to D counts
      {1.5, 0.5, false},                                            // D outside [0, 1]
  };
  for (const auto& c : cases)
    EXPECT_EQ(MEASUREPOPULATIONCONVERGENCE(c.D, c.S, pop.view(), 5, 3, limits.view(), 1), c.converged)
        << c.D << " " << c.S;
  // Reference outside the population, two coefficients, or no range at all.
  EXPECT_FALSE(MEASUREPOPULATIONCONVERGENCE(0.03, 0.5, pop.view(), 5, 3, limits.view(), 6));
  const RealTable two = limitsTable({{0, 1}, {0, 1}});
  EXPECT_FALSE(MEASUREPOPULATIONCONVERGENCE(0.03, 0.5, pop.view(), 5, 2, two.view(), 1));
  // A range of 1e-7 already counts as none, so no coefficient remains to compare, and the result
  // is false instead of a division by zero.
  const RealTable flat = limitsTable({{0, 1e-7}, {0, 0}, {1, 1}});
  EXPECT_FALSE(MEASUREPOPULATIONCONVERGENCE(0.03, 0.5, pop.view(), 5, 3, flat.view(), 1));
}

}  // namespace
}  // namespace tx4
