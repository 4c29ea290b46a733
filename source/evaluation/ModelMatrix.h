// The model matrix of a candidate coefficient vector.
//
// The vector holds one coefficient per (row, column) of the log and automatic
// rows, row by row: coefficient (i, j) is DDPARMS[(i - 1) x nC + j - 1]. The
// build of an evaluation slot
//   1. copies the vector into DDCCOFMATRIX and DDCLNDMATRIX,
//   2. resolves the links: a linked coefficient (i, j) with target (r, c) and
//      factor f becomes f x LND(r, c) + LND(i, j), once its target is itself
//      resolved, in at most 10 passes over the block in row order,
//   3. copies the linked block into DDCMDLMATRIX and lets the rock physics
//      fill the mineral quantities and the synthetic rows,
//   4. zeroes every model row of DDCMDLMATRIX that holds a non-finite entry.
// Entries of DDCMDLMATRIX outside the model rows and columns are
// not-a-number.
#pragma once

#include <cstdint>
#include <span>

#include "core/Settings.h"

namespace tx4 {

// Builds slot `slot` (1..4) of `matrices` from the first nparm entries of
// DDPARMS. Coefficients beyond nparm (or beyond the span) count as missing,
// which zeroes their rows. A coefficient is linked when both target numbers
// are above 0 and |factor| > 1e-7; a link whose target lies outside the
// 63 x 63 coefficient table, or links still pending after 10 passes (a
// self-link, a cycle), write "*** TX4 Error: Unresolved coefficient links!"
// and "*JobFailed" while control.CONTROL_WRITE_TO_STDOUT is on, and stop with
// 30001. Writes only the slot's planes; no allocation.
void BUILDMODELMATRIX(std::int32_t nparm, std::span<const double> DDPARMS, std::int32_t slot,
                      const ModelDefinition& model, const StaticData& statics, const PenaltyTable& penalties,
                      const ControlSettings& control, ModelMatrices& matrices);

// The same on the settings of one optimisation, into settings.matrices.
void BUILDMODELMATRIX(std::int32_t nparm, std::span<const double> DDPARMS, std::int32_t slot,
                      OptimisationSettings& settings);

}  // namespace tx4
