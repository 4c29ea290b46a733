#include "solver/ToleranceGroups.h"

#include <cmath>
#include <cstring>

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
  // The factor from the first soft row holding a finite tolerance above 0;
  // 1 when there is none.
  double k = 1.0;
  for (int i = 0; i < nrows; ++i) {
    const double ta = held[i];
    if (!soft[i] || !(ta > 0.0 && ta < HUGE_VAL)) continue;
    const double tb = heldTolerance(DDTOLS[i], model[i]);
    if (!(tb > 0.0 && tb < HUGE_VAL)) return false;
    k = tb / ta;
    break;
  }
  const bool unscaled = sameWithinRounding(k, 1.0);
  for (int i = 0; i < nrows; ++i) {
    if (!soft[i]) continue;
    const double ta = held[i];
    const double tb = heldTolerance(DDTOLS[i], model[i]);
    if (ta == 0.0) {
      // Weight 1 on both sides: the other weights must not be scaled.
      if (!(tb == 0.0 && unscaled)) return false;
    } else if (ta == HUGE_VAL) {
      if (tb != HUGE_VAL) return false;
    } else if (!sameWithinRounding(ta * k, tb)) {
      return false;
    }
  }
  return true;
}

void groupSamplesBySolve(const SampleSolver& solver, int R, std::int32_t N, const double* tolerances,
                         const std::uint8_t* evaluated, SolveGroups& groups) {
  const int nrows = solver.SYSTEM.NROWS();
  const std::size_t stride = static_cast<std::size_t>(R);
  groups.groupOf.assign(static_cast<std::size_t>(N > 0 ? N : 0), 0);
  groups.first.assign(1, 0);
  // The tolerances each group's solver holds, nrows per group.
  std::vector<double> held(solver.heldTolerances.begin(), solver.heldTolerances.begin() + nrows);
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
    for (std::int32_t g = 1; group == 0 && g <= count; ++g) {
      const double* h = held.data() + static_cast<std::size_t>(g - 1) * static_cast<std::size_t>(nrows);
      if (nrows < 1 || (R >= nrows && tolerancesShareSolve(nrows, h, solver.softRows.data(),
                                                           solver.modelTolerances.data(), t)))
        group = g;
    }
    if (group == 0) {
      groups.first.push_back(s);
      group = count + 1;
      for (int i = 0; i < nrows; ++i) held.push_back(i < R ? heldTolerance(t[i], solver.modelTolerances[i]) : 0.0);
    }
    groups.groupOf[static_cast<std::size_t>(s - 1)] = group;
    previous = t;
    previousGroup = group;
  };
  for (std::int32_t s = 1; s <= N; ++s)
    if (evaluated[s - 1]) place(s);
  previous = nullptr;
  for (std::int32_t s = 1; s <= N; ++s)
    if (!evaluated[s - 1]) place(s);
}

}  // namespace tx4
