/*
 * Samples are grouped by tolerances, each group with an eligible sample gets a set number, and
 * each set gets one column of reciprocal weights. planOf does the grouping and numbering without
 * changing the job arrays; one entry point returns its count, the other writes its result out.
 * Both must be given the same rows, tolerances, seismic flag and sample data, or the count may not
 * fit the sets that are filled.
 */
#include "job/WeightSets.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/Limits.h"
#include "core/MissingValues.h"
#include "solver/ToleranceGroups.h"

namespace tx4 {

namespace {

constexpr double SMALLEST_TOLERANCE = 1e-11;

// A tolerance of exactly 1e-11 passes. With no rows there is nothing to reject, so the sample
// counts as eligible.
bool eligible(const double* column, std::int32_t rows) {
  for (std::int32_t r = 0; r < rows; ++r)
    if (!ISFINITE(column[r]) || column[r] < SMALLEST_TOLERANCE) return false;
  return true;
}

// The CPU's groups of the samples and the weight set of each group (0 for
// one without an eligible sample).
struct WeightSetPlan {
  std::int32_t rows = 0;
  std::size_t leading = 0;
  // Borrowed from the job arrays, with `leading` values from one sample's column to the next, so
  // the plan must not outlive them.
  const double* tolerances = nullptr;
  std::vector<double> model;
  std::vector<std::uint8_t> eligibleSample;  // per sample
  SolveGroups groups;
  std::vector<std::int32_t> setOfGroup;  // per group (index g-1)
  std::int32_t count = 0;
};

WeightSetPlan planOf(const JobArrays& a, std::int32_t rows, std::span<const double> modelTolerances, bool seismic) {
  WeightSetPlan plan;
  const auto& t = a.DDCSAMPTOLS;
  // Cut to the shortest of the tables, so that neither the copy of the model tolerances nor the
  // column reads run past an end; a negative count becomes 0.
  plan.rows = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      rows, 0, std::min<std::int64_t>({static_cast<std::int64_t>(t.rows()), MAXMODELROWS,
                                       static_cast<std::int64_t>(modelTolerances.size())})));
  plan.leading = t.rows();
  plan.tolerances = t.data();
  plan.model.assign(modelTolerances.begin(), modelTolerances.begin() + plan.rows);
  const std::int32_t S =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(a.NNCSAMPLES, 0, static_cast<std::int64_t>(t.cols())));
  std::vector<std::uint8_t> evaluated(static_cast<std::size_t>(S));
  plan.eligibleSample.resize(static_cast<std::size_t>(S));
  const std::size_t flags = a.IICSAMPMTRC.size();
  for (std::int32_t s = 1; s <= S; ++s) {
    const std::size_t i = static_cast<std::size_t>(s - 1);
    // A sample past the end of the metric flags counts as evaluated: with 3 flags and 5 samples,
    // samples 4 and 5 do.
    evaluated[i] = seismic || i >= flags || a.IICSAMPMTRC.data()[i] != 0;
    plan.eligibleSample[i] = eligible(plan.tolerances + i * plan.leading, plan.rows);
  }
  groupSamplesBySolve(plan.rows, plan.model.data(), static_cast<int>(plan.leading), S, plan.tolerances,
                      evaluated.data(), plan.groups);
  // A group has a set when one of its samples is eligible; sets follow the
  // groups' order.
  const std::size_t groupCount = plan.groups.first.size();
  std::vector<std::uint8_t> hasEligible(groupCount, 0);
  for (std::size_t i = 0; i < plan.eligibleSample.size(); ++i)
    if (plan.eligibleSample[i]) hasEligible[static_cast<std::size_t>(plan.groups.groupOf[i] - 1)] = 1;
  plan.setOfGroup.assign(groupCount, 0);
  // Numbers start at 1 and leave no gaps: if groups 1, 3 and 4 of four have an eligible sample,
  // setOfGroup becomes 1, 0, 2, 3 and count 3.
  for (std::size_t g = 0; g < groupCount; ++g)
    if (hasEligible[g]) plan.setOfGroup[g] = ++plan.count;
  return plan;
}

}  // namespace

std::int32_t GROUPSAMPLESBYTOLERANCES(const JobArrays& arrays, std::int32_t rows,
                                      std::span<const double> modelTolerances, bool seismic) {
  return planOf(arrays, rows, modelTolerances, seismic).count;
}

void BUILDWEIGHTSETS(JobArrays& arrays, std::int32_t rows, std::span<const double> modelTolerances, bool seismic) {
  auto& sets = arrays.IICSAMPWTSET;
  auto& weights = arrays.DDCWTSETS;
  // Clearing comes first because the loops below skip ineligible samples and unused columns, which
  // would otherwise keep values from an earlier fill.
  std::fill(sets.vector().begin(), sets.vector().end(), 0);
  std::fill(weights.vector().begin(), weights.vector().end(), 0.0);
  const WeightSetPlan plan = planOf(arrays, rows, modelTolerances, seismic);
  for (std::size_t i = 0; i < plan.eligibleSample.size() && i < sets.size(); ++i)
    if (plan.eligibleSample[i])
      sets(i + 1) = plan.setOfGroup[static_cast<std::size_t>(plan.groups.groupOf[i] - 1)];
  const std::int32_t weightRows = std::min<std::int32_t>(plan.rows, static_cast<std::int32_t>(weights.rows()));
  for (std::size_t g = 0; g < plan.setOfGroup.size(); ++g) {
    const std::int32_t set = plan.setOfGroup[g];
    if (set < 1 || static_cast<std::size_t>(set) > weights.cols()) continue;
    // The group's tolerances as its solver holds them: its first sample's,
    // or the model's.
    const std::int32_t first = plan.groups.first[g];
    for (std::int32_t r = 1; r <= weightRows; ++r) {
      const double model = plan.model[static_cast<std::size_t>(r - 1)];
      const double given =
          first >= 1 ? plan.tolerances[static_cast<std::size_t>(first - 1) * plan.leading + static_cast<std::size_t>(r - 1)]
                     : model;
      const double held = heldTolerance(given, model);
      // A held tolerance of 0.5 gives weight 2; the test keeps a zero from becoming an infinite
      // weight.
      weights(static_cast<std::size_t>(r), static_cast<std::size_t>(set)) = held > 0.0 ? 1.0 / held : 1.0;
    }
  }
}

}  // namespace tx4
