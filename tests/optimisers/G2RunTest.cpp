/*
 * Drives the G2 genetic optimiser from its settings check through single steps to whole runs.
 * G2Problem brings options and state to the point where an optimiser can be built, and the other
 * fixtures and helpers build on it. Tests of single steps call one stage directly, often with a
 * counted draw source, and compare the state's matrices and the number of random draws with
 * worked-out values. Tests of whole runs go through runG2, which records the vectors scored, the
 * best fitness per generation and the final vector. Rows, individuals, coefficients and slots
 * count from 1 in the optimiser's interface, while the vectors used here count from 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Stop.h"
#include "optimisers/G2Run.h"
#include "optimisers/G2TestSupport.h"
#include "optimisers/LatinHypercube.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using test::CountingSource;
using test::RecordCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One G2 problem made ready the way the job's preparation does it: load,
// allocate, check. The generator state uses private copies of the
// process-wide generators.
struct G2Problem {
  // The check changes these options in place, so a test has to read and pass on this member and
  // not the G2Options it handed to the constructor.
  G2Options options;
  G2State state;
  test::PrivateRandom generators;
  // Refers into generators, so it must stay declared after it, and a copied G2Problem would still
  // refer to the generators of the one it was copied from.
  G2RandomState& random = generators.state;
  // callbacks() hands out the address of this counter, so the problem must outlive an optimiser
  // that was built with those callbacks.
  std::int32_t IICGENERATION = 1;

  G2Problem(G2Options o, const std::vector<double>& lower, const std::vector<double>& upper,
            const std::vector<double>& preferred)
      : options(o) {
    loadG2Problem(state, options, lower, upper, preferred);
    // Allocation comes after loading and before the check, the same order as in the tests that do
    // it by hand. A failure here is reported but does not stop the construction.
    EXPECT_TRUE(ALLOCATECONTINUOUSGAARRAYS(state));
    CHECKG2SETTINGS(options, state, true);
  }
  // The lambda holds its own copy of f and drops the individual and slot numbers, so this suits
  // fitness functions that depend on the vector alone. What f itself captures by reference must
  // still outlive the optimiser.
  G2Callbacks callbacks(std::function<double(std::span<const double>)> f) {
    G2Callbacks c;
    c.fitness = [f](std::span<const double> x, std::int32_t, std::int32_t) { return f(x); };
    c.IICGENERATION = &IICGENERATION;
    return c;
  }
  // Returns a copy of the 1-based row r, so a row saved before a step can be compared with the
  // same row after it.
  std::vector<double> row(std::int32_t r) const {
    auto v = state.DDCPARMSNEW.row(r);
    return {v.begin(), v.end()};
  }
};

G2Options optionsFor(std::int32_t population, std::int32_t generations, std::int32_t seed) {
  G2Options o;
  o.GA_POPULATION_SIZE = population;
  o.GA_NUM_GENERATIONS = generations;
  o.G2_RANDOM_NUMBER_SEED = seed;
  return o;
}

bool withinLimits(const G2State& s, std::span<const double> x) {
  for (std::int32_t k = 1; k <= s.NNCG2PARMS; ++k) {
    const double v = x[static_cast<std::size_t>(k - 1)];
    // Written as a negated conjunction so that a not-a-number value fails: each comparison with it
    // is false, whereas a test for v below or above the limits would let it through.
    if (!(v >= s.DDCPARMLIMS(k, 1) && v <= s.DDCPARMLIMS(k, 2))) return false;
  }
  return true;
}

// Sorted 0-based strata of coefficient k over rows first..last.
std::vector<std::int32_t> strata(const G2State& s, std::int32_t k, std::int32_t first, std::int32_t last) {
  // Divides the coefficient's range into n equal strata, one per row. With limits 0 to 10 and rows
  // 10 to 19, n is 10, a stratum is 1 wide and the value 3.4 falls in stratum 3. Duplicates stay
  // in the sorted result, so it equals iota(n) just when each stratum holds exactly one row. The
  // limits must differ, since equal ones make the width zero.
  const std::int32_t n = last - first + 1;
  const double lo = s.DDCPARMLIMS(k, 1), hi = s.DDCPARMLIMS(k, 2);
  std::vector<std::int32_t> result;
  for (std::int32_t i = first; i <= last; ++i)
    result.push_back(static_cast<std::int32_t>(std::floor((s.DDCPARMSNEW(i, k) - lo) / ((hi - lo) / n))));
  std::sort(result.begin(), result.end());
  return result;
}

// Gives 0 to n-1, the strata of a correct Latin hypercube block once sorted.
std::vector<std::int32_t> iota(std::int32_t n) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

// ---- Settings check -------------------------------------------------------------

TEST(CheckG2Settings, BringsSettingsIntoTheirRanges) {
  // Each case changes one group of settings on top of the defaults, with three coefficients on 0
  // to 1 unless it says otherwise, and then looks at the values the check left behind. Some
  // results are written back to the options and others land in the state, so the checks receive
  // both.
  struct Case {
    const char* what;
    std::function<void(G2Options&, std::vector<double>& lower, std::vector<double>& upper, std::vector<double>& pref)> set;
    std::function<void(const G2Options&, const G2State&)> check;
  } cases[] = {
      {"generations 0", [](G2Options& o, auto&, auto&, auto&) { o.GA_NUM_GENERATIONS = 0; },
       [](const G2Options& o, const G2State& s) {
         EXPECT_EQ(s.NNCG2GENERS, 1);
         EXPECT_EQ(o.G2_RANDOM_FIRST_GENERS, 0);
       }},
      {"generations 8, random-first 5",
       [](G2Options& o, auto&, auto&, auto&) {
         o.GA_NUM_GENERATIONS = 8;
         o.G2_RANDOM_FIRST_GENERS = 5;
       },
       [](const G2Options& o, const G2State&) { EXPECT_EQ(o.G2_RANDOM_FIRST_GENERS, 2); }},
      {"population -3", [](G2Options& o, auto&, auto&, auto&) { o.GA_POPULATION_SIZE = -3; },
       [](const G2Options&, const G2State& s) { EXPECT_EQ(s.NNCG2POPUL, 1); }},
      {"centrality 0", [](G2Options& o, auto&, auto&, auto&) { o.G2_AVG_CENTRALITY = 0; },
       [](const G2Options& o, const G2State&) { EXPECT_EQ(o.G2_AVG_CENTRALITY, 1); }},
      {"centrality 25", [](G2Options& o, auto&, auto&, auto&) { o.G2_AVG_CENTRALITY = 25; },
       [](const G2Options& o, const G2State&) { EXPECT_EQ(o.G2_AVG_CENTRALITY, 10); }},
      {"share and distance high",
       [](G2Options& o, auto&, auto&, auto&) {
         o.G2_CONV_POP_MIN_SAME_PARM = 1.0;
         o.G2_SAME_PARM_MAX_REL_DIFF = 0.8;
       },
       [](const G2Options& o, const G2State&) {
         // Together with the next case this pins both ends of each range: 0.5 to 0.9999 for the
         // share of equal coefficients and 0.0001 to 0.5 for the relative distance.
         EXPECT_EQ(o.G2_CONV_POP_MIN_SAME_PARM, 0.9999);
         EXPECT_EQ(o.G2_SAME_PARM_MAX_REL_DIFF, 0.5);
       }},
      {"share and distance low",
       [](G2Options& o, auto&, auto&, auto&) {
         o.G2_CONV_POP_MIN_SAME_PARM = 0.2;
         o.G2_SAME_PARM_MAX_REL_DIFF = 0.0;
       },
       [](const G2Options& o, const G2State&) {
         EXPECT_EQ(o.G2_CONV_POP_MIN_SAME_PARM, 0.5);
         EXPECT_EQ(o.G2_SAME_PARM_MAX_REL_DIFF, 0.0001);
       }},
      {"probabilities",
       [](G2Options& o, auto&, auto&, auto&) {
         o.GA_CREEP_PROBABILITY = 1.5;
         o.GA_JUMP_PROBABILITY = -0.5;
         o.G2_TWO_CHILD_PROB = 2.0;
         o.G2_MIN_KEEP_INDIVS = -2;
         o.G2_MIN_USE_INDIVS = 0;
         o.G2_COMMON_VALUE_REL_DIFF_LIM = -1.0;
       },
       [](const G2Options& o, const G2State& s) {
         // The creep and jump probabilities are checked in the state's copies, the other settings
         // in the options. Values above 1 come down to 1 and negative ones go up to 0, but the
         // minimum of individuals to use goes up to 1.
         EXPECT_EQ(s.DDCG2CREEPPROB, 1.0);
         EXPECT_EQ(s.DDCG2JUMPPROB, 0.0);
         EXPECT_EQ(o.G2_TWO_CHILD_PROB, 1.0);
         EXPECT_EQ(o.G2_MIN_KEEP_INDIVS, 0);
         EXPECT_EQ(o.G2_MIN_USE_INDIVS, 1);
         EXPECT_EQ(o.G2_COMMON_VALUE_REL_DIFF_LIM, 0.0);
       }},
      {"multiple points, 2 coefficients",
       [](G2Options&, auto& lower, auto& upper, auto& pref) {
         // Shrinks the three default coefficients to two. The expected 2/3 fits a cap of a third
         // of the coefficient count, and so does the next case, where 20 points for 30
         // coefficients become 10.
         lower.resize(2);
         upper.resize(2);
         pref.resize(2);
       },
       [](const G2Options& o, const G2State&) { EXPECT_DOUBLE_EQ(o.G2_MULTIPLE_XOVER_AVG_PTS, 2.0 / 3.0); }},
      {"multiple points, 30 coefficients",
       [](G2Options& o, auto& lower, auto& upper, auto& pref) {
         // resize keeps the first three entries and fills the rest with the given value, so the 30
         // coefficients share the limits 0 to 1 and the preferred value 0.5.
         lower.resize(30, 0.0);
         upper.resize(30, 1.0);
         pref.resize(30, 0.5);
         o.G2_MULTIPLE_XOVER_AVG_PTS = 20.0;
       },
       [](const G2Options& o, const G2State&) { EXPECT_EQ(o.G2_MULTIPLE_XOVER_AVG_PTS, 10.0); }},
      {"limits in order, preferred inside",
       [](G2Options&, auto& lower, auto& upper, auto& pref) {
         lower = {5, 5, -1};
         upper = {1, 1, 1};
         pref = {7, -2, 0.5};
       },
       [](const G2Options&, const G2State& s) {
         // Limits given as 5 and 1 come out as 1 and 5. The preferred values are then judged
         // against the ordered pair: 7 comes down to 5, -2 goes up to 1, and 0.5 already lies
         // inside -1 to 1.
         EXPECT_EQ(s.DDCPARMLIMS(1, 1), 1.0);
         EXPECT_EQ(s.DDCPARMLIMS(1, 2), 5.0);
         EXPECT_EQ(s.DDCPREFPARMS, (std::vector<double>{5, 1, 0.5}));
       }},
      {"settings not a number take their lower bound",
       [](G2Options& o, auto&, auto&, auto&) {
         o.G2_AVG_KEEP_INDIVS = kNaN;
         o.G2_CONV_POP_MIN_SAME_PARM = kNaN;
         o.G2_SINGLE_XOVER_LIKELY = kNaN;
         o.G2_MULTIPLE_XOVER_AVG_PTS = kNaN;
         o.GA_CREEP_PROBABILITY = kNaN;
       },
       [](const G2Options& o, const G2State& s) {
         EXPECT_EQ(o.G2_AVG_KEEP_INDIVS, 0.0);
         EXPECT_EQ(o.G2_CONV_POP_MIN_SAME_PARM, 0.5);
         EXPECT_EQ(o.G2_SINGLE_XOVER_LIKELY, 0.0);
         EXPECT_EQ(o.G2_MULTIPLE_XOVER_AVG_PTS, 1.0);
         EXPECT_EQ(s.DDCG2CREEPPROB, 0.0);
         // The weight that is not a number counts as 0, so this is the sum of the default weights
         // without single crossover.
         EXPECT_EQ(s.DDCG2LIKESUM, 25.0);
       }},
      {"limits not a number stay, preferred kept",
       [](G2Options&, auto& lower, auto& upper, auto& pref) {
         lower = {kNaN, 0, 0};
         upper = {1, kNaN, 1};
         pref = {3, -4, 0.5};
       },
       [](const G2Options&, const G2State& s) {
         // A limit that is not a number is neither replaced nor exchanged with its partner. The
         // preferred value is still held against the other limit: 3 comes down to the upper limit
         // 1, and for the second coefficient -4 goes up to the lower limit 0.
         EXPECT_TRUE(std::isnan(s.DDCPARMLIMS(1, 1)));
         EXPECT_EQ(s.DDCPARMLIMS(1, 2), 1.0);
         EXPECT_EQ(s.DDCPREFPARMS[0], 1.0);  // moved against the numeric limit only
         EXPECT_EQ(s.DDCPREFPARMS[1], 0.0);
       }},
  };
  for (auto& c : cases) {
    G2Options o;
    std::vector<double> lower{0, 0, 0}, upper{1, 1, 1}, pref{0.5, 0.5, 0.5};
    // The changes must come before loading, because the load takes the limits, the preferred
    // values and the options from here.
    c.set(o, lower, upper, pref);
    G2State s;
    loadG2Problem(s, o, lower, upper, pref);
    ASSERT_TRUE(ALLOCATECONTINUOUSGAARRAYS(s));
    CHECKG2SETTINGS(o, s, true);
    SCOPED_TRACE(c.what);
    c.check(o, s);
  }
}

// Turns a StopRequest into its status and returns 0 when the call comes back normally. Another
// type of exception passes through and fails the test.
int stopStatusOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const StopRequest& stop) {
    return stop.status;
  }
  return 0;
}

// The check must stop with its own status for a missing coefficient and for a set of weights that
// adds up to practically nothing. With writing on, the message is followed by the failure record;
// with writing off the stop is the same but silent.
TEST(CheckG2Settings, StopsWithoutCoefficientsOrMethods) {
  struct Case {
    const char* what;
    std::int32_t coefficients;
    std::function<void(G2Options&)> set;
    int status;
    const char* message;
  } cases[] = {
      {"no coefficient", 0, [](G2Options&) {}, 60001, " *** TX4 Error: No parameters to optimize."},
      {"one tiny weight", 3,
       [](G2Options& o) {
         o.G2_SINGLE_XOVER_LIKELY = o.G2_MULTIPLE_XOVER_LIKELY = o.G2_UNIFORM_XOVER_LIKELY = 0.0;
         o.G2_MIXING_COMBO_LIKELY = o.G2_AVERAGE_COMBO_LIKELY = o.G2_COMMON_VALUE_COMBO_LIKELY = 0.0;
         o.G2_COPY_PARENT_LIKELY = -4.0;  // counts as 0
         o.G2_RANDOMIZE_INDIV_LIKELY = 0.00005;
       },
       60002, " *** TX4 Error: No combinations allowed."},
      {"weights not a number", 3,
       [](G2Options& o) {
         o.G2_SINGLE_XOVER_LIKELY = o.G2_MULTIPLE_XOVER_LIKELY = o.G2_UNIFORM_XOVER_LIKELY = kNaN;
         o.G2_MIXING_COMBO_LIKELY = o.G2_AVERAGE_COMBO_LIKELY = o.G2_COMMON_VALUE_COMBO_LIKELY = kNaN;
         o.G2_COPY_PARENT_LIKELY = o.G2_RANDOMIZE_INDIV_LIKELY = kNaN;
       },
       60002, " *** TX4 Error: No combinations allowed."},
  };
  for (auto& c : cases) {
    for (bool write : {true, false}) {
      G2Options o;
      // Out of range on purpose, as a marker of how far the check got: it is still 50 after the
      // stop with 60001 and has become 10 by the stop with 60002.
      o.G2_AVG_CENTRALITY = 50;
      c.set(o);
      // One vector serves as lower limits, upper limits and preferred values. For zero
      // coefficients it is empty, and allocation is still expected to succeed, so that the stop
      // comes from the check.
      const std::vector<double> values(static_cast<std::size_t>(c.coefficients), 0.0);
      G2State s;
      loadG2Problem(s, o, values, values, values);
      ASSERT_TRUE(ALLOCATECONTINUOUSGAARRAYS(s));
      RecordCapture records;
      EXPECT_EQ(stopStatusOf([&] { CHECKG2SETTINGS(o, s, write); }), c.status) << c.what;
      const std::vector<std::string> expected =
          write ? std::vector<std::string>{c.message, " *JobFailed"} : std::vector<std::string>{};
      EXPECT_EQ(records.lines(), expected) << c.what;
      // The defaults for population and generations are 0, and both counts stand at 1 even though
      // the check was left by an exception.
      EXPECT_EQ(s.NNCG2POPUL, 1);
      EXPECT_EQ(s.NNCG2GENERS, 1);
      // 60001 comes before the other settings are touched.
      EXPECT_EQ(o.G2_AVG_CENTRALITY, c.status == 60001 ? 50 : 10) << c.what;
    }
  }
}

// ---- Run loop -------------------------------------------------------------------

struct ProcedureLog {
  // Records the run loop's calls by name in the order they arrive, so the control flow can be
  // tested without an optimiser.
  std::vector<std::string> calls;
  // Number of evaluations after which the stop question is answered with true; 0 lets the run go
  // on to its generation limit.
  std::int32_t stopAfter = 0;
  // The lambdas fill G2Procedures by position, so their order must match the order of its members.
  // They capture this object by pointer, so the log must stay in place while the procedures are in
  // use.
  G2Procedures procedures() {
    return {
        [this] { calls.push_back("first"); },
        [this] { calls.push_back("next"); },
        [this] { calls.push_back("mutate"); },
        [this] { calls.push_back("converge"); },
        [this] { calls.push_back("evaluate"); },
        [this] {
          calls.push_back("stop?");
          return stopAfter > 0 && std::count(calls.begin(), calls.end(), "evaluate") >= stopAfter;
        },
        [this](std::int32_t& g) { calls.push_back("report " + std::to_string(g)); },
        [this] { calls.push_back("finish"); },
    };
  }
};

TEST(RunG2, CallsTheProceduresInOrder) {
  G2RandomState random;
  G2RunState run;
  ProcedureLog one;
  // A run of one generation shows that the first generation is also mutated and checked for
  // convergence before it is evaluated, and that the stop question comes before the report.
  RUNG2(1, 3, 5, 2, one.procedures(), run, random);
  EXPECT_EQ(one.calls, (std::vector<std::string>{"first", "mutate", "converge", "evaluate", "stop?", "report 1",
                                                   "finish"}));
  EXPECT_EQ(run.IICG2CURRGEN, 1);

  ProcedureLog three;
  RUNG2(3, 3, 5, 2, three.procedures(), run, random);
  // The first generation is built by its own procedure, so three generations need the next one
  // twice. The call before last is the final report, because finish closes the run.
  EXPECT_EQ(std::count(three.calls.begin(), three.calls.end(), "next"), 2);
  EXPECT_EQ(three.calls[three.calls.size() - 2], "report 3");

  ProcedureLog stopping;
  // The limit is 50, but the stop question is answered with true after the second evaluation. The
  // counter then has to read 2, although the same run state held 3 after the previous run, and
  // finish must still be called.
  stopping.stopAfter = 2;
  RUNG2(50, 3, 5, 2, stopping.procedures(), run, random);
  EXPECT_EQ(run.IICG2CURRGEN, 2);
  EXPECT_EQ(stopping.calls.back(), "finish");
}

TEST(RunG2, LimitBelowOneRunsTenThousandGenerations) {
  G2RandomState random;
  G2RunState run;
  std::int32_t evaluations = 0;
  // The stop procedure always answers false, so the generation limit alone can end this run.
  G2Procedures p{[] {}, [] {}, [] {}, [] {}, [&] { ++evaluations; }, [] { return false; },
                 [](std::int32_t&) {}, [] {}};
  RUNG2(0, 3, 5, 2, p, run, random);
  EXPECT_EQ(evaluations, 10000);
  EXPECT_EQ(run.IICG2CURRGEN, 10000);
}

// The run loop bounds centrality to 1 to 100 by itself, which is wider than the 1 to 10 the
// settings check allows. The seed is negative here and the reference stream uses the positive
// number, so the sign must make no difference to the stream.
TEST(RunG2, BoundsCentralityAndSeedsTheGenerator) {
  struct Case {
    std::int32_t centrality, expected;
  } cases[] = {{0, 1}, {250, 100}, {7, 7}};
  for (const auto& c : cases) {
    G2RandomState random;
    G2RunState run;
    ProcedureLog log;
    RUNG2(1, 3, -12345, c.centrality, log.procedures(), run, random);
    EXPECT_EQ(run.NNCG2CENTRALITY, c.expected);
    // Seeded with -|seed| and one draw taken: the stream goes on from there.
    test::SeededStream reference(12345);
    std::int32_t s = 1;
    EXPECT_EQ(drawUniform(random, s), reference.source.next());
  }
}

// ---- First generation -------------------------------------------------------------

TEST(FirstGeneration, PreferredVectorMovesAndLatinHypercubeBlocks) {
  using B = LatinHypercubeBlock;
  struct Case {
    // P is used as the population size and T as the initialisation type. The blocks list the first
    // row, last row and placement of each Latin hypercube block expected for that pair.
    std::int32_t P, T;
    std::vector<B> blocks;
  } cases[] = {
      {1, 1, {}},
      {14, 1, {}},
      {19, 1, {{10, 19, 1}}},
      {20, 1, {{11, 20, 1}}},
      {25, 1, {{13, 25, 1}}},
      {36, 1, {{3, 12, 1}, {13, 24, 3}}},
      {39, 1, {{3, 13, 1}, {14, 26, 3}}},
      {40, 1, {{4, 13, 1}, {14, 26, 3}}},
      {100, 1, {{4, 33, 1}, {34, 66, 3}}},
      {25, 5, {{11, 15, 1}, {16, 20, 3}, {21, 25, 3}}},
      {25, 20, {{11, 25, 1}}},
      {12, 4, {}},  // its only block, 11-12, is too small
      {30, 2, {}},
      {30, 21, {}},
      {30, -1, {}},
  };
  // Coefficient 1: preferred on its lower limit; 2: nearer the upper limit;
  // 3: in the middle (equal moves); 4: equal limits.
  const std::vector<double> lower{0, -5, 100, 7}, upper{10, 5, 200, 7}, pref{0, 4, 150, 7};
  for (const auto& c : cases) {
    SCOPED_TRACE("P " + std::to_string(c.P) + " T " + std::to_string(c.T));
    G2Options o = optionsFor(c.P, 10, 3);
    o.G2_INITIALIZATION_TYPE = c.T;
    G2Problem g(o, lower, upper, pref);
    G2Optimiser opt(g.options, g.state, g.callbacks([](auto) { return 0.0; }), g.random);
    test::SeededStream stream(3);
    CountingSource draws(stream.source);
    // The counting source has to be in place before the generation is built, as the number of
    // draws is part of what is checked.
    opt.useDrawSource(draws);
    opt.INITIALIZEFIRSTGENERATION();

    const G2State& s = g.state;
    EXPECT_EQ(g.row(1), pref);
    if (c.P >= 40) {
      // The numbers fit a move of 2.5 percent of the range, held to 5 percent of the distance to
      // the limit it heads for. Coefficient 2 at 4 in -5 to 5 moves down by 0.25 but up only by
      // 0.05, since the upper limit is 1 away. Coefficient 1 sits on its lower limit and cannot
      // move down, and coefficient 4 has no range to move in.
      EXPECT_EQ(g.row(2), (std::vector<double>{0, 4 - 0.25, 150 - 2.5, 7}));
      EXPECT_EQ(g.row(3), (std::vector<double>{0.25, 4 + 0.05, 150 + 2.5, 7}));
    } else if (c.P >= 20) {
      // The larger move; equal moves go up.
      EXPECT_EQ(g.row(2), (std::vector<double>{0.25, 4 - 0.25, 150 + 2.5, 7}));
    }
    // The base count covers every row and coefficient, including rows later overwritten and the
    // coefficient with equal limits. A block adds one draw per value for placement 1 and two for
    // placement 3. With P 36 that is 144 + 10 * 4 + 12 * 4 * 2 = 280.
    std::int64_t expectedDraws = static_cast<std::int64_t>(c.P) * 4;
    for (const auto& b : c.blocks) {
      const std::int32_t n = b.last - b.first + 1;
      expectedDraws += static_cast<std::int64_t>(n) * 4 * (b.placement == 3 ? 2 : 1);
      // Coefficient 4 is left out because its equal limits give strata of zero width.
      for (std::int32_t k = 1; k <= 3; ++k) EXPECT_EQ(strata(s, k, b.first, b.last), iota(n)) << "block " << b.first;
      if (b.placement == 1) {
        // Graded design: value m sits at 1 - 0.9 (n - m + 1) / n of stratum m.
        for (std::int32_t i = b.first; i <= b.last; ++i) {
          // Coefficient 1 runs from 0 to 10, so h is the stratum width, m the 1-based stratum and
          // inside the position within it. With n = 10 the lowest stratum has its value at 0.1 of
          // its width and the highest at 0.91, giving 0.1 and 9.91.
          const double h = 10.0 / n;
          const double inside = s.DDCPARMSNEW(i, 1) / h - std::floor(s.DDCPARMSNEW(i, 1) / h);
          const double m = std::floor(s.DDCPARMSNEW(i, 1) / h) + 1;
          EXPECT_NEAR(inside, 1.0 - 0.9 * (n - m + 1) / n, 1e-9);
        }
      }
    }
    EXPECT_EQ(draws.count(), expectedDraws);
    // Both matrices must agree after the first generation is built. Nothing has been scored yet,
    // so the best individual is 0 and the best vector starts as the preferred one; a restart in
    // generation 1 depends on that.
    EXPECT_EQ(s.DDCPARMSOLD.values(), s.DDCPARMSNEW.values());
    for (std::int32_t i = 1; i <= c.P; ++i) EXPECT_TRUE(withinLimits(s, s.DDCPARMSNEW.row(i))) << "row " << i;
    EXPECT_EQ(s.IICG2BESTINDV, 0);
    EXPECT_EQ(s.DDCG2BESTFIT, 0.0);
    EXPECT_EQ(s.DDCOPTPARMS, pref);
  }
}

// ---- Evaluation of a generation -----------------------------------------------------

TEST(EvaluateGeneration, ScoresEveryRowAndKeepsTheBest) {
  struct Case {
    std::vector<double> fitness;
    // 1-based row expected to win when rows are scored in ascending order.
    std::int32_t best;
    bool tie;  // the choice then depends on the order rows are scored in
  } cases[] = {
      {{3, 5, 5, 1}, 2, true},              // ties go to the lowest row
      {{kNaN, 2, 7, kNaN}, 3, false},       // a number beats a not-a-number in row 1
      {{kNaN, kNaN, kNaN, kNaN}, 1, true},  // nothing better than the first
      {{kNaN, -1e300, kNaN, -2e300}, 2, false},
      {{-1, -1, -1, -1}, 1, true},
  };
  for (std::int32_t threads : {1, 3}) {
    for (const auto& c : cases) {
      // With several threads the scoring order is not fixed, so cases whose winner depends on it
      // are run on one thread only.
      if (threads > 1 && c.tie) continue;
      G2Problem g(optionsFor(4, 1, 1), {0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5});
      g.state.NNCG2EVALTHRDS = threads;
      std::vector<std::int32_t> individuals(4, 0), slots(4, 0);
      G2Callbacks cb;
      cb.fitness = [&](std::span<const double> x, std::int32_t individual, std::int32_t slot) {
        EXPECT_EQ(x.size(), 3u);
        // The first value identifies the row. Exact comparison works because the matrix is filled
        // below with the same product of row number and 0.1.
        EXPECT_EQ(x[0], individual * 0.1);
        // Each row writes just its own element, so parallel calls need no lock here. A row that
        // was never scored would leave a 0 behind.
        individuals[static_cast<std::size_t>(individual - 1)] = individual;
        slots[static_cast<std::size_t>(individual - 1)] = slot;
        return c.fitness[static_cast<std::size_t>(individual - 1)];
      };
      G2Optimiser opt(g.options, g.state, cb, g.random);
      for (std::int32_t i = 1; i <= 4; ++i)
        for (std::int32_t k = 1; k <= 3; ++k) g.state.DDCPARMSNEW(i, k) = i * 0.1;
      opt.EVALUATENEWGENR();
      EXPECT_EQ(individuals, (std::vector<std::int32_t>{1, 2, 3, 4}));
      for (std::int32_t slot : slots) {
        EXPECT_GE(slot, 1);
        EXPECT_LE(slot, threads);
      }
      if (threads == 1) {
        EXPECT_EQ(slots, (std::vector<std::int32_t>{1, 1, 1, 1}));
      }
      EXPECT_EQ(g.state.IICG2BESTINDV, c.best);
      EXPECT_EQ(g.state.DDCOPTPARMS, g.row(c.best));
      for (std::size_t i = 0; i < 4; ++i) {
        // A value that is not a number is unequal even to itself, so it needs its own test. It
        // must be stored as it is and not be replaced by a number.
        if (std::isnan(c.fitness[i])) {
          EXPECT_TRUE(std::isnan(g.state.DDCINDVFITS[i]));
        } else {
          EXPECT_EQ(g.state.DDCINDVFITS[i], c.fitness[i]);
        }
      }
    }
  }
}

// ---- Convergence check and restart ----------------------------------------------------

struct RestartFixture {
  G2Problem g;
  // Built in the constructor body, after the callbacks have received their write switch, and
  // therefore held by pointer.
  std::unique_ptr<G2Optimiser> opt;
  // Declared before draws, which wraps its source. Both are ready before the constructor body
  // hands draws to the optimiser.
  test::SeededStream stream{11};
  CountingSource draws{stream.source};

  // Sets up a fully converged population by hand, with a different value for each origin: 5 in the
  // current rows, 9 in the best vector so far and 2 in the preferred vector, all within 0 to 10.
  // After a restart the value tells where a row came from.
  RestartFixture(std::int32_t P, std::int32_t N, std::int32_t micro, bool write = true, std::int32_t T = 1)
      : g(makeOptions(P, micro, T), std::vector<double>(static_cast<std::size_t>(N), 0.0),
          std::vector<double>(static_cast<std::size_t>(N), 10.0), std::vector<double>(static_cast<std::size_t>(N), 2.0)) {
    G2Callbacks cb = g.callbacks([](auto) { return 0.0; });
    cb.writeToStdout = write;
    opt = std::make_unique<G2Optimiser>(g.options, g.state, cb, g.random);
    opt->useDrawSource(draws);
    // The generation number is set by hand because the run loop is not used; it turns up in the
    // convergence record.
    opt->runState().IICG2CURRGEN = 7;
    for (std::int32_t i = 1; i <= P; ++i)
      for (std::int32_t k = 1; k <= N; ++k) g.state.DDCPARMSNEW(i, k) = 5.0;
    for (std::int32_t k = 0; k < N; ++k) g.state.DDCOPTPARMS[static_cast<std::size_t>(k)] = 9.0;
  }
  // Static because it is called in the initialiser list, before the fixture's members exist.
  static G2Options makeOptions(std::int32_t P, std::int32_t micro, std::int32_t T) {
    G2Options o = optionsFor(P, 10, 1);
    o.GA_USE_MICROGA = micro;
    o.G2_REINITIALIZATION_TYPE = T;
    return o;
  }
};

TEST(ConvergenceRestart, ClampsEveryGenerationEvenWithoutMicroGa) {
  // Micro GA is off, so the identical rows must cause no restart, no record and no draw. The
  // clamping of values outside the limits has to happen all the same.
  RestartFixture f(5, 3, 0);
  f.g.state.DDCPARMSNEW(2, 1) = -3.0;
  f.g.state.DDCPARMSNEW(3, 2) = 12.0;
  f.g.state.DDCPARMSNEW(4, 3) = kNaN;
  RecordCapture records;
  f.opt->CHECKCONVERGENCEANDRESTART();
  EXPECT_EQ(f.g.state.DDCPARMSNEW(2, 1), 0.0);
  EXPECT_EQ(f.g.state.DDCPARMSNEW(3, 2), 10.0);
  EXPECT_EQ(f.g.state.DDCPARMSNEW(4, 3), 10.0);  // not-a-number becomes the upper limit
  EXPECT_TRUE(records.lines().empty());
  EXPECT_EQ(f.draws.count(), 0);
}

TEST(ConvergenceRestart, RestartsAConvergedPopulation) {
  for (bool write : {true, false}) {
    RestartFixture f(5, 3, 1, write);
    RecordCapture records;
    f.opt->CHECKCONVERGENCEANDRESTART();
    const auto expected = write ? std::vector<std::string>{" *Converged            7"} : std::vector<std::string>{};
    EXPECT_EQ(records.lines(), expected);
    // Row 1 is carried over from the current generation. With rows 2 and 3 also copied, only rows
    // 4 and 5 are drawn afresh, three coefficients each.
    EXPECT_EQ(f.g.row(1), (std::vector<double>{5, 5, 5}));
    EXPECT_EQ(f.g.row(2), (std::vector<double>{9, 9, 9}));  // the best so far
    EXPECT_EQ(f.g.row(3), (std::vector<double>{2, 2, 2}));  // the preferred vector
    EXPECT_NE(f.g.row(4), f.g.row(1));
    EXPECT_EQ(f.draws.count(), 2 * 3);  // rows 4 and 5, no block for P = 5
  }
}

TEST(ConvergenceRestart, NeverForSmallPopulationsOrFewCoefficients) {
  // Each pair misses one condition. Five individuals with three coefficients do restart in the
  // test above, so the two pairs show that four individuals are too few and that two coefficients
  // are too few.
  for (auto [P, N] : {std::pair{4, 3}, std::pair{8, 2}}) {
    RestartFixture f(P, N, 1);
    RecordCapture records;
    f.opt->CHECKCONVERGENCEANDRESTART();
    EXPECT_TRUE(records.lines().empty());
    EXPECT_EQ(f.draws.count(), 0);
  }
}

TEST(ConvergenceRestart, RestartBlocksByReinitialisationType) {
  using B = LatinHypercubeBlock;
  struct Case {
    std::int32_t P, T;
    std::vector<B> blocks;
  } cases[] = {
      {29, 1, {{14, 29, 3}}},
      {30, 1, {{10, 20, 1}, {21, 30, 3}}},
      {50, 1, {{16, 28, 1}, {29, 50, 3}}},
      {14, 1, {}},
      {25, 5, {{11, 15, 1}, {16, 20, 3}, {21, 25, 3}}},
      {25, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("P " + std::to_string(c.P) + " T " + std::to_string(c.T));
    RestartFixture f(c.P, 3, 1, false, c.T);
    f.opt->CHECKCONVERGENCEANDRESTART();
    // A restart copies three rows and draws the others once, then the blocks overwrite their rows
    // with further draws. For P 29 that is 26 * 3 = 78, plus 16 * 3 * 2 = 96 for the block from
    // row 14 to 29 with placement 3, so 174.
    std::int64_t expectedDraws = static_cast<std::int64_t>(c.P - 3) * 3;
    for (const auto& b : c.blocks) {
      const std::int32_t n = b.last - b.first + 1;
      expectedDraws += static_cast<std::int64_t>(n) * 3 * (b.placement == 3 ? 2 : 1);
      for (std::int32_t k = 1; k <= 3; ++k) EXPECT_EQ(strata(f.g.state, k, b.first, b.last), iota(n));
    }
    EXPECT_EQ(f.draws.count(), expectedDraws);
    EXPECT_EQ(f.g.row(1), (std::vector<double>{5, 5, 5}));
  }
}

TEST(ConvergenceRestart, RestartInGenerationOneCopiesThePreferredVector) {
  // Wide closeness: the first generation counts as converged at once, before
  // anything has been evaluated.
  G2Options o = optionsFor(10, 1, 8);
  o.GA_USE_MICROGA = 1;
  o.G2_SAME_PARM_MAX_REL_DIFF = 0.5;
  o.G2_CONV_POP_MIN_SAME_PARM = 0.5;
  G2Problem g(o, {0, 0, 0}, {1, 1, 1}, {0.5, 0.25, 0.75});
  std::vector<std::vector<double>> evaluated;
  G2Optimiser opt(g.options, g.state, g.callbacks([&](std::span<const double> x) {
                    evaluated.emplace_back(x.begin(), x.end());
                    return 0.0;
                  }),
                  g.random);
  RecordCapture records;
  opt.run();
  EXPECT_EQ(records.lines(), (std::vector<std::string>{" *Converged            1"}));
  ASSERT_EQ(evaluated.size(), 10u);
  // Row 2 receives the best vector so far and row 3 the preferred one. Before the first evaluation
  // the best vector still is the preferred vector, so the two rows are equal. Ten calls in total
  // show that the restart came before scoring and that no row was scored twice.
  EXPECT_EQ(evaluated[1], (std::vector<double>{0.5, 0.25, 0.75}));
  EXPECT_EQ(evaluated[2], (std::vector<double>{0.5, 0.25, 0.75}));
}

// ---- Next generation and mutation -------------------------------------------------

// A problem after its first generation has been built and evaluated with
// fitness -(sum of coefficients), ready for generation 2.
struct SecondGeneration {
  G2Problem g;
  std::unique_ptr<G2Optimiser> opt;
  explicit SecondGeneration(G2Options o) : g(o, {0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5}) {
    opt = std::make_unique<G2Optimiser>(g.options, g.state, g.callbacks([](std::span<const double> x) {
                                          return -(x[0] + x[1] + x[2]);
                                        }),
                                        g.random);
    // The run loop normally seeds the generator. The steps are called directly here, so it is done
    // by hand, and with a fixed seed so that two objects with equal options start from the same
    // generation.
    seedRandomGenerator(g.random, 3, 21);
    opt->INITIALIZEFIRSTGENERATION();
    opt->EVALUATENEWGENR();
  }
  // Lists the 1-based row numbers from the best fitness to the worst, so the r-th best row is
  // before[ranking[r - 1] - 1] in a vector of saved rows.
  std::vector<std::int32_t> ranking() const {
    std::vector<std::int32_t> order(g.state.DDCINDVFITS.size());
    SORTINDIVIDUALSBYFITNESS(g.state.DDCINDVFITS, order, g.state.NNCG2POPUL);
    return order;
  }
};

TEST(NextGeneration, RandomFirstModeInTheFirstGenerationsOfALongRun) {
  struct Case {
    std::int32_t P, generations, randomFirst, g;
    std::int32_t keep;  // 0: normal breeding
  } cases[] = {
      {20, 100, 2, 2, 6},
      {40, 100, 3, 3, 20},
      {20, 100, 2, 3, 0},  // beyond G2_RANDOM_FIRST_GENERS
      {20, 30, 2, 2, 0},   // 20 g > generations
      {8, 100, 2, 2, 0},   // population below 9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("P " + std::to_string(c.P) + " g " + std::to_string(c.g));
    G2Options o = optionsFor(c.P, c.generations, 21);
    o.G2_RANDOM_FIRST_GENERS = c.randomFirst;
    o.G2_AVG_KEEP_INDIVS = 0.0;  // elite = the minimum count exactly
    // With the combination weights and the random weight at 0, breeding can only copy parents. A
    // row found in the previous generation therefore comes from normal breeding, and a row not
    // found there was drawn at random.
    o.G2_SINGLE_XOVER_LIKELY = o.G2_MULTIPLE_XOVER_LIKELY = o.G2_UNIFORM_XOVER_LIKELY = 0.0;
    o.G2_MIXING_COMBO_LIKELY = o.G2_AVERAGE_COMBO_LIKELY = o.G2_COMMON_VALUE_COMBO_LIKELY = 0.0;
    o.G2_RANDOMIZE_INDIV_LIKELY = 0.0;  // normal breeding only copies parents
    SecondGeneration f(o);
    const auto ranking = f.ranking();
    std::set<std::vector<double>> previous;
    for (std::int32_t r = 1; r <= c.P; ++r) previous.insert(f.g.row(r));
    std::vector<std::vector<double>> before;
    for (std::int32_t r = 1; r <= c.P; ++r) before.push_back(f.g.row(r));

    f.opt->runState().IICG2CURRGEN = c.g;
    f.opt->PREPARENEXTGENERATION();
    EXPECT_EQ(f.g.state.DDCPARMSOLD.values().size(), f.g.state.DDCPARMSNEW.values().size());
    // Normal breeding keeps the minimum of one row here, the random-first mode the larger count in
    // the table. Either way the kept rows must come first, in order of rank.
    const std::int32_t elite = c.keep > 0 ? c.keep : 1;
    for (std::int32_t r = 1; r <= elite; ++r) EXPECT_EQ(f.g.row(r), before[ranking[r - 1] - 1]) << "row " << r;
    // The set holds a vector once at most, so the count is 1 for a copied parent and 0 for a newly
    // drawn row.
    for (std::int32_t r = elite + 1; r <= c.P; ++r)
      EXPECT_EQ(previous.count(f.g.row(r)), c.keep > 0 ? 0u : 1u) << "row " << r;
  }
}

TEST(NextGeneration, ReintroductionDrawsOncePerGeneration) {
  G2Options off = optionsFor(12, 10, 21);
  G2Options on = off;
  on.GA_REINTRODUCE_INITIAL_MATRIX = -1;  // any value but 0 switches it on
  // Run without reintroduction to learn how many draws the breeding of this generation takes. The
  // runs below use the same stream, so their next draw is the one that decides on reintroduction.
  SecondGeneration a(off);
  test::SeededStream sa(5);
  CountingSource countA(sa.source);
  a.opt->useDrawSource(countA);
  a.opt->runState().IICG2CURRGEN = 2;
  a.opt->PREPARENEXTGENERATION();

  for (double forced : {0.05, 0.5}) {
    SecondGeneration b(on);
    test::SeededStream sb(5);
    // Forces that extra draw to a chosen value and leaves the earlier ones as they are. At 0.05
    // the last row becomes the preferred vector, at 0.5 it stays as bred, and rows 1 to 11 must
    // match the run without reintroduction in both cases.
    CountingSource countB(sb.source, countA.count() + 1, forced);
    b.opt->useDrawSource(countB);
    b.opt->runState().IICG2CURRGEN = 2;
    b.opt->PREPARENEXTGENERATION();
    EXPECT_EQ(countB.count(), countA.count() + 1);
    for (std::int32_t r = 1; r < 12; ++r) EXPECT_EQ(b.g.row(r), a.g.row(r));
    const std::vector<double> preferred{0.5, 0.5, 0.5};
    EXPECT_EQ(b.g.row(12), forced <= 0.1 ? preferred : a.g.row(12));
  }
}

TEST(Mutation, EliteCountProtectsTheBest) {
  struct Case {
    std::int32_t P, minKeep;
    double avgKeep;
    bool firstRowMayChange;
  } cases[] = {
      {1, 1, 0.2, false},  // a single individual with an elite never mutates
      {6, 1, 0.2, false},
      {6, 0, 0.0, true},   // no elite: every row, the best included
  };
  for (const auto& c : cases) {
    G2Options o = optionsFor(c.P, 5, 3);
    // Creep at probability 1 makes a change in an unprotected row as likely as it can be, so an
    // unchanged row 1 points to the elite count. Row 1 is watched because breeding places the
    // elite at the top.
    o.GA_CREEP_PROBABILITY = 1.0;
    o.G2_MIN_KEEP_INDIVS = c.minKeep;
    o.G2_AVG_KEEP_INDIVS = c.avgKeep;
    SecondGeneration f(o);
    const auto first = f.g.row(1);
    bool changed = false;
    // Changes are collected over five rounds, so a single round that happens to leave the row as
    // it was does not decide the test.
    for (int repeat = 0; repeat < 5; ++repeat) {
      f.opt->MUTATENEWGENERATION();
      changed = changed || f.g.row(1) != first;
    }
    EXPECT_EQ(changed, c.firstRowMayChange) << "P " << c.P << " keep " << c.minKeep;
  }
}

// ---- Whole runs ---------------------------------------------------------------------

struct RunRecord {
  // Best fitness as it stood at each report, one entry per generation that was run.
  std::vector<double> bestPerGeneration;
  std::vector<std::vector<double>> evaluated;
  std::vector<double> finished;
  std::int32_t finishSlot = 0;
  std::int32_t finishCalls = 0;
  // Starts at 1 and is advanced once per generation by the run, so it ends at the number of
  // generations plus 1.
  std::int32_t IICGENERATION = 1;
};

// Runs one complete optimisation and returns what the callbacks saw. Without sharedState each call
// has its own fresh generators, so equal results from two calls come from the seed. With it, the
// generator state carries over from one call to the next.
RunRecord runG2(G2Options o, const std::vector<double>& lower, const std::vector<double>& upper,
                const std::vector<double>& preferred, const std::function<double(std::span<const double>)>& f,
                G2RandomState* sharedState = nullptr) {
  G2Problem g(o, lower, upper, preferred);
  RunRecord rec;
  RecordCapture quiet;  // "*Converged " records
  G2Callbacks cb;
  cb.fitness = [&](std::span<const double> x, std::int32_t, std::int32_t) {
    // Appends without a lock, so this helper relies on the fitness being called from one thread at
    // a time.
    rec.evaluated.emplace_back(x.begin(), x.end());
    return f(x);
  };
  cb.report = [&](std::int32_t) { rec.bestPerGeneration.push_back(g.state.DDCG2BESTFIT); };
  cb.finish = [&](std::span<const double> x, std::int32_t slot) {
    rec.finished.assign(x.begin(), x.end());
    rec.finishSlot = slot;
    ++rec.finishCalls;
  };
  cb.IICGENERATION = &rec.IICGENERATION;
  G2Optimiser opt(g.options, g.state, cb, sharedState ? *sharedState : g.random);
  opt.run();
  // The vector handed to finish must be the best one found over the run, which is what the state
  // keeps.
  EXPECT_EQ(rec.finished, g.state.DDCOPTPARMS);
  return rec;
}

// Squared distance from the centre, so a distance needs the square root. The centre must have at
// least as many elements as x.
double sphere(std::span<const double> x, const std::vector<double>& centre) {
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += (x[i] - centre[i]) * (x[i] - centre[i]);
  return sum;
}

double rosenbrock(std::span<const double> x) {
  double sum = 0.0;
  // The bound is written as i + 1 < size so that an empty vector does not wrap the unsigned
  // subtraction. Each neighbouring pair adds one term: (0, 0) gives 0 + 1 = 1, and a vector of
  // ones gives 0.
  for (std::size_t i = 0; i + 1 < x.size(); ++i)
    sum += 100.0 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) + (1.0 - x[i]) * (1.0 - x[i]);
  return sum;
}

TEST(G2Runs, FindsTheSphereMinimumWithEveryGenerator) {
  const std::vector<double> centre{1.5, -2.0, 0.3, 4.0, -3.7};
  for (std::int32_t algorithm = 0; algorithm <= 4; ++algorithm) {
    SCOPED_TRACE("algorithm " + std::to_string(algorithm));
    G2Options o = optionsFor(40, 150, 20240607);
    o.G2_RANDOM_NUMBER_ALGORITHM = algorithm;
    o.GA_CREEP_PROBABILITY = 0.02;
    const auto rec = runG2(o, std::vector<double>(5, -5.0), std::vector<double>(5, 5.0), std::vector<double>(5, 0.0),
                           [&](std::span<const double> x) { return 2e9 - sphere(x, centre); });
    // The elite is scored again in each generation, so the count is the full population times the
    // generations.
    EXPECT_EQ(rec.evaluated.size(), 40u * 150u);
    EXPECT_EQ(rec.IICGENERATION, 151);
    EXPECT_EQ(rec.finishCalls, 1);
    EXPECT_EQ(rec.finishSlot, 1);
    // From a start 38 away (squared) to within 0.15 of the centre.
    EXPECT_LT(sphere(rec.finished, centre), 2e-2);
    // The elite keeps the best: the best of a generation never gets worse.
    for (std::size_t g = 1; g < rec.bestPerGeneration.size(); ++g)
      ASSERT_GE(rec.bestPerGeneration[g], rec.bestPerGeneration[g - 1]) << "generation " << g + 1;
  }
}

TEST(G2Runs, FindsTheRosenbrockValley) {
  // From the preferred vector (-1, ..., -1), f = 404 (n - 1), into the curved
  // valley of the global minimum at (1, ..., 1); in four dimensions the local
  // minimum near (-0.78, 0.61, 0.38, 0.14) has f = 3.7.
  struct Case {
    std::size_t n;
    // The bound of 1.0 for four dimensions lies below the 3.7 of the local minimum, so a run that
    // got stuck there would fail.
    double fBelow;
    double distanceBelow;
  } cases[] = {{3, 0.1, 0.5}, {4, 1.0, 1.2}};
  for (const auto& c : cases) {
    G2Options o = optionsFor(60, 300, 77);
    o.GA_CREEP_PROBABILITY = 0.02;
    o.GA_USE_MICROGA = 1;
    const auto rec = runG2(o, std::vector<double>(c.n, -2.0), std::vector<double>(c.n, 2.0),
                           std::vector<double>(c.n, -1.0), [](std::span<const double> x) { return -rosenbrock(x); });
    EXPECT_LT(rosenbrock(rec.finished), c.fBelow) << c.n;
    EXPECT_LT(std::sqrt(sphere(rec.finished, std::vector<double>(c.n, 1.0))), c.distanceBelow) << c.n;
  }
}

TEST(G2Runs, EveryEvaluatedVectorLiesWithinTheLimits) {
  G2Options o = optionsFor(30, 25, 1700000009);  // a clock-like seed
  // High mutation rates, restarts with several blocks and reintroduction are switched on together,
  // so that each way of producing a row gets the chance to leave the limits. The limits differ
  // widely in scale, and the third pair is equal.
  o.GA_CREEP_PROBABILITY = 0.2;
  o.GA_JUMP_PROBABILITY = 0.5;
  o.GA_USE_MICROGA = 1;
  o.GA_REINTRODUCE_INITIAL_MATRIX = 1;
  o.G2_REINITIALIZATION_TYPE = 5;
  const std::vector<double> lower{-1, 0, 3, -1e-3}, upper{1, 100, 3, 1e-3};
  const auto rec = runG2(o, lower, upper, {0.9, 50, 3, 0}, [](std::span<const double> x) { return -std::fabs(x[0]); });
  for (const auto& x : rec.evaluated) {
    for (std::size_t k = 0; k < x.size(); ++k) {
      ASSERT_GE(x[k], lower[k]);
      ASSERT_LE(x[k], upper[k]);
    }
    ASSERT_EQ(x[2], 3.0);  // equal limits never change
  }
}

TEST(G2Runs, ASeedReproducesTheRun) {
  const auto fitness = [](std::span<const double> x) { return -rosenbrock(x); };
  G2Options o = optionsFor(25, 12, 4242);
  o.GA_CREEP_PROBABILITY = 0.05;
  o.GA_USE_MICROGA = 1;
  const std::vector<double> lo(4, -2.0), hi(4, 2.0), pref(4, 0.0);
  for (std::int32_t algorithm : {0, 1, 2, 3}) {
    o.G2_RANDOM_NUMBER_ALGORITHM = algorithm;
    const auto a = runG2(o, lo, hi, pref, fitness);
    const auto b = runG2(o, lo, hi, pref, fitness);
    // Compares every scored vector exactly, so a single draw more or less between the two runs
    // would show. The seed differing by just 1 below must already give another run.
    EXPECT_EQ(a.evaluated, b.evaluated) << algorithm;
    EXPECT_EQ(a.finished, b.finished) << algorithm;
    G2Options other = o;
    other.G2_RANDOM_NUMBER_SEED = 4243;
    EXPECT_NE(runG2(other, lo, hi, pref, fitness).evaluated, a.evaluated) << algorithm;
  }
  // Seed 0 seeds once, then continues the stream in the next optimisation.
  G2Options zero = o;
  zero.G2_RANDOM_NUMBER_ALGORITHM = 3;
  zero.G2_RANDOM_NUMBER_SEED = 0;
  // Passed to both runs, so the second finds the generator already seeded and goes on from where
  // the first left off.
  G2RandomState shared;
  const auto first = runG2(zero, lo, hi, pref, fitness, &shared);
  const auto second = runG2(zero, lo, hi, pref, fitness, &shared);
  EXPECT_NE(first.evaluated, second.evaluated);
}

TEST(G2Runs, DefaultPopulationAndGenerationCountRunOneEvaluation) {
  // GA_POPULATION_SIZE and GA_NUM_GENERATIONS default to 0: the arrays get one
  // row and the preferred vector is evaluated once.
  G2Options o;
  o.G2_MIN_KEEP_INDIVS = 0;  // as capped at the population by the settings reader
  o.G2_MIN_USE_INDIVS = 0;
  o.GA_CREEP_PROBABILITY = 1.0;
  o.GA_REINTRODUCE_INITIAL_MATRIX = 1;
  o.GA_USE_MICROGA = 1;
  const auto rec = runG2(o, {0, -1, 5}, {1, 1, 6}, {0.25, 0.0, 5.5}, [](auto) { return 1.0; });
  ASSERT_EQ(rec.evaluated.size(), 1u);
  EXPECT_EQ(rec.IICGENERATION, 2);
  ASSERT_EQ(rec.finished.size(), 3u);
  // With no minimum elite and certain creep the row may be mutated before it is scored, so the
  // test asks for a result within the limits and not for the preferred vector itself.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_GE(rec.finished[k], std::vector<double>({0, -1, 5})[k]);
    EXPECT_LE(rec.finished[k], std::vector<double>({1, 1, 6})[k]);
  }
  // With several generations the single row is bred (refused: too small),
  // mutated, clamped and scored each time.
  o.GA_NUM_GENERATIONS = 6;
  const auto longer = runG2(o, {0, -1, 5}, {1, 1, 6}, {0.25, 0.0, 5.5}, [](auto) { return 1.0; });
  EXPECT_EQ(longer.evaluated.size(), 6u);
  EXPECT_EQ(longer.IICGENERATION, 7);
}

TEST(G2Runs, OptimiserRefusesArraysThatDoNotFit) {
  G2Options o = optionsFor(5, 2, 1);
  G2State s;
  // The problem is loaded but ALLOCATECONTINUOUSGAARRAYS is left out on purpose, so the arrays
  // have no room for the population and the constructor must throw.
  loadG2Problem(s, o, std::vector<double>{0, 0, 0}, std::vector<double>{1, 1, 1}, std::vector<double>{0, 0, 0});
  G2RandomState random;
  EXPECT_THROW(G2Optimiser(o, s, G2Callbacks{}, random), std::invalid_argument);
}


namespace unmixing {

// A mineral model as the model evaluation poses it, with the fitness
// injected: samples forward-modelled from known fractions of quartz, calcite
// and water through known responses (rows RHOB, NPHI, PE, DT and the unit
// sum), each candidate scored by the weighted least-squares misfit of the
// fractions solved sample by sample.
constexpr std::size_t kRows = 5, kMinerals = 3;
// Stored row by row with three minerals to a row, so element r * kMinerals + j is the response of
// mineral j in row r. Index 7 is row 2, column 1: the PE of calcite, 5.08.
const std::vector<double> kTruth{2.65, 2.71, 1.00,  -0.02, 0.00, 1.00, 1.81, 5.08,
                                 0.36, 55.5, 47.5, 189.0, 1.0,   1.0,  1.0};
// One weight per row, each the inverse of a tolerance in that row's unit, which makes the
// residuals comparable. The unit sum has the largest weight, 100, and so ties the fractions most
// firmly to a total of 1.
const std::vector<double> kWeight{1 / 0.025, 1 / 0.02, 1 / 0.2, 1 / 2.0, 1 / 0.01};

double fractionalPart(double x) { return x - std::floor(x); }

// Spreads the fractions by taking fractional parts of multiples of a constant, so the samples are
// the same in each run and need no generator. Water stays between 0.03 and 0.30, and quartz takes
// a share of the rest. Sample 0 has water 0.084, quartz 0.916 * 0.1 = 0.0916 and calcite 0.8244.
// No noise is added, so the true responses fit almost exactly.
std::vector<std::vector<double>> forwardModelledSamples(std::size_t count) {
  std::vector<std::vector<double>> samples;
  for (std::size_t i = 0; i < count; ++i) {
    const double water = 0.03 + 0.27 * fractionalPart(0.381966 * static_cast<double>(i) + 0.2);
    const double quartz = (1.0 - water) * fractionalPart(0.618034 * static_cast<double>(i) + 0.1);
    const double f[kMinerals] = {quartz, 1.0 - water - quartz, water};
    std::vector<double> logs(kRows, 0.0);
    for (std::size_t r = 0; r < kRows; ++r)
      for (std::size_t j = 0; j < kMinerals; ++j) logs[r] += kTruth[r * kMinerals + j] * f[j];
    samples.push_back(logs);
  }
  return samples;
}

double determinant(const double a[3][3]) {
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// Mean over the samples of the weighted squared residual of the best
// fractions (normal equations solved by Cramer's rule).
double misfit(std::span<const double> m, const std::vector<std::vector<double>>& samples) {
  // The normal matrix depends on the responses and weights but not on the sample, so it and its
  // determinant are computed once. The three response columns must be linearly independent,
  // otherwise the determinant is zero and the fractions are undefined.
  double normal[3][3] = {};
  for (std::size_t r = 0; r < kRows; ++r)
    for (std::size_t j = 0; j < kMinerals; ++j)
      for (std::size_t k = 0; k < kMinerals; ++k)
        normal[j][k] += kWeight[r] * kWeight[r] * m[r * kMinerals + j] * m[r * kMinerals + k];
  const double det = determinant(normal);
  double total = 0.0;
  for (const auto& d : samples) {
    double rhs[3] = {};
    for (std::size_t r = 0; r < kRows; ++r)
      for (std::size_t j = 0; j < kMinerals; ++j) rhs[j] += kWeight[r] * kWeight[r] * m[r * kMinerals + j] * d[r];
    double f[3];
    for (std::size_t c = 0; c < 3; ++c) {
      double a[3][3];
      for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t k = 0; k < 3; ++k) a[j][k] = k == c ? rhs[j] : normal[j][k];
      f[c] = determinant(a) / det;
    }
    for (std::size_t r = 0; r < kRows; ++r) {
      double modelled = 0.0;
      for (std::size_t j = 0; j < kMinerals; ++j) modelled += m[r * kMinerals + j] * f[j];
      total += (kWeight[r] * (modelled - d[r])) * (kWeight[r] * (modelled - d[r]));
    }
  }
  // Needs at least one sample, since the sum is divided by their number.
  return total / static_cast<double>(samples.size());
}

}  // namespace unmixing

TEST(G2Runs, RecoversMineralResponsesFromWrongStartingValues) {
  using namespace unmixing;
  const auto samples = forwardModelledSamples(80);
  // Checks the samples and the misfit function against each other first, so that a later failure
  // points to the search.
  ASSERT_LT(misfit(kTruth, samples), 1e-12);
  // Searched: quartz density and slowness, calcite photoelectric factor and
  // slowness (two per mineral: five rows for three minerals); everything
  // else fixed. The start lies well off the true values, within the limits.
  struct Search {
    // 0-based index into kTruth. The limits become the true value plus and minus the half width,
    // while coefficients not listed keep equal limits and so stay fixed.
    std::size_t coefficient;
    double halfWidth, start;
  } searched[] = {{0, 0.15, 2.75}, {7, 0.5, 4.73}, {9, 8.0, 61.5}, {10, 8.0, 41.5}};
  std::vector<double> lower = kTruth, upper = kTruth, preferred = kTruth;
  for (const auto& s : searched) {
    lower[s.coefficient] -= s.halfWidth;
    upper[s.coefficient] += s.halfWidth;
    preferred[s.coefficient] = s.start;
  }
  const auto distance = [&](const std::vector<double>& x) {
    double sum = 0.0;
    for (const auto& s : searched) {
      // Dividing by the half width puts density, photoelectric factor and slowness on one scale.
      // The start is off by about 0.67, 0.7, 0.75 and 0.75 half widths, a distance of about 1.44,
      // so the result has to come within about 0.36.
      const double d = (x[s.coefficient] - kTruth[s.coefficient]) / s.halfWidth;
      sum += d * d;
    }
    return std::sqrt(sum);
  };

  G2Options o = optionsFor(30, 60, 20240611);
  o.GA_CREEP_PROBABILITY = 0.02;
  const auto rec = runG2(o, lower, upper, preferred,
                         [&](std::span<const double> x) { return 2e9 - misfit(x, samples); });
  ASSERT_EQ(rec.bestPerGeneration.size(), 60u);
  // Undoes the subtraction from 2e9 to get the misfit back. The test asks for a fall to below 1
  // percent of the first generation's best, not for a fixed value.
  const double firstMisfit = 2e9 - rec.bestPerGeneration.front();
  const double lastMisfit = 2e9 - rec.bestPerGeneration.back();
  EXPECT_LT(lastMisfit, 0.01 * firstMisfit) << firstMisfit << " -> " << lastMisfit;
  EXPECT_LT(distance(rec.finished), 0.25 * distance(preferred))
      << distance(preferred) << " -> " << distance(rec.finished);
  for (std::size_t k = 0; k < kTruth.size(); ++k) {
    if (lower[k] == upper[k]) {
      // Exact equality is expected, because a coefficient with equal limits has just one value it
      // can take.
      EXPECT_EQ(rec.finished[k], kTruth[k]) << "fixed coefficient " << k + 1;
    }
  }
}

}  // namespace
}  // namespace tx4
