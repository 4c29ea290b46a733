#include "solver/ToleranceGroups.h"

#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "solver/ConstrainedSystem.h"
#include "solver/SampleSolver.h"

namespace tx4 {

double heldTolerance(double given, double model) {
  // As RelationRow::setTolerance takes it.
  const double t = std::fabs(std::isnan(given) ? model : given);
  return t > kHardRowTolerance ? t : 0.0;
}

bool tolerancesShareSolve(int nrows, const double* held, const std::uint8_t* soft, const double* model,
                          const double* DDTOLS) {
  // The factor k = b0 / a0 from the first soft row holding a finite
  // tolerance above 0 (1 when there is none); a row then shares when
  // tb a0 = ta b0 to rounding, which needs no division.
  double a0 = 1.0, b0 = 1.0;
  int i = 0;
  for (; i < nrows; ++i) {
    const double ta = held[i];
    if (soft[i] && ta > 0.0 && ta < HUGE_VAL) break;
  }
  if (i < nrows) {
    a0 = held[i];
    b0 = heldTolerance(DDTOLS[i], model[i]);
    if (!(b0 > 0.0 && b0 < HUGE_VAL)) return false;
  }
  for (i = 0; i < nrows; ++i) {
    if (!soft[i]) continue;
    const double ta = held[i];
    const double tb = heldTolerance(DDTOLS[i], model[i]);
    if (ta > 0.0 && ta < HUGE_VAL) {
      // In long double, whose range holds any product of two doubles: an
      // overflow to infinity would pass the test for vectors far apart.
      const long double x = static_cast<long double>(tb) * a0, y = static_cast<long double>(ta) * b0;
      const long double d = x > y ? x - y : y - x;
      if (!(tb < HUGE_VAL && d <= kToleranceRounding * (x > y ? x : y))) return false;
    } else if (ta == 0.0) {
      // Weight 1 on both sides: the other weights must not be scaled.
      if (!(tb == 0.0 && sameWithinRounding(a0, b0))) return false;
    } else if (tb != HUGE_VAL) {
      return false;
    }
  }
  return true;
}

namespace {

// A key that a sample shares with every group whose tolerances it shares:
// the first two soft rows holding a finite tolerance above 0 and the ratio
// of their tolerances (the pattern of zero and infinite rows is the same
// for vectors that share, and the ratio the same to rounding).
struct ShareKey {
  int rows = 0;  // 64 x (first + 1) + (second + 1); 0 when there are not two such rows
  double ratio = 0.0;
};

ShareKey shareKey(int nrows, const double* tolerances, const std::uint8_t* soft, const double* model, bool held) {
  ShareKey key;
  int first = -1;
  double a = 0.0;
  for (int i = 0; i < nrows; ++i) {
    if (!soft[i]) continue;
    const double t = held ? tolerances[i] : heldTolerance(tolerances[i], model[i]);
    if (!(t > 0.0 && t < HUGE_VAL)) continue;
    if (first < 0) {
      first = i;
      a = t;
      continue;
    }
    key.rows = 64 * (first + 1) + (i + 1);
    key.ratio = t / a;
    return key;
  }
  return key;
}

// Candidates are looked up in a relative window wide enough for every
// sharing pair (kToleranceRounding on each product and the roundings of the
// two divisions); the full test then decides.
constexpr double kKeyWindow = 4.0 * kToleranceRounding;

}  // namespace

void groupSamplesBySolve(const SampleSolver& solver, int R, std::int32_t N, const double* tolerances,
                         const std::uint8_t* evaluated, SolveGroups& groups) {
  const int nrows = solver.SYSTEM.NROWS();
  const std::size_t stride = static_cast<std::size_t>(R);
  groups.groupOf.assign(static_cast<std::size_t>(N > 0 ? N : 0), 0);
  groups.first.assign(1, 0);
  // The tolerances each group's solver holds, nrows per group.
  std::vector<double> held(solver.heldTolerances.begin(), solver.heldTolerances.begin() + nrows);
  const std::uint8_t* soft = solver.softRows.data();
  const double* model = solver.modelTolerances.data();
  std::multimap<std::pair<int, double>, std::int32_t> groupsByKey;
  const auto remember = [&](std::int32_t g) {
    const ShareKey key =
        shareKey(nrows, held.data() + static_cast<std::size_t>(g - 1) * static_cast<std::size_t>(nrows), soft, model, true);
    groupsByKey.emplace(std::make_pair(key.rows, key.ratio), g);
  };
  remember(1);
  const double* previous = nullptr;
  std::int32_t previousGroup = 0;
  const auto place = [&](std::int32_t s) {
    const double* t = tolerances + static_cast<std::size_t>(s - 1) * stride;
    std::int32_t group = 0;
    // A sample with the previous one's tolerances takes its group: the same
    // groups are tried in the same order, and a group that the previous
    // sample opened holds these very tolerances.
    if (previous != nullptr && std::memcmp(previous, t, stride * sizeof(double)) == 0) group = previousGroup;
    const std::int32_t count = static_cast<std::int32_t>(groups.first.size());
    if (group == 0 && (nrows < 1 || R >= nrows)) {
      // The lowest-numbered group that the sample shares, among those whose
      // key lies in the window.
      const ShareKey key = shareKey(nrows, t, soft, model, false);
      const double window = kKeyWindow * key.ratio;
      const auto end = groupsByKey.upper_bound({key.rows, key.ratio + window});
      for (auto it = groupsByKey.lower_bound({key.rows, key.ratio - window}); it != end; ++it) {
        const std::int32_t g = it->second;
        if (group != 0 && g > group) continue;
        const double* h = held.data() + static_cast<std::size_t>(g - 1) * static_cast<std::size_t>(nrows);
        if (nrows < 1 || tolerancesShareSolve(nrows, h, soft, model, t)) group = g;
      }
    }
    if (group == 0) {
      groups.first.push_back(s);
      group = count + 1;
      for (int i = 0; i < nrows; ++i) held.push_back(i < R ? heldTolerance(t[i], model[i]) : 0.0);
      remember(group);
    }
    groups.groupOf[static_cast<std::size_t>(s - 1)] = group;
    previous = t;
    previousGroup = group;
  };
  for (std::int32_t s = 1; s <= N; ++s)
    if (evaluated[s - 1]) place(s);
  groups.evaluatedGroups = static_cast<std::int32_t>(groups.first.size());
  previous = nullptr;
  for (std::int32_t s = 1; s <= N; ++s)
    if (!evaluated[s - 1]) place(s);
}

}  // namespace tx4
