#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "job/JobArrayAllocation.h"
#include "job/WeightSets.h"

namespace tx4 {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Arrays holding the given tolerance columns (one per sample), grouped and
// filled the way the preparation does it, for a model with these tolerances
// (all rows soft, 1.0, by default) and metric flags (all counted by
// default).
JobArrays grouped(const std::vector<std::vector<double>>& columns, std::vector<double> model = {},
                  const std::vector<std::int32_t>& flags = {}, bool seismic = false) {
  JobArrays a;
  JobArraySizes sizes;
  sizes.rows = static_cast<int>(columns.front().size());
  if (model.empty()) model.assign(static_cast<std::size_t>(sizes.rows), 1.0);
  EXPECT_TRUE(ALLOCATESAMPLEARRAYS(a, static_cast<std::int64_t>(columns.size()), sizes));
  a.NNCSAMPLES = static_cast<std::int32_t>(columns.size());
  for (std::size_t s = 1; s <= columns.size(); ++s) {
    for (int r = 1; r <= sizes.rows; ++r) a.DDCSAMPTOLS(r, s) = columns[s - 1][r - 1];
    a.IICSAMPMTRC(s) = flags.empty() ? 1 : flags[s - 1];
  }
  a.NNCWTSETS = GROUPSAMPLESBYTOLERANCES(a, sizes.rows, model, seismic);
  EXPECT_TRUE(ALLOCATEWEIGHTSETS(a, sizes));
  BUILDWEIGHTSETS(a, sizes.rows, model, seismic);
  return a;
}

std::vector<int> setsOf(const JobArrays& a) { return {a.IICSAMPWTSET.vector().begin(), a.IICSAMPWTSET.vector().end()}; }

TEST(WeightSets, SamplesShareTheSetOfTheFirstSampleWithTheirTolerances) {
  JobArrays a = grouped({{0.1, 0.2}, {0.1, 0.2}, {0.3, 0.2}});
  EXPECT_EQ(a.NNCWTSETS, 2);
  EXPECT_EQ(setsOf(a), (std::vector<int>{1, 1, 2}));
  EXPECT_DOUBLE_EQ(a.DDCWTSETS(1, 1), 10.0);
  EXPECT_DOUBLE_EQ(a.DDCWTSETS(2, 1), 5.0);
  EXPECT_DOUBLE_EQ(a.DDCWTSETS(1, 2), 1.0 / 0.3);
  EXPECT_DOUBLE_EQ(a.DDCWTSETS(2, 2), 5.0);
}

TEST(WeightSets, ComparisonIsWithEachSetsFirstSampleNotTheNeighbour) {
  JobArrays a = grouped({{0.1}, {0.2}, {0.1}, {std::nextafter(0.1, 1.0)}, {0.1 + 1e-3}});
  EXPECT_EQ(setsOf(a), (std::vector<int>{1, 2, 1, 3, 4}));
}

// A set holds one tolerance column bit for bit, at any scale: the device
// weighs a sample's solve and errors with its set's weights, as the CPU's
// solver does with the tolerances of the sample's pass. Columns 1 unit in
// the last place apart, exact multiples and columns 1e-9 apart are sets of
// their own.
TEST(WeightSets, ColumnsShareASetOnlyWhenEqualBitForBit) {
  for (const double scale : {1e-5, 1e-2, 1.0, 1e3}) {
    SCOPED_TRACE(scale);
    const double a = 0.1 * scale, b = 0.2 * scale;
    JobArrays x = grouped({{a, b},
                           {a, b},
                           {std::nextafter(a, 1.0), b},
                           {a, std::nextafter(b, 0.0)},
                           {3 * a, 3 * b},
                           {a * (1 + 1e-9), b},
                           {a, b}});
    EXPECT_EQ(setsOf(x), (std::vector<int>{1, 1, 2, 3, 4, 5, 1}));
  }
}

// The sets are the CPU's groups in the CPU's order: the model's tolerances
// first, then the counted samples in order, then the others (each joining
// the group of a counted sample with its tolerances); with seismic modelling
// every sample counts.
TEST(WeightSets, SetsFollowTheGroupsOfTheCpu) {
  const std::vector<std::vector<double>> columns = {{0.1, 0.2}, {0.3, 0.2}, {0.5, 0.4}, {0.1, 0.2}, {0.7, 0.7}};
  const std::vector<std::int32_t> flags = {0, 1, 1, 1, 0};
  JobArrays a = grouped(columns, {0.5, 0.4}, flags);
  EXPECT_EQ(setsOf(a), (std::vector<int>{3, 2, 1, 3, 4}));
  EXPECT_EQ(a.NNCWTSETS, 4);
  EXPECT_DOUBLE_EQ(a.DDCWTSETS(1, 1), 2.0);
  EXPECT_DOUBLE_EQ(a.DDCWTSETS(2, 1), 2.5);
  JobArrays seismic = grouped(columns, {0.5, 0.4}, flags, true);
  EXPECT_EQ(setsOf(seismic), (std::vector<int>{2, 3, 1, 2, 4}));
  // No sample with the model's tolerances: the model's group has no set.
  JobArrays without = grouped({{0.3, 0.2}, {0.1, 0.2}, {0.3, 0.2}}, {0.5, 0.4});
  EXPECT_EQ(setsOf(without), (std::vector<int>{1, 2, 1}));
  EXPECT_DOUBLE_EQ(without.DDCWTSETS(1, 2), 10.0);
}

// Tolerances as the CPU's solver reads them: a row without a tolerance in
// the model does not tell sets apart, and tolerances of 1e-7 or less (weight
// 1 in the solver) are the same.
TEST(WeightSets, TolerancesAreReadAsTheSolverReadsThem) {
  JobArrays hard = grouped({{0.1, 0.3}, {0.1, 0.7}, {0.2, 0.3}}, {0.5, 0.0});
  EXPECT_EQ(setsOf(hard), (std::vector<int>{1, 1, 2}));
  JobArrays small = grouped({{0.1, 5e-8}, {0.1, 2e-8}, {0.1, 2e-7}});
  EXPECT_EQ(setsOf(small), (std::vector<int>{1, 1, 2}));
  EXPECT_DOUBLE_EQ(small.DDCWTSETS(2, 1), 1.0);
  EXPECT_DOUBLE_EQ(small.DDCWTSETS(2, 2), 1.0 / 2e-7);
}

TEST(WeightSets, SamplesWithAnUnusableToleranceBelongToNoSet) {
  for (double bad : {0.0, -0.5, 5e-12, NaN, double(INFINITY)}) {
    JobArrays a = grouped({{0.1, 0.2}, {0.1, bad}, {0.1, 0.2}});
    EXPECT_EQ(a.NNCWTSETS, 1) << bad;
    EXPECT_EQ(setsOf(a), (std::vector<int>{1, 0, 1})) << bad;
  }
  JobArrays none = grouped({{0.0}, {NaN}});
  EXPECT_EQ(none.NNCWTSETS, 0);
  EXPECT_EQ(setsOf(none), (std::vector<int>{0, 0}));
  EXPECT_EQ(none.DDCWTSETS.cols(), 0u);
}

// Tolerances near 1e-6 that differ by about 1e-11: a test on tolerances and a
// test on weights (about 1e12 x larger) would disagree here, so counting and
// filling must use the same one. Each set's weights are its samples' own.
TEST(WeightSets, FillingNeverOpensMoreSetsThanWereCounted) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> step(0, 4);
  std::vector<std::vector<double>> columns;
  for (int s = 0; s < 400; ++s) columns.push_back({1e-6 + step(random) * 0.6e-11, 2e-6 + step(random) * 0.6e-11});
  JobArrays a = grouped(columns);
  int highest = 0;
  for (int set : setsOf(a)) highest = std::max(highest, set);
  EXPECT_EQ(highest, a.NNCWTSETS);
  for (std::size_t s = 1; s <= columns.size(); ++s) {
    const int k = a.IICSAMPWTSET(s);
    ASSERT_GE(k, 1);
    for (int r = 1; r <= 2; ++r) EXPECT_EQ(a.DDCWTSETS(r, k), 1.0 / columns[s - 1][r - 1]);
  }
}

TEST(WeightSets, DistinctColumnsEachOpenASetInSampleOrder) {
  std::vector<std::vector<double>> columns;
  for (int s = 1; s <= 2000; ++s) columns.push_back({0.01 + 1e-3 * (s % 1000), 0.5});
  JobArrays a = grouped(columns);
  EXPECT_EQ(a.NNCWTSETS, 1000);
  for (int s = 1; s <= 2000; ++s) EXPECT_EQ(a.IICSAMPWTSET(s), (s - 1) % 1000 + 1);
}

}  // namespace
}  // namespace tx4
