// The evaluation of one candidate over all samples on OpenMP threads.
//
// All samples share one solver with one decomposition cache. The solver
// holds one tolerance vector, so the samples are solved in passes: a pass
// solves the samples whose tolerances read as the solver's, bit for bit
// (TOLERANCESPROPORTIONAL), and leaves the others; between passes the
// solver takes the tolerances of the lowest sample left over. Which pass
// solves a sample depends only on the tolerances, so the passes are found
// once for the optimisation (groupSamplesBySolve) and the results file
// solves each sample with the tolerances of its pass. Each pass is one
// parallel region with the static schedule: the first over every sample, a
// later one over its group's samples alone (on one thread when they are
// few), so that a pass costs its own samples only.
//
// Results do not depend on the thread count: every counted sample keeps its
// contributions (metric, penalty, error, flag, final fractions) in a buffer
// of its own. After each pass's sample loop the same threads add them up in
// fixed blocks of samples (each block in sample order), and the block sums
// are then added in block order, an order that depends only on the sample
// count (a later pass adds only the blocks that hold its samples: the others
// hold nothing of it). The per-sample values are the same bits on any thread
// too: a row combination's cache entry is formed the same way whichever
// sample or thread meets it first (formCombination).
//
// The solver, the per-thread work columns with their solver workspaces and
// the per-sample buffers belong to the evaluation slot and are kept from one
// candidate to the next, so the sample loop allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "evaluation/EvaluationContext.h"
#include "evaluation/SampleLogs.h"
#include "evaluation/SampleMetric.h"
#include "evaluation/RockBounds.h"
#include "solver/SampleSolver.h"
#include "solver/SolveSample.h"
#include "solver/ToleranceGroups.h"

namespace tx4 {

// The work columns of one thread of the sample loop.
struct alignas(64) SampleThreadColumns {
  std::array<double, MAXMODELROWS> DDTHRDLOGS{};
  std::array<double, NUMROCKQUANTITIES> DDTHRDRPQ{};
  std::array<double, MAXMODELCOLS> DDTHRDXRAW{};
  std::array<double, MAXMODELCOLS> DDTHRDXNRM{};
  std::array<double, MAXMODELROWS> DDTHRDBRAW{};
  std::array<double, MAXMODELROWS> DDTHRDBSLV{};
  std::array<double, NUMROCKPARMS> DDTHRDROCK{};
  double DDTHRDSERR = 0.0;
  double DDTHRDIMPR = 0.0;
  RowCode LLTHRDCODE = 0;
  std::unique_ptr<SolveWorkspace> workspace;
};

struct SlotEvaluationState {
  SampleSolver solver;
  std::vector<std::unique_ptr<SampleThreadColumns>> threads;
  std::vector<std::uint8_t> BBSAMPDONE;     // one writer per sample; never vector<bool>
  std::vector<std::int32_t> solvedInPass;   // pass that solved a counted sample, 0 none
  std::vector<double> contributions;        // per sample: metric, penalty, error, flag, nC fractions
  std::vector<double> blockSums;            // per block of samples: count and the contributions' sums
  std::int32_t passes = 0;                  // passes of the last evaluation
  std::int32_t team = 0;                    // threads the run-time gave the last pass
  double loopSeconds = 0.0;                 // wall time of the last evaluation's sample loops
};

// The samples' tolerance groups with what they were made from: the
// optimisation's tolerance and metric-flag arrays (by their creation), the
// sample and row counts, seismic modelling and the model's tolerances. The
// arrays' contents do not change after the preparation.
struct SampleGroups {
  std::uint64_t tolerances = 0, flags = 0;
  std::int32_t samples = -1;
  int rows = -1;
  bool seismic = false;
  std::array<double, MAXMODELROWS> model{};
  SolveGroups groups;
};

// The context's sample groups for a solver just built from the candidate
// (holding the model's tolerances), made when the context has none for the
// job's present arrays and settings.
const SolveGroups& sampleGroupsOf(EvaluationContext& context, const SampleSolver& solver);

// Samples' contribution layout in SlotEvaluationState::contributions.
inline constexpr int CONTRIBUTION_METRIC = 0;
inline constexpr int CONTRIBUTION_PENALTY = 1;
inline constexpr int CONTRIBUTION_ERROR = 2;
inline constexpr int CONTRIBUTION_FLAG = 3;
inline constexpr int CONTRIBUTION_FRACTIONS = 4;

// Samples per block of the sums.
inline constexpr std::int32_t REDUCTION_BLOCK_SAMPLES = 512;

// Threads of the sample loop for a run-time maximum of m: m - 1 from 6 up,
// else m (at least 1).
int sampleLoopThreadCount(int maxThreads);

// "*SamplePct " records are written when GA_NUM_GENERATIONS and
// GA_POPULATION_SIZE are both below 2.
bool sampleProgressSwitch(const GaSettings& ga);

// Integer percentage of done out of total, truncated, in 64 bits.
std::int64_t progressPercent(std::int64_t done, std::int64_t total);

// The slot's kept state, created on first use.
SlotEvaluationState& slotState(EvaluationContext& context, std::int32_t slot);

// SOLVEMODELCPU: evaluates the candidate built in `slot` (1..4) over all
// samples; `individual` is not read.
// [out] r: meanError, meanPenalty, meanErrorPenalty, meanMetric and
//   DDAVGFRACS(1..NNCMNRLS), the mean final fraction of each mineral, over
//   the counted samples; conditionNumber, of the solver's raw system;
//   penalisedSamples. meanFitNorm is -1.
// The means and mean fractions are not-a-number when no sample counts;
// DDAVGFRACS beyond NNCMNRLS is -1. With seismic modelling on every sample is
// solved and its modelled density and velocities go to DDCSEISMODELD.
// Throws std::bad_alloc when the work arrays cannot be had and
// std::logic_error when the sample tables cannot hold NNCSAMPLES samples:
// either stops the run (10015, 10016), as an unevaluated candidate must
// never take part in the ranking.
void SOLVEMODELCPU(EvaluationContext& context, std::int32_t individual, std::int32_t slot, SolveStatistics& r);

}  // namespace tx4
