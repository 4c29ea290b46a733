// The partition of the samples by the tolerances their solves hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "solver/ToleranceGroups.h"

namespace tx4 {
namespace {

// A sample shares a group only when it has a tolerance for every row of the
// solver: with fewer (R below the row count) no solver holds its
// tolerances, so each sample is a group of its own, a copy of the sample
// just before it too; with a tolerance for every row, copies share wherever
// they stand.
TEST(ToleranceGroups, SamplesWithoutAToleranceForEveryRowShareNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> model = {0.1, 0.2, 0.3};
  struct Case {
    const char* name;
    int R;                                    // tolerances per sample
    std::vector<std::vector<double>> samples;  // R each
    std::vector<std::int32_t> groups;
  };
  const std::vector<Case> cases = {
      {"every row, copies next to each other and apart", 3,
       {{0.5, 0.6, 0.3}, {0.5, 0.6, 0.3}, {0.7, 0.8, 0.3}, {0.5, 0.6, 0.3}, {0.1, 0.2, nan}},
       {2, 2, 3, 2, 1}},
      {"two of three rows, copies next to each other and apart", 2,
       {{0.5, 0.6}, {0.5, 0.6}, {0.7, 0.8}, {0.5, 0.6}, {0.1, 0.2}},
       {2, 3, 4, 5, 6}},
      {"one of three rows, the same bytes throughout", 1, {{nan}, {nan}, {0.1}, {0.1}}, {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> table;
    for (const std::vector<double>& s : c.samples) table.insert(table.end(), s.begin(), s.end());
    const auto N = static_cast<std::int32_t>(c.samples.size());
    const std::vector<std::uint8_t> evaluated(c.samples.size(), 1);
    SolveGroups groups;
    groupSamplesBySolve(3, model.data(), c.R, N, table.data(), evaluated.data(), groups);
    EXPECT_EQ(groups.groupOf, c.groups);
  }
}

}  // namespace
}  // namespace tx4
