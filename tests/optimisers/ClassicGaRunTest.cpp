// RUNGA end to end on fitness functions injected in place of the model
// evaluation: the draws of one generation worked by hand, the number of
// draws per generation, analytic problems that improve, reproducibility,
// the report procedure, and the edge cases of the settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClassicGaSupport.h"
#include "optimisers/ClassicGa.h"

namespace tx4 {
namespace {

using test::GaParameter;
using test::GaProblem;
using test::PrivateRandom;
using test::rowBits;
using test::ScriptedSource;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the fitness function and the report procedure saw.
struct Trace {
  std::vector<std::vector<double>> values;  // per call, the decoded vector
  std::vector<std::int32_t> individuals;
  struct Report {
    std::int32_t populationSize, parameterCount, bitCount, generationLimit, generation, best;
    std::vector<double> fitness;
    std::vector<double> values;
    std::string bestBits;
  };
  std::vector<Report> reports;

  void attach(RunGaArguments& args, std::function<double(std::span<const double>)> f) {
    args.fitness = [this, f](std::int32_t n, std::span<const double> v, std::int32_t k, std::int32_t slot) {
      EXPECT_EQ(n, static_cast<std::int32_t>(v.size()));
      EXPECT_EQ(slot, 1);
      values.emplace_back(v.begin(), v.end());
      individuals.push_back(k);
      return f(v);
    };
    args.reportProcedure = [this](std::int32_t P, std::int32_t n, std::int32_t B, std::int32_t G, std::int32_t g,
                                  std::int32_t b, const GaBitTable& population, std::span<const double> fitness,
                                  std::span<const std::int8_t>, GaLimitsView, std::span<const double>,
                                  std::span<const double> vals) {
      reports.push_back({P, n, B, G, g, b, {fitness.begin(), fitness.begin() + P}, {vals.begin(), vals.end()},
                         rowBits(population, b)});
    };
  }
};

double sumOf(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

// One generation worked by hand. One parameter on 0..15 in 15 steps (4
// bits, value = step index), fitness = value, P = 4, two children per
// mating, single-point crossover with probability 0.8, jump mutation 0.1,
// two generations.
//
// First generation (16 draws, bit set when r >= 0.5):
//   1: 1000 = 1   2: 0100 = 2   3: 1101 = 11   4: 0010 = 4      best: 3
// Shuffle (p = i + 1 + nint((P - i - 1) r)): r = 0, 0.9, 0.5 swaps (1,2),
//   (2,4), (3,4): order 2 4 1 3, fitness 2 4 1 11.
// Mating 1 at j = 1: pairs (2 vs 4) -> position 2 and (1 vs 11) ->
//   position 4; crossing r = 0.3 <= 0.8, cut 1 + int(3 x 0.5) = 2:
//   children 0101 = 10 and 1010 = 5.
// Mating 2: j = 5 > P - 3, reshuffle r = 0.75, 0.2, 0.99 swaps (1,4), (2,3),
//   (3,4): order 3 1 2 4, fitness 11 1 2 4; pairs (11 vs 1) -> 1 and (2 vs
//   4) -> 4; r = 0.95 > 0.8: copies 1101 = 11 and 0010 = 4.
// Jumps (4 draws per child): child 1 flips bit 2 (r = 0.05): 0001 = 8.
// The last generation keeps the best: 1101 is child 3, nothing replaced.
// Second generation: 8 5 11 4, best 3.
// In the variant, child 3 also flips bit 1 (1101 -> 0101 = 10), so the best
// is missing and goes to row 1: 11 5 10 4.
TEST(ClassicGaRun, OneGenerationDrawForDrawAgainstTheHandWorkedCase) {
  for (const bool loseTheBest : {false, true}) {
    GaProblem p({{0.0, 15.0, 15, 0.0}});
    p.args.generations = 2;
    p.args.populationSize = 4;
    p.args.childrenPerMating = 2;
    p.args.crossoverType = 0;
    p.args.crossoverProbability = 0.8;
    p.args.jumpMutation = true;
    p.args.jumpProbability = 0.1;
    Trace trace;
    trace.attach(p.args, sumOf);
    std::vector<double> script = {
        0.7, 0.2, 0.2, 0.2, 0.1, 0.9, 0.3, 0.4, 0.6, 0.6, 0.1, 0.8, 0.3, 0.4, 0.5, 0.0,  // first generation
        0.0, 0.9, 0.5,                                                                  // shuffle
        0.3, 0.5,                                                                       // mating 1
        0.75, 0.2, 0.99,                                                                // reshuffle
        0.95,                                                                           // mating 2
        0.5, 0.05, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5,                                        // jumps, children 1-2
        loseTheBest ? 0.05 : 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};                   // children 3-4
    ScriptedSource draws(script, kNaN);
    PrivateRandom random;
    RUNGA(p.args, random.state, &draws);
    EXPECT_EQ(draws.count(), static_cast<std::int64_t>(script.size()));
    const std::vector<double> second = loseTheBest ? std::vector<double>{11, 5, 10, 4} : std::vector<double>{8, 5, 11, 4};
    std::vector<std::vector<double>> expected = {{1}, {2}, {11}, {4}};
    for (const double v : second) expected.push_back({v});
    EXPECT_EQ(trace.values, expected) << loseTheBest;
    EXPECT_EQ(trace.individuals, (std::vector<std::int32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    ASSERT_EQ(trace.reports.size(), 2u);
    EXPECT_EQ(trace.reports[0].generation, 1);
    EXPECT_EQ(trace.reports[0].best, 3);
    EXPECT_EQ(trace.reports[0].bestBits, "1101");
    EXPECT_EQ(trace.reports[0].fitness, (std::vector<double>{1, 2, 11, 4}));
    EXPECT_EQ(trace.reports[1].generation, 2);
    EXPECT_EQ(trace.reports[1].best, loseTheBest ? 1 : 3);
    EXPECT_EQ(trace.reports[1].values, (std::vector<double>{11}));
    EXPECT_EQ(p.best, (std::vector<double>{11}));
    EXPECT_EQ(p.args.bestFitness, 11.0);
  }
}

// Draws per generation without mutation and without crossing (probability
// 0, single-point: one draw per mating): P - 1 per shuffle, one shuffle
// before the matings and one more before every mating that finds fewer than
// four individuals left.
TEST(ClassicGaRun, MatingsAndReshufflesPerGeneration) {
  struct Case {
    std::int32_t P, children;
    std::int64_t breedingDraws;
  };
  const Case cases[] = {
      {3, 2, 2 + 2 * (2 + 1)},      // two matings, each reshuffles
      {4, 1, 3 + 1 + 3 * (3 + 1)},  // four matings, the last three reshuffle
      {5, 2, 4 + 1 + 2 * (4 + 1)},  // matings at children 1, 3, 5
      {7, 2, 6 + 1 + 3 * (6 + 1)},  // four matings, the last writes child 7 only
      {8, 2, 7 + 1 + 1 + (7 + 1) + 1},  // j = 1, 5; reshuffle; j = 1, 5
      {2, 2, 1 + (1 + 1)},
      {1, 2, 0 + 1},
  };
  for (const Case& c : cases) {
    GaProblem p({{0.0, 15.0, 15}});
    p.args.generations = 2;
    p.args.populationSize = c.P;
    p.args.childrenPerMating = c.children;
    p.args.crossoverProbability = 0.0;
    ScriptedSource draws({}, 0.5);
    PrivateRandom random;
    RUNGA(p.args, random.state, &draws);
    EXPECT_EQ(draws.count(), 4 * c.P + c.breedingDraws) << c.P << " " << c.children;
  }
}

// The report procedure gets the sizes, the generation number and the best
// individual; the switch and a missing procedure leave it uncalled.
TEST(ClassicGaRun, ReportAfterEveryGeneration) {
  GaProblem p({{0.0, 10.0, 4}, {-1.0, 1.0, 7}});
  p.args.generations = 3;
  p.args.populationSize = 5;
  p.args.seed = 11;
  Trace trace;
  trace.attach(p.args, sumOf);
  PrivateRandom random;
  RUNGA(p.args, random.state);
  ASSERT_EQ(trace.reports.size(), 3u);
  for (std::int32_t g = 1; g <= 3; ++g) {
    const Trace::Report& r = trace.reports[static_cast<std::size_t>(g - 1)];
    EXPECT_EQ(r.populationSize, 5);
    EXPECT_EQ(r.parameterCount, 2);
    EXPECT_EQ(r.bitCount, 6);
    EXPECT_EQ(r.generationLimit, 3);
    EXPECT_EQ(r.generation, g);
    // The best of the generation as evaluated, with its decoded values.
    const std::size_t first = static_cast<std::size_t>(5 * (g - 1));
    for (std::int32_t k = 1; k <= 5; ++k) {
      const double f = r.fitness[static_cast<std::size_t>(k - 1)];
      EXPECT_EQ(f, sumOf(trace.values[first + static_cast<std::size_t>(k - 1)]));
      if (k < r.best) {
        EXPECT_LT(f, r.fitness[static_cast<std::size_t>(r.best - 1)]);
      }
      EXPECT_LE(f, r.fitness[static_cast<std::size_t>(r.best - 1)]);
    }
    EXPECT_EQ(r.values, trace.values[first + static_cast<std::size_t>(r.best - 1)]);
  }
  EXPECT_EQ(p.best, trace.reports.back().values);
  EXPECT_EQ(p.args.bestFitness, trace.reports.back().fitness[static_cast<std::size_t>(trace.reports.back().best - 1)]);

  p.args.report = false;
  Trace silent;
  silent.attach(p.args, sumOf);
  RUNGA(p.args, random.state);
  EXPECT_TRUE(silent.reports.empty());
  EXPECT_EQ(silent.values.size(), 15u);
  p.args.report = true;
  p.args.reportProcedure = nullptr;
  RUNGA(p.args, random.state);  // no procedure: nothing to call
}

// Defaults: no generations and no population run one generation of one
// individual, report it once as the last, and breed nothing. Limits and step
// counts come back checked.
TEST(ClassicGaRun, DefaultSettingsRunOneGenerationOfOne) {
  GaProblem p({{1e6, 1e6 + 1e-3, 9}, {0.0, 1.0, 262144}, {0.0, 1e-7, 3}});
  Trace trace;
  trace.attach(p.args, sumOf);
  ScriptedSource draws({}, 0.0);
  PrivateRandom random;
  RUNGA(p.args, random.state, &draws);
  EXPECT_EQ(trace.values.size(), 1u);
  ASSERT_EQ(trace.reports.size(), 1u);
  EXPECT_EQ(trace.reports[0].generation, 1);
  EXPECT_EQ(trace.reports[0].generationLimit, 1);
  EXPECT_EQ(draws.count(), 18 + 2);  // bits of the first generation only
  EXPECT_EQ(p.steps, (std::vector<std::int32_t>{0, 262143, 3}));
  const double midpoint = (1e6 + (1e6 + 1e-3)) / 2.0;
  EXPECT_EQ(p.limits[0], midpoint);
  EXPECT_EQ(p.limits[3], midpoint);
  EXPECT_EQ(p.best, (std::vector<double>{midpoint, 0.0, 0.0}));
}

// Every parameter without steps: individuals have no bits, every one
// decodes to the first limits.
TEST(ClassicGaRun, IndividualsWithoutBits) {
  GaProblem p({{2.0, 2.0, 5}, {-3.0, 4.0, 0}});
  p.args.generations = 3;
  p.args.populationSize = 4;
  p.args.niching = true;
  p.args.microGa = true;
  p.args.reintroduce = true;
  Trace trace;
  trace.attach(p.args, sumOf);
  PrivateRandom random;
  RUNGA(p.args, random.state);
  ASSERT_EQ(trace.values.size(), 12u);
  for (const auto& v : trace.values) EXPECT_EQ(v, (std::vector<double>{2.0, -3.0}));
  EXPECT_EQ(p.best, (std::vector<double>{2.0, -3.0}));
}

struct Configuration {
  const char* name;
  std::int32_t populationSize, generations, children, crossoverType;
  double crossoverProbability;
  bool elitism, niching, microGa, reintroduce;
  double jump, creep;
};

// A sphere on a grid with spare codes (20 steps, 5 bits) and with a 2^31 - 1
// step parameter: the run must improve, evaluate only grid values within the
// limits, and with elitism never lose its best.
TEST(ClassicGaRun, AnalyticFitnessImproves) {
  const Configuration configurations[] = {
      {"uniform, two children, niching, jump and creep", 30, 40, 2, 1, 0.5, true, true, false, false, 0.01, 0.05},
      {"single-point, one child, no elitism", 30, 40, 1, 0, 0.9, false, false, false, false, 0.02, 0.0},
      {"micro-GA", 5, 80, 2, 0, 0.3, false, true, true, false, 0.5, 0.5},
      {"reintroduction and creep", 20, 40, 2, 1, 0.3, true, false, false, true, 0.0, 0.1},
      {"odd population", 7, 40, 2, 0, 0.7, true, false, false, true, 0.03, 0.0},
  };
  const std::vector<double> target = {1.5, 7.0, 3.5, 9.0, 0.0, 10.0};
  const double wideTarget = 1.25e9;
  for (const Configuration& c : configurations) {
    std::vector<GaParameter> parameters;
    for (const double t : target) parameters.push_back({0.0, 10.0, 20, 10.0 - t});
    parameters.push_back({0.0, 2147483647.0, std::numeric_limits<std::int32_t>::max(), 5.0});
    GaProblem p(parameters);
    p.args.generations = c.generations;
    p.args.populationSize = c.populationSize;
    p.args.childrenPerMating = c.children;
    p.args.crossoverType = c.crossoverType;
    p.args.crossoverProbability = c.crossoverProbability;
    p.args.elitism = c.elitism;
    p.args.niching = c.niching;
    p.args.microGa = c.microGa;
    p.args.reintroduce = c.reintroduce;
    p.args.jumpMutation = c.jump > 1e-5;
    p.args.jumpProbability = c.jump;
    p.args.creepMutation = c.creep > 1e-5;
    p.args.creepProbability = c.creep;
    p.args.seed = 1234;
    const auto sphere = [&](std::span<const double> v) {
      double s = 0.0;
      for (std::size_t i = 0; i < target.size(); ++i) s += (v[i] - target[i]) * (v[i] - target[i]);
      const double w = (v[target.size()] - wideTarget) / 2147483647.0;
      return -(s + w * w);
    };
    Trace trace;
    trace.attach(p.args, sphere);
    PrivateRandom random;
    RUNGA(p.args, random.state);

    const auto P = static_cast<std::size_t>(c.populationSize);
    ASSERT_EQ(trace.values.size(), P * static_cast<std::size_t>(c.generations)) << c.name;
    for (const auto& v : trace.values) {
      for (std::size_t i = 0; i < target.size(); ++i) {
        const double x = v[i] / 0.5;  // step index
        EXPECT_TRUE(x >= 0.0 && x <= 20.0 && x == std::round(x)) << c.name << " " << v[i];
      }
      EXPECT_TRUE(v.back() >= 0.0 && v.back() <= 2147483647.0 && v.back() == std::round(v.back())) << c.name;
    }
    ASSERT_EQ(trace.reports.size(), static_cast<std::size_t>(c.generations));
    std::vector<double> bestPerGeneration;
    for (const auto& r : trace.reports) bestPerGeneration.push_back(r.fitness[static_cast<std::size_t>(r.best - 1)]);
    EXPECT_GT(bestPerGeneration.back(), bestPerGeneration.front()) << c.name;
    if (c.elitism || c.microGa) {
      for (std::size_t g = 1; g < bestPerGeneration.size(); ++g)
        EXPECT_GE(bestPerGeneration[g], bestPerGeneration[g - 1]) << c.name << " generation " << g + 1;
    }
    // The last generation always holds the best of the one before.
    EXPECT_GE(bestPerGeneration.back(), bestPerGeneration[bestPerGeneration.size() - 2]) << c.name;
    EXPECT_EQ(p.args.bestFitness, bestPerGeneration.back()) << c.name;
    EXPECT_EQ(sphere(p.best), p.args.bestFitness) << c.name;
  }
}

TEST(ClassicGaRun, ReproducibleFromTheSeed) {
  const auto run = [](std::int32_t seed, G2RandomState& random) {
    GaProblem p({{0.0, 10.0, 20}, {5.0, -5.0, 7}, {0.0, 1.0, 1}});
    p.args.generations = 6;
    p.args.populationSize = 9;
    p.args.childrenPerMating = 2;
    p.args.crossoverType = 1;
    p.args.crossoverProbability = 0.4;
    p.args.jumpMutation = p.args.creepMutation = true;
    p.args.jumpProbability = p.args.creepProbability = 0.05;
    p.args.niching = true;
    p.args.seed = seed;
    Trace trace;
    trace.attach(p.args, [](std::span<const double> v) { return std::sin(v[0]) + v[1] * v[2]; });
    RUNGA(p.args, random);
    return trace.values;
  };
  PrivateRandom a, b;
  const auto first = run(5, a.state);
  EXPECT_EQ(run(5, b.state), first);
  EXPECT_EQ(run(-5, b.state), first);  // seeds S and -S are the same stream
  EXPECT_NE(run(6, b.state), first);
  // Seed 0 seeds only a generator not yet used; afterwards it continues the
  // stream, so a second run differs from the first.
  PrivateRandom fresh;
  const auto zero = run(0, fresh.state);
  EXPECT_NE(run(0, fresh.state), zero);
  PrivateRandom again;
  EXPECT_EQ(run(0, again.state), zero);
  // The most negative seed is a valid seed.
  PrivateRandom extreme;
  const auto lowest = run(std::numeric_limits<std::int32_t>::min(), extreme.state);
  EXPECT_EQ(lowest.size(), 54u);
}

// A population of one breeds with itself for many generations: its
// tournament returns individual 1 and placements into a second row are
// skipped.
TEST(ClassicGaRun, PopulationOfOneOverManyGenerations) {
  for (const bool microGa : {false, true}) {
    GaProblem p({{0.0, 10.0, 4, 5.0}, {0.0, 7.0, 7, 1.0}});
    p.args.generations = 25;
    p.args.populationSize = 1;
    p.args.childrenPerMating = 2;
    p.args.crossoverProbability = 1.0;
    p.args.elitism = true;
    p.args.reintroduce = true;
    p.args.niching = true;
    p.args.microGa = microGa;
    p.args.jumpMutation = p.args.creepMutation = true;
    p.args.jumpProbability = 0.5;
    p.args.creepProbability = 0.5;
    p.args.seed = 9;
    Trace trace;
    trace.attach(p.args, [](std::span<const double> v) { return -std::fabs(v[0] - 7.5) - v[1]; });
    PrivateRandom random;
    RUNGA(p.args, random.state);
    EXPECT_EQ(trace.values.size(), 25u);
    for (const std::int32_t k : trace.individuals) EXPECT_EQ(k, 1);
    for (const auto& r : trace.reports) EXPECT_EQ(r.best, 1);
    // The first individual is the preferred one. With elitism the lone
    // individual never gets worse, unless its child is the preferred
    // individual, which then keeps the only row.
    const std::vector<double> preferred{5.0, 1.0};
    EXPECT_EQ(trace.values.front(), preferred);
    for (std::size_t g = 1; g < trace.reports.size(); ++g)
      EXPECT_TRUE(trace.reports[g].fitness[0] >= trace.reports[g - 1].fitness[0] || trace.values[g] == preferred)
          << g;
  }
}

// Not-a-number fitness ranks below every number: such individuals never
// become the best while a number is present, and never win a tournament.
TEST(ClassicGaRun, NotANumberFitnessNeverWins) {
  GaProblem p({{0.0, 15.0, 15}, {0.0, 15.0, 15}});
  p.args.generations = 30;
  p.args.populationSize = 12;
  p.args.childrenPerMating = 2;
  p.args.crossoverType = 1;
  p.args.crossoverProbability = 0.3;
  p.args.jumpMutation = true;
  p.args.jumpProbability = 0.02;
  p.args.seed = 21;
  // Fitness grows with the first value but is not a number above 12.
  Trace trace;
  trace.attach(p.args, [](std::span<const double> v) { return v[0] > 12.0 ? kNaN : v[0] - 0.01 * v[1]; });
  PrivateRandom random;
  RUNGA(p.args, random.state);
  std::int32_t notANumber = 0;
  for (const auto& r : trace.reports) {
    const double best = r.fitness[static_cast<std::size_t>(r.best - 1)];
    bool anyNumber = false;
    for (const double f : r.fitness) anyNumber = anyNumber || !std::isnan(f);
    for (const double f : r.fitness) notANumber += std::isnan(f) ? 1 : 0;
    EXPECT_EQ(std::isnan(best), !anyNumber) << r.generation;
  }
  EXPECT_GT(notANumber, 0);  // the case did arise
  EXPECT_FALSE(std::isnan(p.args.bestFitness));
  EXPECT_LE(p.best[0], 12.0);
  EXPECT_GE(p.args.bestFitness, trace.reports.front().fitness[static_cast<std::size_t>(trace.reports.front().best - 1)]);
}

// The job's use: the fitness tags its records with IICGENERATION, which
// the report procedure raises after every generation; the results are
// written once, after the last generation, for its best individual.
TEST(ClassicGaRun, JobReportProcedure) {
  for (const std::int32_t generations : {0, 1, 4}) {
    GaProblem p({{0.0, 10.0, 4}, {-1.0, 1.0, 7}});
    p.args.generations = generations;
    p.args.populationSize = 3;
    p.args.elitism = true;
    p.args.seed = 17;
    std::int32_t IICGENERATION = 1;  // set by the job before the run
    std::vector<std::int32_t> tags;
    p.args.fitness = [&](std::int32_t, std::span<const double> v, std::int32_t, std::int32_t) {
      tags.push_back(IICGENERATION);
      return v[0] - v[1];
    };
    std::int32_t histograms = 0;
    std::vector<std::vector<double>> results;
    GaReportCallbacks callbacks;
    callbacks.writeMineralHistogram = [&] { ++histograms; };
    callbacks.writeJobResults = [&](std::int32_t n, std::span<const double> values, std::int32_t slot) {
      EXPECT_EQ(n, 2);
      EXPECT_EQ(slot, 1);
      results.emplace_back(values.begin(), values.end());
    };
    callbacks.IICGENERATION = &IICGENERATION;
    p.args.reportProcedure = reportGaGenerationProcedure(callbacks);
    PrivateRandom random;
    RUNGA(p.args, random.state);
    const std::int32_t G = generations < 1 ? 1 : generations;
    std::vector<std::int32_t> expectedTags;
    for (std::int32_t g = 1; g <= G; ++g) expectedTags.insert(expectedTags.end(), 3, g);
    EXPECT_EQ(tags, expectedTags);
    EXPECT_EQ(histograms, G);
    EXPECT_EQ(IICGENERATION, G + 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], p.best);
  }
}

TEST(ClassicGaRun, RefusesMissingArrays) {
  GaProblem p({{0.0, 1.0, 1}, {0.0, 1.0, 1}});
  PrivateRandom random;
  p.args.fitness = nullptr;
  EXPECT_THROW(RUNGA(p.args, random.state), std::invalid_argument);
  GaProblem q({{0.0, 1.0, 1}, {0.0, 1.0, 1}});
  q.args.best = std::span<double>(q.best).first(1);
  EXPECT_THROW(RUNGA(q.args, random.state), std::invalid_argument);
  GaProblem r({{0.0, 1.0, 1}, {0.0, 1.0, 1}});
  r.args.limits = std::span<double>(r.limits).first(3);
  EXPECT_THROW(RUNGA(r.args, random.state), std::invalid_argument);
  // No parameters: empty individuals, a valid run.
  GaProblem none({});
  none.args.populationSize = 3;
  none.args.generations = 2;
  Trace trace;
  trace.attach(none.args, sumOf);
  RUNGA(none.args, random.state);
  EXPECT_EQ(trace.values.size(), 6u);
}

// The largest population with the largest individuals (3969 parameters of
// 31 bits) needs far more than any address space: RUNGA reports it before
// drawing or evaluating anything. Under AddressSanitizer a request this
// large ends the process instead of failing, so the case is left out there.
TEST(ClassicGaRun, PopulationTooLargeForMemoryIsAnAllocationError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not return from an oversized allocation";
#else
  const std::int32_t most = std::numeric_limits<std::int32_t>::max();
  GaProblem p(std::vector<GaParameter>(3969, {0.0, 1.0, most}));
  p.args.populationSize = most;
  p.args.generations = 2;
  int calls = 0;
  p.args.fitness = [&calls](std::int32_t, std::span<const double>, std::int32_t, std::int32_t) {
    ++calls;
    return 0.0;
  };
  PrivateRandom random;
  EXPECT_THROW(RUNGA(p.args, random.state), GaAllocationError);
  EXPECT_EQ(calls, 0);
#endif
}

}  // namespace
}  // namespace tx4
