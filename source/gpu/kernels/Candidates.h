// How a sample's candidate row sets grow, written once for both compilers.
#pragma once

#include <cstdint>

#include "gpu/kernels/DeviceMath.h"
#include "gpu/kernels/GpuRecords.h"
#include "gpu/kernels/Portability.h"

namespace tx4::gpu {

// New candidates of sample s from the rows that slot j's least-squares
// solution violates: the slot's rows plus one violated row each, in
// ascending row order, skipping row sets the sample already has. As in the
// CPU's search (level by level: the candidates are taken in the order they
// were made), with the first-valid rule a solution that violates nothing
// ends the search after its level: its level becomes the sample's first-valid
// level, and no solution of that level or deeper adds children.
//
// A child that finds the list full is a row set the CPU's search would
// solve; the sample's first-valid level then holds minus the child's level.
// A later solution that violates nothing at a shallower level clears the
// mark (the CPU stops before the child's level); one that is still marked at
// the end has its result dropped (raiseErrorCapsCuda_D), so the candidate
// goes to the CPU.
TX4_DEVICE inline void growCandidates(Analysis* a, Matrix* m, int j, std::int32_t s) {
  const std::int64_t M = a->maxCandidates;
  const bool firstValidRule = a->acceptFirstValid != 0;
  const std::uint64_t violated = m->slotViolations[j];
  const std::int16_t level = m->slotLevel[j];
  std::int8_t& firstValid = m->sampleFirstValidLevel[s];
  if (firstValidRule && violated == 0 &&
      (firstValid == 0 || (firstValid < 0 && firstValid != kResultDropped && level < -firstValid)))
    firstValid = std::int8_t(level);
  if (violated == 0) return;
  if (firstValidRule && firstValid >= 1 && firstValid <= level) return;
  int count = m->sampleCandidateCount[s];
  std::uint64_t* masks = m->candidateMask + s * M;
  std::int16_t* order = m->candidateOrder + s * M;
  for (int r = 0; r <= 63; ++r) {
    if ((std::uint64_t(1) << r) > violated) break;
    if ((violated & (std::uint64_t(1) << r)) == 0 || (a->sampleRowMask[s] & (std::uint64_t(1) << r)) == 0) continue;
    const std::uint64_t child = m->slotMask[j] | (std::uint64_t(1) << r);
    const SearchResult at = binarySearch(count, [&](int k) {
      const std::uint64_t other = masks[order[k]];
      return other < child ? -1 : (other > child ? 1 : 0);
    });
    if (at.found) continue;
    if (count >= M) {
      if (firstValid == 0) firstValid = std::int8_t(-(level + 1));
      break;
    }
    masks[count] = child;
    m->candidateLevel[s * M + count] = std::int16_t(level + 1);
    for (int k = count; k > at.position; --k) order[k] = order[k - 1];
    order[at.position] = std::int16_t(count);
    ++count;
    gx::atomicAddU32(&m->status->pendingCandidates, 1);
  }
  m->sampleCandidateCount[s] = std::int16_t(count);
}

}  // namespace tx4::gpu
