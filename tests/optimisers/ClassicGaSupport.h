// A classic genetic-algorithm problem for the tests: the arrays that the job
// hands to RUNGA, kept alive next to the arguments that point into them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "optimisers/ClassicGa.h"
#include "optimisers/G2TestSupport.h"

namespace tx4::test {

struct GaParameter {
  double first;
  double second;
  std::int32_t steps;
  double preferred = 0.0;
};

struct GaProblem {
  std::vector<double> limits;  // n first limits, then n second limits
  std::vector<std::int32_t> steps;
  std::vector<double> preferred;
  std::vector<double> best;
  RunGaArguments args;

  explicit GaProblem(const std::vector<GaParameter>& parameters) {
    const std::size_t n = parameters.size();
    limits.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      limits[i] = parameters[i].first;
      limits[n + i] = parameters[i].second;
      steps.push_back(parameters[i].steps);
      preferred.push_back(parameters[i].preferred);
    }
    best.assign(n, -1.0);
    args.parameterCount = static_cast<std::int32_t>(n);
    args.limits = limits;
    args.steps = steps;
    args.preferred = preferred;
    args.best = best;
    args.fitness = [](std::int32_t, std::span<const double> values, std::int32_t, std::int32_t) {
      double sum = 0.0;
      for (const double v : values) sum += v;
      return sum;
    };
  }
  GaProblem(const GaProblem&) = delete;
  GaProblem& operator=(const GaProblem&) = delete;
};

// Bits of a row written as '0'/'1' characters, bit 1 first.
inline void setRow(GaBitTable& table, std::int32_t k, std::string_view bits) {
  for (std::size_t b = 0; b < bits.size(); ++b) table(k, static_cast<std::int32_t>(b + 1)) = bits[b] == '1' ? 1 : 0;
}

inline std::string rowBits(const GaBitTable& table, std::int32_t k) {
  std::string out;
  for (const std::int8_t bit : table.row(k)) out += bit > 0 ? '1' : '0';
  return out;
}

}  // namespace tx4::test
