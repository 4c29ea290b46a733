// How a sample's candidate list grows from a solved slot, on host copies of
// the records: children are the slot's rows plus one violated row each, in
// ascending row order, kept in mask order without duplicates, one level
// deeper; nothing beyond the list's capacity (a child that finds the list
// full marks the sample); the first-valid rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/kernels/Candidates.h"

namespace tx4 {
namespace {

constexpr std::uint64_t bit(int r) { return std::uint64_t(1) << r; }

// One sample whose list holds candidate 0 = rows {0, 1}; slot 0 solved it.
struct Records {
  int capacity;
  std::uint64_t rowMask = 0xFF;
  std::int16_t count = 1;
  std::int8_t firstValid = 0;
  std::vector<std::uint64_t> masks;
  std::vector<std::int16_t> levels, order;
  std::uint64_t slotMask = bit(0) | bit(1), violations = 0;
  std::int16_t slotLevel = 1;
  gpu::SolveStatus status{};
  gpu::Analysis a{};
  gpu::Matrix m{};

  explicit Records(int capacity_ = 24) : capacity(capacity_) {
    masks.assign(std::size_t(capacity), 0);
    levels.assign(std::size_t(capacity), 0);
    order.assign(std::size_t(capacity), -1);
    masks[0] = slotMask;
    levels[0] = 1;
    order[0] = 0;
    status.pendingCandidates = 0;
  }
  void grow() {
    a.maxCandidates = capacity;
    a.sampleCount = 1;
    a.sampleRowMask = &rowMask;
    m.sampleCandidateCount = &count;
    m.sampleFirstValidLevel = &firstValid;
    m.candidateMask = masks.data();
    m.candidateLevel = levels.data();
    m.candidateOrder = order.data();
    m.slotViolations = &violations;
    m.slotLevel = &slotLevel;
    m.slotMask = &slotMask;
    m.status = &status;
    gpu::growCandidates(&a, &m, 0, 0);
  }
  std::vector<std::uint64_t> ordered() const {
    std::vector<std::uint64_t> out;
    for (int k = 0; k < count; ++k) out.push_back(masks[std::size_t(order[std::size_t(k)])]);
    return out;
  }
};

TEST(CandidateGrowth, ChildrenInRowOrderAndMaskOrder) {
  Records r;
  r.violations = bit(5) | bit(2);
  r.grow();
  ASSERT_EQ(r.count, 3);
  EXPECT_EQ(r.masks[1], bit(0) | bit(1) | bit(2));
  EXPECT_EQ(r.masks[2], bit(0) | bit(1) | bit(5));
  EXPECT_EQ(r.levels[1], 2);
  EXPECT_EQ(r.levels[2], 2);
  EXPECT_EQ(r.status.pendingCandidates, 2u);
  EXPECT_EQ(r.ordered(), (std::vector<std::uint64_t>{r.masks[0], r.masks[1], r.masks[2]}));

  // A child of candidate 1 through row 5 and one of candidate 2 through row 2
  // are the same row set: it is created once, and sorted in.
  r.slotMask = r.masks[1];
  r.slotLevel = 2;
  r.violations = bit(5) | bit(3);
  r.grow();
  r.slotMask = r.masks[2];
  r.violations = bit(2) | bit(63);
  r.rowMask |= bit(63);
  r.grow();
  ASSERT_EQ(r.count, 6);
  EXPECT_EQ(r.status.pendingCandidates, 5u);
  const std::vector<std::uint64_t> sorted = r.ordered();
  for (std::size_t k = 1; k < sorted.size(); ++k) EXPECT_LT(sorted[k - 1], sorted[k]);
  EXPECT_EQ(r.masks[5], bit(0) | bit(1) | bit(5) | bit(63)) << "row 63 counts like any other";
}

TEST(CandidateGrowth, RowsThatAddNothing) {
  Records lacking;
  lacking.rowMask = bit(0) | bit(1);  // the sample has no value for row 4
  lacking.violations = bit(4);
  lacking.grow();
  EXPECT_EQ(lacking.count, 1);

  Records full(3);
  full.violations = bit(2) | bit(3) | bit(4) | bit(5);
  full.grow();
  EXPECT_EQ(full.count, 3) << "the list stops at its capacity";
  EXPECT_EQ(full.status.pendingCandidates, 2u);
  EXPECT_EQ(full.firstValid, -2) << "a level-2 row set found no room";
  full.violations = bit(6);
  full.grow();
  EXPECT_EQ(full.count, 3);
  full.violations = bit(2);
  Records existing = full;
  existing.grow();
  EXPECT_EQ(existing.firstValid, -2) << "a row set the list holds needs no room";

  Records none;
  none.grow();
  EXPECT_EQ(none.count, 1) << "no violated row, no child";
}

// The first-valid rule (whatever the metric, as the CPU's search): a
// solution without violations sets the sample's first-valid level;
// solutions of that level or deeper then add no children, shallower ones
// still do. Without the rule nothing is recorded.
TEST(CandidateGrowth, FirstValidRule) {
  for (const int metric : {0, 343}) {
    Records r;
    r.a.metricVersion = metric;
    r.a.acceptFirstValid = 1;
    r.slotLevel = 2;
    r.grow();
    EXPECT_EQ(r.firstValid, 2);
    r.violations = bit(4);
    r.grow();
    EXPECT_EQ(r.count, 1) << "level 2 adds nothing once level 2 was valid";
    r.slotLevel = 1;
    r.grow();
    EXPECT_EQ(r.count, 2) << "level 1 still adds";
  }

  Records off;
  off.slotLevel = 2;
  off.grow();
  EXPECT_EQ(off.firstValid, 0) << "only with the rule";
}

// A mark for a row set that found the list full (minus its level) is
// cleared by a solution without violations at a shallower level, after
// which the CPU's search would not have reached it; one at its level or
// deeper leaves it.
TEST(CandidateGrowth, AFullListMarksTheSampleUnlessAShallowerLevelIsValid) {
  for (const int validLevel : {1, 2, 3}) {
    Records r(2);
    r.a.acceptFirstValid = 1;
    r.violations = bit(2) | bit(3);
    r.grow();
    ASSERT_EQ(r.firstValid, -2);
    r.violations = 0;
    r.slotLevel = std::int16_t(validLevel);
    r.grow();
    EXPECT_EQ(r.firstValid, validLevel < 2 ? 1 : -2) << validLevel;
  }
}

}  // namespace
}  // namespace tx4
