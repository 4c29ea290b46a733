// Operators of the classic genetic algorithm: first generation and random
// populations, evaluation, best scan, niching, shuffle, tournaments,
// crossover, mutation, the micro-GA restart and the advance to the next
// generation. Draws are scripted, so each case checks both the result and
// the number of draws taken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ClassicGaSupport.h"
#include "optimisers/ClassicGaOperators.h"

namespace tx4 {
namespace {

using test::GaProblem;
using test::PrivateRandom;
using test::rowBits;
using test::ScriptedSource;
using test::setRow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One parameter on 0..15 in 15 steps: 4 bits, no spare codes, value = index.
std::vector<test::GaParameter> fourBits() { return {{0.0, 15.0, 15, 6.0}}; }

TEST(ClassicGaPopulation, FirstGenerationDrawsEveryBitInOrder) {
  GaProblem p({{0.0, 3.0, 3, 2.0}, {0.0, 1.0, 1, 1.0}});  // 2 + 1 bits
  p.args.populationSize = 2;
  ScriptedSource draws({0.5, 0.49, 0.0, 0.99, 0.2, 0.7});
  PrivateRandom random;
  ClassicGaRun run(p.args, draws);
  run.INITIALIZEPOPULATION(random.state);
  EXPECT_EQ(rowBits(run.IICURRGENER, 1), "100");
  EXPECT_EQ(rowBits(run.IICURRGENER, 2), "101");
  EXPECT_EQ(draws.count(), 6);
  EXPECT_EQ(run.layout.DDPARMDELTS, (std::vector<double>{1.0, 1.0}));
  // The seeding draw went to the generator state, with -|seed|.
  EXPECT_TRUE(random.state.seeded[3]);
  EXPECT_EQ(random.state.selectedAlgorithm, 3);

  // With reintroduction, row 1's bits are drawn and then replaced.
  p.args.reintroduce = true;
  ScriptedSource again({0.5, 0.49, 0.0, 0.99, 0.2, 0.7});
  ClassicGaRun reintroduced(p.args, again);
  reintroduced.INITIALIZEPOPULATION(random.state);
  EXPECT_EQ(rowBits(reintroduced.IICURRGENER, 1), "011");  // 2.0 and 1.0
  EXPECT_EQ(rowBits(reintroduced.IIPREFINDVD, 1), "011");
  EXPECT_EQ(rowBits(reintroduced.IICURRGENER, 2), "101");
  EXPECT_EQ(again.count(), 6);
}

TEST(ClassicGaPopulation, FirstGenerationIsReproducibleFromTheSeed) {
  GaProblem p({{0.0, 7.0, 7, 3.0}});
  p.args.populationSize = 4;
  p.args.seed = 5;
  const auto firstGeneration = [&](bool reintroduce) {
    p.args.reintroduce = reintroduce;
    PrivateRandom random;
    StateSource stream(random.state);
    ClassicGaRun run(p.args, stream);
    run.INITIALIZEPOPULATION(random.state);
    std::vector<std::string> rows;
    for (std::int32_t k = 1; k <= 4; ++k) rows.push_back(rowBits(run.IICURRGENER, k));
    return rows;
  };
  const auto plain = firstGeneration(false);
  EXPECT_EQ(firstGeneration(false), plain);
  const auto withPreferred = firstGeneration(true);
  EXPECT_EQ(withPreferred[0], "110");
  EXPECT_EQ(std::vector<std::string>(withPreferred.begin() + 1, withPreferred.end()),
            std::vector<std::string>(plain.begin() + 1, plain.end()));
}

// Spare codes are repaired as each individual is drawn, before the next.
TEST(ClassicGaPopulation, FirstGenerationHoldsNoSpareCode) {
  GaProblem p({{0.0, 10.0, 4}, {-1.0, 1.0, 2}, {5.0, 0.0, 5}});
  p.args.populationSize = 200;
  p.args.seed = 77;
  PrivateRandom random;
  StateSource stream(random.state);
  ClassicGaRun run(p.args, stream);
  ASSERT_TRUE(run.state.BBCGAFIXCODES);
  run.INITIALIZEPOPULATION(random.state);
  for (std::int32_t k = 1; k <= 200; ++k)
    for (std::int32_t i = 1; i <= 3; ++i)
      EXPECT_LE(parameterStepIndex(run.layout, run.IICURRGENER.row(k), i), p.steps[static_cast<std::size_t>(i - 1)]);

  // Scripted: individual 1 draws the spare index 5 (bits 1, 0, 1) for
  // parameter 1 and its repair draw comes before individual 2's bits.
  GaProblem q({{0.0, 10.0, 4}});
  q.args.populationSize = 2;
  ScriptedSource draws({0.9, 0.1, 0.9, 0.75, 0.9, 0.0, 0.0});
  ClassicGaRun scripted(q.args, draws);
  scripted.INITIALIZEPOPULATION(random.state);
  EXPECT_EQ(rowBits(scripted.IICURRGENER, 1), "110");  // nint(4 x 0.75) = 3
  EXPECT_EQ(rowBits(scripted.IICURRGENER, 2), "100");
  EXPECT_EQ(draws.count(), 7);
}

// RANDOMIZEPOPULATION reshapes any table to P x B and draws it like the
// first generation, without the seeding draw and without the preferred
// individual: bits in order, each spare code repaired before the next
// individual's bits.
TEST(ClassicGaPopulation, RandomizedPopulationDrawsEveryIndividualInTurn) {
  GaProblem q({{0.0, 10.0, 4, 5.0}});  // 3 bits, spare indices 5..7
  q.args.populationSize = 2;
  q.args.reintroduce = true;
  ScriptedSource draws({0.9, 0.1, 0.9, 0.75, 0.9, 0.0, 0.0});
  ClassicGaRun run(q.args, draws);
  ASSERT_TRUE(run.state.BBCGAREINTRO);
  GaBitTable population(5, 7);
  for (std::int32_t k = 1; k <= 5; ++k) setRow(population, k, "1111111");
  run.RANDOMIZEPOPULATION(population);
  ASSERT_EQ(population.rows(), 2);
  ASSERT_EQ(population.cols(), 3);
  EXPECT_EQ(rowBits(population, 1), "110");  // index 5 repaired to nint(4 x 0.75) = 3
  EXPECT_EQ(rowBits(population, 2), "100");
  EXPECT_EQ(draws.count(), 7);
  EXPECT_EQ(rowBits(run.IICURRGENER, 1), "000");
  EXPECT_EQ(rowBits(run.IIPREFINDVD, 1), "000");
}

TEST(ClassicGaPopulation, EvaluationCallsTheFitnessOncePerIndividual) {
  GaProblem p(fourBits());
  p.args.populationSize = 3;
  std::vector<std::vector<double>> calls;
  p.args.fitness = [&](std::int32_t n, std::span<const double> values, std::int32_t k, std::int32_t slot) {
    EXPECT_EQ(n, 1);
    EXPECT_EQ(k, static_cast<std::int32_t>(calls.size()) + 1);
    EXPECT_EQ(slot, 1);
    calls.push_back({values.begin(), values.end()});
    return 10.0 * k;
  };
  ScriptedSource draws;
  ClassicGaRun run(p.args, draws);
  setRow(run.IICURRGENER, 1, "1000");
  setRow(run.IICURRGENER, 2, "0001");
  setRow(run.IICURRGENER, 3, "1111");
  run.EVALUATEPOPULATION(p.args.fitness);
  EXPECT_EQ(calls, (std::vector<std::vector<double>>{{1.0}, {8.0}, {15.0}}));
  EXPECT_EQ(run.DDCURRFITNESS, (std::vector<double>{10.0, 20.0, 30.0}));
  EXPECT_EQ(run.DDPARMVALS, (std::vector<double>{15.0}));  // the last individual's values
  EXPECT_EQ(draws.count(), 0);
}

// The first individual with the greatest fitness; not-a-number ranks below
// every number, so it is never the best while a number is present.
TEST(ClassicGaPopulation, BestIsTheFirstGreatestAndNeverNotANumber) {
  struct Case {
    std::vector<double> fitness;
    std::int32_t best;
  };
  const Case cases[] = {
      {{1.0, 3.0, 3.0, 2.0}, 2},
      {{kNaN, -5.0, kNaN}, 2},
      {{-1e300, kNaN, -HUGE_VAL}, 1},
      {{kNaN, kNaN}, 1},
      {{-HUGE_VAL, kNaN, -HUGE_VAL, 0.0}, 4},
      {{7.0}, 1},
  };
  for (const Case& c : cases) {
    GaProblem p(fourBits());
    p.args.populationSize = static_cast<std::int32_t>(c.fitness.size());
    ScriptedSource draws;
    ClassicGaRun run(p.args, draws);
    run.DDCURRFITNESS = c.fitness;
    setRow(run.IICURRGENER, c.best, "0110");
    EXPECT_EQ(run.keepBestIndividual(), c.best);
    EXPECT_EQ(rowBits(run.IIBESTINDVD, 1), "0110");
    EXPECT_EQ(run.DDPARMVALS, (std::vector<double>{6.0}));
  }
}

// The niche counts written out as they are defined: for each k, the mean
// over all l of max(0, 1 - d/0.1), d = sqrt(sum of squared step fractions)
// / nn, accumulated in the order l = 1..P.
std::vector<double> nichedFitness(const GaProblem& p, const ClassicGaRun& run) {
  const std::int32_t P = run.state.NNCGAPOPUL;
  const std::int32_t n = p.args.parameterCount;
  std::int32_t nn = 0;
  for (const std::int8_t flag : run.BBNICHEPARM) nn += flag != 0 ? 1 : 0;
  std::vector<double> out = run.DDCURRFITNESS;
  for (std::int32_t k = 1; k <= P; ++k) {
    double m = 0.0;
    for (std::int32_t l = 1; l <= P; ++l) {
      double d2 = 0.0;
      for (std::int32_t i = 1; i <= n; ++i) {
        const std::int32_t s = p.steps[static_cast<std::size_t>(i - 1)];
        if (run.BBNICHEPARM[static_cast<std::size_t>(i - 1)] == 0 || s <= 2) continue;
        const double diff = static_cast<double>(parameterStepIndex(run.layout, run.IICURRGENER.row(k), i) -
                                                parameterStepIndex(run.layout, run.IICURRGENER.row(l), i)) /
                            s;
        d2 += diff * diff;
      }
      const double d = std::sqrt(d2) / nn;
      const double share = d < 0.1 ? 1.0 - d / 0.1 : 0.0;
      m += share / P;
    }
    if (m > 1e-7) out[static_cast<std::size_t>(k - 1)] /= m;
  }
  return out;
}

TEST(ClassicGaPopulation, NichingSharesFitnessBetweenNeighbours) {
  // Identical individuals: every count is 1, nothing changes. Pairwise at
  // distance 0.1 or more: every fitness is multiplied by P.
  {
    GaProblem p({{0.0, 10.0, 10}, {0.0, 10.0, 10}});
    p.args.populationSize = 4;
    p.args.niching = true;
    ScriptedSource draws;
    ClassicGaRun run(p.args, draws);
    ASSERT_TRUE(run.state.BBCGANICHING);
    for (std::int32_t k = 1; k <= 4; ++k) setRow(run.IICURRGENER, k, "10100010");
    run.DDCURRFITNESS = {1.0, 2.0, -3.0, 4.0};
    run.APPLYNICHING();
    EXPECT_EQ(run.DDCURRFITNESS, (std::vector<double>{1.0, 2.0, -3.0, 4.0}));
    // Indices (0,0), (3,0), (0,3), (3,3): distances 0.15 and sqrt(0.18)/2.
    setRow(run.IICURRGENER, 1, "00000000");
    setRow(run.IICURRGENER, 2, "11000000");
    setRow(run.IICURRGENER, 3, "00001100");
    setRow(run.IICURRGENER, 4, "11001100");
    run.APPLYNICHING();
    EXPECT_EQ(run.DDCURRFITNESS, (std::vector<double>{4.0, 8.0, -12.0, 16.0}));
    // One step apart in one parameter: d = sqrt(0.01) / 2 = 0.05, share 0.5,
    // so individuals 1 and 2 have m = (1 + 0.5) / 4.
    setRow(run.IICURRGENER, 2, "10000000");
    run.DDCURRFITNESS = {3.0, 3.0, 3.0, 3.0};
    run.APPLYNICHING();
    EXPECT_DOUBLE_EQ(run.DDCURRFITNESS[0], 3.0 / 0.375);
    EXPECT_DOUBLE_EQ(run.DDCURRFITNESS[1], 3.0 / 0.375);
    EXPECT_EQ(run.DDCURRFITNESS[2], 12.0);
    EXPECT_EQ(draws.count(), 0);
  }
}

// A random population against the definition, bit for bit; parameters with
// fewer than 3 steps take no part. Small step counts and one so large that
// its squared fractions are computed rather than looked up.
TEST(ClassicGaPopulation, NichingMatchesItsDefinition) {
  const std::vector<std::vector<test::GaParameter>> problems = {
      {{0.0, 7.0, 7}, {0.0, 1.0, 2}, {3.0, -3.0, 6}, {0.0, 1.0, 7}, {0.0, 0.0, 5}},
      {{0.0, 7.0, 7}, {0.0, 1.0, 3}, {0.0, 1.0, 4000000}},
  };
  for (const auto& parameters : problems) {
    GaProblem p(parameters);
    p.args.populationSize = 41;
    p.args.niching = true;
    p.args.seed = 3;
    PrivateRandom random;
    StateSource stream(random.state);
    ClassicGaRun run(p.args, stream);
    if (parameters.size() == 5) {
      EXPECT_EQ(run.BBNICHEPARM, (std::vector<std::int8_t>{1, 0, 1, 1, 0}));
    }
    run.INITIALIZEPOPULATION(random.state);
    // Keep only the two low bits of the large parameter (bits 6 to 27), so
    // that its indices lie close together and individuals share.
    if (parameters.size() == 3) {
      for (std::int32_t k = 1; k <= 41; ++k)
        for (std::int32_t b = 8; b <= 27; ++b) run.IICURRGENER(k, b) = 0;
    }
    for (std::int32_t k = 1; k <= 41; ++k) run.DDCURRFITNESS[static_cast<std::size_t>(k - 1)] = 1.0 + 0.25 * k;
    const std::vector<double> expected = nichedFitness(p, run);
    run.APPLYNICHING();
    EXPECT_EQ(run.DDCURRFITNESS, expected);
    std::int32_t shared = 0;
    for (std::int32_t k = 1; k <= 41; ++k)
      shared += run.DDCURRFITNESS[static_cast<std::size_t>(k - 1)] < 41 * (1.0 + 0.25 * k) ? 1 : 0;
    EXPECT_GT(shared, 0);  // the population has neighbours within the radius
  }
}

TEST(ClassicGaSelection, ShuffleSwapsEachPositionWithALaterOne) {
  GaProblem p(fourBits());
  p.args.populationSize = 4;
  // i = 1: p = 2 + nint(2r); i = 2: 3 + nint(r); i = 3: always 4.
  struct Case {
    std::vector<double> script;
    std::vector<double> order;
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.3}, {2, 3, 4, 1}},
      {{0.25, 0.49, 0.3}, {3, 1, 4, 2}},  // nint(0.5) = 1: halves up
      {{0.99, 0.5, 0.0}, {4, 1, 2, 3}},
      {{1.0, 1.0, 1.0}, {4, 1, 2, 3}},    // 1.0 stays within the population
      {{kNaN, -1.0, 0.0}, {2, 3, 4, 1}},
  };
  for (const Case& c : cases) {
    ScriptedSource draws(c.script);
    ClassicGaRun run(p.args, draws);
    for (std::int32_t k = 1; k <= 4; ++k) {
      const auto ones = static_cast<std::size_t>(k);
      setRow(run.IICURRGENER, k, std::string(ones, '1') + std::string(4 - ones, '0'));
      run.DDCURRFITNESS[static_cast<std::size_t>(k - 1)] = k;
    }
    run.SHUFFLEPOPULATION();
    EXPECT_EQ(run.DDCURRFITNESS, c.order) << c.script[0];
    for (std::int32_t k = 1; k <= 4; ++k)  // bits travel with their fitness
      EXPECT_EQ(parameterStepIndex(run.layout, run.IICURRGENER.row(k), 1),
                (1 << static_cast<int>(c.order[static_cast<std::size_t>(k - 1)])) - 1);
    EXPECT_EQ(draws.count(), 3);
  }
  // Two individuals always swap; one draws nothing.
  p.args.populationSize = 2;
  for (const double r : {0.0, 0.7}) {
    ScriptedSource draws({r});
    ClassicGaRun run(p.args, draws);
    run.DDCURRFITNESS = {1.0, 2.0};
    run.SHUFFLEPOPULATION();
    EXPECT_EQ(run.DDCURRFITNESS, (std::vector<double>{2.0, 1.0}));
    EXPECT_EQ(draws.count(), 1);
  }
  p.args.populationSize = 1;
  ScriptedSource none;
  ClassicGaRun lone(p.args, none);
  lone.SHUFFLEPOPULATION();
  EXPECT_EQ(none.count(), 0);
}

TEST(ClassicGaSelection, PairTournaments) {
  GaProblem p(fourBits());
  struct Case {
    std::vector<double> fitness;
    std::int32_t j;
    std::int32_t winner;
  };
  const Case cases[] = {
      {{2.0, 1.0, 5.0, 5.0}, 1, 1},     // strictly greater first
      {{1.0, 1.0, 5.0, 5.0}, 1, 2},     // ties go to the second
      {{1.0, 1.0, 5.0, 4.0}, 3, 3},
      {{1.0, 1.0, 5.0, 4.0}, 4, 3},     // j = P: the pair (P - 1, P)
      {{1.0, 1.0, 5.0, 4.0}, 9, 3},
      {{3.0, 1.0, 5.0, 4.0}, 0, 1},     // j < 1: the pair (1, 2)
      {{3.0, 1.0, 5.0, 4.0}, -7, 1},
      {{kNaN, -1.0, 5.0, 4.0}, 1, 2},   // not-a-number loses either way
      {{-1.0, kNaN, 5.0, 4.0}, 1, 1},
      {{kNaN, kNaN, 5.0, 4.0}, 1, 2},
      {{1.0}, 1, 1},                    // a lone individual wins its own tournament
      {{1.0}, 3, 1},
  };
  for (const Case& c : cases) {
    p.args.populationSize = static_cast<std::int32_t>(c.fitness.size());
    ScriptedSource draws;
    ClassicGaRun run(p.args, draws);
    run.DDCURRFITNESS = c.fitness;
    EXPECT_EQ(run.SELECTFITTEROFPAIR(c.j), c.winner) << c.j << " " << c.fitness[0];
  }
  // Mates: winners at j and j + 2. P = 2: both pairs are (1, 2); P = 3: (1, 2)
  // and (2, 3).
  p.args.populationSize = 2;
  ScriptedSource draws;
  ClassicGaRun two(p.args, draws);
  two.DDCURRFITNESS = {1.0, 0.5};
  EXPECT_EQ(two.TOURNAMENTSELECT(1), std::make_pair(1, 1));
  p.args.populationSize = 3;
  ClassicGaRun three(p.args, draws);
  three.DDCURRFITNESS = {1.0, 0.5, 0.7};
  EXPECT_EQ(three.TOURNAMENTSELECT(1), std::make_pair(1, 3));
  EXPECT_EQ(draws.count(), 0);
}

// Crossover of mates 1 (0000 0000) and 2 (1111 1111) into children k and k + 1.
struct CrossoverCase {
  const char* name;
  std::int32_t type;
  double probability;
  std::int32_t children;
  std::int32_t k;
  std::vector<double> script;
  std::string child1, child2;
  std::int64_t draws;
};

TEST(ClassicGaBreeding, Crossover) {
  const CrossoverCase cases[] = {
      {"single, no crossing", 0, 0.0, 2, 1, {0.3}, "00000000", "11111111", 1},
      {"single, a draw of exactly 0 crosses", 0, 0.0, 2, 1, {0.0, 0.5}, "00011111", "11100000", 2},
      {"single, cut 1 exchanges the mates", 0, 0.5, 2, 1, {0.5, 0.0}, "11111111", "00000000", 2},
      {"single, cut 1 + int(7 r2)", 0, 0.5, 2, 1, {0.2, 0.99}, "00000011", "11111100", 2},
      {"single, r2 = 1 cuts at B", 0, 0.5, 2, 1, {0.2, 1.0}, "00000001", "11111110", 2},
      {"single, a cut draw beyond 1 stays at B", 0, 0.5, 2, 1, {0.2, 1e300}, "00000001", "11111110", 2},
      {"single, a not-a-number cut draw cuts at 1", 0, 0.5, 2, 1, {0.2, kNaN}, "11111111", "00000000", 2},
      {"single, one child", 0, 1.0, 1, 1, {0.9, 0.3}, "00111111", "--------", 2},
      {"single, last child of an odd population", 0, 1.0, 2, 3, {0.9, 0.3}, "00111111", "--------", 2},
      {"uniform, probability 1 exchanges the mates", 1, 1.0, 2, 1, {}, "11111111", "00000000", 8},
      {"uniform, per bit", 1, 0.4, 2, 1, {0.4, 0.5, 0.1, 0.9, 0.0, 0.41, 1.0, 0.2},
       "10101001", "01010110", 8},
      {"uniform, probability 0", 1, 0.0, 2, 1, {0.1}, "00000000", "11111111", 8},
  };
  for (const CrossoverCase& c : cases) {
    GaProblem p({{0.0, 255.0, 255}});
    p.args.populationSize = 3;
    p.args.crossoverType = c.type;
    p.args.crossoverProbability = c.probability;
    p.args.childrenPerMating = c.children;
    ScriptedSource draws(c.script);
    ClassicGaRun run(p.args, draws);
    setRow(run.IICURRGENER, 1, "00000000");
    setRow(run.IICURRGENER, 3, "11111111");
    setRow(run.IINEXTGENER, 1, "01100110");
    setRow(run.IINEXTGENER, 2, "01100110");
    setRow(run.IINEXTGENER, 3, "01100110");
    run.CROSSOVERGENERATION(c.k, 1, 3);
    EXPECT_EQ(rowBits(run.IINEXTGENER, c.k), c.child1) << c.name;
    if (c.child2 != "--------") {
      EXPECT_EQ(rowBits(run.IINEXTGENER, c.k + 1), c.child2) << c.name;
    } else if (c.k < 3) {
      EXPECT_EQ(rowBits(run.IINEXTGENER, c.k + 1), "01100110") << c.name;  // not written
    }
    EXPECT_EQ(draws.count(), c.draws) << c.name;
  }
}

TEST(ClassicGaBreeding, CrossoverEdges) {
  // One bit: every crossing exchanges the whole individual.
  {
    GaProblem p({{0.0, 1.0, 1}});
    p.args.populationSize = 2;
    p.args.crossoverProbability = 1.0;
    p.args.childrenPerMating = 2;
    ScriptedSource draws({0.5, 0.7});
    ClassicGaRun run(p.args, draws);
    setRow(run.IICURRGENER, 2, "1");
    run.CROSSOVERGENERATION(1, 1, 2);
    EXPECT_EQ(rowBits(run.IINEXTGENER, 1), "1");
    EXPECT_EQ(rowBits(run.IINEXTGENER, 2), "0");
  }
  // No bits at all: single-point crossing draws its two numbers and writes
  // nothing; uniform crossover draws nothing.
  for (const std::int32_t type : {0, 1}) {
    GaProblem p({{2.0, 2.0, 5}});
    p.args.populationSize = 2;
    p.args.crossoverType = type;
    p.args.crossoverProbability = 1.0;
    ScriptedSource draws;
    ClassicGaRun run(p.args, draws);
    ASSERT_EQ(run.state.NNCGABITS, 0);
    run.CROSSOVERGENERATION(1, 1, 2);
    EXPECT_EQ(draws.count(), type == 0 ? 2 : 0);
  }
  // Children with spare codes are repaired after crossing, child k first.
  {
    GaProblem p({{0.0, 10.0, 4}});  // 3 bits, indices 5..7 spare
    p.args.populationSize = 2;
    p.args.crossoverProbability = 1.0;
    p.args.childrenPerMating = 2;
    ScriptedSource draws({0.5, 0.5, 0.0, 1.0});
    ClassicGaRun run(p.args, draws);
    setRow(run.IICURRGENER, 1, "100");  // 1
    setRow(run.IICURRGENER, 2, "011");  // 6
    run.CROSSOVERGENERATION(1, 1, 2);   // cut 2: children 111 (7) and 000 (0)
    EXPECT_EQ(rowBits(run.IINEXTGENER, 1), "000");  // redrawn: nint(4 x 0) = 0
    EXPECT_EQ(rowBits(run.IINEXTGENER, 2), "000");  // on the grid: no draw
    EXPECT_EQ(draws.count(), 3);
  }
}

TEST(ClassicGaBreeding, JumpMutationFlipsBits) {
  GaProblem p({{0.0, 7.0, 7}});
  p.args.populationSize = 2;
  p.args.jumpMutation = true;
  p.args.jumpProbability = 1.0;
  ScriptedSource draws;
  ClassicGaRun run(p.args, draws);
  setRow(run.IINEXTGENER, 1, "101");
  setRow(run.IINEXTGENER, 2, "000");
  run.IINEXTGENER(2, 2) = 3;  // any value above 0 is a set bit
  run.MUTATEGENERATION();
  EXPECT_EQ(rowBits(run.IINEXTGENER, 1), "010");
  EXPECT_EQ(rowBits(run.IINEXTGENER, 2), "101");
  EXPECT_EQ(draws.count(), 6);

  p.args.jumpProbability = 0.3;
  ScriptedSource some({0.3, 0.31, 0.0, 0.9, 0.9, 0.9});
  ClassicGaRun run2(p.args, some);
  run2.MUTATEGENERATION();
  EXPECT_EQ(rowBits(run2.IINEXTGENER, 1), "101");
  EXPECT_EQ(rowBits(run2.IINEXTGENER, 2), "000");
}

TEST(ClassicGaBreeding, CreepMovesOneStepAndReflectsAtTheEnds) {
  struct Case {
    const char* name;
    test::GaParameter parameter;
    std::string bits;
    std::vector<double> script;
    std::string after;
    std::int64_t draws;
  };
  const Case cases[] = {
      {"up", {0.0, 10.0, 4}, "010", {0.1, 0.5}, "110", 2},
      {"down", {0.0, 10.0, 4}, "010", {0.1, 0.49}, "100", 2},
      {"no creep", {0.0, 10.0, 4}, "010", {0.11}, "010", 1},
      {"down from index 0 lands on 1", {0.0, 10.0, 4}, "000", {0.0, 0.2}, "100", 2},
      {"up from index 4 lands on 3", {0.0, 10.0, 4}, "001", {0.0, 0.7}, "110", 2},
      {"one step, up from 1 lands on 0", {0.0, 1.0, 1}, "1", {0.0, 0.9}, "0", 2},
      {"one step, down from 0 lands on 1", {0.0, 1.0, 1}, "0", {0.0, 0.1}, "1", 2},
      {"reversed limits, up from 10", {10.0, 0.0, 4}, "000", {0.0, 0.5}, "100", 2},
      {"reversed limits, down from 10 reflects", {10.0, 0.0, 4}, "000", {0.0, 0.1}, "100", 2},
      {"no steps: no draw", {3.0, 3.0, 0}, "", {}, "", 0},
  };
  for (const Case& c : cases) {
    GaProblem p({c.parameter});
    p.args.populationSize = 1;
    p.args.creepMutation = true;
    p.args.creepProbability = 0.1;
    ScriptedSource draws(c.script);
    ClassicGaRun run(p.args, draws);
    setRow(run.IINEXTGENER, 1, c.bits);
    run.MUTATEGENERATION();
    EXPECT_EQ(rowBits(run.IINEXTGENER, 1), c.after) << c.name;
    EXPECT_EQ(draws.count(), c.draws) << c.name;
  }
}

// Jumps first, then creeps from the jumped values; a child changed into a
// spare code is repaired last.
TEST(ClassicGaBreeding, MutationOrderJumpCreepRepair) {
  GaProblem p({{0.0, 10.0, 4}, {0.0, 3.0, 3}});  // 3 + 2 bits
  p.args.populationSize = 1;
  p.args.jumpMutation = p.args.creepMutation = true;
  p.args.jumpProbability = 0.2;
  p.args.creepProbability = 0.2;
  // Jumps: bit 3 flips (index 1 -> 5, spare). Creep: parameter 1 no,
  // parameter 2 yes, upward (index 0 -> 1). Repair: parameter 1 redrawn to
  // nint(4 x 0.5) = 2.
  ScriptedSource draws({0.9, 0.9, 0.1, 0.9, 0.9, 0.5, 0.1, 0.6, 0.5});
  ClassicGaRun run(p.args, draws);
  setRow(run.IINEXTGENER, 1, "10000");
  run.MUTATEGENERATION();
  EXPECT_EQ(rowBits(run.IINEXTGENER, 1), "01010");
  EXPECT_EQ(draws.count(), 9);
}

// Micro-GA restart: converged when the bits differing from the best, over
// all P children, are fewer than 5% of (P - 1) B.
TEST(ClassicGaBreeding, MicroGaRestartThreshold) {
  GaProblem p({{0.0, 1048575.0, 1048575}});  // 20 bits
  p.args.populationSize = 5;
  p.args.microGa = true;
  for (const std::int32_t differing : {0, 3, 4, 20}) {
    ScriptedSource draws({}, 0.7);
    ClassicGaRun run(p.args, draws);
    setRow(run.IIBESTINDVD, 1, "10101010101010101010");
    for (std::int32_t k = 1; k <= 5; ++k) setRow(run.IINEXTGENER, k, "10101010101010101010");
    for (std::int32_t d = 0; d < differing; ++d) {  // spread over the children, including child 1
      const std::int32_t k = 1 + d % 5;
      const std::int32_t b = 1 + d / 5;
      run.IINEXTGENER(k, b) = run.IINEXTGENER(k, b) > 0 ? 0 : 1;
    }
    const bool restart = differing <= 3;  // 3/80 < 0.05 <= 4/80
    EXPECT_EQ(run.CHECKMICROGACONVERGENCE(), restart) << differing;
    if (restart) {
      EXPECT_EQ(rowBits(run.IINEXTGENER, 1), "10101010101010101010");
      for (std::int32_t k = 2; k <= 5; ++k) EXPECT_EQ(rowBits(run.IINEXTGENER, k), std::string(20, '1'));
      EXPECT_EQ(draws.count(), 4 * 20);
    } else {
      EXPECT_EQ(draws.count(), 0);
      EXPECT_EQ(run.IINEXTGENER(1, 1), differing > 0 ? 0 : 1);
    }
  }
}

TEST(ClassicGaBreeding, MicroGaRestartEdges) {
  // With reintroduction and P = 2: the best and the preferred individual,
  // nothing random.
  {
    GaProblem p({{0.0, 7.0, 7, 5.0}});
    p.args.populationSize = 2;
    p.args.microGa = true;
    p.args.reintroduce = true;
    ScriptedSource draws({}, 0.0);
    ClassicGaRun run(p.args, draws);
    PrivateRandom random;
    run.INITIALIZEPOPULATION(random.state);
    const std::int64_t before = draws.count();
    setRow(run.IIBESTINDVD, 1, "011");
    setRow(run.IINEXTGENER, 1, "011");
    setRow(run.IINEXTGENER, 2, "011");
    EXPECT_TRUE(run.CHECKMICROGACONVERGENCE());
    EXPECT_EQ(rowBits(run.IINEXTGENER, 1), "011");
    EXPECT_EQ(rowBits(run.IINEXTGENER, 2), "101");
    EXPECT_EQ(draws.count(), before);
  }
  // P = 1 or no bits: the denominator is 0, never converged.
  for (const auto& [P, parameter] : {std::pair{1, test::GaParameter{0.0, 7.0, 7}},
                                     std::pair{3, test::GaParameter{1.0, 1.0, 0}}}) {
    GaProblem p({parameter});
    p.args.populationSize = P;
    p.args.microGa = true;
    ScriptedSource draws;
    ClassicGaRun run(p.args, draws);
    EXPECT_FALSE(run.CHECKMICROGACONVERGENCE());
    EXPECT_EQ(draws.count(), 0);
  }
  // Random children with spare codes are repaired one by one.
  GaProblem p({{0.0, 10.0, 4}});
  p.args.populationSize = 3;
  p.args.microGa = true;
  ScriptedSource draws({0.9, 0.9, 0.9, 0.3, 0.0, 0.0, 0.0});
  ClassicGaRun run(p.args, draws);
  EXPECT_TRUE(run.CHECKMICROGACONVERGENCE());  // all children equal the best (000)
  EXPECT_EQ(rowBits(run.IINEXTGENER, 2), "100");  // 7 redrawn as nint(4 x 0.3) = 1
  EXPECT_EQ(rowBits(run.IINEXTGENER, 3), "000");
  EXPECT_EQ(draws.count(), 7);
}

// The advance: children become the generation; a missing best goes to row 1
// (row 2 when row 1 holds the preferred individual); a missing preferred
// individual returns in row 2 (row 1 when the best took row 2) one time in
// ten.
TEST(ClassicGaBreeding, AdvancePutsBackTheBestAndThePreferred) {
  struct Case {
    const char* name;
    bool elitism;
    bool reintroduce;
    std::int32_t nextGeneration;
    std::vector<std::string> children;
    std::vector<double> script;
    std::vector<std::string> after;
    std::int64_t draws;
  };
  // Best 111, preferred 010 (value 2), limit 3 generations.
  const Case cases[] = {
      {"best present", true, false, 2, {"000", "111", "001"}, {}, {"000", "111", "001"}, 0},
      {"best missing", true, false, 2, {"000", "100", "001"}, {}, {"111", "100", "001"}, 0},
      {"no elitism", false, false, 2, {"000", "100", "001"}, {}, {"000", "100", "001"}, 0},
      {"no elitism, last generation", false, false, 3, {"000", "100", "001"}, {}, {"111", "100", "001"}, 0},
      {"preferred in row 1 keeps it", true, true, 2, {"010", "100", "001"}, {}, {"010", "111", "001"}, 0},
      {"preferred missing, drawn back", false, true, 2, {"000", "100", "001"}, {0.1}, {"000", "010", "001"}, 1},
      {"preferred missing, not drawn", false, true, 2, {"000", "100", "001"}, {0.11}, {"000", "100", "001"}, 1},
      {"both missing", true, true, 2, {"000", "100", "001"}, {0.05}, {"111", "010", "001"}, 1},
      {"preferred elsewhere: no draw", false, true, 2, {"000", "100", "010"}, {}, {"000", "100", "010"}, 0},
  };
  for (const Case& c : cases) {
    GaProblem p({{0.0, 7.0, 7, 2.0}});
    p.args.populationSize = 3;
    p.args.generations = 3;
    p.args.elitism = c.elitism;
    p.args.reintroduce = c.reintroduce;
    ScriptedSource draws(c.script);
    ClassicGaRun run(p.args, draws);
    setRow(run.IIBESTINDVD, 1, "111");
    setRow(run.IIPREFINDVD, 1, "010");
    for (std::int32_t k = 1; k <= 3; ++k) setRow(run.IINEXTGENER, k, c.children[static_cast<std::size_t>(k - 1)]);
    run.ADVANCEGENERATION(c.nextGeneration);
    for (std::int32_t k = 1; k <= 3; ++k)
      EXPECT_EQ(rowBits(run.IICURRGENER, k), c.after[static_cast<std::size_t>(k - 1)]) << c.name << " row " << k;
    EXPECT_EQ(draws.count(), c.draws) << c.name;
  }
}

// A population of one has no row 2: the placements aimed there are skipped.
TEST(ClassicGaBreeding, AdvanceOfAPopulationOfOne) {
  GaProblem p({{0.0, 7.0, 7, 2.0}});
  p.args.populationSize = 1;
  p.args.elitism = true;
  p.args.reintroduce = true;
  ScriptedSource draws({0.0});
  ClassicGaRun run(p.args, draws);
  setRow(run.IIBESTINDVD, 1, "111");
  setRow(run.IIPREFINDVD, 1, "010");
  setRow(run.IINEXTGENER, 1, "010");  // the preferred: the best would go to row 2
  run.ADVANCEGENERATION(2);
  EXPECT_EQ(rowBits(run.IICURRGENER, 1), "010");
  setRow(run.IINEXTGENER, 1, "000");  // both missing: best in row 1, preferred to row 2
  run.ADVANCEGENERATION(2);
  EXPECT_EQ(rowBits(run.IICURRGENER, 1), "111");
  EXPECT_EQ(draws.count(), 1);
}

}  // namespace
}  // namespace tx4
