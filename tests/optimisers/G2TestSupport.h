// Random sources for the G2 tests: scripted numbers, counted draws.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "optimisers/RandomGenerators.h"
#include "optimisers/RealTable.h"

namespace tx4::test {

// Returns the scripted numbers in order, then `fallback` for ever; counts
// every draw.
class ScriptedSource final : public UniformSource {
 public:
  explicit ScriptedSource(std::vector<double> values = {}, double fallback = 0.5)
      : values_(std::move(values)), fallback_(fallback) {}
  double next() override {
    const std::size_t i = static_cast<std::size_t>(count_++);
    return i < values_.size() ? values_[i] : fallback_;
  }
  std::int64_t count() const { return count_; }

 private:
  std::vector<double> values_;
  double fallback_;
  std::int64_t count_ = 0;
};

// Draws from another source, counting; draw number `overrideAt` (1-based)
// returns `overrideValue` instead.
class CountingSource final : public UniformSource {
 public:
  explicit CountingSource(UniformSource& inner, std::int64_t overrideAt = 0, double overrideValue = 0.0)
      : inner_(inner), overrideAt_(overrideAt), overrideValue_(overrideValue) {}
  double next() override {
    const double value = inner_.next();
    return ++count_ == overrideAt_ ? overrideValue_ : value;
  }
  std::int64_t count() const { return count_; }

 private:
  UniformSource& inner_;
  std::int64_t overrideAt_;
  double overrideValue_;
  std::int64_t count_ = 0;
};

// A generator state with private copies of the process-wide generators, so
// a test neither depends on nor disturbs the shared streams. Not copyable:
// the state points into the object.
struct PrivateRandom {
  SharedMinimalStandard minimal;
  CombinedGenerator combined;
  G2RandomState state;
  PrivateRandom() {
    state.minimalStandard = &minimal;
    state.combined = &combined;
  }
  PrivateRandom(const PrivateRandom&) = delete;
  PrivateRandom& operator=(const PrivateRandom&) = delete;
};

// A private generator state seeded with the lagged generator, drawing
// through a StateSource.
struct SeededStream : PrivateRandom {
  StateSource source{state};
  explicit SeededStream(std::int32_t seed, std::int32_t algorithm = 3) { seedRandomGenerator(state, algorithm, seed); }
};

// Limits table N x 2 from pairs.
inline RealTable limitsTable(const std::vector<std::pair<double, double>>& pairs) {
  RealTable t(static_cast<std::int32_t>(pairs.size()), 2);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    t(static_cast<std::int32_t>(i + 1), 1) = pairs[i].first;
    t(static_cast<std::int32_t>(i + 1), 2) = pairs[i].second;
  }
  return t;
}

}  // namespace tx4::test
