// The read-only face of one built candidate for the per-sample steps.
//
// A CandidateView names the evaluation slot whose model matrix was just
// built, the model's size, the sample arrays and the facts that depend only
// on the candidate's matrix (which rows a mineral can explain, which rows the
// version-343 metric scores as inequalities), worked out once per candidate
// instead of once per sample. The per-sample steps run on many threads at
// once and only read it.
#pragma once

#include <array>
#include <cstdint>

#include "evaluation/SampleRockPhysics.h"
#include "core/JobArrays.h"
#include "core/Settings.h"

namespace tx4 {

struct SampleSolver;

// Which moduli a sample can have, from the model's special curves and static
// columns: M needs density and P (P velocity or compressional slowness), MU
// density and S (S velocity or shear slowness), K all three.
struct ModuliAvailability {
  bool M = false;
  bool MU = false;
  bool K = false;
};

// From IICSPCLCRVS and IICSTCDATACOLS: a kind is present when either names a
// row or column (value above 0).
ModuliAvailability moduliAvailability(const ModelDefinition& model, const StaticData& statics);

struct CandidateView {
  const OptimisationSettings& settings;
  const JobArrays& arrays;
  std::int32_t slot = 1;
  std::int32_t R = 0;   // NNCMDLROWS within 0..63
  std::int32_t nC = 0;  // NNCMNRLS within 0..63
  ModuliAvailability moduli;
  // The sample tables as the sample rock physics reads them (never written
  // through this view).
  SampleValues samples;
  // Row i at [i - 1]: some coefficient of the row exceeds 1e-7 in magnitude,
  // so a mineral can explain an observation of it.
  std::array<bool, MAXMODELROWS> rowExplained{};
  // Row i at [i - 1]: an inequality row (relation not 0) whose coefficients
  // are all finite and not all within 1e-7 of 0; the version-343 metric
  // penalises only such rows.
  std::array<bool, MAXMODELROWS> rowScoredAsInequality{};
};

// The view of the candidate whose model matrix is built in `slot` (1..4).
// Build it again after every BUILDMODELMATRIX of the slot.
CandidateView describeCandidate(const OptimisationSettings& settings, const JobArrays& arrays, std::int32_t slot);

// NEWSOLVER for the candidate of the view: its model matrix, its R rows with
// the model's row tolerances and relations, and the solver settings.
void newCandidateSolver(SampleSolver& solver, const CandidateView& view);

}  // namespace tx4
