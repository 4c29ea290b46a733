// Uniform random number generators of the genetic optimisers.
//
// Five algorithms, chosen per optimiser run:
//   0  minimal standard: s' = 48271 s mod (2^31 - 1), value s' / (2^31 - 1).
//      Process-wide (SHAREDRANDOMDRAW); the batch loop reseeds it with
//      44116677 before every optimisation.
//   1  L'Ecuyer's 1988 combination of 40014 s mod 2147483563 and
//      40692 s mod 2147483399, without shuffle. Process-wide.
//   2  the same pair behind a 32-entry Bays-Durham shuffle.
//   3  Knuth's subtractive lagged generator x_n = x_{n-55} - x_{n-24}
//      mod 4e6, kept in doubles (the default).
//   4  RANDU, 65539 x mod 2^31, on two 16-bit halves with a single-precision
//      scaling; can return exactly 1.0.
// The states of algorithms 2-4 live in a G2RandomState; G2 draws from one
// instance, the classic genetic algorithm from another, so the two optimisers
// never share a stream. Algorithms 0 and 1 are process-wide, each behind a
// lock of its own, and are shared by every instance.
//
// All products stay within 32 bits by Schrage's decomposition
// (a * (s rem q) - r * (s quo q) with m = a q + r); the arithmetic is done in
// 64 bits so that extreme seeds (-2^31) cannot overflow.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace tx4 {

// Algorithm 0: the process-wide minimal standard generator.
class SharedMinimalStandard {
 public:
  // Flag 0 continues the stream, flag 1 restarts it from the restart value,
  // any other flag becomes both the state and the restart value; then one
  // value in (0, 1) is drawn and returned.
  double draw(std::int32_t flag);
  std::int32_t state() const;

 private:
  mutable std::mutex lock_;
  std::int32_t state_ = 1;
  std::int32_t restart_ = 1;
};

// Algorithm 1: the process-wide combined generator without shuffle.
class CombinedGenerator {
 public:
  // Seeds from a seed magnitude (0..2^31): s1 = magnitude with 0 read as
  // 2147483562 and values above 2147483562 reduced by it once; s2 = 5843.
  void seed(std::int64_t magnitude);
  // One value in (0, 1).
  double draw();
  std::int32_t first() const;
  std::int32_t second() const;

 private:
  mutable std::mutex lock_;
  std::int32_t s1_ = 0;
  std::int32_t s2_ = 0;
};

// The process-wide generators of algorithms 0 and 1.
SharedMinimalStandard& sharedMinimalStandard();
CombinedGenerator& sharedCombinedGenerator();

// SHAREDRANDOMDRAW: one draw of the process-wide minimal standard generator
// with the given flag (see SharedMinimalStandard::draw).
double SHAREDRANDOMDRAW(std::int32_t flag);

// The state of one optimiser's uniform generator. Zero-filled at start-up
// apart from the algorithm-4 high word; nothing but the generator touches it
// and nothing resets it between optimisations.
struct G2RandomState {
  std::int32_t selectedAlgorithm = 0;
  std::array<bool, 5> seeded{};
  // Algorithm 2.
  // The two component states; 64-bit because seeding may start them at 2^31.
  std::int64_t shuffleFirst = 0;
  std::int64_t shuffleSecond = 0;
  std::int32_t shuffleLast = 0;  // iy: last combined value, picks the slot
  std::array<std::int32_t, 33> IV{};  // 1..32 used
  // Algorithm 3.
  std::array<double, 56> DDMA{};  // 1..55 used
  std::int32_t inext = 0;
  std::int32_t inextp = 0;
  // Algorithm 4.
  std::uint16_t highWord = 17833;
  std::uint16_t lowWord = 0;
  // The process-wide generators that algorithms 0 and 1 draw from; tests may
  // point an instance at generators of their own.
  SharedMinimalStandard* minimalStandard = &sharedMinimalStandard();
  CombinedGenerator* combined = &sharedCombinedGenerator();
};

// G2's process-wide generator state.
G2RandomState& g2RandomState();

// Stores the algorithm to use: 0, 1, 2 and 4 as given, anything else as 3.
void selectRandomAlgorithm(G2RandomState& state, std::int32_t algorithm);

// One draw with seed argument `seed` (RANDOMNUMBERG2 on any instance).
// A negative seed, or any seed while the selected algorithm has not been
// seeded yet, seeds that algorithm from |seed| and leaves 1 in `seed`;
// otherwise the seed is ignored and the stream continues. An algorithm
// number outside 0..4 is stored as 3 first. Returns a value that callers
// treat as uniform in [0, 1); algorithm 4 can return exactly 1.0.
double drawUniform(G2RandomState& state, std::int32_t& seed);

// RANDOMNUMBERG2: drawUniform on G2's own state.
double RANDOMNUMBERG2(std::int32_t& seed);

// RANDOMNUMBERG2COPY: the second entry to G2's generator; the same draw on
// the same state as RANDOMNUMBERG2, so the two entries share one stream.
//   seed   [in,out] seed argument, as for drawUniform (1 after a reseed)
//   returns the value drawn
double RANDOMNUMBERG2COPY(std::int32_t& seed);

// Selects an algorithm and seeds it the way an optimiser run does: one draw
// with seed argument -|seed|, value discarded. A non-zero seed always
// reseeds; seed 0 seeds only an algorithm not yet used in the process (and
// for algorithm 0 continues the shared stream).
void seedRandomGenerator(G2RandomState& state, std::int32_t algorithm, std::int32_t seed);

// A stream of uniform numbers. The optimiser's operators draw through this,
// so that tests can script the numbers and count the draws.
class UniformSource {
 public:
  virtual ~UniformSource() = default;
  // The next number of the stream, taken as uniform in [0, 1).
  virtual double next() = 0;
};

// The production stream: continues a seeded G2RandomState.
class StateSource final : public UniformSource {
 public:
  explicit StateSource(G2RandomState& state) : state_(state) {}
  double next() override { return drawUniform(state_, seed_); }

 private:
  G2RandomState& state_;
  std::int32_t seed_ = 1;
};

// The arithmetic mean of `count` successive draws of `source`, summed in
// order and divided by the count; 0 without drawing when count < 1.
//   count  [in]     number of draws to average
//   source [in,out] advanced by max(count, 0) draws
double averageOfUniforms(std::int32_t count, UniformSource& source);

// RANDOMAVERAGEOFUNIFORMS: the mean of `count` draws of drawUniform on
// `state` with the seed argument `seed` (so the first draw may reseed, as
// any draw of RANDOMNUMBERG2 may); 0 without drawing when count < 1.
//   count  [in]     number of draws, any value
//   seed   [in,out] seed argument of every draw; 1 after a reseed
//   state  [in,out] the generator drawn from, G2's own by default
//   returns the average, in [0, 1) for the algorithms 0-3
double RANDOMAVERAGEOFUNIFORMS(std::int32_t count, std::int32_t& seed, G2RandomState& state = g2RandomState());

// Turns a uniform draw into a rank 1..count as floor(u * count) + 1, clamped
// into 1..count (not-a-number gives 1). Identical to the plain formula for
// u in [0, 1); protects indices from the 1.0 of algorithm 4. count >= 1.
std::int32_t rankFromUniform(double u, std::int32_t count);

// Turns a uniform draw into an index 1..count as max(1, ceil(count * u)),
// clamped to count (not-a-number gives 1). count >= 1.
std::int32_t ceilIndexFromUniform(double u, std::int32_t count);

}  // namespace tx4
