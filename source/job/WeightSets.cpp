#include "job/WeightSets.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <vector>

#include "core/MissingValues.h"
#include "solver/ToleranceGroups.h"

namespace tx4 {

namespace {

constexpr double SMALLEST_TOLERANCE = 1e-11;
// Candidates are looked up by their first-row tolerance in a slightly wider
// (relative) window; the full match test then decides.
constexpr double LOOKUP_WINDOW = 4.0 * kToleranceRounding;

struct TolerancesView {
  const double* data = nullptr;
  std::size_t leading = 0;
  std::int32_t rows = 0;
  std::int32_t samples = 0;
  const double* column(std::int32_t s) const { return data + static_cast<std::size_t>(s - 1) * leading; }
};

TolerancesView viewOf(const JobArrays& a, std::int32_t rows) {
  const auto& t = a.DDCSAMPTOLS;
  TolerancesView v;
  v.data = t.data();
  v.leading = t.rows();
  v.rows = std::clamp<std::int64_t>(rows, 0, static_cast<std::int64_t>(t.rows()));
  v.samples = static_cast<std::int32_t>(std::clamp<std::int64_t>(a.NNCSAMPLES, 0, static_cast<std::int64_t>(t.cols())));
  return v;
}

bool eligible(const double* column, std::int32_t rows) {
  for (std::int32_t r = 0; r < rows; ++r)
    if (!ISFINITE(column[r]) || column[r] < SMALLEST_TOLERANCE) return false;
  return true;
}

// The CPU's rule for sharing a solver's tolerances with the factor 1: the
// device weighs its errors with the set's weights, so a set holds one
// tolerance column, to rounding.
bool sameTolerances(const double* x, const double* y, std::int32_t rows) {
  for (std::int32_t r = 0; r < rows; ++r)
    if (!sameWithinRounding(x[r], y[r])) return false;
  return true;
}

// Assigns every sample its set (0 for none) in sample order and calls
// opened(set, sample) when a sample opens a new set. Returns the set count.
template <typename Assign, typename Opened>
std::int32_t groupSamples(const TolerancesView& v, Assign&& assign, Opened&& opened) {
  std::vector<std::int32_t> firstSample;  // of set k at [k - 1]
  std::multimap<double, std::int32_t> byFirstRow;
  for (std::int32_t s = 1; s <= v.samples; ++s) {
    const double* column = v.column(s);
    if (!eligible(column, v.rows)) {
      assign(s, 0);
      continue;
    }
    const double key = v.rows > 0 ? column[0] : 0.0;
    std::int32_t set = 0;
    const double window = LOOKUP_WINDOW * std::abs(key);
    const auto end = byFirstRow.upper_bound(key + window);
    for (auto it = byFirstRow.lower_bound(key - window); it != end; ++it) {
      const std::int32_t k = it->second;
      if ((set == 0 || k < set) && sameTolerances(column, v.column(firstSample[static_cast<std::size_t>(k - 1)]), v.rows))
        set = k;
    }
    if (set == 0) {
      firstSample.push_back(s);
      set = static_cast<std::int32_t>(firstSample.size());
      byFirstRow.emplace(key, set);
      opened(set, s);
    }
    assign(s, set);
  }
  return static_cast<std::int32_t>(firstSample.size());
}

}  // namespace

std::int32_t GROUPSAMPLESBYTOLERANCES(const JobArrays& arrays, std::int32_t rows) {
  return groupSamples(viewOf(arrays, rows), [](std::int32_t, std::int32_t) {}, [](std::int32_t, std::int32_t) {});
}

void BUILDWEIGHTSETS(JobArrays& arrays, std::int32_t rows) {
  auto& sets = arrays.IICSAMPWTSET;
  auto& weights = arrays.DDCWTSETS;
  std::fill(sets.vector().begin(), sets.vector().end(), 0);
  std::fill(weights.vector().begin(), weights.vector().end(), 0.0);
  const TolerancesView v = viewOf(arrays, rows);
  const std::int32_t weightRows = std::min<std::int32_t>(v.rows, static_cast<std::int32_t>(weights.rows()));
  groupSamples(
      v,
      [&](std::int32_t s, std::int32_t set) {
        if (static_cast<std::size_t>(s) <= sets.size()) sets(static_cast<std::size_t>(s)) = set;
      },
      [&](std::int32_t set, std::int32_t s) {
        if (static_cast<std::size_t>(set) > weights.cols()) return;
        const double* column = v.column(s);
        for (std::int32_t r = 1; r <= weightRows; ++r)
          weights(static_cast<std::size_t>(r), static_cast<std::size_t>(set)) = 1.0 / column[r - 1];
      });
}

}  // namespace tx4
