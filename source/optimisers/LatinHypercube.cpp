#include "optimisers/LatinHypercube.h"

namespace tx4 {

void FILLLATINHYPERCUBE(RealTableView individuals, ConstRealTableView limits, std::int32_t first,
                        std::int32_t last, std::int32_t placement, UniformSource& rng) {
  if (first < 1 || last > individuals.rows || last - first < 2) return;
  const std::int32_t columns = individuals.cols;
  if (limits.rows < columns || limits.cols < 2) return;
  const std::int32_t n = last - first + 1;
  // taken[(k-1) * n + (l-1)]: stratum l of coefficient k has been used.
  std::vector<char> taken(static_cast<std::size_t>(columns) * static_cast<std::size_t>(n), 0);

  for (std::int32_t i = first; i <= last; ++i) {
    const std::int32_t done = i - first;
    for (std::int32_t k = 1; k <= columns; ++k) {
      char* strata = taken.data() + static_cast<std::size_t>(k - 1) * static_cast<std::size_t>(n);
      // The rank among the n - done free strata; clamped so that a draw of
      // 1.0 still names a free stratum.
      std::int32_t m = rankFromUniform(rng.next(), n - done);
      // Turn the rank into the stratum number: skip every used stratum at or
      // below it.
      for (std::int32_t l = 1; l <= m && l <= n; ++l) {
        if (strata[l - 1]) ++m;
      }
      const double lo = limits(k, 1);
      const double hi = limits(k, 2);
      const double h = (hi - lo) / n;
      double v = lo + m * h;  // top of stratum m
      if (placement == 1) {
        v = v - (n - m + 1) * 0.9 * h / n;
      } else if (placement == 3) {
        v = v - (0.9 * rng.next() + 0.05) * h;
      } else {
        v = v - 0.5 * h;
      }
      if (v < lo) v = lo;
      if (v > hi) v = hi;
      individuals(i, k) = v;
      strata[m - 1] = 1;
    }
  }
}

std::vector<LatinHypercubeBlock> fixedSizeBlockPlan(std::int32_t P, std::int32_t T) {
  std::vector<LatinHypercubeBlock> plan;
  if (T < 1) return plan;
  const std::int32_t skipped = P < 10 ? P : 10;
  const std::int32_t blocks = (P - skipped + T - 1) / T;
  for (std::int32_t b = 0; b < blocks; ++b) {
    const std::int32_t first = skipped + b * T + 1;
    const std::int32_t end = skipped + (b + 1) * T;
    plan.push_back({first, end < P ? end : P, b == 0 ? 1 : 3});
  }
  return plan;
}

}  // namespace tx4
