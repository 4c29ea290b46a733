#include "solver/ToleranceGroups.h"

#include <cmath>
#include <cstring>
#include <map>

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
  for (int i = 0; i < nrows; ++i)
    if (soft[i] && !sameWithinRounding(held[i], heldTolerance(DDTOLS[i], model[i]))) return false;
  return true;
}

namespace {

// The key a sample shares with every group whose tolerances it shares: the
// tolerance of the first soft row, which such groups hold to rounding (0 when
// there is no soft row).
double shareKey(int nrows, const double* tolerances, const std::uint8_t* soft, const double* model, bool held) {
  for (int i = 0; i < nrows; ++i)
    if (soft[i]) return held ? tolerances[i] : heldTolerance(tolerances[i], model[i]);
  return 0.0;
}

// Candidates are looked up in a relative window wider than every sharing
// pair's difference; the full test then decides.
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
  std::multimap<double, std::int32_t> groupsByKey;
  const auto remember = [&](std::int32_t g) {
    groupsByKey.emplace(
        shareKey(nrows, held.data() + static_cast<std::size_t>(g - 1) * static_cast<std::size_t>(nrows), soft, model, true),
        g);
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
      // (Keys are 0 or above; an infinite one is looked up as itself.)
      const double key = shareKey(nrows, t, soft, model, false);
      const double window = key < HUGE_VAL ? kKeyWindow * key : 0.0;
      const auto end = groupsByKey.upper_bound(key + window);
      for (auto it = groupsByKey.lower_bound(key - window); it != end; ++it) {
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
  // Each group's samples, by a counting sort on the group.
  const std::size_t count = groups.first.size();
  groups.start.assign(count + 1, 0);
  for (const std::int32_t g : groups.groupOf) ++groups.start[static_cast<std::size_t>(g)];
  for (std::size_t g = 1; g <= count; ++g) groups.start[g] += groups.start[g - 1];
  groups.members.resize(groups.groupOf.size());
  std::vector<std::int32_t> next(groups.start.begin(), groups.start.end() - 1);
  for (std::int32_t s = 1; s <= N; ++s)
    groups.members[static_cast<std::size_t>(next[static_cast<std::size_t>(groups.groupOf[s - 1] - 1)]++)] = s;
}

}  // namespace tx4
