#include "evaluation/CandidateEvaluation.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "evaluation/CpuEvaluation.h"
#include "evaluation/ModelMatrix.h"
#include "core/NanRules.h"
#include "evaluation/SampleMetric.h"
#include "core/Output.h"

namespace tx4 {

namespace {

constexpr double LIMIT_RANGE_ZERO = 0.001;
constexpr double BEST_FITNESS = 2e9;
constexpr double SCORE_FACTOR = 0.66741;
constexpr double LOG10_SCORE_TOP = 9.305351369446624;  // log10(2.02e9)
constexpr double SCORE_LOWEST_METRIC = 2.1e-6;

// The "*Individual " records of concurrent evaluations must not interleave.
std::mutex& individualRecordLock() {
  static std::mutex m;
  return m;
}

// One model-level entry on value b: along the ramp from startFactor x T to T
// when interpolating and b lies beyond the start (below it when `below`),
// else the whole value once b is beyond T.
void applyLevelPenalty(const OptimisationSettings& settings, int entry, double startFactor, bool below, double b,
                       double& multiplier) {
  const PenaltyTable& p = settings.penalties;
  if (!p.inUse(entry)) return;
  const double T = p.DDCMTPNLTYTHRSH[entry - 1], V = p.DDCMTPNLTYVAL[entry - 1];
  const bool interpolate = settings.metric.METRIC_INTERPOLATE_PENALTIES;
  const double start = startFactor * T;
  const bool pastStart = below ? b < start : b > start;
  const bool pastThreshold = below ? b < T : b > T;
  if (interpolate && pastStart) multiplier *= PENALTYRAMP(1.0, V, start, T, b, interpolate);
  else if (pastThreshold) multiplier *= V;
}

}  // namespace

EvaluationContext::EvaluationContext(OptimisationSettings& s, JobArrays& a) : settings(s), arrays(a) {}
EvaluationContext::~EvaluationContext() = default;

void APPLYCOEFFICIENTLIMITPENALTY(std::int32_t nparm, std::span<const double> DDPARMS, double& multiplier,
                                  const OptimisationSettings& settings) {
  const ModelDefinition& model = settings.model;
  const std::int32_t count = std::min(model.NNCCOEFFS, MAXCOEFFS);
  const std::int32_t given = std::min<std::int64_t>(std::max(nparm, 0), static_cast<std::int64_t>(DDPARMS.size()));
  for (std::int32_t k = 1; k <= count && k <= given; ++k) {
    const double upper = model.DDCPARMAX[k - 1], lower = model.DDCPARMIN[k - 1];
    const double range = std::fabs(upper - lower);
    if (!(range > LIMIT_RANGE_ZERO)) continue;
    const double p = DDPARMS[k - 1];
    const double b = 100.0 * minKeepingNaN(std::fabs(upper - p), std::fabs(p - lower)) / range;
    applyLevelPenalty(settings, 10, 1.02, true, b, multiplier);
    applyLevelPenalty(settings, 11, 1.1, true, b, multiplier);
  }
}

void APPLYMODELMATRIXPENALTY(double x, double& multiplier, const OptimisationSettings& settings) {
  const double L = std::log10(conditionFloorNaNAsTenth(x));
  applyLevelPenalty(settings, 12, 0.98, false, L, multiplier);
  applyLevelPenalty(settings, 13, 0.9, false, L, multiplier);
}

double scoreOfMeanMetric(double a) {
  const double clamped = minKeepingNaN(BEST_FITNESS, maxKeepingNaN(SCORE_LOWEST_METRIC, a));
  return SCORE_FACTOR * (LOG10_SCORE_TOP - std::log10(clamped));
}

double COMPUTEFITNESS(EvaluationContext& context, double& sum, double& psum, double multiplier, double& score) {
  OptimisationSettings& settings = context.settings;
  if (settings.seismic.SEISMIC_MODEL_AMPLITUDE && context.seismic.available()) {
    context.seismic.modelSeismic();
    const double c = context.seismic.correlateSeismic();
    const PenaltyTable& p = settings.penalties;
    for (int entry : {14, 15}) {
      // A correlation that is not a number lies below no threshold.
      if (p.inUse(entry) && p.DDCMTPNLTYTHRSH[entry - 1] > c) {
        sum += static_cast<double>(context.arrays.NNCSAMPLES) * p.DDCMTPNLTYVAL[entry - 1];
        psum += p.DDCMTPNLTYQUAL[entry - 1];
      }
    }
    if (c >= settings.seismic.DDCBESTSEISCORR) settings.seismic.DDCBESTSEISCORR = c;
  }
  const double a = sum * multiplier / static_cast<double>(context.arrays.NNCMTRCSAMPLES);
  score = scoreOfMeanMetric(a);
  return BEST_FITNESS - a;
}

std::string individualRecordLine(std::int32_t generation, std::int32_t individual,
                                 std::span<const double> DDPROGERRORS, std::span<const double> DDAVGFRACS,
                                 const OptimisationSettings& settings, std::int32_t slot) {
  Line line;
  line.a("*Individual ", 12).i(generation, 8).i(individual, 8);
  for (double v : DDPROGERRORS) line.adaptive(v);
  for (double v : DDAVGFRACS) line.adaptive(v);
  const ModelDefinition& model = settings.model;
  const int logRows = std::clamp(model.NNCLOGROWS, 0, MAXMODELROWS);
  const int columns = std::clamp(model.MODEL_NUM_MINERALS_COLUMNS, 0, MAXMODELCOLS);
  for (int i = 1; i <= logRows; ++i)
    for (int j = 1; j <= columns; ++j) line.adaptive(settings.matrices.cof(i, j, slot));
  line.a(" ");
  return line.str();
}

double EVALUATEMODEL(EvaluationContext& context, std::int32_t nparm, std::span<const double> DDPARMS,
                     std::int32_t individual, std::int32_t slot) {
  OptimisationSettings& settings = context.settings;
  const std::int32_t nC = std::clamp(settings.model.NNCMNRLS, 0, MAXMODELCOLS);
  // 1. A fresh multiplier and statistics; no modelled seismic inputs yet.
  double multiplier = 1.0;
  SolveStatistics r{};
  if (settings.seismic.SEISMIC_MODEL_AMPLITUDE) {
    std::vector<double>& model = context.arrays.DDCSEISMODELD.vector();
    std::fill(model.begin(), model.end(), 0.0);
  }

  // 2. Coefficients near their limits, then the slot's model matrix.
  APPLYCOEFFICIENTLIMITPENALTY(nparm, DDPARMS, multiplier, settings);
  BUILDMODELMATRIX(nparm, DDPARMS, slot, settings);

  // 3. The samples, on the device when it is in use, else on CPU threads. A
  // candidate the device cannot give the CPU's figures is evaluated on the
  // CPU instead; a device solve that fails also switches the device off for
  // the rest of the optimisation.
  bool onGpu = settings.control.BBCCUDAINUSE && context.solveOnGpu;
  if (onGpu) onGpu = context.solveOnGpu(individual, slot, r);
  if (onGpu) {
    // The device has no mean metric; it is combined from the device's means
    // as the CPU's mean of the per-sample metrics over the n counted samples,
    // each flagged (penalty above 0) or not. A flag coefficient no sample
    // takes adds nothing, as on the CPU (even when it is not finite).
    const MetricSettings& m = settings.metric;
    const double n = static_cast<double>(context.arrays.NNCMTRCSAMPLES);
    const double flagged = r.penalisedSamples, unflagged = n - r.penalisedSamples;
    r.meanMetric = ((m.METRIC_BASE_TIMES_PENALTY_COEFF * r.meanErrorPenalty +
                     ((flagged > 0.0 ? m.METRIC_FLAG_PENALTY_COEFF * flagged : 0.0) +
                      (unflagged > 0.0 ? m.METRIC_FLAG_NO_PENALTY_COEFF * unflagged : 0.0)) /
                         n) +
                    m.METRIC_PENALTY_COEFF * r.meanPenalty) +
                   m.METRIC_BASE_ERROR_COEFF * r.meanError;
  } else {
    r = SolveStatistics{};
    SOLVEMODELCPU(context, individual, slot, r);
  }

  // 4. Conditioning penalty, then fitness and score of the mean metric.
  APPLYMODELMATRIXPENALTY(r.conditionNumber, multiplier, settings);
  const double M = static_cast<double>(context.arrays.NNCMTRCSAMPLES);
  double sum = r.meanMetric * M;
  double psum = r.meanPenalty * M;  // scratch: the fitness reads only the metric sum
  double score = 0.0;
  const double fitness = COMPUTEFITNESS(context, sum, psum, multiplier, score);
  const std::array<double, 5> DDPROGERRORS{score, r.meanError, r.meanPenalty, r.conditionNumber, multiplier};

  // 5. The "*Individual " record, whole, under its own lock.
  if (settings.control.CONTROL_WRITE_TO_STDOUT) {
    const std::span<const double> DDAVGFRACS(r.DDAVGFRACS.data(), static_cast<std::size_t>(nC));
    const std::string line =
        individualRecordLine(context.IICGENERATION, individual, DDPROGERRORS, DDAVGFRACS, settings, slot);
    std::lock_guard<std::mutex> lock(individualRecordLock());
    writeStdoutLine(line);
  }
  return fitness;
}

}  // namespace tx4
