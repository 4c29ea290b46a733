#include "solver/ToleranceGroups.h"

#include <array>
#include <bit>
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

bool softRow(double model) { return std::fabs(model) > kHardRowTolerance; }

bool tolerancesShareSolve(int nrows, const double* held, const std::uint8_t* soft, const double* model,
                          const double* DDTOLS) {
  // Held tolerances are 0 or above and never not-a-number, so equal values
  // are equal bits.
  for (int i = 0; i < nrows; ++i)
    if (soft[i] && held[i] != heldTolerance(DDTOLS[i], model[i])) return false;
  return true;
}

namespace {

std::uint64_t mix(std::uint64_t h, double v) {
  h ^= std::bit_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

}  // namespace

void groupSamplesBySolve(int nrows, const double* model, int R, std::int32_t N, const double* tolerances,
                         const std::uint8_t* evaluated, SolveGroups& groups) {
  const std::size_t stride = static_cast<std::size_t>(R);
  const std::size_t samples = static_cast<std::size_t>(N > 0 ? N : 0);
  groups.groupOf.assign(samples, 0);
  groups.first.assign(1, 0);
  // The soft rows, the only ones whose tolerances a solve reads.
  std::array<int, MAXMODELROWS> soft{};
  int nsoft = 0;
  for (int i = 0; i < nrows && i < MAXMODELROWS; ++i)
    if (softRow(model[i])) soft[static_cast<std::size_t>(nsoft++)] = i;
  // A sample can share only when it has a tolerance for every row.
  const bool comparable = R >= nrows;
  // The tolerances a group's solver holds on the soft rows, read from its
  // first sample (the model's for group 1).
  const auto heldOf = [&](std::int32_t g, int i) {
    const std::int32_t f = groups.first[static_cast<std::size_t>(g - 1)];
    if (f < 1) return heldTolerance(model[i], model[i]);
    return i < R ? heldTolerance(tolerances[static_cast<std::size_t>(f - 1) * stride + static_cast<std::size_t>(i)],
                                 model[i])
                 : 0.0;
  };
  // Groups by the hash of their held soft tolerances, in an open-addressing
  // table of group numbers (0 free) at most half full.
  std::vector<std::uint64_t> hashOf;  // per group (index g-1)
  std::vector<std::int32_t> table(64, 0);
  std::array<double, MAXMODELROWS> held{};
  const auto hashHeld = [&]() {
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    for (int k = 0; k < nsoft; ++k) h = mix(h, held[static_cast<std::size_t>(k)]);
    return h;
  };
  const auto slotOf = [&](std::uint64_t h) { return static_cast<std::size_t>(h) & (table.size() - 1); };
  const auto enter = [&](std::int32_t g) {
    if (2 * (hashOf.size() + 1) > table.size()) {
      table.assign(2 * table.size(), 0);
      for (std::int32_t k = 1; k <= static_cast<std::int32_t>(hashOf.size()); ++k) {
        std::size_t i = slotOf(hashOf[static_cast<std::size_t>(k - 1)]);
        while (table[i] != 0) i = (i + 1) & (table.size() - 1);
        table[i] = k;
      }
    }
    const std::uint64_t h = hashHeld();
    hashOf.push_back(h);
    std::size_t i = slotOf(h);
    while (table[i] != 0) i = (i + 1) & (table.size() - 1);
    table[i] = g;
  };
  for (int k = 0; k < nsoft; ++k) held[static_cast<std::size_t>(k)] = heldOf(1, soft[static_cast<std::size_t>(k)]);
  enter(1);

  const double* previous = nullptr;
  std::int32_t previousGroup = 0;
  const auto place = [&](std::int32_t s) {
    const double* t = tolerances + static_cast<std::size_t>(s - 1) * stride;
    std::int32_t group = 0;
    // A sample with the previous one's tolerances, bit for bit, takes its
    // group (when a sample can share at all).
    if (comparable && previous != nullptr && std::memcmp(previous, t, stride * sizeof(double)) == 0)
      group = previousGroup;
    if (group == 0 && comparable) {
      for (int k = 0; k < nsoft; ++k) {
        const int i = soft[static_cast<std::size_t>(k)];
        held[static_cast<std::size_t>(k)] = heldTolerance(t[i], model[i]);
      }
      const std::uint64_t h = hashHeld();
      for (std::size_t i = slotOf(h); table[i] != 0 && group == 0; i = (i + 1) & (table.size() - 1)) {
        const std::int32_t g = table[i];
        if (hashOf[static_cast<std::size_t>(g - 1)] != h) continue;
        bool same = true;
        for (int k = 0; k < nsoft && same; ++k)
          same = held[static_cast<std::size_t>(k)] == heldOf(g, soft[static_cast<std::size_t>(k)]);
        if (same) group = g;
      }
    }
    if (group == 0) {
      groups.first.push_back(s);
      group = static_cast<std::int32_t>(groups.first.size());
      // (Without a tolerance for every row no sample shares: the held
      // values of such a group are never looked up.)
      if (comparable) enter(group);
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

void groupSamplesBySolve(const SampleSolver& solver, int R, std::int32_t N, const double* tolerances,
                         const std::uint8_t* evaluated, SolveGroups& groups) {
  groupSamplesBySolve(solver.SYSTEM.NROWS(), solver.modelTolerances.data(), R, N, tolerances, evaluated, groups);
}

}  // namespace tx4
