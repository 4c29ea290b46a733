#include "optimisers/RandomGenerators.h"

#include <cmath>

namespace tx4 {

namespace {

constexpr std::int64_t kMinimalModulus = 2147483647;  // 2^31 - 1
constexpr std::int64_t kFirstModulus = 2147483563;
constexpr std::int64_t kSecondModulus = 2147483399;
constexpr std::int64_t kCombinedSpan = 2147483562;  // kFirstModulus - 1

// Schrage step a * s mod m for m = a * q + r, written as in the Park-Miller
// and L'Ecuyer papers: a * (s rem q) - r * (s quo q), plus m when negative.
std::int64_t firstStep(std::int64_t s) {
  s = 40014 * (s % 53668) - 12211 * (s / 53668);
  return s < 0 ? s + kFirstModulus : s;
}

std::int64_t secondStep(std::int64_t s) {
  s = 40692 * (s % 52774) - 3791 * (s / 52774);
  return s < 0 ? s + kSecondModulus : s;
}

std::int64_t magnitudeOf(std::int32_t seed) {
  const std::int64_t wide = seed;
  return wide < 0 ? -wide : wide;
}

// Algorithm 2, seeding: eight warm-up steps, then 32 steps into the table.
void seedShuffle(G2RandomState& st, std::int64_t magnitude) {
  std::int64_t first = magnitude < 1 ? 1 : magnitude;
  st.shuffleSecond = first;
  for (int j = 40; j >= 1; --j) {
    first = firstStep(first);
    if (j <= 32) st.IV[j] = static_cast<std::int32_t>(first);
  }
  st.shuffleFirst = first;
  st.shuffleLast = st.IV[1];
}

double drawShuffle(G2RandomState& st) {
  st.shuffleFirst = firstStep(st.shuffleFirst);
  st.shuffleSecond = secondStep(st.shuffleSecond);
  const std::int32_t j = 1 + st.shuffleLast / 67108862;  // 1..32
  std::int64_t iy = static_cast<std::int64_t>(st.IV[j]) - st.shuffleSecond;
  st.IV[j] = static_cast<std::int32_t>(st.shuffleFirst);
  if (iy < 1) iy += kCombinedSpan;
  st.shuffleLast = static_cast<std::int32_t>(iy);
  const double value = static_cast<double>(iy) * 4.656613057391769e-10;
  constexpr double kBelowOne = 0.9999999999999998;  // 1 - 2^-52
  return value < kBelowOne ? value : kBelowOne;
}

constexpr double kLaggedModulus = 4000000.0;
constexpr double kLaggedSeed = 1618033.0;

// Algorithm 3, seeding. The start value is |1618033 - |S|| reduced modulo
// 4e6: for |S| up to 1618033 this is the classic 1618033 - |S|, and for the
// larger clock-like seeds it keeps every table entry in [0, 4e6), so that
// every value lies in [0, 1).
void seedLagged(G2RandomState& st, std::int64_t magnitude) {
  double mj = std::fmod(std::fabs(kLaggedSeed - static_cast<double>(magnitude)), kLaggedModulus);
  st.DDMA[55] = mj;
  double mk = 1.0;
  for (int i = 1; i <= 54; ++i) {
    const int ii = (21 * i) % 55;
    st.DDMA[ii] = mk;
    mk = mj - mk;
    if (mk < 0.0) mk += kLaggedModulus;
    mj = st.DDMA[ii];
  }
  for (int pass = 0; pass < 4; ++pass) {
    for (int i = 1; i <= 55; ++i) {
      st.DDMA[i] -= st.DDMA[1 + (i + 30) % 55];
      if (st.DDMA[i] < 0.0) st.DDMA[i] += kLaggedModulus;
    }
  }
  st.inext = 0;
  st.inextp = 31;
}

double drawLagged(G2RandomState& st) {
  if (++st.inext == 56) st.inext = 1;
  if (++st.inextp == 56) st.inextp = 1;
  double mj = st.DDMA[st.inext] - st.DDMA[st.inextp];
  // Branch-free: the sign of mj is a coin toss, so a branch mispredicts often.
  mj += mj < 0.0 ? kLaggedModulus : 0.0;
  st.DDMA[st.inext] = mj;
  return mj * 2.5e-7;
}

// Algorithm 4, seeding: only the low half changes.
void seedRandu(G2RandomState& st, std::int64_t magnitude) {
  st.lowWord = static_cast<std::uint16_t>(magnitude % 65536);
}

double drawRandu(G2RandomState& st) {
  const std::uint64_t x = static_cast<std::uint64_t>(st.highWord) * 65536u + st.lowWord;
  const std::uint64_t c = st.lowWord != 0 ? (65539u * x) % 2147483648u
                                          : (static_cast<std::uint64_t>(st.highWord) + 1u) * 65536u + 3u;
  // Single-precision scaling: values within 64 units of 2^31 round to 1.0.
  const float scaled = static_cast<float>(c) * 4.656612873077392578125e-10f;  // 2^-31
  st.lowWord = static_cast<std::uint16_t>(c % 65536u);
  st.highWord = static_cast<std::uint16_t>((c / 65536u) % 65536u);
  return static_cast<double>(scaled);
}

}  // namespace

double SharedMinimalStandard::draw(std::int32_t flag) {
  std::lock_guard<std::mutex> guard(lock_);
  if (flag == 1) {
    state_ = restart_;
  } else if (flag != 0) {
    state_ = flag;
    restart_ = flag;
  }
  std::int64_t s = state_;
  // A state that is a multiple of the modulus would stick; it is read as -1,
  // as state 0 is.
  if (s % kMinimalModulus == 0) s = -1;
  s = 48271 * (s % 44488) - 3399 * (s / 44488);
  if (s <= 0) s += kMinimalModulus;
  state_ = static_cast<std::int32_t>(s);
  return static_cast<double>(s) / 2147483647.0;
}

std::int32_t SharedMinimalStandard::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

void CombinedGenerator::seed(std::int64_t magnitude) {
  std::int64_t s = magnitude;
  if (s == 0) s = kCombinedSpan;
  if (s > kCombinedSpan) s -= kCombinedSpan;
  std::lock_guard<std::mutex> guard(lock_);
  s1_ = static_cast<std::int32_t>(s);
  s2_ = 5843;
}

double CombinedGenerator::draw() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::int64_t s1 = firstStep(s1_);
  const std::int64_t s2 = secondStep(s2_);
  s1_ = static_cast<std::int32_t>(s1);
  s2_ = static_cast<std::int32_t>(s2);
  std::int64_t z = s1 - s2;
  if (z <= 0) z += kCombinedSpan;
  // Nine units in the last place below 1/2147483563, so the value stays
  // below 1 for the largest z.
  return static_cast<double>(z) * 4.65661305739176e-10;
}

std::int32_t CombinedGenerator::first() const {
  std::lock_guard<std::mutex> guard(lock_);
  return s1_;
}

std::int32_t CombinedGenerator::second() const {
  std::lock_guard<std::mutex> guard(lock_);
  return s2_;
}

SharedMinimalStandard& sharedMinimalStandard() {
  static SharedMinimalStandard generator;
  return generator;
}

CombinedGenerator& sharedCombinedGenerator() {
  static CombinedGenerator generator;
  return generator;
}

double SHAREDRANDOMDRAW(std::int32_t flag) { return sharedMinimalStandard().draw(flag); }

G2RandomState& g2RandomState() {
  static G2RandomState state;
  return state;
}

void selectRandomAlgorithm(G2RandomState& state, std::int32_t algorithm) {
  state.selectedAlgorithm = (algorithm >= 0 && algorithm <= 4 && algorithm != 3) ? algorithm : 3;
}

double drawUniform(G2RandomState& st, std::int32_t& seed) {
  if (st.selectedAlgorithm < 0 || st.selectedAlgorithm > 4) st.selectedAlgorithm = 3;
  const std::int32_t algorithm = st.selectedAlgorithm;
  const bool reseed = seed < 0 || !st.seeded[algorithm];
  if (reseed) {
    const std::int64_t magnitude = magnitudeOf(seed);
    st.seeded[algorithm] = true;
    seed = 1;
    switch (algorithm) {
      case 0:
        // The reseed of the shared generator draws as well. -|S| fits 32 bits
        // for every 32-bit S.
        return st.minimalStandard->draw(static_cast<std::int32_t>(-magnitude));
      case 1: st.combined->seed(magnitude); break;
      case 2: seedShuffle(st, magnitude); break;
      case 3: seedLagged(st, magnitude); break;
      default: seedRandu(st, magnitude); break;
    }
  }
  switch (algorithm) {
    case 0: return st.minimalStandard->draw(0);
    case 1: return st.combined->draw();
    case 2: return drawShuffle(st);
    case 3: return drawLagged(st);
    default: return drawRandu(st);
  }
}

double RANDOMNUMBERG2(std::int32_t& seed) { return drawUniform(g2RandomState(), seed); }

double RANDOMNUMBERG2COPY(std::int32_t& seed) { return drawUniform(g2RandomState(), seed); }

void seedRandomGenerator(G2RandomState& state, std::int32_t algorithm, std::int32_t seed) {
  selectRandomAlgorithm(state, algorithm);
  std::int32_t seedArgument = static_cast<std::int32_t>(-magnitudeOf(seed));
  drawUniform(state, seedArgument);
}

double averageOfUniforms(std::int32_t count, UniformSource& source) {
  if (count < 1) return 0.0;
  double sum = 0.0;
  for (std::int32_t k = 0; k < count; ++k) sum += source.next();
  return sum / static_cast<double>(count);
}

namespace {

// Draws of drawUniform on a state with a caller's seed argument.
class SeededDraws final : public UniformSource {
 public:
  SeededDraws(G2RandomState& state, std::int32_t& seed) : state_(state), seed_(seed) {}
  double next() override { return drawUniform(state_, seed_); }

 private:
  G2RandomState& state_;
  std::int32_t& seed_;
};

}  // namespace

double RANDOMAVERAGEOFUNIFORMS(std::int32_t count, std::int32_t& seed, G2RandomState& state) {
  SeededDraws draws(state, seed);
  return averageOfUniforms(count, draws);
}

std::int32_t rankFromUniform(double u, std::int32_t count) {
  const double scaled = std::floor(u * static_cast<double>(count));
  if (!(scaled >= 0.0)) return 1;  // negative or not-a-number
  if (scaled >= static_cast<double>(count)) return count;
  return static_cast<std::int32_t>(scaled) + 1;
}

std::int32_t ceilIndexFromUniform(double u, std::int32_t count) {
  const double scaled = std::ceil(static_cast<double>(count) * u);
  if (!(scaled >= 1.0)) return 1;
  if (scaled >= static_cast<double>(count)) return count;
  return static_cast<std::int32_t>(scaled);
}

}  // namespace tx4
