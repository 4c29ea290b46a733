// Encoding of the classic genetic algorithm: bits per step count, decoding
// and encoding at the ends of the codes, repair of spare codes, and the
// settings check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "optimisers/ClassicGaEncoding.h"
#include "optimisers/ClassicGaSettings.h"
#include "optimisers/G2TestSupport.h"

namespace tx4 {
namespace {

using test::ScriptedSource;

constexpr std::int32_t kLargestSteps = std::numeric_limits<std::int32_t>::max();  // 2^31 - 1

// A layout over parameters given as (first limit, second limit, steps),
// built the way a run builds it.
struct Layout {
  std::vector<double> limits;
  std::vector<std::int32_t> steps;
  GaLayout layout;

  struct Parameter {
    double first;
    double second;
    std::int32_t steps;
  };
  explicit Layout(const std::vector<Parameter>& parameters) {
    const auto n = static_cast<std::int32_t>(parameters.size());
    limits.resize(2 * parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      limits[i] = parameters[i].first;
      limits[parameters.size() + i] = parameters[i].second;
      steps.push_back(parameters[i].steps);
    }
    layout.parameterCount = n;
    layout.limits = {limits.data(), n};
    layout.steps = steps;
    layout.NNPARMBITS.assign(parameters.size(), 0);
    const GaParameterBits bits = COMPUTEPARAMETERBITS(n, steps, layout.NNPARMBITS);
    layout.NNCGABITS = bits.NNCGABITS;
    layout.BBCGAFIXCODES = bits.BBCGAFIXCODES;
    computeBitOffsets(layout);
    computeStepWidths(layout);
  }
  Layout(const Layout&) = delete;
  std::vector<std::int8_t> bits(std::vector<std::int8_t> b) const { return b; }
  std::vector<double> decode(const std::vector<std::int8_t>& b) const {
    std::vector<double> values(steps.size());
    DECODEINDIVIDUAL(layout, b, values);
    return values;
  }
  std::vector<std::int8_t> encode(const std::vector<double>& values) const {
    std::vector<std::int8_t> b(static_cast<std::size_t>(layout.NNCGABITS), 7);  // stale contents
    ENCODEINDIVIDUAL(layout, values, b);
    return b;
  }
};

// Bits, step count after, spare codes: the smallest b with 2^b - 1 >= s,
// except that 262144 = 2^18 gets 18 bits (its log lies within 1e-5 of 18)
// and loses its top step.
TEST(ClassicGaEncoding, BitsPerStepCount) {
  struct Case {
    std::int32_t steps, bits, stepsAfter;
    bool spare;
  };
  const Case cases[] = {
      {0, 0, 0, false},           {1, 1, 1, false},          {2, 2, 2, true},
      {3, 2, 3, false},           {4, 3, 4, true},           {7, 3, 7, false},
      {8, 4, 8, true},            {131072, 18, 131072, true}, {262144, 18, 262143, false},
      {262145, 19, 262145, true}, {kLargestSteps - 1, 31, kLargestSteps - 1, true},
      {kLargestSteps, 31, kLargestSteps, false},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> steps{c.steps};
    std::vector<std::int8_t> bits(1);
    const GaParameterBits result = COMPUTEPARAMETERBITS(1, steps, bits);
    EXPECT_EQ(bits[0], c.bits) << c.steps;
    EXPECT_EQ(result.NNCGABITS, c.bits) << c.steps;
    EXPECT_EQ(steps[0], c.stepsAfter) << c.steps;
    EXPECT_EQ(result.BBCGAFIXCODES, c.spare) << c.steps;
  }
  std::vector<std::int32_t> steps{3, 0, 4};
  std::vector<std::int8_t> bits(3);
  const GaParameterBits total = COMPUTEPARAMETERBITS(3, steps, bits);
  EXPECT_EQ(total.NNCGABITS, 5);
  EXPECT_TRUE(total.BBCGAFIXCODES);
  EXPECT_EQ(COMPUTEPARAMETERBITS(0, steps, bits).NNCGABITS, 0);
}

// Codes 0, 1 (a single step) and 2^bits - 1 decode to limit 1, limit 1 +
// delta and limit 1 + (2^bits - 1) delta, and encode back to the same bits.
TEST(ClassicGaEncoding, RoundTripsAtTheEndsOfTheCodes) {
  struct Case {
    double first, second;
    std::int32_t steps;
  };
  const Case cases[] = {
      {0.0, 10.0, 4},                                     // spare codes 5..7
      {10.0, 0.0, 4},                                     // reversed: negative width
      {-1.5, 1.5, 3},                                     // no spare codes
      {2.0, 3.0, 1},                                      // one bit
      {0.0, 2147483647.0, kLargestSteps},                 // 31 bits, width 1
      {-1.0, 1.0, 262145},                                // 19 bits
  };
  for (const Case& c : cases) {
    Layout l({{c.first, c.second, c.steps}});
    const std::int32_t b = l.layout.NNPARMBITS[0];
    const double delta = (c.second - c.first) / c.steps;
    ASSERT_DOUBLE_EQ(l.layout.DDPARMDELTS[0], delta);
    const std::vector<std::int8_t> zero(static_cast<std::size_t>(b), 0);
    std::vector<std::int8_t> one = zero;
    one[0] = 1;
    const std::vector<std::int8_t> all(static_cast<std::size_t>(b), 1);
    const double top = std::ldexp(1.0, b) - 1.0;
    EXPECT_EQ(l.decode(zero)[0], c.first) << c.steps;
    EXPECT_EQ(l.decode(one)[0], 1.0 * delta + c.first) << c.steps;
    EXPECT_EQ(l.decode(all)[0], top * delta + c.first) << c.steps;
    for (const auto& bits : {zero, one, all}) EXPECT_EQ(l.encode(l.decode(bits)), bits) << c.steps;
    // The last grid step, and a value a little short of a half step above it.
    EXPECT_EQ(l.decode(l.encode({c.second}))[0], c.second) << c.steps;
    EXPECT_EQ(l.encode({c.first + 0.49 * delta}), zero) << c.steps;
    EXPECT_EQ(l.encode({c.first + 0.51 * delta}), one) << c.steps;
  }
}

TEST(ClassicGaEncoding, WorkedValuesOfTheGrid) {
  Layout l({{0.0, 10.0, 4}});
  EXPECT_EQ(l.decode({1, 0, 1})[0], 12.5);  // index 5: a spare code
  EXPECT_EQ(l.encode({6.3}), (std::vector<std::int8_t>{1, 1, 0}));  // x = 2.52 -> 3
  EXPECT_EQ(l.decode(l.encode({6.3}))[0], 7.5);
  EXPECT_EQ(l.encode({-1.0}), (std::vector<std::int8_t>{0, 0, 0}));
  // Indices beyond the bits keep their low bits: 17.5 is index 7, 20 is 8.
  EXPECT_EQ(l.encode({17.5}), (std::vector<std::int8_t>{1, 1, 1}));
  EXPECT_EQ(l.encode({20.0}), (std::vector<std::int8_t>{0, 0, 0}));
  // Values no integer holds: huge multiples of 8 keep no low bit; infinite and
  // not-a-number values take index 0.
  EXPECT_EQ(l.encode({1e300}), (std::vector<std::int8_t>{0, 0, 0}));
  EXPECT_EQ(l.encode({HUGE_VAL}), (std::vector<std::int8_t>{0, 0, 0}));
  EXPECT_EQ(l.encode({std::nan("")}), (std::vector<std::int8_t>{0, 0, 0}));
  // Any value above 0 reads as a set bit.
  EXPECT_EQ(l.decode({2, 0, 0})[0], 2.5);
  EXPECT_EQ(l.decode({-1, 0, 0})[0], 0.0);
  Layout reversed({{10.0, 0.0, 4}});
  EXPECT_EQ(reversed.decode({1, 0, 0})[0], 7.5);
}

// Parameters follow each other without gaps; one with 0 bits takes its first
// limit and holds no bits.
TEST(ClassicGaEncoding, ParametersSitSideBySide) {
  Layout l({{0.0, 3.0, 3}, {5.0, 5.0, 0}, {0.0, 7.0, 7}});
  ASSERT_EQ(l.layout.NNCGABITS, 5);
  EXPECT_EQ(l.layout.bitOffset, (std::vector<std::int32_t>{0, 2, 2}));
  EXPECT_EQ(l.decode({1, 0, 0, 1, 1}), (std::vector<double>{1.0, 5.0, 6.0}));
  EXPECT_EQ(l.encode({2.0, 123.0, 4.0}), (std::vector<std::int8_t>{0, 1, 0, 0, 1}));
}

TEST(ClassicGaEncoding, RepairSnapsOffGridValuesAndRedrawsSpareCodes) {
  Layout l({{0.0, 10.0, 4}});
  struct Case {
    double value;
    std::vector<double> script;
    double repaired;
    bool changed;
    std::int64_t draws;
  };
  const Case cases[] = {
      {5.02, {}, 5.02, false, 0},      // x = 2.008: within 0.01 of the grid
      {5.05, {}, 5.0, true, 0},        // x = 2.02: snapped
      {12.5, {0.6}, 5.0, true, 1},     // spare index 5: nint(4 x 0.6) = 2
      {12.5, {0.625}, 7.5, true, 1},   // nint(2.5) = 3, halves away from zero
      {-2.5, {0.99}, 10.0, true, 1},   // index -1
      {std::nan(""), {0.0}, 0.0, true, 1},
      {HUGE_VAL, {0.2}, 2.5, true, 1},
  };
  for (const Case& c : cases) {
    ScriptedSource draws(c.script);
    std::vector<double> values{c.value};
    std::vector<std::int8_t> bits(3, 1);
    EXPECT_EQ(REPAIRINDIVIDUAL(l.layout, values, bits, draws), c.changed) << c.value;
    EXPECT_EQ(values[0], c.repaired) << c.value;
    EXPECT_EQ(draws.count(), c.draws) << c.value;
    if (c.changed) EXPECT_EQ(bits, l.encode({c.repaired})) << c.value;
    else EXPECT_EQ(bits, (std::vector<std::int8_t>(3, 1))) << c.value;  // not re-encoded
  }
  // One draw per parameter holding a spare code, in parameter order; no draw
  // for a parameter without steps.
  Layout three({{0.0, 10.0, 4}, {1.0, 1.0, 0}, {0.0, 2.0, 2}});
  ScriptedSource draws({0.0, 0.99});
  std::vector<double> values{12.5, 1.0, 3.0};
  std::vector<std::int8_t> bits(5, 0);
  EXPECT_TRUE(REPAIRINDIVIDUAL(three.layout, values, bits, draws));
  EXPECT_EQ(values, (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_EQ(draws.count(), 2);
  // The largest step count: its top index is on the grid.
  Layout wide({{0.0, 2147483647.0, kLargestSteps}});
  ScriptedSource none;
  std::vector<double> top{2147483647.0};
  std::vector<std::int8_t> topBits(31, 1);
  EXPECT_FALSE(REPAIRINDIVIDUAL(wide.layout, top, topBits, none));
  EXPECT_EQ(none.count(), 0);
}

TEST(ClassicGaEncoding, SameIndividualComparesTheFirstBits) {
  const std::vector<std::int8_t> a{1, 0, 2, 0}, b{1, 0, 1, 1}, empty;
  EXPECT_TRUE(ISSAMEINDIVIDUAL(a, b, 3));  // 2 reads as 1
  EXPECT_FALSE(ISSAMEINDIVIDUAL(a, b, 4));
  EXPECT_TRUE(ISSAMEINDIVIDUAL(empty, empty, 0));
}

TEST(ClassicGaEncoding, StepIndicesOfAPopulation) {
  Layout l({{0.0, 3.0, 3}, {0.0, 7.0, 7}});
  GaBitTable population(2, 5);
  const std::int8_t rows[2][5] = {{1, 1, 0, 0, 1}, {0, 1, 1, 1, 0}};
  for (std::int32_t k = 1; k <= 2; ++k)
    for (std::int32_t b = 1; b <= 5; ++b) population(k, b) = rows[k - 1][b - 1];
  std::vector<std::int32_t> indices(4, -1);
  COUNTPARAMETERSTEPS(l.layout, population, 2, indices);
  EXPECT_EQ(indices, (std::vector<std::int32_t>{3, 4, 2, 3}));
}

// ---- Settings check ----

struct CheckCase {
  std::int32_t parameterCount = 1;
  std::vector<double> firstLimits{0.0}, secondLimits{10.0};
  std::vector<std::int32_t> steps{10};
  std::vector<double> preferred{5.0};
};

struct Checked {
  GaRunState run;
  std::vector<double> limits;
  std::vector<std::int32_t> steps;
  std::vector<std::int8_t> niche;
};

Checked check(const RunGaArguments& args, const CheckCase& c = {}) {
  Checked out{gaRunStateFromArguments(args), c.firstLimits, c.steps, {}};
  out.limits.insert(out.limits.end(), c.secondLimits.begin(), c.secondLimits.end());
  out.niche.assign(c.steps.size(), 0);
  CHECKGASETTINGS(out.run, c.parameterCount, {out.limits.data(), static_cast<std::int32_t>(c.steps.size())},
                  c.preferred, out.steps, out.niche);
  return out;
}

TEST(ClassicGaSettings, CountsAndProbabilitiesAreClamped) {
  RunGaArguments args;
  args.generations = -3;
  args.populationSize = 0;
  args.childrenPerMating = 0;
  args.crossoverType = 7;
  args.crossoverProbability = 1.7;
  args.jumpProbability = -0.2;
  args.creepProbability = std::nan("");
  Checked c = check(args);
  EXPECT_EQ(c.run.NNCGAGENERS, 1);
  EXPECT_EQ(c.run.NNCGAPOPUL, 1);
  EXPECT_EQ(c.run.NNCGACHILDREN, 1);
  EXPECT_EQ(c.run.IICGAXOVERTYPE, 1);
  EXPECT_EQ(c.run.DDCGAXOVERPROB, 1.0);
  EXPECT_EQ(c.run.DDCGAJUMPPROB, 0.0);
  EXPECT_EQ(c.run.DDCGACREEPPROB, 0.0);
  args.childrenPerMating = 5;
  args.crossoverType = -3;
  c = check(args);
  EXPECT_EQ(c.run.NNCGACHILDREN, 2);
  EXPECT_EQ(c.run.IICGAXOVERTYPE, 0);
}

TEST(ClassicGaSettings, MicroGaForcesItsOwnBreeding) {
  for (const std::int32_t type : {0, 1}) {
    RunGaArguments args;
    args.microGa = true;
    args.niching = true;
    args.childrenPerMating = 2;
    args.jumpMutation = args.creepMutation = true;
    args.crossoverType = type;
    args.crossoverProbability = 0.2;
    const Checked c = check(args);
    EXPECT_TRUE(c.run.BBCGAELITISM);
    EXPECT_FALSE(c.run.BBCGANICHING);
    EXPECT_EQ(c.run.NNCGACHILDREN, 1);
    EXPECT_FALSE(c.run.BBCGAJUMP);
    EXPECT_FALSE(c.run.BBCGACREEP);
    EXPECT_EQ(c.run.DDCGAXOVERPROB, type == 0 ? 1.0 : 0.5);
  }
}

TEST(ClassicGaSettings, NegligibleRangesCollapseToTheirMidpoints) {
  struct Case {
    double a, b;
    bool negligible;
  };
  const Case cases[] = {
      {1e6, 1e6 + 1e-3, true},  // relative test
      {0.0, 1e-9, true},        // absolute test
      {0.0, 1e-7, false},
      {-4.0, -4.0, true},
      {5.0, -5.0, false},
  };
  RunGaArguments args;
  for (const Case& c : cases) {
    CheckCase in;
    in.firstLimits = {c.a};
    in.secondLimits = {c.b};
    in.steps = {9};
    const Checked out = check(args, in);
    EXPECT_EQ(out.steps[0], c.negligible ? 0 : 9) << c.a << " " << c.b;
    EXPECT_EQ(out.limits[0], c.negligible ? (c.a + c.b) / 2 : c.a);
    EXPECT_EQ(out.limits[1], c.negligible ? (c.a + c.b) / 2 : c.b);
  }
}

TEST(ClassicGaSettings, NichingNeedsAParameterWithThreeSteps) {
  RunGaArguments args;
  args.niching = true;
  CheckCase in;
  in.parameterCount = 3;
  in.firstLimits = {0, 0, 0};
  in.secondLimits = {1, 1, 1};
  in.preferred = {0, 0, 0};
  in.steps = {2, -4, 3};
  Checked out = check(args, in);
  EXPECT_TRUE(out.run.BBCGANICHING);
  EXPECT_EQ(out.niche, (std::vector<std::int8_t>{0, 0, 1}));
  EXPECT_EQ(out.steps, (std::vector<std::int32_t>{2, 0, 3}));
  in.steps = {2, 1, 0};
  EXPECT_FALSE(check(args, in).run.BBCGANICHING);
  in.parameterCount = 0;
  in.steps = {5, 5, 5};
  EXPECT_FALSE(check(args, in).run.BBCGANICHING);
}

TEST(ClassicGaSettings, PreferredValueOutsideItsLimitsStopsReintroduction) {
  RunGaArguments args;
  args.reintroduce = true;
  CheckCase in;
  in.firstLimits = {10.0};  // limits in either order
  in.secondLimits = {0.0};
  for (const double preferred : {0.0, 10.0, 3.3}) {
    in.preferred = {preferred};
    EXPECT_TRUE(check(args, in).run.BBCGAREINTRO) << preferred;
  }
  for (const double preferred : {-0.1, 10.5}) {
    in.preferred = {preferred};
    EXPECT_FALSE(check(args, in).run.BBCGAREINTRO) << preferred;
  }
}

// The seed word is -|seed|, taken in 64 bits: -2^31 is a valid seed.
TEST(ClassicGaSettings, SeedWordIsMinusTheMagnitude) {
  RunGaArguments args;
  for (const auto& [seed, word] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {5, -5}, {-5, -5}, {0, 0}, {kLargestSteps, -kLargestSteps},
           {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()}}) {
    args.seed = seed;
    EXPECT_EQ(gaRunStateFromArguments(args).IICGASEED, word) << seed;
  }
}

}  // namespace
}  // namespace tx4
