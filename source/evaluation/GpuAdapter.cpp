#include "evaluation/GpuAdapter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/Output.h"
#include "evaluation/CandidateView.h"
#include "evaluation/CpuEvaluation.h"
#include "evaluation/SampleLogs.h"
#include "evaluation/SampleMetric.h"
#include "evaluation/SampleRockPhysics.h"
#include "solver/ConstrainedSystem.h"
#include "solver/SolveSample.h"

namespace tx4 {

namespace {

constexpr std::int32_t kTrue = -1;  // all bits set

// Synthetic slots handed to the rock-physics upload, in its argument order.
constexpr std::array<int, 10> kRockPhysicsSlots = {1, 4, 2, 5, 3, 6, 8, 11, 9, 12};

std::size_t rowsOf(const ModelDefinition& model) {
  return std::size_t(std::clamp(model.NNCMDLROWS, 0, std::int32_t(MAXMODELROWS)));
}

// The traced sample of the device solve: none.
constexpr std::int32_t IICDEBUGSAMPLE = -1;

// The seismic model inputs of every sample from the device's best fractions
// of the last solve. A sample without a result (its fractions -1) is modelled
// from zero fractions, as the CPU path models an unsolved sample.
void storeSeismicInputsFromGpu(GpuBridge& gpu, EvaluationContext& context, std::int32_t slot) {
  const OptimisationSettings& s = context.settings;
  JobArrays& a = context.arrays;
  const CandidateView view = describeCandidate(s, a, slot);
  const int R = view.R, nC = view.nC;
  const std::int32_t S = std::max(a.NNCSAMPLES, 0);
  std::vector<double> fractions(std::size_t(S) * std::size_t(nC));
  gpu.DOWNLOADFRACTIONSFROMGPU(slot - 1, nC, S, fractions);
  if (!gpu.BBCCUDAREADY || gpu.IICCUDACODE != 0) return;
  const double* A = s.matrices.modelMatrix(slot).data();
  std::array<double, MAXMODELCOLS> x{};
  std::array<double, MAXMODELROWS> raw{}, curves{};
  for (std::int32_t i = 1; i <= S; ++i) {
    const double* sampleFractions = fractions.data() + std::size_t(i - 1) * std::size_t(nC);
    const bool solved = nC > 0 && sampleFractions[0] >= 0.0;
    for (int j = 0; j < nC; ++j) x[std::size_t(j)] = solved ? sampleFractions[j] : 0.0;
    modelSampleRows(A, R, nC, x.data(), x.data(), raw.data(), curves.data());
    STORESEISMICMODELINPUTS(s, view.samples, R, curves.data(), i, a.DDCSEISMODELD);
  }
}

// The first cause that keeps the job from the device, with the sample or
// coefficient (1-based) it was found in, or the setting it was found in;
// `what` is null when there is none.
struct GpuRefusal {
  const char* what = nullptr;
  std::int32_t number = 0;
  const char* setting = nullptr;
};

// The sample penalties whose threshold and value the device reads, with
// their keywords.
struct SamplePenalty {
  int entry;
  const char* keyword;
};
constexpr std::array<SamplePenalty, 6> kDeviceSamplePenalties = {{{1, "PENALTY_SAMPLE_FRACTION_MILD"},
                                                                  {2, "PENALTY_SAMPLE_FRACTION_SEVERE"},
                                                                  {3, "PENALTY_SAMPLE_LIQUID_MILD"},
                                                                  {4, "PENALTY_SAMPLE_LIQUID_SEVERE"},
                                                                  {8, "PENALTY_SAMPLE_INEQ_MILD"},
                                                                  {9, "PENALTY_SAMPLE_INEQ_SEVERE"}}};

// Sample penalty values below 0: the CPU subtracts them from a sample's
// penalty, the device's sums hold no value below 0. Metric 343 reads the
// entries in use, the standard metric the rows' values.
GpuRefusal negativePenaltyRefusalOf(const OptimisationSettings& s) {
  const PenaltyTable& p = s.penalties;
  if (s.metric.METRIC_COMPUTE_VERSION == 343) {
    for (const SamplePenalty& e : kDeviceSamplePenalties)
      if (p.inUse(e.entry) && p.DDCMTPNLTYVAL[std::size_t(e.entry - 1)] < 0.0)
        return {"a sample penalty's value is negative, ", 0, e.keyword};
    return {};
  }
  for (std::int32_t r = 1; r <= std::int32_t(rowsOf(s.model)); ++r)
    if (p.rowViolation(r, 2, 1) < 0.0 || p.rowViolation(r, 2, 2) < 0.0)
      return {"the sample penalty values of a row add to a negative value, row ", r};
  return {};
}

// Settings that are not finite where the device's figures would differ. An
// infinite metric coefficient: the CPU multiplies it into every sample's
// metric (0 times infinity is not a number, and samples of either sign add
// to not a number), the device into the means only; one that is not a
// number makes every score not a number on both. A sample penalty whose
// value is not finite (or, with metric 343, whose threshold is not): the
// CPU carries it into the sample's penalty, the device leaves the penalty
// out. Metric 343 reads the entries in use; the standard metric reads only
// the rows' penalty values the model analysis formed from them (with fixed
// thresholds).
GpuRefusal nonFiniteSettingRefusalOf(const OptimisationSettings& s) {
  const MetricSettings& m = s.metric;
  const std::array<std::pair<double, const char*>, 3> coefficients = {
      {{m.METRIC_BASE_ERROR_COEFF, "METRIC_BASE_ERROR_COEFF"},
       {m.METRIC_PENALTY_COEFF, "METRIC_PENALTY_COEFF"},
       {m.METRIC_BASE_TIMES_PENALTY_COEFF, "METRIC_BASE*PENALTY_COEFF"}}};
  for (const auto& [value, keyword] : coefficients)
    if (std::isinf(value)) return {"a metric coefficient is infinite, ", 0, keyword};
  const PenaltyTable& p = s.penalties;
  const bool v343 = m.METRIC_COMPUTE_VERSION == 343;
  std::int32_t row = 0;  // the first row whose penalty value is not finite
  for (std::int32_t r = 1; !v343 && row == 0 && r <= std::int32_t(rowsOf(s.model)); ++r)
    if (!std::isfinite(p.rowViolation(r, 2, 1)) || !std::isfinite(p.rowViolation(r, 2, 2))) row = r;
  if (!v343 && row == 0) return {};
  for (const SamplePenalty& e : kDeviceSamplePenalties) {
    const std::size_t k = std::size_t(e.entry - 1);
    const bool used = v343 ? p.IICMTPNLTYUSE[k] > 0 : p.IICMTPNLTYUSE[k] != 0;
    if (used && (!std::isfinite(p.DDCMTPNLTYVAL[k]) || (v343 && !std::isfinite(p.DDCMTPNLTYTHRSH[k]))))
      return {"a sample penalty's threshold or value is not finite, ", 0, e.keyword};
  }
  if (row != 0) return {"the sample penalty values of a row add to an infinite value, row ", row};
  return {};
}

// Settings whose figures the device cannot compute as the CPU does: a model
// row without a tolerance (the CPU's solver holds it exactly, whatever the
// samples' tolerances), the Hashin-Shtrikman bounds of M (the device has no
// terms for them), and the rock bounds of metric 343 (the device has no mineral moduli or
// Hashin-Shtrikman terms for them). Numbers are 1-based rows and penalty
// entries.
GpuRefusal settingsRefusalOf(const OptimisationSettings& s) {
  const ModelDefinition& model = s.model;
  const std::size_t R = rowsOf(model);
  for (std::size_t r = 1; r <= R; ++r)
    if (!(std::fabs(model.DDCMDLTOLS[r - 1]) > kHardRowTolerance))
      return {"a model tolerance is 1e-7 or less (a hard row) or not finite in row ", std::int32_t(r)};
  // Synthetic slots 7 and 10 (the M bounds) with their penalty entries.
  for (const auto& [slot, entry] : {std::array<int, 2>{7, 20}, std::array<int, 2>{10, 21}})
    if (model.SYCO[std::size_t(slot - 1)] >= 1 && s.penalties.inUse(entry))
      return {"a Hashin-Shtrikman bound of M is in use, penalty entry ", entry};
  if (s.metric.METRIC_COMPUTE_VERSION == 343 && model.NNCSYNTHROWS > 0)
    for (const int entry : {5, 6, 7, 16, 17, 18, 19, 22, 23, 24, 25})
      if (s.penalties.inUse(entry)) return {"metric 343 with a rock-bound penalty, penalty entry ", entry};
  if (const GpuRefusal refusal = nonFiniteSettingRefusalOf(s); refusal.what != nullptr) return refusal;
  return negativePenaltyRefusalOf(s);
}

// Whether model row r (1-based) is a synthetic rock-physics row: such rows
// observe reciprocal moduli, whose tolerances are small by nature.
bool isSyntheticRow(const ModelDefinition& model, std::int32_t r) {
  return std::find(model.SYCO.begin(), model.SYCO.end(), r) != model.SYCO.end();
}

GpuRefusal refusalOf(const OptimisationSettings& s, const JobArrays& a) {
  if (const GpuRefusal refusal = settingsRefusalOf(s); refusal.what != nullptr) return refusal;
  const ModelDefinition& model = s.model;
  const bool seismic = s.seismic.SEISMIC_MODEL_AMPLITUDE;
  const std::size_t R = rowsOf(model);
  const std::int32_t S = std::max(a.NNCSAMPLES, 0);
  for (std::int32_t i = 1; i <= S; ++i) {
    const bool counted = std::size_t(i) <= a.IICSAMPMTRC.size() && a.IICSAMPMTRC(std::size_t(i)) >= 1;
    if (seismic && !counted) return {"seismic modelling with a sample outside the metric, sample ", i};
    if (!counted) continue;
    for (std::size_t r = 1; r <= R; ++r)
      if (!std::isfinite(a.DDCSAMPDATA(r, std::size_t(i)))) return {"a value is missing or not finite in sample ", i};
    for (std::size_t r = 1; r <= R; ++r) {
      const double t = a.DDCSAMPTOLS(r, std::size_t(i));
      if (!(t > kHardRowTolerance && std::isfinite(t)))
        return {"a tolerance is 1e-7 or less (a hard row) or not finite in sample ", i};
      if (t < kNearHardTolerance && !isSyntheticRow(model, std::int32_t(r)))
        return {"a log tolerance is below 1e-4 (a weight above 1e4) in sample ", i};
    }
  }
  return {};
}

bool isFiniteMatrix(const std::vector<double>& dense) {
  return std::all_of(dense.begin(), dense.end(), [](double v) { return std::isfinite(v); });
}

bool holdsHugeValue(const std::vector<double>& dense) {
  return std::any_of(dense.begin(), dense.end(), [](double v) { return std::fabs(v) > kHugeModelValue; });
}

// The seismic penalties compare the correlation of the traces modelled from
// every sample's fractions with their thresholds (a correlation below one is
// penalised). The device's fractions carry its own rounding, and so does a
// correlation formed from them: one that close to a threshold in use may lie
// on its other side on the CPU. How far it can move is measured, not
// assumed (cancellation in the correlation's sums, or weak contrasts, magnify
// its inputs' rounding): the traces are modelled again from every sample's
// inputs moved by the relative kSeismicProbe, far more than the device's
// rounding of them (its final fractions lie within about 1e-9 of the CPU's,
// times at most the scaling's magnification of 100), once all the same way
// and once alternating from sample to sample; a threshold within ten times
// the larger move of the correlation sends the candidate to the CPU. A
// correlation that is not a number (too few pairs, traces that do not vary)
// is one on both programs. The inputs are left as they were; the fitness
// models the traces again from them.
constexpr double kSeismicProbe = 1e-7;
constexpr double kSeismicProbeSafety = 10.0;

bool seismicCorrelationByRounding(EvaluationContext& context) {
  const OptimisationSettings& s = context.settings;
  if (!s.seismic.SEISMIC_MODEL_AMPLITUDE || !context.seismic.available()) return false;
  const PenaltyTable& p = s.penalties;
  std::array<double, 2> thresholds{};
  std::size_t count = 0;
  for (const int entry : {14, 15})
    if (p.inUse(entry)) thresholds[count++] = p.DDCMTPNLTYTHRSH[std::size_t(entry - 1)];
  if (count == 0) return false;
  context.seismic.modelSeismic();
  const double c = context.seismic.correlateSeismic();
  if (std::isnan(c)) return false;
  std::vector<double>& inputs = context.arrays.DDCSEISMODELD.vector();
  const std::size_t samples = context.arrays.DDCSEISMODELD.rows();
  const std::vector<double> kept = inputs;
  double move = 0.0;
  for (const bool alternate : {false, true}) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const bool down = alternate && samples > 0 && (k % samples) % 2 == 1;
      inputs[k] = kept[k] * (down ? 1.0 - kSeismicProbe : 1.0 + kSeismicProbe);
    }
    context.seismic.modelSeismic();
    const double moved = std::fabs(context.seismic.correlateSeismic() - c);
    move = std::isnan(moved) || moved > move ? moved : move;
  }
  inputs = kept;
  for (std::size_t k = 0; k < count; ++k)
    if (!(std::fabs(thresholds[k] - c) > kSeismicProbeSafety * move)) return true;
  return false;
}

}  // namespace

void PREPAREMODELFORCUDA(GpuBridge& gpu, const OptimisationSettings& s) {
  const ModelDefinition& model = s.model;
  const std::size_t R = rowsOf(model);
  const std::int32_t levelLimit = searchLevelLimit(s.solver.SOLVER_CONSTRAINT_LOOPS, model.NNCMDLROWS);
  std::vector<std::int32_t> inError(R);
  for (std::size_t r = 0; r < R; ++r) inError[r] = model.BBCISINERROR[r] ? kTrue : 0;
  std::array<std::vector<double>, 4> planes;
  const std::array<std::array<int, 2>, 4> planeOf = {{{1, 1}, {2, 1}, {1, 2}, {2, 2}}};  // (q, t)
  for (std::size_t k = 0; k < 4; ++k) {
    planes[k].resize(R);
    for (std::size_t r = 0; r < R; ++r)
      planes[k][r] = s.penalties.rowViolation(int(r + 1), planeOf[k][0], planeOf[k][1]);
  }
  gpu.setModelAndPenaltyInfoCuda(model.NNCMDLROWS, s.metric.METRIC_COMPUTE_VERSION, levelLimit,
                                 s.solver.SOLVER_ACCEPT_FIRST_VALID ? 1 : 0,
                                 s.metric.METRIC_INTERPOLATE_PENALTIES ? 1 : 0, s.metric.METRIC_BONUS_WITHIN_1_TOL,
                                 std::span(model.IICROWRELN).first(R), inError, inError, planes[0],
                                 planes[1], planes[2], planes[3], s.penalties.DDCACTPNLTYPAIRS,
                                 s.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE ? 1 : 0,
                                 s.metric.METRIC_FLAG_PENALTY_COEFF != s.metric.METRIC_FLAG_NO_PENALTY_COEFF ? 1 : 0);
}

namespace {

// The penalty entry under which the CPU's evaluation replaces the value of
// Hashin-Shtrikman slot `slot` (of MU or K) by its reciprocal sum; 0 for
// other slots.
int hashinShtrikmanEntryOf(int slot) {
  switch (slot) {
    case 9: return 16;
    case 12: return 17;
    case 8: return 18;
    case 11: return 19;
    default: return 0;
  }
}

// Each sample's tolerances (rows 1..R) and its K and MU as the evaluation
// computes them for the Hashin-Shtrikman rows (none without synthetic rows),
// which the device takes as the CPU's metric and bound rows take them.
void sampleExtras(const OptimisationSettings& s, const JobArrays& a, std::vector<double>& tolerances,
                  std::vector<double>& moduli) {
  const std::size_t R = rowsOf(s.model), S = std::size_t(std::max(a.NNCSAMPLES, 0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  tolerances.assign(R * S, nan);
  moduli.assign(2 * S, nan);
  for (std::size_t i = 1; i <= S && i <= a.DDCSAMPTOLS.cols(); ++i)
    for (std::size_t r = 1; r <= R && r <= a.DDCSAMPTOLS.rows(); ++r) tolerances[(i - 1) * R + r - 1] = a.DDCSAMPTOLS(r, i);
  if (s.model.NNCSYNTHROWS <= 0) return;
  SampleValues samples;
  samples.DDCSAMPDATA = std::span<double>(const_cast<std::vector<double>&>(a.DDCSAMPDATA.vector()));
  samples.rows = std::int32_t(a.DDCSAMPDATA.rows());
  samples.DDCSTCDATA = std::span<const double>(a.DDCSTCDATA.vector());
  samples.staticColumns = std::int32_t(a.DDCSTCDATA.rows());
  samples.NNCSAMPLES = a.NNCSAMPLES;
  for (std::size_t i = 1; i <= S; ++i) {
    const SampleModuli m = sampleEvaluationModuli(std::int32_t(i), samples, s.model, s.statics);
    moduli[2 * (i - 1)] = m.K;
    moduli[2 * (i - 1) + 1] = m.MU;
  }
}

}  // namespace

void uploadJobToGpu(GpuBridge& gpu, const OptimisationSettings& s, const JobArrays& a) {
  const ModelDefinition& model = s.model;
  const std::int32_t R = model.NNCMDLROWS, S = a.NNCSAMPLES;
  std::vector<double> tolerances, moduli;
  sampleExtras(s, a, tolerances, moduli);
  gpu.UPLOADSAMPLEDATATOGPU(R, S, a.DDCSAMPDATA.vector(), a.IICSAMPWTSET.vector(), a.IICSAMPMTRC.vector(), tolerances,
                            moduli);
  gpu.UPLOADWEIGHTSETSTOGPU(R, a.NNCWTSETS, a.DDCWTSETS.vector());
  std::vector<std::int32_t> solid(MAXMODELCOLS, 0);
  for (std::int32_t i = 1; i <= std::min(model.NNCMNRLS, std::int32_t(MAXMODELCOLS)); ++i)
    solid[std::size_t(i - 1)] = model.IICSOLIDS[std::size_t(i - 1)] >= 1 ? kTrue : 0;
  std::array<std::int32_t, 10> syntheticRows;
  for (std::size_t k = 0; k < syntheticRows.size(); ++k) {
    // A Hashin-Shtrikman row observes its reciprocal sum only while its
    // penalty is in use; otherwise it keeps its value, as a row the device
    // knows nothing special of.
    const int slot = kRockPhysicsSlots[k], entry = hashinShtrikmanEntryOf(slot);
    const bool plain = entry != 0 && !s.penalties.inUse(entry);
    syntheticRows[k] = plain ? 0 : model.SYCO[std::size_t(slot - 1)];
  }
  gpu.UPLOADROCKPHYSICSROWSTOGPU(model.NNCMNRLS, solid, syntheticRows);
  PREPAREMODELFORCUDA(gpu, s);
}

namespace {

void writeRefusal(const OptimisationSettings& s, const GpuRefusal& refusal) {
  if (!s.control.CONTROL_WRITE_TO_STDOUT) return;
  FreeRecord record("*** TX4 Warning: GPU not used: ");
  record.text(refusal.what);
  if (refusal.setting != nullptr)
    record.text(refusal.setting);
  else
    record.integer(refusal.number);
  record.emit();
}

}  // namespace

bool acceptJobOnGpu(GpuBridge& gpu, const OptimisationSettings& s, const JobArrays& a) {
  const GpuRefusal refusal = refusalOf(s, a);
  if (refusal.what == nullptr) return true;
  gpu.RELEASEGPU();
  writeRefusal(s, refusal);
  return false;
}

void declineJobWithoutWeightSets(const GpuBridge& gpu, const OptimisationSettings& s, const JobArrays& a) {
  if (!gpu.anyDeviceHolds(a.NNCSAMPLES, 1, s.model.NNCMDLROWS, s.model.MODEL_NUM_MINERALS_COLUMNS)) return;
  GpuRefusal refusal = refusalOf(s, a);
  if (refusal.what == nullptr) refusal = {"no sample has a weight set (each holds a hard row), samples ", a.NNCSAMPLES};
  writeRefusal(s, refusal);
}

CpuFallback SOLVEMODELCUDA(GpuBridge& gpu, EvaluationContext& context, std::int32_t /*individual*/,
                           std::int32_t slot, SolveStatistics& r) {
  OptimisationSettings& s = context.settings;
  const std::size_t R = rowsOf(s.model);
  const std::size_t nC = std::size_t(std::clamp(s.model.NNCMNRLS, 0, std::int32_t(MAXMODELCOLS)));
  // The slot's model matrix, dense: column-major with leading dimension R.
  std::vector<double> dense(R * nC, 0.0);
  for (std::size_t j = 1; j <= nC; ++j)
    for (std::size_t i = 1; i <= R; ++i) dense[(i - 1) + (j - 1) * R] = s.matrices.mdl(int(i), int(j), slot);
  r.meanFitNorm = r.meanError = r.meanPenalty = r.meanErrorPenalty = r.conditionNumber = -1.0;
  r.DDAVGFRACS.fill(-1.0);
  // The device leaves a row with a value that is not finite out of every
  // solve; the CPU carries the value through.
  if (!isFiniteMatrix(dense)) return CpuFallback::matrixNotFinite;
  if (holdsHugeValue(dense)) return CpuFallback::matrixHuge;
  // The condition number is the CPU path's: that of the model's system with
  // the model's tolerances (the device's is of the first weight set that
  // asked for the equality rows). Above kDeviceConditionLimit the device's
  // rounding, magnified, shows in the figures; above its own limit its
  // decompositions drop directions that the CPU's solves keep.
  SampleSolver& solver = slotState(context, slot).solver;
  newCandidateSolver(solver, describeCandidate(s, context.arrays, slot));
  const double condition = solver.SYSTEM.CONDITION;
  if (!(condition <= kDeviceConditionLimit)) return CpuFallback::illConditioned;

  const ModelMatrices& m = s.matrices;
  gpu.SOLVEMATRIXONGPU(slot - 1, std::int32_t(R), std::int32_t(nC), dense, m.extreme(3, slot), m.extreme(8, slot),
                       m.extreme(4, slot), m.extreme(9, slot), IICDEBUGSAMPLE, r);
  bool ready = gpu.ISGPUREADY();
  if (ready) {
    // A solve that lacks decompositions or results the CPU has is not this
    // candidate's answer.
    const GpuSolveOutcome& outcome = gpu.lastSolveOutcome();
    if (outcome.cacheFull) return CpuFallback::cacheFull;
    if (outcome.conditionCut) return CpuFallback::combinationIllConditioned;
    // The means the evaluation reads (the fit norm's is not) hold a clamped
    // sample value.
    if (outcome.errorsBeyondCap & 2u) return CpuFallback::errorBeyondCap;
    if (outcome.errorsBeyondCap & 4u) return CpuFallback::penaltyBeyondCap;
    if (outcome.errorsBeyondCap & 8u) return CpuFallback::errorPenaltyBeyondCap;
    if (outcome.tinyPositivePart) return CpuFallback::tinyPositivePart;
    if (outcome.violationByRounding) return CpuFallback::violationByRounding;
    if (outcome.rankingByRounding) return CpuFallback::rankingByRounding;
    if (outcome.penaltyByRounding) return CpuFallback::penaltyByRounding;
    if (outcome.truncationByRounding) return CpuFallback::truncationByRounding;
    if (outcome.cutByRounding) return CpuFallback::cutByRounding;
    if (outcome.figuresNotFinite) return CpuFallback::figuresNotFinite;
    // The counted samples are those the device keeps in use.
    if (outcome.samplesWithResult < context.arrays.NNCMTRCSAMPLES) return CpuFallback::samplesWithoutResult;
  }
  if (ready && s.seismic.SEISMIC_MODEL_AMPLITUDE) {
    storeSeismicInputsFromGpu(gpu, context, slot);
    ready = gpu.ISGPUREADY();
    if (ready && seismicCorrelationByRounding(context)) return CpuFallback::seismicCorrelationByRounding;
  }
  if (ready) {
    r.conditionNumber = condition;
    return CpuFallback::none;
  }
  if (s.control.CONTROL_WRITE_TO_STDOUT) {
    writeRecord("*** TX4 Error: Cuda not ready after solve.");
    writeRecord("*JobFailed");
  }
  // The rest of the optimisation runs on the CPU, without holding the device.
  gpu.RELEASEGPU();
  s.control.BBCCUDAINUSE = false;
  return CpuFallback::deviceFailed;
}

namespace {

// The warning for a candidate that falls back to the CPU, or null when the
// cause has none of its own (the device's failure writes its own records).
const char* fallbackWarning(CpuFallback cause) {
  switch (cause) {
    case CpuFallback::matrixNotFinite:
      return "*** TX4 Warning: GPU model matrix not finite; such candidates are evaluated on the CPU.";
    case CpuFallback::matrixHuge:
      return "*** TX4 Warning: GPU model matrix value above 1e100; such candidates are evaluated on the CPU.";
    case CpuFallback::illConditioned:
      return "*** TX4 Warning: GPU model condition number above 1e4; such candidates are evaluated on the CPU.";
    case CpuFallback::combinationIllConditioned:
      return "*** TX4 Warning: GPU row combination condition number above 1e5; such candidates are evaluated on the "
             "CPU.";
    case CpuFallback::cacheFull:
      return "*** TX4 Warning: GPU decomposition cache full; such candidates are evaluated on the CPU.";
    case CpuFallback::samplesWithoutResult:
      return "*** TX4 Warning: GPU solve left a sample without a result; such candidates are evaluated on the CPU.";
    case CpuFallback::errorBeyondCap:
      return "*** TX4 Warning: GPU sample error above 4294967295; such candidates are evaluated on the CPU.";
    case CpuFallback::penaltyBeyondCap:
      return "*** TX4 Warning: GPU sample penalty above 4294967295; such candidates are evaluated on the CPU.";
    case CpuFallback::errorPenaltyBeyondCap:
      return "*** TX4 Warning: GPU sample error x penalty above 4294967295; such candidates are evaluated on the "
             "CPU.";
    case CpuFallback::tinyPositivePart:
      return "*** TX4 Warning: GPU sample fractions with a tiny positive part (below 1/100 of their largest "
             "magnitude, or near 1e-7); such candidates are evaluated on the CPU.";
    case CpuFallback::violationByRounding:
      return "*** TX4 Warning: GPU row violation within rounding of 1e-7; such candidates are evaluated on the CPU.";
    case CpuFallback::rankingByRounding:
      return "*** TX4 Warning: GPU sample solutions with fit norms equal to rounding; such candidates are evaluated on "
             "the CPU.";
    case CpuFallback::penaltyByRounding:
      return "*** TX4 Warning: GPU sample penalty at a threshold to within rounding; such candidates are evaluated on "
             "the CPU.";
    case CpuFallback::truncationByRounding:
      return "*** TX4 Warning: GPU second truncation decided by rounding; such candidates are evaluated on the CPU.";
    case CpuFallback::cutByRounding:
      return "*** TX4 Warning: GPU singular value within rounding of the cut; such candidates are evaluated on the "
             "CPU.";
    case CpuFallback::figuresNotFinite:
      return "*** TX4 Warning: GPU sample figures not finite (a product beyond the largest double); such candidates "
             "are evaluated on the CPU.";
    case CpuFallback::seismicCorrelationByRounding:
      return "*** TX4 Warning: GPU seismic correlation within rounding of a penalty threshold; such candidates are "
             "evaluated on the CPU.";
    case CpuFallback::none:
    case CpuFallback::deviceFailed:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

namespace {

std::atomic<std::int64_t> candidatesAnswered{0};

}  // namespace

std::int64_t gpuCandidatesAnswered() { return candidatesAnswered.load(); }

GpuCandidateSolve gpuCandidateSolve(GpuBridge& gpu, EvaluationContext& context) {
  // The causes already reported in this optimisation.
  auto reported = std::make_shared<std::set<CpuFallback>>();
  return [&gpu, &context, reported](std::int32_t individual, std::int32_t slot, SolveStatistics& r) {
    const CpuFallback fallback = SOLVEMODELCUDA(gpu, context, individual, slot, r);
    if (fallback == CpuFallback::none) {
      candidatesAnswered.fetch_add(1);
      return true;
    }
    const char* warning = fallbackWarning(fallback);
    if (warning != nullptr && reported->insert(fallback).second && context.settings.control.CONTROL_WRITE_TO_STDOUT)
      writeRecord(warning);
    return false;
  };
}

}  // namespace tx4
