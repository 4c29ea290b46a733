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
#include <thread>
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


// Five minerals, two logs (density and neutron) with the given rows, three
// logs whose rows are all 0, the hard unit sum and the hard bounds x >= 0.
TestModel twoLogModel(const std::vector<double>& density, const std::vector<double>& neutron) {
  std::vector<ModelRow> rows = {curveRow(density, 0.05), curveRow(neutron, 0.05)};
  for (int empty = 0; empty < 3; ++empty) rows.push_back(curveRow(std::vector<double>(5, 0.0), 0.05));
  rows.push_back(hardRow({1, 1, 1, 1, 1}, 0));
  for (const ModelRow& r : boundRows(5, false)) rows.push_back(r);
  return TestModel(rows);
}

// A sample of twoLogModel(): the two log values, the empty logs' 0, the unit
// sum and the bounds.
std::vector<double> twoLogSample(double density, double neutron) {
  std::vector<double> rhs(11, 0.0);
  rhs[0] = density;
  rhs[1] = neutron;
  rhs[5] = 1.0;
  return rhs;
}

// Each sample's solution by a solver of its own.
std::vector<Solution> solveAlone(const TestModel& model, const SolverSettings& settings,
                                 const std::vector<std::vector<double>>& samples) {
  std::vector<Solution> solutions;
  for (const std::vector<double>& sample : samples) {
    SampleSolver solver;
    solutions.push_back(solveInOrder(solver, model, settings, {sample}, {0})[0]);
  }
  return solutions;
}

TEST(SampleAnswer, TheSameAloneAndAfterAnotherSample) {
  // The cache entry of a combination may have been stored through a parent
  // whose column budget admits the row, while the parent this sample reaches
  // it from refuses it: the sample must not take the stored combination.
  // At the default budget, s's search refuses a bound that t's stores.
  const TestModel model = twoLogModel({3.224162337688476, 0, 1.8838412151934054, 0, 0},
                                      {0, 0, 2.6345666956080382, 0, 3.154126627772969});
  const std::vector<double> s = twoLogSample(0.37768147532239565, -0.29739014400197733);
  const std::vector<double> t = twoLogSample(1.63963475431559, -1.0531846639913933);
  const SolverSettings settings;  // the default budget, 3
  const std::vector<Solution> alone = solveAlone(model, settings, {s, t});
  // s alone: the least-squares fit of both logs within the bounds, through
  // minerals 1 and 4 (4 takes up what the logs leave).
  EXPECT_NEAR(alone[0].xnorm[0], 0.10704784, 5e-9);
  EXPECT_NEAR(alone[0].xnorm[3], 0.89295216, 5e-9);

  const struct {
    const char* name;
    std::vector<int> order;
  } orders[] = {{"s, t", {0, 1}}, {"t, s", {1, 0}}, {"t, s, t, s", {1, 0, 1, 0}}, {"s, t, s", {0, 1, 0}}};
  SampleSolver shared;
  model.build(shared, settings);
  for (const auto& c : orders) {
    SCOPED_TRACE(c.name);
    // A fresh solver for the order, and one solver kept over all orders.
    SampleSolver fresh;
    model.build(fresh, settings);
    std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(model.nrows, model.ncols);
    for (const int k : c.order) {
      SCOPED_TRACE(k == 0 ? "sample s" : "sample t");
      const std::vector<double>& sample = k == 0 ? s : t;
      expectSameSolution(alone[static_cast<std::size_t>(k)], solveOne(fresh, *ws, sample));
      expectSameSolution(alone[static_cast<std::size_t>(k)], solveOne(shared, *ws, sample));
    }
  }
}

TEST(SampleAnswer, TheSameWhateverSamplesFilledTheCache) {
  // Random models of the shape above (two random columns 0 in both logs)
  // and random samples, at budgets 1 to 3: every sample's solution from one
  // solver over all samples, forwards, backwards and on four threads at once,
  // is that of the sample alone.
  std::mt19937_64 engine(32);
  std::uniform_real_distribution<double> coefficient(0.5, 3.5), density(-0.5, 3.5), neutron(-1.5, 3.5);
  for (int m = 0; m < 20; ++m) {
    std::vector<double> rows[2] = {std::vector<double>(5), std::vector<double>(5)};
    const int empty1 = static_cast<int>(engine() % 5), empty2 = (empty1 + 1 + static_cast<int>(engine() % 4)) % 5;
    for (std::vector<double>& row : rows)
      for (int j = 0; j < 5; ++j) row[static_cast<std::size_t>(j)] = j == empty1 || j == empty2 ? 0.0 : coefficient(engine);
    const TestModel model = twoLogModel(rows[0], rows[1]);
    std::vector<std::vector<double>> samples;
    for (int k = 0; k < 60; ++k) samples.push_back(twoLogSample(density(engine), neutron(engine)));
    std::vector<int> forwards(samples.size());
    std::iota(forwards.begin(), forwards.end(), 0);
    std::vector<int> backwards(forwards.rbegin(), forwards.rend());
    for (const int budget : {1, 2, 3}) {
      SCOPED_TRACE("model " + std::to_string(m) + ", budget " + std::to_string(budget));
      SolverSettings settings;
      settings.SOLVER_MIN_NONZERO_COLS = budget;
      const std::vector<Solution> alone = solveAlone(model, settings, samples);
      for (const std::vector<int>* order : {&forwards, &backwards}) {
        SCOPED_TRACE(order == &forwards ? "forwards" : "backwards");
        SampleSolver solver;
        const std::vector<Solution> got = solveInOrder(solver, model, settings, samples, *order);
        for (std::size_t k = 0; k < samples.size(); ++k) {
          SCOPED_TRACE("sample " + std::to_string(k));
          expectSameSolution(alone[k], got[k]);
          if (HasFailure()) return;
        }
      }
      SCOPED_TRACE("four threads");
      SampleSolver solver;
      model.build(solver, settings);
      std::vector<Solution> got(samples.size());
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          std::unique_ptr<SolveWorkspace> ws = NEWSOLVEWORKSPACE(model.nrows, model.ncols);
          // Thread t takes samples t, t + 4, ...; the odd threads from the end.
          std::vector<std::size_t> own;
          for (std::size_t k = static_cast<std::size_t>(t); k < samples.size(); k += 4) own.push_back(k);
          if (t % 2 == 1) std::reverse(own.begin(), own.end());
          for (const std::size_t k : own) got[k] = solveOne(solver, *ws, samples[k]);
        });
      }
      for (std::thread& thread : threads) thread.join();
      for (std::size_t k = 0; k < samples.size(); ++k) {
        SCOPED_TRACE("sample " + std::to_string(k));
        expectSameSolution(alone[k], got[k]);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace tx4::test
