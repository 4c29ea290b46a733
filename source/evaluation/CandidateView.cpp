/*
 * Gathers what stays the same for every sample of one candidate, and builds the solver from the
 * same matrix slot. The sizes are clamped first, because the row scan and the solver's row spans
 * both run up to R or nC over fixed-size arrays. The view keeps references and spans, so the
 * settings and arrays must outlive it.
 */
#include "evaluation/CandidateView.h"

#include <cmath>
#include <span>

#include "solver/SampleSolver.h"

namespace tx4 {

namespace {

constexpr double COEFFICIENT_ZERO = 1e-7;

std::int32_t clampCount(std::int32_t n, std::int32_t most) { return n < 0 ? 0 : (n > most ? most : n); }

// `kind` counts from 1; a kind of 0 would index before both arrays.
bool kindPresent(const ModelDefinition& model, const StaticData& statics, int kind) {
  return model.IICSPCLCRVS[kind - 1] > 0 || statics.IICSTCDATACOLS[kind - 1] > 0;
}

}  // namespace

// Density and P velocity without any S kind give {true, false, false}: M alone.
ModuliAvailability moduliAvailability(const ModelDefinition& model, const StaticData& statics) {
  const bool density = kindPresent(model, statics, KIND_DENSITY);
  const bool p = kindPresent(model, statics, KIND_P_VELOCITY) ||
                 kindPresent(model, statics, KIND_COMPRESSIONAL_SLOWNESS);
  const bool s = kindPresent(model, statics, KIND_S_VELOCITY) || kindPresent(model, statics, KIND_SHEAR_SLOWNESS);
  return {density && p, density && s, density && p && s};
}

CandidateView describeCandidate(const OptimisationSettings& settings, const JobArrays& arrays, std::int32_t slot) {
  CandidateView view{settings, arrays, slot, 0, 0, {}, {}, {}, {}};
  view.R = clampCount(settings.model.NNCMDLROWS, MAXMODELROWS);
  view.nC = clampCount(settings.model.NNCMNRLS, MAXMODELCOLS);
  view.moduli = moduliAvailability(settings.model, settings.statics);

  // The sample rock physics takes mutable tables because the reader writes
  // through the same type; the evaluation only reads them.
  auto& data = const_cast<std::vector<double>&>(arrays.DDCSAMPDATA.vector());
  view.samples.DDCSAMPDATA = std::span<double>(data);
  view.samples.rows = static_cast<std::int32_t>(arrays.DDCSAMPDATA.rows());
  view.samples.DDCSTCDATA = std::span<const double>(arrays.DDCSTCDATA.vector());
  view.samples.staticColumns = static_cast<std::int32_t>(arrays.DDCSTCDATA.rows());
  view.samples.NNCSAMPLES = arrays.NNCSAMPLES;

  const ModelMatrices& matrices = settings.matrices;
  for (int i = 1; i <= view.R; ++i) {
    bool anyAbove = false, allFinite = true;
    for (int j = 1; j <= view.nC; ++j) {
      const double a = matrices.mdl(i, j, slot);
      // A non-finite coefficient never sets anyAbove: a row of infinity and 0.5 is explained but
      // not scored as an inequality, and one of infinity and 0 is neither. Exactly 1e-7 still
      // counts as zero.
      if (!std::isfinite(a)) allFinite = false;
      else if (std::fabs(a) > COEFFICIENT_ZERO) anyAbove = true;
    }
    view.rowExplained[i - 1] = anyAbove;
    view.rowScoredAsInequality[i - 1] = settings.model.IICROWRELN[i - 1] != 0 && allFinite && anyAbove;
  }
  return view;
}

void newCandidateSolver(SampleSolver& solver, const CandidateView& view) {
  const ModelDefinition& model = view.settings.model;
  // Taking the column by reference keeps the span on the model's own storage; a by-value parameter
  // would leave it dangling.
  const auto first = [&view](const auto& column) { return std::span<const std::int32_t>(column.data(), view.R); };
  const SolverRowMetadata rows{first(model.IICROWRELN), first(model.IICROWISCRV), first(model.IICROWISAUTO)};
  NEWSOLVER(solver, MAXMODELROWS, MAXMODELCOLS, view.R, view.nC, view.settings.matrices.modelMatrix(view.slot).data(),
            model.DDCMDLTOLS.data(), rows, view.settings.solver);
}

}  // namespace tx4
