// Latin hypercube fill of a block of G2 individuals.
//
// Each coefficient's range [lo, hi] is cut into n equal strata, n being the
// block's size, and over the block every stratum of every coefficient is used
// exactly once; the strata of different coefficients are paired at random.
// The placement puts a value at a graded position inside its stratum (1), at a
// random position between 5% and 95% of it (3), or at its centre (other).
#pragma once

#include <cstdint>
#include <vector>

#include "optimisers/RandomGenerators.h"
#include "optimisers/RealTable.h"

namespace tx4 {

// FILLLATINHYPERCUBE: overwrites rows first..last of `individuals` (all its
// columns) with a Latin hypercube sample within `limits` (one row per column
// of `individuals`, lower limit in column 1, upper in column 2). A block with
// first < 1, last beyond the rows or fewer than three individuals is left
// unchanged and draws nothing. Otherwise it draws, individual by individual
// and coefficient by coefficient, one number for the stratum and, with
// placement 3, a second one for the position.
void FILLLATINHYPERCUBE(RealTableView individuals, ConstRealTableView limits, std::int32_t first,
                        std::int32_t last, std::int32_t placement, UniformSource& rng);

// One block of a Latin hypercube plan: rows first..last, their placement.
struct LatinHypercubeBlock {
  std::int32_t first = 0;
  std::int32_t last = 0;
  std::int32_t placement = 0;
  bool operator==(const LatinHypercubeBlock&) const = default;
};

// The fixed-size block plan for a population of P and a block size T
// (meant for 4 <= T <= 20): the first min(P, 10) individuals are in no block,
// then blocks of T individuals follow, the last one ending at P; the first
// block has placement 1 and every later one placement 3.
std::vector<LatinHypercubeBlock> fixedSizeBlockPlan(std::int32_t P, std::int32_t T);

}  // namespace tx4
