// What the evaluation of a candidate reads and writes.
//
// EvaluationContext is the one object the optimisers' fitness function and
// the result writer work on: references to the optimisation's settings and
// job arrays, the few values that change from candidate to candidate
// (IICGENERATION, the best seismic correlation inside the settings), the
// services of the neighbouring subsystems, and the solver and thread
// workspaces that one candidate leaves for the next so that nothing is
// allocated per sample.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/JobArrays.h"
#include "core/Settings.h"
#include "core/SolveStatistics.h"

namespace tx4 {

// Seismic modelling as the fitness and the result writer use it. Both are
// called only while SEISMIC_MODEL_AMPLITUDE is on; when they are not
// provided the seismic step is left out and the correlation counts as 0, as
// without seismic modelling.
struct SeismicServices {
  // MODELSEISMIC: the synthetic traces DDCSEISOUTPUT from DDCSEISMODELD.
  std::function<void()> modelSeismic;
  // CORRELATESEISMIC: the correlation r of synthetic and recorded traces.
  std::function<double()> correlateSeismic;
  bool available() const { return modelSeismic && correlateSeismic; }
};

// SOLVEMODELCUDA: the GPU evaluation of the candidate built in `slot`; fills
// the device's values of r and DDAVGFRACS (NNCMNRLS entries) and returns
// true. The evaluation combines meanMetric from them. False: the device
// cannot give this candidate the CPU's figures, and the evaluation takes the
// CPU path for it; a hook that lost the device has also switched
// settings.control.BBCCUDAINUSE off, so every later candidate runs on the
// CPU as well.
using GpuCandidateSolve = std::function<bool(std::int32_t individual, std::int32_t slot, SolveStatistics& r)>;

// Solver, per-thread workspaces and per-sample buffers of one slot, kept
// from one candidate to the next (defined with the CPU evaluation).
struct SlotEvaluationState;

// The samples' tolerance groups, made once for the optimisation (defined
// with the CPU evaluation).
struct SampleGroups;

struct EvaluationContext {
  // The references must outlive the context. Settings and arrays are those
  // of a prepared optimisation.
  EvaluationContext(OptimisationSettings& settings, JobArrays& arrays);
  ~EvaluationContext();
  EvaluationContext(const EvaluationContext&) = delete;
  EvaluationContext& operator=(const EvaluationContext&) = delete;

  OptimisationSettings& settings;  // matrices and DDCBESTSEISCORR are written
  JobArrays& arrays;               // DDCSEISMODELD and DDCSEISOUTPUT are written
  // Generation number of the "*Individual " records: the run step sets it to
  // 1, the optimisers' report procedures raise it after each generation.
  std::int32_t IICGENERATION = 1;
  SeismicServices seismic;
  // The GPU path; the CPU path is taken while it is empty.
  GpuCandidateSolve solveOnGpu;
  // Created on a slot's first evaluation.
  std::array<std::unique_ptr<SlotEvaluationState>, NUMMODELSLOTS> slotStates;
  // Made on the first evaluation or results file that needs them.
  std::unique_ptr<SampleGroups> sampleGroups;
};

}  // namespace tx4
