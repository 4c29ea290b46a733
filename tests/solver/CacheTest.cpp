// Base systems, the decomposition cache and its concurrency, tolerance
// updates.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <set>

#include "SolverTestSupport.h"
#include "core/Stop.h"

namespace tx4::test {
namespace {

// The remaining settings keep their defaults, so a test that uses this differs from a default
// build in the column budget alone.
SolverSettings withMinNonzeroCols(int value) {
  SolverSettings settings;
  settings.SOLVER_MIN_NONZERO_COLS = value;
  return settings;
}

// Takes its argument by value, so the solver's own vector keeps its order while the test compares
// a sorted copy.
std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Row codes are bit sets: row 1 counts 1, row 2 counts 2 and row 3 counts 4. In the last case the
// two soft rows form code 3, and the accepted equality adds 4, which gives a second entry with
// code 7. In the other cases no equality is taken up, so the base is the single soft row's code 1
// and no second entry appears.
TEST(BaseSystems, HardEqualitiesFormTheBaseEntry) {
  struct Case {
    const char* name;
    std::vector<ModelRow> rows;
    int minNonzeroCols;
    int expectedEntries;
    RowCode expectedBase;
  };
  const std::vector<Case> cases = {
      {"NoHardEquality", {curveRow({1, 2, 3}, 0.1), hardRow({1, 0, 0}, 1)}, 3, 1, 1},
      {"EmptyHardEquality", {curveRow({1, 2, 3}, 0.1), hardRow({0, 0, 0}, 0)}, 3, 1, 1},
      // Soft rows reach only two columns: the budget of 3 refuses the row.
      {"RefusedHardEquality", {curveRow({1, 2, 0}, 0.1), hardRow({1, 1, 1}, 0)}, 3, 1, 1},
      {"UnitSumEliminated", {curveRow({1, 2, 3}, 0.1), curveRow({2, 1, 1}, 0.1), hardRow({1, 1, 1}, 0)}, 3, 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleSolver solver;
    TestModel(c.rows).build(solver, withMinNonzeroCols(c.minNonzeroCols));
    EXPECT_EQ(solver.NDECOMPOSED.load(), c.expectedEntries);
    EXPECT_EQ(solver.BASECODE, c.expectedBase);
    // Position 1 holds the soft rows' system in every case; an eliminated equality adds an entry
    // behind it and does not replace it.
    EXPECT_EQ(cachedSystem(solver, 1).CODE, solver.SYSTEM.CODE);
  }
}

// With hard rows only there is nothing to decompose, yet entry 1 must still exist. Its factors
// stay empty, its raw singular values are two zeros and its condition is 0, not the huge number a
// zero singular value gives elsewhere.
TEST(Decomposition, SystemWithoutLeastSquaresRows) {
  SampleSolver solver;
  TestModel({hardRow({1, 2}, 1), hardRow({3, 1}, -1)}).build(solver);
  const ConstrainedSystem& raw = cachedSystem(solver, 1);
  EXPECT_EQ(raw.NLSROWS, 0);
  EXPECT_EQ(raw.WRAW, std::vector<double>(2, 0.0));
  EXPECT_TRUE(raw.U.empty());
  EXPECT_TRUE(raw.WZERO.empty());
  EXPECT_TRUE(raw.V.empty());
  EXPECT_EQ(raw.CONDITION, 0.0);
}

// Tolerance 1 gives weight 1, so the diagonal entries are themselves the singular values. The
// cases fit a cut at 1e-5 times the larger of 1 and the biggest value. For 10 the cut is 1e-4,
// which keeps 2e-4 and drops 5e-5; for 0.5 it stays at 1e-5, where an equal value is kept and c,
// just below it, is dropped. The condition divides by the smallest value before the cut, and a
// smallest value of 0 counts as 1e-18: 4 / 1e-18 = 4e18.
TEST(Decomposition, SingularValueCutAndCondition) {
  const double c = 9.999999999999999e-6;
  // Pins the exact bits of the literal, because the second case depends on c being below 1e-5 by
  // the smallest of margins.
  static_assert(std::bit_cast<std::uint64_t>(9.999999999999999e-6) == 0x3EE4F8B588E368F0ull);
  struct Case {
    std::vector<double> diagonal;
    std::vector<double> expectedKept;  // sorted WZERO
    double expectedCondition;
  };
  const std::vector<Case> cases = {
      {{10, 2e-4, 5e-5, 1e-5}, {0, 0, 2e-4, 10}, 10 / 1e-5},
      {{0.5, 1e-5, c}, {0, 1e-5, 0.5}, 0.5 / c},
      {{4, 0.5, 0}, {0, 0.5, 4}, 4e18},
  };
  for (const Case& k : cases) {
    const int n = static_cast<int>(k.diagonal.size());
    std::vector<ModelRow> rows;
    for (int i = 0; i < n; ++i) {
      std::vector<double> coeffs(n, 0.0);
      coeffs[i] = k.diagonal[i];
      // A zero entry gets no row, but its column remains in the other rows, and that empty column
      // supplies the singular value 0.
      if (k.diagonal[i] != 0.0) rows.push_back(curveRow(coeffs, 1.0));
    }
    SampleSolver solver;
    TestModel(rows).build(solver);
    const ConstrainedSystem& raw = cachedSystem(solver, 1);
    EXPECT_EQ(sorted(raw.WZERO), k.expectedKept);
    EXPECT_DOUBLE_EQ(raw.CONDITION, k.expectedCondition);
    EXPECT_EQ(solver.SYSTEM.CONDITION, raw.CONDITION);
  }
}

TEST(Cache, FindAndGetAnAlreadyStoredCode) {
  SampleSolver solver;
  TestModel({curveRow({1, 2, 3}, 0.1), curveRow({2, 1, 1}, 0.1), hardRow({1, 1, 1}, 0)}).build(solver);
  // Positions count from 1, and -1 reports a code that is not stored.
  EXPECT_EQ(FINDDECOMPOSED(solver, 3), 1);
  EXPECT_EQ(FINDDECOMPOSED(solver, 7), 2);
  EXPECT_EQ(FINDDECOMPOSED(solver, 6), -1);

  ConstrainedSystem copy;
  COPYSYSTEM(solver.SYSTEM, copy, false);
  EXPECT_EQ(copy.CODE, 3u);
  EXPECT_FALSE(copy.hasDecomposition());
  EXPECT_EQ(copy.TEMP, std::vector<double>(copy.TEMP.size(), 0.0));
  // Starts as true so that the check below proves the call itself writes false on a hit.
  bool inserted = true;
  EXPECT_EQ(GETDECOMPOSED(solver, copy, inserted), 1);
  EXPECT_FALSE(inserted);
  EXPECT_FALSE(copy.hasDecomposition());

  // Only the code changes, not the rows: the cache tells systems apart by CODE alone, so this copy
  // is stored as a new entry at position 3.
  copy.CODE = 11;
  EXPECT_EQ(GETDECOMPOSED(solver, copy, inserted), 3);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(cachedSystem(solver, 3).CODE, 11u);
  EXPECT_TRUE(cachedSystem(solver, 3).hasDecomposition());
}

// Many threads storing the same codes: each code is stored once, and every
// caller gets the same position.
TEST(Cache, ConcurrentStoresKeepCodesUnique) {
  SampleSolver solver;
  TestModel({curveRow({1, 2, 3, 1}, 0.1), curveRow({2, 1, 1, 3}, 0.1), curveRow({1, 1, 2, 2}, 0.1)}).build(solver);
  const int codes = 300;
  const int threads = 6;
  std::vector<std::atomic<int>> insertedCount(codes);
  std::vector<std::atomic<int>> position(codes);
  // 0 can mark a code nobody has stored yet because cache positions start at 1.
  for (int k = 0; k < codes; ++k) position[k] = 0;
  std::atomic<bool> disagreement{false};
#pragma omp parallel num_threads(threads)
  {
    // Declared inside the parallel region so that each thread has its own; a shared scratch would
    // itself be a data race.
    ConstrainedSystem scratch;
    const int t = omp_get_thread_num();
    for (int step = 0; step < codes; ++step) {
      // Stride 1 takes thread 0 through all 300 codes, so every code is requested even if fewer
      // threads run. Strides that share a factor with 300 revisit codes: thread 1 asks for code 37
      // at step 0 and again at step 100, (300 + 37) % 300, which also tests repeated hits.
      const int k = (step * (2 * t + 1) + t * 37) % codes;  // a different order per thread
      COPYSYSTEM(solver.SYSTEM, scratch, false);
      // The high bit keeps these codes apart from the system's own small code, so the final count
      // is exactly one entry more than the number of codes.
      scratch.CODE = (RowCode{1} << 40) + static_cast<RowCode>(k);
      bool inserted = false;
      const int at = GETDECOMPOSED(solver, scratch, inserted);
      if (inserted) insertedCount[k].fetch_add(1);
      int expected = 0;
      // The first thread to finish a code publishes its position. For later ones the exchange
      // fails and loads the published value into expected, which must then equal their own.
      if (!position[k].compare_exchange_strong(expected, at) && expected != at) disagreement = true;
    }
  }
  EXPECT_FALSE(disagreement.load());
  for (int k = 0; k < codes; ++k) EXPECT_EQ(insertedCount[k].load(), 1) << k;
  const int count = solver.NDECOMPOSED.load();
  EXPECT_EQ(count, 1 + codes);
  std::set<RowCode> seen;
  for (int k = 1; k <= count; ++k) {
    // The codes array is indexed from 0 and positions from 1, so both views of an entry must agree
    // with this shift of one.
    EXPECT_EQ(solver.codes[k - 1], cachedSystem(solver, k).CODE);
    seen.insert(cachedSystem(solver, k).CODE);
  }
  EXPECT_EQ(static_cast<int>(seen.size()), count);
}

// Fills the cache to its last entry; the next new code stops with 40001.
void fillCache(SampleSolver& solver) {
  // Starts at the current count, so the entries made by build are included. Using k in the code
  // makes each one new, and each call therefore adds exactly one entry.
  ConstrainedSystem scratch;
  bool inserted = false;
  for (int k = solver.NDECOMPOSED.load(); k < kCacheCapacity; ++k) {
    COPYSYSTEM(solver.SYSTEM, scratch, false);
    scratch.CODE = (RowCode{1} << 50) + static_cast<RowCode>(k);
    GETDECOMPOSED(solver, scratch, inserted);
  }
}

TEST(Cache, FullCacheStops) {
  SampleSolver solver;
  const TestModel model({curveRow({1, 2}, 0.1)});
  model.build(solver);
  fillCache(solver);
  EXPECT_EQ(solver.NDECOMPOSED.load(), kCacheCapacity);
  ConstrainedSystem scratch;
  COPYSYSTEM(solver.SYSTEM, scratch, false);
  scratch.CODE = 12345;
  bool inserted = false;
  try {
    GETDECOMPOSED(solver, scratch, inserted);
    FAIL() << "the 1025th entry must stop";
  } catch (const StopRequest& stop) {
    EXPECT_EQ(stop.status, 40001);
  }
}

// An exception may not leave an OpenMP parallel region, so here the stop has to end the process
// instead of throwing. The exit status seen is 40001 - 156 * 256 = 65. The threadsafe style runs
// the test afresh in the child process, which avoids forking while OpenMP threads exist.
TEST(CacheDeathTest, FullCacheStopsFromAnOpenMpWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    SampleSolver solver;
    TestModel({curveRow({1, 2}, 0.1)}).build(solver);
    fillCache(solver);
#pragma omp parallel num_threads(2)
    {
      ConstrainedSystem scratch;
      COPYSYSTEM(solver.SYSTEM, scratch, false);
      // Both threads ask for a code that is not stored, so whichever arrives first triggers the
      // stop.
      scratch.CODE = 777 + static_cast<RowCode>(omp_get_thread_num());
      bool inserted = false;
      GETDECOMPOSED(solver, scratch, inserted);
    }
  };
  // Only the low 8 bits of 40001 reach the parent; the stderr line keeps it.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(40001 & 255), "40001");
}

// A sample shares the solver's tolerances only where they are its own: the
// soft rows hold the sample's tolerances as read (magnitude, 1e-7 or less as
// 0) bit for bit, at every scale (1 unit in the last place apart or a
// multiple is a vector of its own); a hard row's tolerance is never used; a
// missing tolerance stands for the model's.
TEST(Tolerances, ProportionalityTable) {
  SampleSolver solver;
  TestModel({curveRow({1, 0}, 0.1), hardRow({1, 1}, 0), curveRow({0, 1}, 0.2)}).build(solver);
  struct Case {
    std::vector<double> tolerances;
    bool expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // About three units in the last place above 0.1, so the product cannot round back to 0.1.
  const double upOne = 0.1 * (1 + 2 * DBL_EPSILON);
  const std::vector<Case> cases = {
      {{0.1, 0, 0.2}, true},   {{0.1, 1e-8, 0.2}, true}, {{0.1, 0, -0.2}, true},  {{0.1, 0}, false},
      {{0.1, nan, 0.2}, true}, {{0.1, 0, 0.3}, false},   {{upOne, 0, 0.2}, false}, {{0.1, 5, 0.2}, true},
      {{nan, 0, 0.2}, true},   {{nan, 0, 0.4}, false},   {{0.1, 0, nan}, true},   {{nan, nan, nan}, true},
      {{0, 0, 0.2}, false},    {{0.1, 0, 1e-8}, false},  {{1e-7, 0, 2e-7}, false}, {{1e300, 0, 0.2}, false},
      {{0.2, 0, 0.4}, false},  {{0.3, 0, 0.6}, false},   {{-0.2, nan, 0.4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tolerances));
    EXPECT_EQ(TOLERANCESPROPORTIONAL(solver, static_cast<int>(c.tolerances.size()), c.tolerances.data()),
              c.expected);
  }
  // At every scale a vector shares its own tolerances only: not a multiple,
  // not one part in 1e9 (within 1e-7 absolute below 0.1).
  for (const double scale : {2e-6, 1e-5, 1e-4, 1e-2, 1.0, 1e3}) {
    // The smallest scale gives 2e-7 and 4e-7, still above the 1e-7 at or below which a tolerance
    // is read as 0. Otherwise the vectors could collapse into equal zeros and share.
    SCOPED_TRACE(scale);
    const std::vector<double> own = {0.1 * scale, 0, 0.2 * scale};
    const std::vector<double> multiple = {0.3 * scale, 0, 0.6 * scale};
    const std::vector<double> near = {0.1 * scale * (1 + 1e-9), 0, 0.2 * scale};
    const std::vector<double> nearSecond = {0.1 * scale, 0, 0.2 * scale * (1 - 1e-9)};
    UPDATETOLERANCES(solver, 3, own.data());
    EXPECT_FALSE(TOLERANCESPROPORTIONAL(solver, 3, multiple.data()));
    EXPECT_FALSE(TOLERANCESPROPORTIONAL(solver, 3, near.data()));
    EXPECT_FALSE(TOLERANCESPROPORTIONAL(solver, 3, nearSecond.data()));
  }
  // Products of the tolerances that overflow decide nothing: two rows the
  // same and a third far apart do not share.
  const std::vector<double> hugeFirst = {3.7e138, 0, 3.1e-6};
  // 3.7e138 * 5.2e173 is about 1.9e312, beyond the range of a double, so a comparison by cross
  // products would meet infinity. Both directions are checked.
  const std::vector<double> hugeThird = {3.7e138, 0, 5.2e173};
  UPDATETOLERANCES(solver, 3, hugeFirst.data());
  EXPECT_FALSE(TOLERANCESPROPORTIONAL(solver, 3, hugeThird.data()));
  UPDATETOLERANCES(solver, 3, hugeThird.data());
  EXPECT_FALSE(TOLERANCESPROPORTIONAL(solver, 3, hugeFirst.data()));
  // Every vector shares the tolerances taken from it, a negative entry too.
  for (const std::vector<double>& own : std::vector<std::vector<double>>{
           {-0.3, 0, 0.2}, {0.3, 0, nan}, {2.09e-6, 7, 4e-6}, {1e-300, 0, 0.2}, {INFINITY, 0, 0.2}}) {
    SCOPED_TRACE(::testing::PrintToString(own));
    UPDATETOLERANCES(solver, 3, own.data());
    EXPECT_TRUE(TOLERANCESPROPORTIONAL(solver, 3, own.data()));
  }
  // A soft row holding 0 (weight 1) shares only 0; a soft row holding an
  // infinite tolerance (weight 0) only an infinite one.
  const std::vector<double> zeroSecond = {0.1, 0, 1e-8};
  // The second soft tolerance, 1e-8, is stored as 0, which is why a vector with 0 there shares it.
  // Its weight of 1 must not make it match other tolerances.
  UPDATETOLERANCES(solver, 3, zeroSecond.data());
  for (const Case& c : std::vector<Case>{{{0.1, 3, 0}, true}, {{0.2, 0, 0}, false}, {{0.1, 0, 0.2}, false}})
    EXPECT_EQ(TOLERANCESPROPORTIONAL(solver, 3, c.tolerances.data()), c.expected);
  const std::vector<double> infiniteFirst = {INFINITY, 0, 0.2};
  UPDATETOLERANCES(solver, 3, infiniteFirst.data());
  // 1e308 has a weight close to 0, but a large finite tolerance still does not count as infinite.
  for (const Case& c : std::vector<Case>{{{INFINITY, 0, 0.2}, true}, {{INFINITY, 0, 0.4}, false}, {{1e308, 0, 0.2}, false}})
    EXPECT_EQ(TOLERANCESPROPORTIONAL(solver, 3, c.tolerances.data()), c.expected);

  // Without soft rows no tolerance is compared, so any values share, even a missing one.
  SampleSolver allHard;
  TestModel({hardRow({1, 0}, 0), hardRow({0, 1}, 1)}).build(allHard);
  const std::vector<double> any = {5, nan};
  EXPECT_TRUE(TOLERANCESPROPORTIONAL(allHard, 2, any.data()));
}

// A missing tolerance stands for the model's: the row keeps the weight the
// model gives it.
TEST(Tolerances, UpdateTakesTheModelsToleranceForAMissingOne) {
  SampleSolver solver;
  TestModel({curveRow({1, 0}, 0.1), curveRow({0, 1}, 0.25)}).build(solver);
  const std::vector<double> tolerances = {std::numeric_limits<double>::quiet_NaN(), 0.5};
  UPDATETOLERANCES(solver, 2, tolerances.data());
  EXPECT_EQ(solver.SYSTEM.RELATIONS[0].ROWTOLERANCE, 0.1);
  // The weight is the reciprocal of the tolerance: 1 / 0.1 = 10 for the kept row and 1 / 0.5 = 2
  // for the updated one.
  EXPECT_EQ(solver.SYSTEM.RELATIONS[0].ROWWEIGHT, 10.0);
  EXPECT_EQ(solver.SYSTEM.RELATIONS[1].ROWWEIGHT, 2.0);
}

TEST(Tolerances, UpdateKeepsRowClassesAndRebuildsTheCache) {
  SampleSolver solver;
  TestModel({curveRow({1, 0, 2}, 0.1), curveRow({0, 1, 1}, 0.3), hardRow({1, 1, 1}, 0)})
      .build(solver, withMinNonzeroCols(1));
  ConstrainedSystem scratch;
  COPYSYSTEM(solver.SYSTEM, scratch, false);
  scratch.CODE = 99;
  bool inserted = false;
  GETDECOMPOSED(solver, scratch, inserted);
  // The three entries are the soft rows' system, the base with the equality eliminated, and the
  // extra code 99.
  ASSERT_EQ(solver.NDECOMPOSED.load(), 3);

  // Two values suffice for three rows because the third row is hard. The 0 checks that a soft row
  // without a usable tolerance gets weight 1 and stays a least-squares row.
  const std::vector<double> tolerances = {0.5, 0.0};
  UPDATETOLERANCES(solver, 2, tolerances.data());
  const RelationRow& row1 = solver.SYSTEM.RELATIONS[0];
  const RelationRow& row2 = solver.SYSTEM.RELATIONS[1];
  EXPECT_DOUBLE_EQ(row1.ROWWEIGHT, 2.0);
  EXPECT_EQ(row2.ROWTOLERANCE, 0.0);
  EXPECT_EQ(row2.ROWWEIGHT, 1.0);
  EXPECT_TRUE(row2.ISLEASTSQUARES);
  EXPECT_TRUE(row2.HASTOLERANCE);
  // The update discards entries decomposed with the old weights, code 99 among them, and builds
  // only the first two again. Positions obtained before an update must therefore not be used after
  // it.
  EXPECT_EQ(solver.NDECOMPOSED.load(), 2);
  EXPECT_EQ(FINDDECOMPOSED(solver, 99), -1);
  EXPECT_EQ(solver.BASECODE, 7u);
  // The rebuilt base entry must carry the new weight, 1 / 0.5 = 2, and not the earlier 1 / 0.1 =
  // 10.
  EXPECT_DOUBLE_EQ(cachedSystem(solver, 2).RELATIONS[0].ROWWEIGHT, 2.0);
}

}  // namespace
}  // namespace tx4::test
