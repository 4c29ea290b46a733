/*
 * Turns a flat coefficient vector into one slot's model matrix. Each build wipes the slot, loads
 * raw values, adds linked contributions in repeated passes, copies the linked block and hands it
 * to the rock physics before unusable rows are zeroed. The stages share the slot's planes and must
 * run in this order, since each reads what the one before left there.
 */
#include "evaluation/ModelMatrix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluation/RockPhysics.h"
#include "core/MissingValues.h"
#include "core/Output.h"
#include "core/Stop.h"

namespace tx4 {

namespace {

constexpr double LINK_FACTOR_ZERO = 1e-7;
constexpr int MAX_LINK_PASSES = 10;

[[noreturn]] void stopUnresolvedLinks(const ControlSettings& control) {
  failJob(control.CONTROL_WRITE_TO_STDOUT, 30001, FreeRecord("*** TX4 Error: Unresolved coefficient links!"));
}

// A factor that is not-a-number fails the comparison, so such a coefficient counts as unlinked and
// keeps its own value.
bool isLinked(const ModelDefinition& model, int i, int j) {
  return model.linkTarget(i, j, 1) > 0 && model.linkTarget(i, j, 2) > 0 &&
         std::abs(model.linkFactor(i, j)) > LINK_FACTOR_ZERO;
}

// The cleared link flags and zeros matter beyond the loaded block: a link aimed at a table cell
// outside it finds that cell resolved with value 0 and so adds nothing.
void resetSlot(ModelMatrices& m, int s) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto first = static_cast<std::ptrdiff_t>(ModelMatrices::at(1, 1, s));
  const auto last = first + MAXCOEFFS;
  std::fill(m.DDCCOFMATRIX.begin() + first, m.DDCCOFMATRIX.begin() + last, 0.0);
  std::fill(m.DDCLNDMATRIX.begin() + first, m.DDCLNDMATRIX.begin() + last, 0.0);
  std::fill(m.IICMDLNEEDSLNK.begin() + first, m.IICMDLNEEDSLNK.begin() + last, 0);
  std::fill(m.DDCMDLMATRIX.begin() + first, m.DDCMDLMATRIX.begin() + last, nan);
}

// One pass over the pending coefficients. A coefficient resolved earlier in
// the pass counts as resolved for the rest of it. Returns true while some
// coefficient still waits for its target.
bool resolveLinkPass(const ModelDefinition& model, ModelMatrices& m, int s, int rows, int columns) {
  // Links to earlier cells resolve within one pass, links to later cells need one pass each. With
  // (1,1) linked to (2,1) and (2,1) to an unlinked (3,1), pass 1 resolves only (2,1) and returns
  // true; pass 2 resolves (1,1) and returns false.
  bool waiting = false;
  for (int i = 1; i <= rows; ++i) {
    for (int j = 1; j <= columns; ++j) {
      if (m.needsLink(i, j, s) != 1) continue;
      const int r = model.linkTarget(i, j, 1);
      const int c = model.linkTarget(i, j, 2);
      if (m.needsLink(r, c, s) == 1) {
        waiting = true;
        continue;
      }
      // The cell's own value acts as an offset: factor 0.5, target 2.0 and own value 0.1 give 1.1.
      // A missing target makes the result not-a-number too.
      m.lnd(i, j, s) = model.linkFactor(i, j) * m.lnd(r, c, s) + m.lnd(i, j, s);
      m.needsLink(i, j, s) = 0;
    }
  }
  return waiting;
}

// Takes the full row count, synthetic rows included, so it has to follow the rock physics that
// fills them.
void zeroNonFiniteRows(const ModelDefinition& model, ModelMatrices& m, int s, int columns) {
  const int rows = std::clamp(model.NNCMDLROWS, 0, MAXMODELROWS);
  for (int i = 1; i <= rows; ++i) {
    bool finite = true;
    for (int j = 1; j <= columns && finite; ++j) finite = ISFINITE(m.mdl(i, j, s));
    if (finite) continue;
    for (int j = 1; j <= columns; ++j) m.mdl(i, j, s) = 0.0;
  }
}

}  // namespace

void BUILDMODELMATRIX(std::int32_t nparm, std::span<const double> DDPARMS, std::int32_t slot,
                      const ModelDefinition& model, const StaticData& statics, const PenaltyTable& penalties,
                      const ControlSettings& control, ModelMatrices& matrices) {
  const int s = slot;
  resetSlot(matrices, s);

  const int columns = std::clamp(model.MODEL_NUM_MINERALS_COLUMNS, 0, MAXMODELCOLS);
  const int rows = std::clamp(model.NNCMDLROWS - model.NNCSYNTHROWS, 0, MAXMODELROWS);  // R': rows with coefficients
  const std::int64_t available = std::clamp<std::int64_t>(nparm, 0, static_cast<std::int64_t>(DDPARMS.size()));

  bool hasLinks = false;
  for (int i = 1; i <= rows; ++i) {
    for (int j = 1; j <= columns; ++j) {
      const std::int64_t k = std::int64_t{i - 1} * columns + (j - 1);
      const double value = k < available ? DDPARMS[static_cast<std::size_t>(k)] : std::numeric_limits<double>::quiet_NaN();
      matrices.cof(i, j, s) = value;
      matrices.lnd(i, j, s) = value;
      if (!isLinked(model, i, j)) continue;
      // The target must be a coefficient of the 63 x 63 table; anything
      // else can never be resolved.
      if (model.linkTarget(i, j, 1) > MAXMODELROWS || model.linkTarget(i, j, 2) > MAXMODELCOLS)
        stopUnresolvedLinks(control);
      // Flags for the whole block are set before the first pass; otherwise a later linked cell
      // would pass for resolved and its unlinked value would be used.
      matrices.needsLink(i, j, s) = 1;
      hasLinks = true;
    }
  }

  if (hasLinks) {
    bool waiting = true;
    for (int pass = 1; pass <= MAX_LINK_PASSES && waiting; ++pass)
      waiting = resolveLinkPass(model, matrices, s, rows, columns);
    if (waiting) stopUnresolvedLinks(control);
  }

  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= columns; ++j) matrices.mdl(i, j, s) = matrices.lnd(i, j, s);

  COMPUTEMODELROCKPHYSICS(s, model, statics, penalties, matrices);
  zeroNonFiniteRows(model, matrices, s, columns);
}

void BUILDMODELMATRIX(std::int32_t nparm, std::span<const double> DDPARMS, std::int32_t slot,
                      OptimisationSettings& settings) {
  BUILDMODELMATRIX(nparm, DDPARMS, slot, settings.model, settings.statics, settings.penalties, settings.control,
                   settings.matrices);
}

}  // namespace tx4
