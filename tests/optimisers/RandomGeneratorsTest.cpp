// The five uniform generators against independent references (the C++
// standard's minstd_rand, the published RANDU sequence, the recurrences of
// the combined and lagged generators), their seeding and dispatch rules, the
// second G2 entry and the average of uniforms, and the turning of draws into
// indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "optimisers/G2TestSupport.h"
#include "optimisers/RandomGenerators.h"

namespace tx4 {
namespace {

constexpr std::int64_t kM = 2147483647;
constexpr std::int64_t kM1 = 2147483563;
constexpr std::int64_t kM2 = 2147483399;

// A private generator state with the draws the tests compare.
struct Isolated : test::PrivateRandom {
  std::vector<double> stream(std::int32_t algorithm, std::int32_t seed, int count) {
    seedRandomGenerator(state, algorithm, seed);
    return draws(count);
  }
  // The values of the first `count` calls with seed argument -|seed|, the
  // seeding call included.
  std::vector<double> firstDraws(std::int32_t algorithm, std::int32_t seed, int count) {
    selectRandomAlgorithm(state, algorithm);
    std::int32_t s = minusMagnitude(seed);
    std::vector<double> values;
    for (int i = 0; i < count; ++i) values.push_back(drawUniform(state, s));
    return values;
  }
  static std::int32_t minusMagnitude(std::int32_t seed) { return seed < 0 ? seed : -seed; }
  std::vector<double> draws(int count) {
    std::vector<double> values;
    std::int32_t s = 1;
    for (int i = 0; i < count; ++i) values.push_back(drawUniform(state, s));
    return values;
  }
};

// ---- Algorithm 0: the minimal standard generator (std::minstd_rand) --------

TEST(MinimalStandard, FollowsMinstdRandFromProcessStart) {
  SharedMinimalStandard g;
  std::minstd_rand reference;  // seed 1, the generator's start state
  for (int i = 1; i <= 10000; ++i) {
    const auto expected = reference();
    const double value = g.draw(0);
    ASSERT_EQ(g.state(), static_cast<std::int32_t>(expected)) << "draw " << i;
    ASSERT_EQ(value, static_cast<double>(expected) / 2147483647.0);
  }
  // The C++ standard's check value of minstd_rand.
  EXPECT_EQ(g.state(), 399268537);
}

TEST(MinimalStandard, BatchReseedGivesDocumentedSequence) {
  SharedMinimalStandard g;
  g.draw(5);
  g.draw(0);
  const double discarded = g.draw(44116677);
  std::minstd_rand reference(44116677);
  EXPECT_EQ(discarded, static_cast<double>(reference()) / 2147483647.0);
  EXPECT_EQ(g.state(), 1399821290);
  // The draw after the discarded one.
  EXPECT_EQ(g.draw(0), 200536735.0 / 2147483647.0);
  EXPECT_EQ(static_cast<std::int64_t>(reference()), 200536735);
  EXPECT_EQ(g.draw(0), 1399938156.0 / 2147483647.0);
  // Flag 1 restarts from the last reseed value.
  EXPECT_EQ(g.draw(1), discarded);
}

TEST(MinimalStandard, G2SeedsDrawMinstdStreamOfModulusMinusSeed) {
  for (std::int32_t seed : {1, -1, 12345, -12345, 2000000000, std::numeric_limits<std::int32_t>::min() + 2}) {
    Isolated g;
    const auto values = g.stream(0, seed, 50);
    const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(seed));
    std::minstd_rand reference(static_cast<std::uint_fast32_t>(kM - magnitude));
    reference();  // the seeding draw is discarded
    for (double v : values) ASSERT_EQ(v, static_cast<double>(reference()) / 2147483647.0) << "seed " << seed;
  }
}

TEST(MinimalStandard, SeedZeroContinuesTheBatchReseededStream) {
  Isolated g;
  g.minimal.draw(44116677);  // the batch loop's reseed
  const auto values = g.stream(0, 0, 2);
  // The seeding draw took 200536735; the run starts at the next state.
  EXPECT_EQ(values[0], 1399938156.0 / 2147483647.0);
  EXPECT_EQ(values[1], 1546808127.0 / 2147483647.0);
}

TEST(MinimalStandard, StateOnTheModulusDoesNotStick) {
  // |seed| = 2^31 - 1 puts the state on the modulus; it is read like state 0,
  // giving the stream of seed 1 instead of 1.0 for ever.
  Isolated a, b;
  const auto stuck = a.stream(0, 2147483647, 20);
  const auto one = b.stream(0, 1, 20);
  EXPECT_EQ(stuck, one);
  for (double v : stuck) EXPECT_LT(v, 1.0);
}

// ---- Algorithm 1: L'Ecuyer's combination without shuffle -------------------

TEST(CombinedGenerator, ComponentsFollowTheirRecurrences) {
  for (std::int32_t seed : {1, 0, 987654321, std::numeric_limits<std::int32_t>::min()}) {
    Isolated g;
    g.combined.seed(std::abs(static_cast<std::int64_t>(seed)));
    EXPECT_EQ(g.combined.second(), 5843);
    std::int64_t s1 = g.combined.first();
    std::int64_t s2 = g.combined.second();
    for (int i = 0; i < 200; ++i) {
      const double value = g.combined.draw();
      s1 = 40014 * s1 % kM1;
      s2 = 40692 * s2 % kM2;
      ASSERT_EQ(g.combined.first(), s1);
      ASSERT_EQ(g.combined.second(), s2);
      std::int64_t z = s1 - s2;
      if (z <= 0) z += kM1 - 1;
      ASSERT_EQ(value, static_cast<double>(z) * 4.65661305739176e-10);
      ASSERT_LT(value, 1.0);
      ASSERT_GT(value, 0.0);
    }
  }
}

TEST(CombinedGenerator, SeedingRules) {
  struct Case {
    std::int64_t magnitude;
    std::int32_t first;
  } cases[] = {{0, 2147483562}, {2147483562, 2147483562}, {2147483563, 1}, {2147483648LL, 86}, {7, 7}};
  for (const auto& c : cases) {
    CombinedGenerator g;
    g.seed(c.magnitude);
    EXPECT_EQ(g.first(), c.first) << c.magnitude;
    EXPECT_EQ(g.second(), 5843);
  }
  Isolated a, b;
  EXPECT_EQ(a.stream(1, 0, 30), b.stream(1, 2147483562, 30));
}

TEST(CombinedGenerator, MultiplierKeepsLargestValueBelowOne) {
  const double multiplier = 4.65661305739176e-10;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(multiplier), 0x3E0000000A9FFFFEULL);
  EXPECT_LT(2147483562.0 * multiplier, 1.0);
  Isolated g;
  const auto values = g.firstDraws(1, 1, 3);
  EXPECT_DOUBLE_EQ(values[0], 0.889301437693936);
  EXPECT_DOUBLE_EQ(values[1], 0.44114439585119103);
  EXPECT_DOUBLE_EQ(values[2], 0.5437590085060864);
}

// ---- Algorithm 2: the same pair behind a 32-entry shuffle ------------------

TEST(ShuffledCombinedGenerator, ComponentsAndShuffleFollowTheirDefinitions) {
  for (std::int32_t seed : {1, 12345, 2147483647, std::numeric_limits<std::int32_t>::min()}) {
    Isolated g;
    g.firstDraws(2, seed, 1);
    for (int i = 0; i < 500; ++i) {
      const G2RandomState before = g.state;
      std::int32_t s = 1;
      const double value = drawUniform(g.state, s);
      const std::int64_t first = 40014 * (before.shuffleFirst % kM1) % kM1;
      const std::int64_t second = 40692 * (before.shuffleSecond % kM2) % kM2;
      ASSERT_EQ(g.state.shuffleFirst, first);
      ASSERT_EQ(g.state.shuffleSecond, second);
      const int slot = 1 + before.shuffleLast / 67108862;
      ASSERT_GE(slot, 1);
      ASSERT_LE(slot, 32);
      std::int64_t iy = before.IV[slot] - second;
      if (iy < 1) iy += kM1 - 1;
      ASSERT_EQ(g.state.shuffleLast, iy);
      ASSERT_EQ(g.state.IV[slot], first);
      ASSERT_EQ(value, std::min(static_cast<double>(iy) * 4.656613057391769e-10, 0.9999999999999998));
    }
  }
}

TEST(ShuffledCombinedGenerator, SmallSeedsShareOneStream) {
  Isolated a, b, c;
  const auto one = a.firstDraws(2, 1, 20);
  EXPECT_EQ(b.firstDraws(2, 0, 20), one);
  EXPECT_EQ(c.firstDraws(2, -1, 20), one);
  Isolated d;
  const auto anchors = d.firstDraws(2, 12345, 3);
  EXPECT_DOUBLE_EQ(anchors[0], 0.027199323900017204);
  EXPECT_DOUBLE_EQ(anchors[1], 0.05895277625461388);
  EXPECT_DOUBLE_EQ(anchors[2], 0.2391678683130391);
  EXPECT_DOUBLE_EQ(one[0], 0.2853808990946861);
}

// ---- Algorithm 3: the subtractive lagged generator --------------------------

TEST(LaggedGenerator, FollowsLaggedRecurrenceWithinRangeForAllSeeds) {
  // Clock-like seeds (above 1618033) are the default; with the textbook
  // seeding some of them left [0, 1) within a few draws (1700000009 gave 1.318
  // as its 17th value).
  for (std::int32_t seed : {0, 1, 12345, 1618033, 1618034, 1700000000, 1700000009, 2147483647,
                            std::numeric_limits<std::int32_t>::min()}) {
    Isolated g;
    std::vector<double> x;
    for (double value : g.firstDraws(3, seed, 600)) {
      ASSERT_GE(value, 0.0) << "seed " << seed << " draw " << x.size();
      ASSERT_LT(value, 1.0) << "seed " << seed << " draw " << x.size();
      const double k = std::round(value * 4e6);
      ASSERT_EQ(value, k * 2.5e-7);
      x.push_back(k);
    }
    for (std::size_t n = 55; n < x.size(); ++n) {
      double expected = x[n - 55] - x[n - 24];
      if (expected < 0) expected += 4e6;
      ASSERT_EQ(x[n], expected) << "seed " << seed << " draw " << n;
    }
  }
}

TEST(LaggedGenerator, ClassicSeedsKeepTheirSequences) {
  struct Case {
    std::int32_t seed;
    std::vector<double> raw;
  } cases[] = {
      {0, {3830620, 817028, 3721063, 2408452, 3641088}},
      {1, {134118, 927393, 3638192}},
      {12345, {2513430, 3272953, 678568}},
      {1700000000, {3389488, 1241118, 3695577}},
  };
  for (const auto& c : cases) {
    Isolated g;
    const auto values = g.firstDraws(3, c.seed, static_cast<int>(c.raw.size()));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::round(values[i] * 4e6), c.raw[i]) << "seed " << c.seed;
  }
}

// ---- Algorithm 4: RANDU on two 16-bit halves --------------------------------

std::uint64_t randuState(const G2RandomState& st) { return std::uint64_t{st.highWord} * 65536u + st.lowWord; }

TEST(RanduGenerator, PublishedSequenceFromOne) {
  Isolated g;
  g.state.highWord = 0;
  selectRandomAlgorithm(g.state, 4);
  std::int32_t s = -1;
  const std::uint64_t published[] = {65539, 393225, 1769499, 7077969, 26542323, 95552217, 334432395, 1146624417};
  for (std::uint64_t v : published) {
    const double value = drawUniform(g.state, s);
    EXPECT_EQ(randuState(g.state), v);
    EXPECT_EQ(value, static_cast<double>(static_cast<float>(v) * 0x1p-31f));
  }
}

TEST(RanduGenerator, ConsecutiveStatesObeyRanduIdentity) {
  Isolated g;
  g.firstDraws(4, 1, 1);
  std::vector<std::int64_t> c{static_cast<std::int64_t>(randuState(g.state))};
  std::int32_t s = 1;
  for (int i = 0; i < 300; ++i) {
    const double value = drawUniform(g.state, s);
    c.push_back(static_cast<std::int64_t>(randuState(g.state)));
    ASSERT_EQ(c.back(), 65539 * c[c.size() - 2] % 2147483648LL);
    ASSERT_GT(value, 0.0);
    ASSERT_LE(value, 1.0);
  }
  for (std::size_t n = 2; n < c.size(); ++n) {
    const std::int64_t identity = ((6 * c[n - 1] - 9 * c[n - 2]) % 2147483648LL + 2147483648LL) % 2147483648LL;
    ASSERT_EQ(c[n], identity);
  }
}

TEST(RanduGenerator, SeedingKeepsTheHighWord) {
  Isolated g;
  // From the start-up high word 17833.
  const auto values = g.firstDraws(4, 1, 3);
  EXPECT_EQ(values, (std::vector<double>{0.6326904296875, 0.898162841796875, 0.69476318359375}));
  // The same seed later starts from another high word: another stream.
  EXPECT_NE(g.firstDraws(4, 1, 3), values);
  // Seeds that agree in their low 16 bits agree.
  Isolated a, b;
  EXPECT_EQ(a.stream(4, 5, 10), b.stream(4, 5 + 65536, 10));
}

TEST(RanduGenerator, SeedWithZeroLowWordTakesTheUnreducedBranch) {
  Isolated g;
  selectRandomAlgorithm(g.state, 4);
  std::int32_t s = -65536;
  const double value = drawUniform(g.state, s);
  EXPECT_EQ(value, static_cast<double>(static_cast<float>(1168769027.0) * 0x1p-31f));
  // The largest high word after a draw gives exactly 1.0.
  g.state.highWord = 32767;
  s = -65536;
  EXPECT_EQ(drawUniform(g.state, s), 1.0);
  EXPECT_EQ(rankFromUniform(1.0, 7), 7);
  EXPECT_EQ(ceilIndexFromUniform(1.0, 7), 7);
}

// ---- Dispatch and seeding ---------------------------------------------------

TEST(GeneratorDispatch, NegativeSeedReseedsAndLeavesOne) {
  for (std::int32_t algorithm = 0; algorithm <= 4; ++algorithm) {
    Isolated g;
    selectRandomAlgorithm(g.state, algorithm);
    std::int32_t s = -77;
    const double first = drawUniform(g.state, s);
    EXPECT_EQ(s, 1);
    const double second = drawUniform(g.state, s);
    s = -77;
    Isolated h;
    selectRandomAlgorithm(h.state, algorithm);
    EXPECT_EQ(drawUniform(h.state, s), first);
    EXPECT_EQ(drawUniform(h.state, s), second);
  }
}

TEST(GeneratorDispatch, SeedAndMinusSeedGiveOneStream) {
  for (std::int32_t algorithm = 0; algorithm <= 4; ++algorithm) {
    Isolated a, b;
    EXPECT_EQ(a.stream(algorithm, 4242, 40), b.stream(algorithm, -4242, 40)) << "algorithm " << algorithm;
  }
}

TEST(GeneratorDispatch, UnknownAlgorithmIsTheLaggedGenerator) {
  Isolated a, b;
  const auto seven = a.stream(7, 99, 30);
  EXPECT_EQ(a.state.selectedAlgorithm, 3);
  EXPECT_EQ(seven, b.stream(3, 99, 30));
  // A field left outside 0..4 is repaired by the first draw.
  Isolated c, d;
  c.state.selectedAlgorithm = -4;
  std::int32_t s = -99;
  EXPECT_EQ(drawUniform(c.state, s), d.firstDraws(3, 99, 1)[0]);
  EXPECT_EQ(c.state.selectedAlgorithm, 3);
}

TEST(GeneratorDispatch, SeedZeroSeedsOnceThenContinues) {
  for (std::int32_t algorithm = 1; algorithm <= 3; ++algorithm) {
    Isolated g, reference;
    const auto run1 = g.stream(algorithm, 0, 10);
    const auto run2 = g.stream(algorithm, 0, 10);  // a later optimisation
    const auto straight = reference.stream(algorithm, 0, 21);
    // The second run's seeding draw continues the stream.
    EXPECT_EQ(std::vector<double>(straight.begin(), straight.begin() + 10), run1);
    EXPECT_EQ(std::vector<double>(straight.begin() + 11, straight.end()), run2);
    // A non-zero seed restarts.
    Isolated h;
    EXPECT_EQ(g.stream(algorithm, 5, 10), h.stream(algorithm, 5, 10));
  }
}

TEST(GeneratorDispatch, DrawsBecomeIndicesWithinRange) {
  struct Case {
    double u;
    std::int32_t count;
    std::int32_t rank;
    std::int32_t ceilIndex;
  } cases[] = {
      {0.0, 5, 1, 1},   {0.19999, 5, 1, 1}, {0.2, 5, 2, 1},   {0.99999, 5, 5, 5},
      {1.0, 5, 5, 5},   {1.5, 5, 5, 5},     {-0.3, 5, 1, 1},  {std::nan(""), 5, 1, 1},
      {0.5, 1, 1, 1},   {0.61, 10, 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rankFromUniform(c.u, c.count), c.rank) << c.u;
    EXPECT_EQ(ceilIndexFromUniform(c.u, c.count), c.ceilIndex) << c.u;
  }
}

// ---- The second G2 entry and the average of uniforms -------------------------

TEST(G2GeneratorEntries, BothEntriesContinueOneStream) {
  Isolated reference;
  const auto expected = reference.firstDraws(3, 12345, 7);
  // The process-wide G2 state, reseeded by the first (negative) seed.
  selectRandomAlgorithm(g2RandomState(), 3);
  std::int32_t seed = -12345;
  std::vector<double> drawn;
  drawn.push_back(RANDOMNUMBERG2COPY(seed));
  EXPECT_EQ(seed, 1);
  for (int i = 0; i < 3; ++i) {
    drawn.push_back(RANDOMNUMBERG2(seed));
    drawn.push_back(RANDOMNUMBERG2COPY(seed));
  }
  EXPECT_EQ(drawn, expected);
}

// Algorithm 0 seeded with S draws minstd_rand(2^31 - 1 - S), an independent
// reference for the mean.
TEST(G2GeneratorEntries, AverageOfUniformsIsTheMeanOfTheDraws) {
  for (const std::int32_t count : {1, 3, 10}) {
    Isolated g;
    selectRandomAlgorithm(g.state, 0);
    std::int32_t seed = -4711;
    const double average = RANDOMAVERAGEOFUNIFORMS(count, seed, g.state);
    EXPECT_EQ(seed, 1);  // the first draw reseeded
    std::minstd_rand reference(static_cast<std::uint_fast32_t>(kM - 4711));
    double sum = 0.0;
    for (std::int32_t k = 0; k < count; ++k) sum += static_cast<double>(reference()) / 2147483647.0;
    EXPECT_EQ(average, sum / count) << count;
    // The next draw continues after the count draws.
    EXPECT_EQ(drawUniform(g.state, seed), static_cast<double>(reference()) / 2147483647.0);
  }
}

TEST(G2GeneratorEntries, AverageOfNoUniformsIsZeroAndDrawsNothing) {
  for (const std::int32_t count : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    // An unseeded state stays unseeded, and the seed argument is untouched.
    Isolated fresh;
    selectRandomAlgorithm(fresh.state, 3);
    std::int32_t seed = -77;
    EXPECT_EQ(RANDOMAVERAGEOFUNIFORMS(count, seed, fresh.state), 0.0);
    EXPECT_EQ(seed, -77);
    EXPECT_FALSE(fresh.state.seeded[3]);
    // A running stream does not advance.
    Isolated running, reference;
    const auto expected = reference.stream(3, 77, 2);
    running.stream(3, 77, 1);
    std::int32_t one = 1;
    EXPECT_EQ(RANDOMAVERAGEOFUNIFORMS(count, one, running.state), 0.0);
    EXPECT_EQ(running.draws(1)[0], expected[1]);
  }
}

}  // namespace
}  // namespace tx4
