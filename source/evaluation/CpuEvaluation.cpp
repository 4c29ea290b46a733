#include "evaluation/CpuEvaluation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <omp.h>

#include "core/JobArrays.h"
#include "core/Output.h"
#include "evaluation/OpenMpRuntime.h"

namespace tx4 {

namespace {

// Layout of one block's sums in SlotEvaluationState::blockSums.
constexpr std::size_t BLOCK_COUNT = 0, BLOCK_METRIC = 1, BLOCK_PENALTY = 2, BLOCK_ERROR = 3,
                      BLOCK_PENALTY_TIMES_ERROR = 4, BLOCK_FLAGS = 5, BLOCK_FRACTIONS = 6;

std::int32_t blockCount(std::int32_t n) { return (n + REDUCTION_BLOCK_SAMPLES - 1) / REDUCTION_BLOCK_SAMPLES; }

// Sums of one evaluation: block sums added in block order.
struct Accumulators {
  double metric = 0.0, penalty = 0.0, error = 0.0, penaltyTimesError = 0.0, count = 0.0, flags = 0.0;
  std::array<double, MAXMODELCOLS> DDMNRLTOT{};
};

// Progress of one evaluation: the finished count and the records written.
// The records are those of one thread finishing the samples one by one: for
// each count in turn, its percentage when that is above the last one
// written, so each percentage is written once and in order whatever the
// team. A thread that finishes a sample takes the writer's mark when it is
// free and writes the records of every count finished so far; a thread that
// finds the mark taken goes on without waiting, and the holder looks again
// for counts finished meanwhile before it leaves (sequentially consistent
// operations: either the holder sees the count, or the thread that made it
// finds the mark free).
struct Progress {
  bool on = false;
  bool write = false;
  std::int64_t total = 0;
  std::atomic<std::int64_t> finished{0};
  std::atomic<bool> writing{false};
  std::int64_t writtenCount = 0;  // counts whose records are out; read and written under the mark
  std::int64_t lastWritten = 0;   // under the mark

  void sampleFinished() {
    finished.fetch_add(1);
    if (!write) return;
    while (!writing.exchange(true)) {
      const std::int64_t count = finished.load();
      for (; writtenCount < count; ++writtenCount) {
        const std::int64_t pct = progressPercent(writtenCount + 1, total);
        if (pct > lastWritten) {
          FreeRecord("*SamplePct ").integer(pct).emit();
          lastWritten = pct;
        }
      }
      writing.store(false);
      if (finished.load() == count) return;
    }
  }
};

// Makes sure the slot's per-sample buffers hold n samples and its thread
// columns T threads. The done marks and pass numbers are written by the first
// pass's loop for every sample, so they are not cleared here. Throws
// std::bad_alloc.
void prepareBuffers(SlotEvaluationState& state, std::int32_t n, int threads, int nC) {
  const std::size_t samples = static_cast<std::size_t>(n);
  if (state.BBSAMPDONE.size() < samples) state.BBSAMPDONE.resize(samples);
  if (state.solvedInPass.size() < samples) state.solvedInPass.resize(samples);
  const std::size_t stride = static_cast<std::size_t>(CONTRIBUTION_FRACTIONS + nC);
  if (state.contributions.size() < samples * stride) state.contributions.resize(samples * stride);
  const std::size_t blocks = static_cast<std::size_t>(blockCount(n));
  if (state.blockSums.size() < blocks * (BLOCK_FRACTIONS + static_cast<std::size_t>(nC)))
    state.blockSums.resize(blocks * (BLOCK_FRACTIONS + static_cast<std::size_t>(nC)));
  while (static_cast<int>(state.threads.size()) < threads) {
    auto columns = std::make_unique<SampleThreadColumns>();
    columns->workspace = NEWSOLVEWORKSPACE(MAXMODELROWS, MAXMODELCOLS);
    state.threads.push_back(std::move(columns));
  }
}

// Sums of the counted samples solved in this pass among samples(k) for k in
// [from, to) (0-based sample numbers in ascending order, within one block),
// in that order.
template <typename Samples>
void sumSamples(Samples samples, std::int32_t from, std::int32_t to, std::int32_t pass,
                const std::int32_t* solvedInPass, const double* contributions, std::size_t stride, int nC,
                double* out) {
  double count = 0.0, metric = 0.0, penalty = 0.0, error = 0.0, penaltyTimesError = 0.0, flags = 0.0;
  double fractions[MAXMODELCOLS] = {};
  for (std::int32_t k = from; k < to; ++k) {
    const std::int32_t s = samples(k);
    if (solvedInPass[s] != pass) continue;
    const double* in = contributions + static_cast<std::size_t>(s) * stride;
    metric += in[CONTRIBUTION_METRIC];
    penalty += in[CONTRIBUTION_PENALTY];
    error += in[CONTRIBUTION_ERROR];
    penaltyTimesError += in[CONTRIBUTION_PENALTY] * in[CONTRIBUTION_ERROR];
    count += 1.0;
    flags += in[CONTRIBUTION_FLAG];
    for (int j = 0; j < nC; ++j) fractions[j] += in[CONTRIBUTION_FRACTIONS + j];
  }
  out[BLOCK_COUNT] = count;
  out[BLOCK_METRIC] = metric;
  out[BLOCK_PENALTY] = penalty;
  out[BLOCK_ERROR] = error;
  out[BLOCK_PENALTY_TIMES_ERROR] = penaltyTimesError;
  out[BLOCK_FLAGS] = flags;
  for (int j = 0; j < nC; ++j) out[BLOCK_FRACTIONS + j] = fractions[j];
}

// Sums of the counted samples of block b (samples b*B+1 .. (b+1)*B) solved in
// this pass, in sample order.
void sumBlock(std::int32_t b, std::int32_t n, std::int32_t pass, const std::int32_t* solvedInPass,
              const double* contributions, std::size_t stride, int nC, double* out) {
  const std::int32_t first = b * REDUCTION_BLOCK_SAMPLES;
  const std::int32_t last = std::min(n, first + REDUCTION_BLOCK_SAMPLES);
  sumSamples([](std::int32_t s) { return s; }, first, last, pass, solvedInPass, contributions, stride, nC, out);
}

// Adds one block's sums to the evaluation's.
void addBlock(const double* in, int nC, Accumulators& sums) {
  sums.count += in[BLOCK_COUNT];
  sums.metric += in[BLOCK_METRIC];
  sums.penalty += in[BLOCK_PENALTY];
  sums.error += in[BLOCK_ERROR];
  sums.penaltyTimesError += in[BLOCK_PENALTY_TIMES_ERROR];
  sums.flags += in[BLOCK_FLAGS];
  for (int j = 0; j < nC; ++j) sums.DDMNRLTOT[static_cast<std::size_t>(j)] += in[BLOCK_FRACTIONS + j];
}

// Adds a later pass's sums block by block: the blocks that hold its samples
// (memberList[from .. to), ascending), each summed over those samples alone.
// The same bits as summing every block of the pass, whose other blocks hold
// nothing of it, and no work for them.
void addMemberBlocks(const std::int32_t* memberList, std::int32_t from, std::int32_t to, std::int32_t pass,
                     const std::int32_t* solvedInPass, const double* contributions, std::size_t stride, int nC,
                     Accumulators& sums) {
  double block[BLOCK_FRACTIONS + MAXMODELCOLS];
  const auto sample = [memberList](std::int32_t k) { return memberList[k] - 1; };
  for (std::int32_t k = from; k < to;) {
    const std::int32_t b = sample(k) / REDUCTION_BLOCK_SAMPLES;
    std::int32_t end = k + 1;
    while (end < to && sample(end) / REDUCTION_BLOCK_SAMPLES == b) ++end;
    sumSamples(sample, k, end, pass, solvedInPass, contributions, stride, nC, block);
    addBlock(block, nC, sums);
    k = end;
  }
}

// A later pass with fewer samples than this runs on one thread.
constexpr std::int32_t kSmallPassSamples = 64;

// What one pass of the sample loop reads. SOLVEMODELCPU sets it up once per
// evaluation and raises `pass` between passes.
struct SamplePass {
  const CandidateView& view;
  const OptimisationSettings& settings;
  JobArrays& arrays;          // DDCSEISMODELD is written
  SampleSolver& solver;       // shared; only its cache grows during a pass
  const double* A;            // the slot's model matrix, 63 x 63
  std::int32_t N;             // samples
  int R, nC;                  // model rows and mineral columns
  bool seismic;               // SEISMIC_MODEL_AMPLITUDE
  std::int32_t pass;          // this pass, from 1
  const std::int32_t* groupOf;  // per sample, the pass that solves it
  const std::int32_t* memberList;  // the samples of each group, group by group
  const std::int32_t* members;     // this pass's: memberList[members[0] .. members[1])
};

// EVALUATESAMPLESPARALLEL: the body of one pass's parallel region, called
// by every thread of the region (it holds the region's worksharing loop).
// [in] p: the pass. [in,out] state: BBSAMPDONE (N entries); the calling
// thread's columns; per counted sample solved in this pass, its
// contributions and solvedInPass := pass (the first pass sets every sample's
// done mark and pass number); in the first pass, the block sums of the
// contributions; team := the region's thread count; loopSeconds grows by the region's time.
// [in,out] progress: counts finished samples and writes "*SamplePct ".
// The first pass's samples are 1..N, a later pass's those of its group;
// they go to the threads by the static schedule, one contiguous block each,
// taken in ascending order. For a sample not yet done:
//   1. uncounted while seismic modelling is off: marked done, nothing else;
//   2. of another pass's group (tolerances that the solver's do not
//      stand for): left for a later pass;
//   3. otherwise marked done, its logs loaded, SOLVESAMPLE run and the rows
//      modelled; a counted sample's metric, penalty, error, flag and final
//      fractions go to its own contribution slot; with seismic modelling on
//      its modelled density and velocities are stored.
// In the first pass the same threads then add the contributions block by
// block. With `alone` a later pass runs on the calling thread outside any
// region (which may be inside an outer one). Allocates nothing; a solver
// stop ends the process from here.
void EVALUATESAMPLESPARALLEL(const SamplePass& p, SlotEvaluationState& state, Progress& progress,
                             bool alone = false) {
  const int R = p.R, nC = p.nC;
  const std::size_t stride = static_cast<std::size_t>(CONTRIBUTION_FRACTIONS + nC);
  const std::int32_t* metricFlags = p.arrays.IICSAMPMTRC.data();
  const double* sampleTolerances = p.arrays.DDCSAMPTOLS.data();
  std::uint8_t* done = state.BBSAMPDONE.data();
  std::int32_t* solvedInPass = state.solvedInPass.data();
  double* contributions = state.contributions.data();
  const int thread = alone ? 0 : omp_get_thread_num();
  const bool master = thread == 0;
  const double started = master ? omp_get_wtime() : 0.0;
  if (master) state.team = alone ? 1 : omp_get_num_threads();
  SampleThreadColumns& c = *state.threads[static_cast<std::size_t>(thread)];
  const auto solve = [&](std::int32_t i) {
    // The first pass sets every sample's marks.
    if (p.pass == 1) {
      done[i - 1] = 0;
      solvedInPass[i - 1] = 0;
    } else if (done[i - 1]) {
      return;
    }
    const bool counted = metricFlags[i - 1] != 0;
    if (!counted && !p.seismic) {
      done[i - 1] = 1;
      return;
    }
    if (p.groupOf[i - 1] != p.pass) return;
    const double* tolerances = sampleTolerances + static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(R);
    done[i - 1] = 1;
    loadSampleLogsInUse(p.view, i, c.DDTHRDLOGS.data(), c.DDTHRDRPQ.data());
    // The observed rows 1..R are the first R sample logs.
    c.DDTHRDSERR = SOLVESAMPLE(p.solver, *c.workspace, R, c.DDTHRDLOGS.data(), nC, c.DDTHRDXRAW.data(),
                               c.DDTHRDXNRM.data(), c.DDTHRDIMPR, c.LLTHRDCODE, false, i);
    modelSampleRows(p.A, R, nC, c.DDTHRDXRAW.data(), c.DDTHRDXNRM.data(), c.DDTHRDBRAW.data(), c.DDTHRDBSLV.data());
    if (counted) {
      const SolvedSample solved{i,
                                c.DDTHRDXRAW.data(),
                                c.DDTHRDXNRM.data(),
                                c.DDTHRDLOGS.data(),
                                c.DDTHRDBRAW.data(),
                                c.DDTHRDBSLV.data(),
                                tolerances,
                                c.DDTHRDRPQ.data(),
                                c.DDTHRDSERR};
      const SampleMetricResult m = computeSelectedSampleMetric(p.view, solved, c.DDTHRDROCK.data());
      double* out = contributions + static_cast<std::size_t>(i - 1) * stride;
      out[CONTRIBUTION_METRIC] = m.metric;
      out[CONTRIBUTION_PENALTY] = m.penalty;
      out[CONTRIBUTION_ERROR] = m.error;
      out[CONTRIBUTION_FLAG] = m.flag;
      std::copy(c.DDTHRDXNRM.begin(), c.DDTHRDXNRM.begin() + nC, out + CONTRIBUTION_FRACTIONS);
      solvedInPass[i - 1] = p.pass;
    }
    if (p.seismic)
      STORESEISMICMODELINPUTS(p.settings, p.view.samples, R, c.DDTHRDBSLV.data(), i, p.arrays.DDCSEISMODELD);
    if (progress.on) progress.sampleFinished();
  };
  const std::size_t blockStride = BLOCK_FRACTIONS + static_cast<std::size_t>(nC);
  const std::int32_t blocks = blockCount(p.N);
  if (p.pass == 1) {
#pragma omp for schedule(static)
    for (std::int32_t i = 1; i <= p.N; ++i) solve(i);
    // The contributions of this pass, block by block.
#pragma omp for schedule(static)
    for (std::int32_t b = 0; b < blocks; ++b)
      sumBlock(b, p.N, p.pass, solvedInPass, contributions, stride, nC,
               state.blockSums.data() + static_cast<std::size_t>(b) * blockStride);
  } else if (alone) {
    for (std::int32_t k = p.members[0]; k < p.members[1]; ++k) solve(p.memberList[k]);
  } else {
    // A later pass solves only its group's samples (their sums are added
    // after the region, block by block).
#pragma omp for schedule(static)
    for (std::int32_t k = p.members[0]; k < p.members[1]; ++k) solve(p.memberList[k]);
  }
  if (master) state.loopSeconds += omp_get_wtime() - started;
}

}  // namespace

int sampleLoopThreadCount(int maxThreads) {
  if (maxThreads < 1) return 1;
  return maxThreads >= 6 ? maxThreads - 1 : maxThreads;
}

bool sampleProgressSwitch(const GaSettings& ga) { return ga.GA_NUM_GENERATIONS < 2 && ga.GA_POPULATION_SIZE < 2; }

std::int64_t progressPercent(std::int64_t done, std::int64_t total) {
  return total > 0 ? done * 100 / total : 0;
}

const SolveGroups& sampleGroupsOf(EvaluationContext& context, const SampleSolver& solver) {
  const JobArrays& a = context.arrays;
  const int R = solver.SYSTEM.NROWS();
  const std::int32_t N = a.NNCSAMPLES < 0 ? 0 : a.NNCSAMPLES;
  const bool seismic = context.settings.seismic.SEISMIC_MODEL_AMPLITUDE;
  std::unique_ptr<SampleGroups>& kept = context.sampleGroups;
  const std::size_t modelBytes = static_cast<std::size_t>(R) * sizeof(double);
  if (kept && kept->tolerances == a.DDCSAMPTOLS.generation() && kept->flags == a.IICSAMPMTRC.generation() &&
      kept->samples == N && kept->rows == R && kept->seismic == seismic &&
      std::memcmp(kept->model.data(), solver.modelTolerances.data(), modelBytes) == 0)
    return kept->groups;
  if (!kept) kept = std::make_unique<SampleGroups>();
  kept->tolerances = a.DDCSAMPTOLS.generation();
  kept->flags = a.IICSAMPMTRC.generation();
  kept->samples = N;
  kept->rows = R;
  kept->seismic = seismic;
  std::memcpy(kept->model.data(), solver.modelTolerances.data(), modelBytes);
  // (A sample without a metric flag counts as one the evaluation solves.)
  std::vector<std::uint8_t> evaluated(static_cast<std::size_t>(N));
  const std::size_t flags = a.IICSAMPMTRC.size();
  for (std::size_t i = 0; i < evaluated.size(); ++i)
    evaluated[i] = seismic || i >= flags || a.IICSAMPMTRC.data()[i] != 0;
  groupSamplesBySolve(solver, R, N, a.DDCSAMPTOLS.data(), evaluated.data(), kept->groups);
  return kept->groups;
}

SlotEvaluationState& slotState(EvaluationContext& context, std::int32_t slot) {
  std::unique_ptr<SlotEvaluationState>& state = context.slotStates.at(static_cast<std::size_t>(slot - 1));
  if (!state) state = std::make_unique<SlotEvaluationState>();
  return *state;
}

void SOLVEMODELCPU(EvaluationContext& context, std::int32_t /*individual*/, std::int32_t slot, SolveStatistics& r) {
  OptimisationSettings& settings = context.settings;
  JobArrays& arrays = context.arrays;
  const CandidateView view = describeCandidate(settings, arrays, slot);
  const int R = view.R, nC = view.nC;
  const bool seismic = settings.seismic.SEISMIC_MODEL_AMPLITUDE;

  r.DDAVGFRACS.fill(-1.0);
  r.meanError = r.meanPenalty = r.meanErrorPenalty = r.meanMetric = r.meanFitNorm = r.conditionNumber = -1.0;
  r.penalisedSamples = 0.0;
  if (seismic) std::fill(arrays.DDCSEISMODELD.vector().begin(), arrays.DDCSEISMODELD.vector().end(), 0.0);

  // An evaluation either solves every sample or stops the run: a candidate
  // left unevaluated would let the optimiser rank nothing and report success.
  const std::int32_t N = arrays.NNCSAMPLES < 0 ? 0 : arrays.NNCSAMPLES;
  const std::size_t tableSize = static_cast<std::size_t>(R) * static_cast<std::size_t>(N);
  const bool tablesHold = arrays.DDCSAMPTOLS.size() >= tableSize && arrays.DDCSAMPDATA.size() >= tableSize &&
                          arrays.IICSAMPMTRC.size() >= static_cast<std::size_t>(N) &&
                          (N == 0 || arrays.DDCSAMPTOLS.rows() == static_cast<std::size_t>(R));
  if (!tablesHold) throw std::logic_error("SOLVEMODELCPU: the sample tables hold fewer samples than the job");

  SlotEvaluationState& state = slotState(context, slot);
  SampleSolver& solver = state.solver;
  newCandidateSolver(solver, view);
  r.conditionNumber = solver.SYSTEM.CONDITION;

  const int saved = omp_get_dynamic();
  const int maxThreads = omp_get_max_threads();
  const int loopThreads = sampleLoopThreadCount(maxThreads);
  const int T = std::max(1, maxThreads);
  // Work arrays that cannot be had stop the run as memory running out does
  // anywhere (the exception reaches the entry point, or the process's stop
  // from inside a parallel region).
  if (allocationRefused("SOLVEMODELCPU")) throw std::bad_alloc();
  prepareBuffers(state, N, T, nC);

  // The log values above the model's rows stay not-a-number for the whole
  // evaluation; each sample writes only rows 1..R.
  for (int t = 0; t < T; ++t) {
    std::array<double, MAXMODELROWS>& logs = state.threads[static_cast<std::size_t>(t)]->DDTHRDLOGS;
    std::fill(logs.begin() + R, logs.end(), std::numeric_limits<double>::quiet_NaN());
  }

  Progress progress;
  progress.on = sampleProgressSwitch(settings.ga);
  progress.write = progress.on && settings.control.CONTROL_WRITE_TO_STDOUT;
  progress.total = N;

  const DenormalModes modes;
  Accumulators sums;
  const SolveGroups& groups = sampleGroupsOf(context, solver);
  SamplePass p{view,  settings, arrays,  solver, settings.matrices.modelMatrix(slot).data(), N, R, nC, seismic, 0,
               groups.groupOf.data(), groups.members.data(), groups.start.data()};
  const double* sampleTolerances = arrays.DDCSAMPTOLS.data();
  const double* blockSums = state.blockSums.data();
  const std::int32_t blocks = blockCount(N);
  const std::size_t blockStride = BLOCK_FRACTIONS + static_cast<std::size_t>(nC);
  state.loopSeconds = 0.0;

  // One pass per group of the evaluated samples, the first with the
  // model's tolerances, each further one with its first sample's.
  const std::int32_t passes = std::max<std::int32_t>(1, groups.evaluatedGroups);
  for (std::int32_t& pass = p.pass; pass < passes;) {
    ++pass;
    int team = loopThreads;
    if (pass > 1) {
      const std::int32_t first = groups.first[static_cast<std::size_t>(pass - 1)];
      UPDATETOLERANCES(solver, R, sampleTolerances + static_cast<std::size_t>(first - 1) * static_cast<std::size_t>(R));
      p.members = groups.start.data() + (pass - 1);
      // A small group is solved by this thread alone, without a region: a
      // team would cost more than it saves (the figures do not depend on
      // the team).
      if (p.members[1] - p.members[0] < kSmallPassSamples) team = 1;
    }
    if (team == 1 && pass > 1) {
      EVALUATESAMPLESPARALLEL(p, state, progress, true);
    } else {
      omp_set_dynamic(1);
      letIdleThreadsSleep();
#pragma omp parallel num_threads(team)
      {
        modes.apply();
        EVALUATESAMPLESPARALLEL(p, state, progress);
      }
      omp_set_dynamic(saved);
    }

    if (pass == 1) {
      for (std::int32_t b = 0; b < blocks; ++b) addBlock(blockSums + static_cast<std::size_t>(b) * blockStride, nC, sums);
    } else {
      addMemberBlocks(groups.members.data(), p.members[0], p.members[1], pass, state.solvedInPass.data(),
                      state.contributions.data(), static_cast<std::size_t>(CONTRIBUTION_FRACTIONS + nC), nC, sums);
    }
  }
  state.passes = p.pass;

  const double n = sums.count;
  r.meanError = sums.error / n;
  r.meanPenalty = sums.penalty / n;
  r.meanErrorPenalty = sums.penaltyTimesError / n;
  r.meanMetric = sums.metric / n;
  r.penalisedSamples = sums.flags;
  for (int j = 0; j < nC; ++j) r.DDAVGFRACS[static_cast<std::size_t>(j)] = sums.DDMNRLTOT[static_cast<std::size_t>(j)] / n;
}

}  // namespace tx4
