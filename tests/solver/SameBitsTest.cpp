// A cached combination is the same bits whichever sample, parent or thread
// formed it, so every sample's solution is the same bits whatever order the
// samples come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "SolverTestSupport.h"

namespace tx4::test {
namespace {

std::vector<std::uint64_t> bitsOf(const double* values, std::size_t n) {
  std::vector<std::uint64_t> bits(n);
  if (n > 0) std::memcpy(bits.data(), values, n * sizeof(double));
  return bits;
}
std::vector<std::uint64_t> bitsOf(const std::vector<double>& values) { return bitsOf(values.data(), values.size()); }

// Every part of two cache entries that a solve or a later forming reads,
// bit for bit.
void expectSameEntry(const ConstrainedSystem& a, const ConstrainedSystem& b) {
  ASSERT_EQ(a.CODE, b.CODE);
  const std::size_t nrows = static_cast<std::size_t>(a.NROWS()), ncols = static_cast<std::size_t>(a.NCOLS);
  ASSERT_EQ(b.NROWS(), a.NROWS());
  ASSERT_EQ(b.NCOLS, a.NCOLS);
  ASSERT_EQ(b.NELIMINATED, a.NELIMINATED);
  for (int s = 0; s < a.NELIMINATED; ++s) {
    SCOPED_TRACE("step " + std::to_string(s + 1));
    EXPECT_EQ(b.SOLVEFORS[s].ROW, a.SOLVEFORS[s].ROW);
    EXPECT_EQ(b.SOLVEFORS[s].PIVOTCOLUMN, a.SOLVEFORS[s].PIVOTCOLUMN);
    EXPECT_EQ(bitsOf(b.SOLVEFORS[s].PIVOTCOEFFS.get(), ncols), bitsOf(a.SOLVEFORS[s].PIVOTCOEFFS.get(), ncols));
    EXPECT_EQ(bitsOf(b.RHSUPDATES[s].SUBTRACTFACTORS.get(), nrows),
              bitsOf(a.RHSUPDATES[s].SUBTRACTFACTORS.get(), nrows));
  }
  EXPECT_EQ(bitsOf(*b.coefficients), bitsOf(*a.coefficients));
  for (std::size_t i = 0; i < nrows; ++i) {
    const RelationRow &p = a.RELATIONS[i], &q = b.RELATIONS[i];
    EXPECT_EQ(q.RELATION, p.RELATION) << "row " << i + 1;
    EXPECT_EQ(q.CHECKABLE, p.CHECKABLE) << "row " << i + 1;
    EXPECT_EQ(q.ISEMPTY, p.ISEMPTY) << "row " << i + 1;
    EXPECT_EQ(q.ISLEASTSQUARES, p.ISLEASTSQUARES) << "row " << i + 1;
  }
  EXPECT_EQ(b.NLSROWS, a.NLSROWS);
  EXPECT_EQ(bitsOf(b.U), bitsOf(a.U));
  EXPECT_EQ(bitsOf(b.WRAW), bitsOf(a.WRAW));
  EXPECT_EQ(bitsOf(b.WZERO), bitsOf(a.WZERO));
  EXPECT_EQ(bitsOf(b.V), bitsOf(a.V));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(b.CONDITION), std::bit_cast<std::uint64_t>(a.CONDITION));
}

struct Solution {
  double norm = 0.0, improvement = 0.0;
  std::vector<double> xraw, xnorm;
  RowCode code = 0;
};

Solution solveOne(SampleSolver& solver, SolveWorkspace& ws, const std::vector<double>& rhs) {
  const int ncols = solver.SYSTEM.NCOLS;
  Solution s{0.0, 0.0, std::vector<double>(ncols), std::vector<double>(ncols), 0};
  s.norm = SOLVESAMPLE(solver, ws, static_cast<int>(rhs.size()), rhs.data(), ncols, s.xraw.data(), s.xnorm.data(),
                       s.improvement, s.code, false, -1);
  return s;
}

void expectSameSolution(const Solution& a, const Solution& b) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(b.norm), std::bit_cast<std::uint64_t>(a.norm));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(b.improvement), std::bit_cast<std::uint64_t>(a.improvement));
  EXPECT_EQ(bitsOf(b.xraw), bitsOf(a.xraw));
  EXPECT_EQ(bitsOf(b.xnorm), bitsOf(a.xnorm));
  EXPECT_EQ(b.code, a.code);
}

// The samples solved in the given order by a fresh solver on one thread;
// the solutions in sample order.
std::vector<Solution> solveInOrder(SampleSolver& solver, const TestModel& model, const SolverSettings& settings,
                                   const std::vector<std::vector<double>>& samples, const std::vector<int>& order) {
  model.build(solver, settings);
  std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(model.nrows, model.ncols);
  std::vector<Solution> solutions(samples.size());
  for (const int s : order) solutions[static_cast<std::size_t>(s)] = solveOne(solver, *ws, samples[static_cast<std::size_t>(s)]);
  return solutions;
}

// Cache entry with this code, or nullptr.
const ConstrainedSystem* entryOf(const SampleSolver& solver, RowCode code) {
  const int k = FINDDECOMPOSED(solver, code);
  return k >= 1 ? &cachedSystem(solver, k) : nullptr;
}

TEST(CacheEntry, SameBitsWhicheverParentFormedIt) {
  // Four minerals, three curves, the hard unit sum and two hard inequality
  // rows a (row 5) and b (row 6) of several columns each, so that the pivot
  // of each depends on the singular values it is chosen by. One sample's
  // base violates a, and the combination with a violates b; another's base
  // violates b, and the combination with b violates a. Each, solved by a
  // fresh solver, meets the combination of a and b from its own parent (and
  // the second never stores the combination with a alone, through which
  // that of both is formed).
  const TestModel model({curveRow({1.0, 0.2, 0.5, 0.1}, 0.05), curveRow({0.1, 1.0, 2.0, 0.3}, 0.05),
                         curveRow({0.4, 0.3, 0.1, 1.0}, 0.05), hardRow({1, 1, 1, 1}, 0),
                         hardRow({1.0, 0.5, 0.0, 2.0}, -1), hardRow({0.3, 1.0, 1.5, 0.0}, -1)});
  const SolverSettings settings = [] {
    SolverSettings s;
    s.SOLVER_MIN_NONZERO_COLS = 1;
    return s;
  }();
  const RowCode a = RowCode{1} << 4, b = RowCode{1} << 5;
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> share(-0.2, 1.0);
  std::vector<double> throughA, throughB;
  for (int draw = 0; draw < 5000 && (throughA.empty() || throughB.empty()); ++draw) {
    std::vector<double> x(4);
    for (double& v : x) v = share(engine);
    std::vector<double> rhs(6, 0.0);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) rhs[static_cast<std::size_t>(i)] += model.matrix[i + 63 * j] * x[j];
    rhs[3] = 1.0;
    rhs[4] = 0.9;
    rhs[5] = 0.9;
    SampleSolver solver;
    solveInOrder(solver, model, settings, {rhs}, {0});
    const RowCode base = solver.BASECODE;
    if (entryOf(solver, base | a | b) == nullptr) continue;
    const bool viaA = entryOf(solver, base | a) != nullptr, viaB = entryOf(solver, base | b) != nullptr;
    if (viaA && !viaB && throughA.empty()) throughA = rhs;
    if (viaB && !viaA && throughB.empty()) throughB = rhs;
  }
  ASSERT_FALSE(throughA.empty()) << "no sample meets both rows through a alone";
  ASSERT_FALSE(throughB.empty()) << "no sample meets both rows through b alone";

  SampleSolver first, second;
  const std::vector<Solution> aFirst = solveInOrder(first, model, settings, {throughA, throughB}, {0, 1});
  const std::vector<Solution> bFirst = solveInOrder(second, model, settings, {throughA, throughB}, {1, 0});
  const RowCode both = first.BASECODE | a | b;
  ASSERT_NE(entryOf(first, both), nullptr);
  ASSERT_NE(entryOf(second, both), nullptr);
  {
    SCOPED_TRACE("entry of both rows");
    expectSameEntry(*entryOf(first, both), *entryOf(second, both));
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE("sample " + std::to_string(s));
    expectSameSolution(aFirst[static_cast<std::size_t>(s)], bFirst[static_cast<std::size_t>(s)]);
  }
}

TEST(CacheEntry, SamplesInAnyOrderGiveTheSameBits) {
  // Combinations of up to three rows beyond the base, hard and soft, met by
  // 600 samples in their natural, reversed and a shuffled order, each by a
  // fresh solver on one thread.
  const TestModel model = boundedMineralModel();
  const std::vector<std::vector<double>> samples = boundedMineralSamples(model, 600, 31);
  std::vector<int> natural(samples.size());
  std::iota(natural.begin(), natural.end(), 0);
  std::vector<int> reversed(natural.rbegin(), natural.rend());
  std::vector<int> shuffled = natural;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(17));
  for (const bool acceptFirstValid : {true, false}) {
    SCOPED_TRACE(acceptFirstValid ? "first valid accepted" : "every level");
    SolverSettings settings;
    settings.SOLVER_MIN_NONZERO_COLS = 1;
    settings.SOLVER_CONSTRAINT_LOOPS = 4.0;
    settings.SOLVER_ACCEPT_FIRST_VALID = acceptFirstValid;
    SampleSolver inOrder;
    const std::vector<Solution> expected = solveInOrder(inOrder, model, settings, samples, natural);
    const int entries = inOrder.NDECOMPOSED.load();
    EXPECT_GT(entries, 20);  // deep combinations were met
    for (const std::vector<int>* order : {&reversed, &shuffled}) {
      SCOPED_TRACE(order == &reversed ? "reversed" : "shuffled");
      SampleSolver other;
      const std::vector<Solution> got = solveInOrder(other, model, settings, samples, *order);
      for (std::size_t s = 0; s < samples.size(); ++s) {
        SCOPED_TRACE("sample " + std::to_string(s));
        expectSameSolution(expected[s], got[s]);
        if (HasFailure()) return;
      }
      // The same combinations, each the same bits, stored in another order.
      ASSERT_EQ(other.NDECOMPOSED.load(), entries);
      for (int k = 1; k <= entries; ++k) {
        const ConstrainedSystem& entry = cachedSystem(inOrder, k);
        const ConstrainedSystem* same = entryOf(other, entry.CODE);
        ASSERT_NE(same, nullptr) << "code " << entry.CODE;
        SCOPED_TRACE("code " + std::to_string(entry.CODE));
        expectSameEntry(entry, *same);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace tx4::test
