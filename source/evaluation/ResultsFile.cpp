#include "evaluation/ResultsFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <omp.h>

#include "evaluation/CandidateEvaluation.h"
#include "evaluation/CandidateView.h"
#include "evaluation/CpuEvaluation.h"
#include "evaluation/ModelMatrix.h"
#include "evaluation/OpenMpRuntime.h"
#include "core/NanRules.h"
#include "evaluation/ResultsWriter.h"
#include "evaluation/RockBounds.h"
#include "evaluation/SampleLogs.h"
#include "evaluation/SampleMetric.h"
#include "core/MissingValues.h"
#include "core/Output.h"
#include "core/Stop.h"
#include "solver/SampleSolver.h"
#include "solver/SolveSample.h"
#include "solver/ToleranceGroups.h"

namespace tx4 {

namespace {

constexpr double TOLERANCE_ZERO = 1e-8;
// Fewest samples of a run that are solved on a team of threads.
constexpr std::int32_t MIN_PARALLEL_RUN = 64;

// One sample's part of the results: its metric and its curve record.
struct SampleResult {
  SampleMetricResult metric;
  Line record;
};

// Results that are lost fail the batch; the reason goes to standard error
// whether the records are on or not.
void warn(const OptimisationSettings& settings, std::string_view what, const std::string& name, int error) {
  reportLostResultsFile(what, name, error, settings.control.CONTROL_WRITE_TO_STDOUT);
}

double nullCoded(double v) {
  IEEETONULL(v);
  return v;
}

// Value i of a per-sample job array, not-a-number when it does not hold it.
template <typename T>
double sampleValue(const JobArray<T>& a, std::int32_t i) {
  if (i < 1 || static_cast<std::size_t>(i) > a.size()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(a(static_cast<std::size_t>(i)));
}

}  // namespace

std::string rowErrorField(double v) {
  if (v <= 99.999) return formatF(v, 8, 3);
  if (v <= 9999.999) return formatF(v, 10, 3);
  if (v <= 999999.999) return formatF(v, 12, 3);
  if (v <= 99999999.999) return formatF(v, 14, 3);
  if (v <= 9999999999.999) return formatF(v, 16, 3);
  return formatF(v, 20, 3);
}

void WRITEJOBRESULTS(EvaluationContext& context, std::int32_t nparm, std::span<const double> DDPARMS,
                     std::int32_t slot) {
  writeJobResultsInBlocks(context, nparm, DDPARMS, slot, RESULTS_BLOCK_SAMPLES);
}

void writeJobResultsInBlocks(EvaluationContext& context, std::int32_t nparm, std::span<const double> DDPARMS,
                             std::int32_t slot, std::int32_t blockSamples) {
  OptimisationSettings& settings = context.settings;
  JobArrays& arrays = context.arrays;
  if (settings.seismic.SEISMIC_MODEL_AMPLITUDE) {
    std::fill(arrays.DDCSEISOUTPUT.vector().begin(), arrays.DDCSEISOUTPUT.vector().end(), 0.0);
    std::fill(arrays.DDCSEISMODELD.vector().begin(), arrays.DDCSEISMODELD.vector().end(), 0.0);
  }

  const std::string name = trimBlanks(settings.control.OUTPUT_RESULTS);
  ResultsWriter out(name);
  if (!out.open()) {
    // The run goes on, but a driver must learn that its results are lost.
    warn(settings, "Unable to create results file: ", name, out.error());
    if (name.empty())
      writeWarning(settings.control.CONTROL_WRITE_TO_STDOUT,
                   "The settings name no results file: give its name after OUTPUT_RESULTS.");
    return;
  }

  BUILDMODELMATRIX(nparm, DDPARMS, slot, settings);
  const CandidateView view = describeCandidate(settings, arrays, slot);
  const int R = view.R, nC = view.nC;
  const ModelMatrices& matrices = settings.matrices;

  out.line(" *ResultCoeffStart");
  for (int r = 1; r <= R; ++r) {
    Line line;
    line.a("*ResultCoeff ", 13);
    for (int j = 1; j <= nC; ++j) line.f(matrices.cof(r, j, slot), 14, 5);
    out.line(line.str());
  }
  out.line(" *ResultCoeffFinish");

  const ModelDefinition& model = settings.model;
  auto solver = std::make_unique<SampleSolver>();
  newCandidateSolver(*solver, view);
  const double x = solver->SYSTEM.CONDITION;
  double multiplier = 1.0;
  APPLYCOEFFICIENTLIMITPENALTY(nparm, DDPARMS, multiplier, settings);
  APPLYMODELMATRIXPENALTY(x, multiplier, settings);

  out.line(Line().a("*ResultCurveStart ", 18).i(R, 16).i(nC, 16).str());

  const std::int32_t N = arrays.NNCSAMPLES < 0 ? 0 : arrays.NNCSAMPLES;
  const std::size_t tableSize = static_cast<std::size_t>(R) * static_cast<std::size_t>(N);
  // Results without the samples' curves are no results: the run stops.
  if (arrays.DDCSAMPTOLS.size() < tableSize || arrays.DDCSAMPDATA.size() < tableSize)
    throw std::logic_error("WRITEJOBRESULTS: the sample tables hold fewer samples than the job");
  const std::int32_t stored = N;

  const double* A = matrices.modelMatrix(slot).data();
  const bool seismic = settings.seismic.SEISMIC_MODEL_AMPLITUDE;
  // Every sample is solved with the tolerances the evaluation solved it with:
  // those of its group, the evaluation's pass (the samples outside the
  // metric, which the evaluation passes over without seismic modelling,
  // grouped after the others).
  // The samples are solved and their curve records formatted on the threads
  // of a sample loop, a block of samples at a time, so what is held does not
  // grow with the well: a block ends after blockSamples samples or at the
  // next sample of another group, whose tolerances the solver then takes
  // before the next block. A run of one group keeps its cache across blocks.
  // Each block's sums are taken and its records written in sample order.
  const std::int32_t block = std::max<std::int32_t>(1, std::min(blockSamples, std::max<std::int32_t>(1, stored)));
  const int maxThreads = omp_get_max_threads();
  const int loopThreads = sampleLoopThreadCount(maxThreads);
  std::vector<std::unique_ptr<SolveWorkspace>> workspaces(static_cast<std::size_t>(std::max(1, maxThreads)));
  for (auto& w : workspaces) w = NEWSOLVEWORKSPACE(MAXMODELROWS, MAXMODELCOLS);
  // The records are made on the loop's threads without allocating: each
  // place of the block holds room for the longest record (every field of
  // 20 characters and its blank) from the start.
  std::vector<SampleResult> results(static_cast<std::size_t>(block));
  const std::size_t recordFields = static_cast<std::size_t>(5 + nC + NUMROCKPARMS + 1 + 2 * R);
  for (SampleResult& result : results) result.record.reserve(13 + 21 * recordFields + 1);
  std::vector<double> differences(static_cast<std::size_t>(block) * static_cast<std::size_t>(R));
  const DenormalModes modes;
  const auto tolerancesOf = [&](std::int32_t i) {
    return arrays.DDCSAMPTOLS.data() + static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(R);
  };
  const SolveGroups& groups = sampleGroupsOf(context, *solver);
  const auto groupOf = [&](std::int32_t i) { return groups.groupOf[static_cast<std::size_t>(i - 1)]; };
  std::int32_t heldGroup = 1;  // the solver's: the model's tolerances

  // Sample i into place k of the block.
  const auto solveSample = [&](std::int32_t i, std::size_t k, SolveWorkspace& workspace) {
    const double* DDTOLS = tolerancesOf(i);
    std::array<double, MAXMODELROWS> DDSAMPLOGS{};
    std::array<double, NUMROCKQUANTITIES> rpq{};
    std::array<double, MAXMODELCOLS> DDXRAW{}, DDXNRM{};
    std::array<double, MAXMODELROWS> DDBRAW{}, DDBSLV{};
    std::array<double, NUMROCKPARMS> DDROCKPARMS{};
    LOADSAMPLELOGS(view, i, DDSAMPLOGS.data(), rpq.data());
    // The observed rows 1..R are the first R sample logs.
    const double* DDBOBS = DDSAMPLOGS.data();
    double improvement = 0.0;
    RowCode code = 0;
    const double best = SOLVESAMPLE(*solver, workspace, R, DDBOBS, nC, DDXRAW.data(), DDXNRM.data(), improvement,
                                    code, false, -1);
    modelSampleRows(A, R, nC, DDXRAW.data(), DDXNRM.data(), DDBRAW.data(), DDBSLV.data());
    double* DDBDFF = differences.data() + k * static_cast<std::size_t>(R);
    for (int r = 0; r < R; ++r) DDBDFF[r] = DDBSLV[r] - DDBOBS[r];
    const SolvedSample solved{i, DDXRAW.data(), DDXNRM.data(), DDBOBS, DDBRAW.data(),
                              DDBSLV.data(), DDTOLS, rpq.data(), best};
    SampleResult& result = results[k];
    result.metric = computeSelectedSampleMetric(view, solved, DDROCKPARMS.data());
    if (seismic) STORESEISMICMODELINPUTS(settings, view.samples, R, DDBSLV.data(), i, arrays.DDCSEISMODELD);

    Line& line = result.record;
    line.clear();
    line.a("*ResultCurve ", 13);
    WRITEREALADAPTIVERESULTS(line, nullCoded(static_cast<double>(i)));
    WRITEREALADAPTIVERESULTS(line, nullCoded(sampleValue(arrays.DDCSAMPWELL, i)));
    WRITEREALADAPTIVERESULTS(line, nullCoded(sampleValue(arrays.DDCSAMPMDL, i)));
    WRITEREALADAPTIVERESULTS(line, nullCoded(sampleValue(arrays.IICSAMPMTRC, i)));
    WRITEREALADAPTIVERESULTS(line, nullCoded(sampleValue(arrays.DDCSAMPDEP, i)));
    for (int j = 0; j < nC; ++j) WRITEREALADAPTIVERESULTS(line, nullCoded(DDXNRM[j]));
    for (double v : DDROCKPARMS) WRITEREALADAPTIVERESULTS(line, nullCoded(v));
    WRITEREALADAPTIVERESULTS(line, nullCoded(result.metric.penalty));
    for (int r = 0; r < R; ++r) WRITEREALADAPTIVERESULTS(line, nullCoded(DDBSLV[r]));
    for (int r = 0; r < R; ++r) WRITEREALADAPTIVERESULTS(line, nullCoded(DDBDFF[r]));
    line.a(" ");
  };

  std::array<double, MAXMODELROWS> DDBERR{};
  double metricSum = 0.0, errorSum = 0.0, penaltySum = 0.0;
  std::int32_t n = 0;
  for (std::int32_t first = 1; first <= stored;) {
    const std::int32_t group = groupOf(first);
    if (group != heldGroup) {
      const std::int32_t from = groups.first[static_cast<std::size_t>(group - 1)];
      UPDATETOLERANCES(*solver, R, from >= 1 ? tolerancesOf(from) : model.DDCMDLTOLS.data());
      heldGroup = group;
    }
    std::int32_t end = first + 1;
    while (end <= stored && end - first < block && groupOf(end) == group) ++end;
    const std::int32_t count = end - first;
    if (count < MIN_PARALLEL_RUN) {
      // A short block is not worth waking a team for; it runs on this
      // thread without a region (the run-time allocates for each one, even
      // one it runs alone: a sample each where every sample has its own
      // tolerances).
      for (std::int32_t i = first; i < end; ++i) solveSample(i, static_cast<std::size_t>(i - first), *workspaces[0]);
    } else {
      const int saved = omp_get_dynamic();
      omp_set_dynamic(1);
      letIdleThreadsSleep();
#pragma omp parallel num_threads(loopThreads)
      {
        modes.apply();
        SolveWorkspace& workspace = *workspaces[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
        for (std::int32_t i = first; i < end; ++i) solveSample(i, static_cast<std::size_t>(i - first), workspace);
      }
      omp_set_dynamic(saved);
    }

    for (std::int32_t i = first; i < end; ++i) {
      ++n;
      const std::size_t k = static_cast<std::size_t>(i - first);
      const double* DDTOLS = tolerancesOf(i);
      const double* DDBDFF = differences.data() + k * static_cast<std::size_t>(R);
      for (int r = 0; r < R; ++r) {
        // Only the part of the misfit that breaks the row's relation counts,
        // in tolerances when the row has one.
        double e = DDBDFF[r];
        if (DDTOLS[r] > TOLERANCE_ZERO) e = e / DDTOLS[r];
        const std::int32_t relation = model.IICROWRELN[r];
        e = relation == 0 ? std::fabs(e) : -relation * e;
        DDBERR[r] += maxKeepingNaN(0.0, e);
      }
      const SampleResult& result = results[k];
      metricSum += result.metric.metric;
      errorSum += result.metric.error;
      penaltySum += result.metric.penalty;
      out.line(result.record.str());
    }
    first = end;
  }
  for (auto& w : workspaces) FREESOLVEWORKSPACE(w);
  out.line(" *ResultCurveFinish");

  if (n > 0) {
    double score = 0.0;
    COMPUTEFITNESS(context, metricSum, penaltySum, multiplier, score);
    const double count = static_cast<double>(n);
    Line line;
    line.a("*ResultMetrics ", 15);
    for (double v : {score, errorSum / count, penaltySum / count, metricSum / count, multiplier, x})
      WRITEREALADAPTIVERESULTS(line, v);
    line.a(" ");
    out.line(line.str());
  }

  Line rowErrors;
  rowErrors.a("*ResultRowErrors ", 17);
  for (int r = 0; r < R; ++r) rowErrors.a(rowErrorField(DDBERR[r] / static_cast<double>(arrays.NNCSAMPLES)));
  rowErrors.a(" ");
  out.line(rowErrors.str());
  out.line(" *JobDone");

  if (!out.commit()) {
    warn(settings, "Unable to write results file: ", name, out.error());
    return;
  }
  if (settings.control.CONTROL_WRITE_TO_STDOUT) writeRecord("*JobDone");
}

void WRITEMINERALHISTOGRAM(const EvaluationContext& /*context*/) {
  // The histogram storage never exists: nothing to write, with or without
  // CONTROL_WRITE_TO_STDOUT.
}

}  // namespace tx4
