// The preparation of one optimisation: settings, sample arrays, sample data,
// weight sets, coefficient and optimiser arrays, and the model analysis, in
// this order, each stage reported by a status record. A stage that cannot be
// completed writes its error records, releases the job arrays and stops.
#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evaluation/GpuAdapter.h"
#include "evaluation/ModelAnalysis.h"
#include "evaluation/ResultsWriter.h"
#include "job/JobArrayAllocation.h"
#include "job/Optimisation.h"
#include "core/Output.h"
#include "job/SampleData.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"
#include "job/WeightSets.h"

namespace tx4 {

namespace {

[[noreturn]] void failPreparation(bool write, int status, const FreeRecord& message, Optimisation& opt) {
  RELEASEJOBARRAYS(opt.arrays);
  failJob(write, status, message);
}

// Step count of the classic algorithm: the number of possible values less
// one, without wrapping below the smallest integer.
std::int32_t stepsOf(std::int32_t possible) {
  return possible == std::numeric_limits<std::int32_t>::min() ? possible : possible - 1;
}

}  // namespace

G2Options g2OptionsOf(const OptimisationSettings& s) {
  G2Options o;
  static_cast<G2Parameters&>(o) = s.g2;
  static_cast<GaSettings&>(o) = s.ga;
  o.GA_REINTRODUCE_INITIAL_MATRIX = s.kept.GA_REINTRODUCE_INITIAL_MATRIX;
  return o;
}

void PREPAREOPTIMIZATION(BatchContext& batch, Optimisation& opt) {
  OptimisationSettings& s = batch.settings;
  JobArrays& a = opt.arrays;
  ModelDefinition& model = s.model;

  const std::uint64_t optimisationLine = batch.reader.tokenLine();
  if (!READOPTIMIZATIONSETTINGS(batch.reader, s)) {
    // Nothing of this optimisation could be read: the job file goes, whatever
    // the command line says, and the records are written in any case. A
    // batch that has lost results keeps it, for the run that makes them again.
    const bool deleted = lostResultsFiles() == 0 && removeJobFile(batch);
    const std::string why[] = {
        "No line that begins with SETTINGS_BEGIN follows" +
        (optimisationLine > 0 ? " OPTIMIZATION_BEGIN on line " + std::to_string(optimisationLine) : std::string()) +
        "." + nearMissAdvice(batch.reader, "SETTINGS_BEGIN") + (deleted ? " The job file has been deleted." : "")};
    RELEASEJOBARRAYS(opt.arrays);
    failJob(true, 10007, FreeRecord("*** TX4 Error: Read optimization input failed"),
            std::span<const std::string>(why));
  }
  const bool write = s.control.CONTROL_WRITE_TO_STDOUT;
  const auto status = [write](std::string_view text) {
    if (write) writeRecord(text);
  };
  status("*JobIniOk");

  JobArraySizes sizes;
  sizes.rows = model.NNCMDLROWS;
  sizes.staticColumns = s.statics.STATIC_NUM_COLS;
  sizes.wells = s.kept.INPUT_WELL_COUNT;
  sizes.coefficients = model.NNCCOEFFS;

  const std::int64_t n = SAMPLECAPACITY(s.control);
  if (!ALLOCATESAMPLEARRAYS(a, n, sizes))
    failPreparation(write, 10008, FreeRecord("*** TX4 Error: Sample allocation failed: ").integer(n), opt);
  if (s.seismic.SEISMIC_MODEL_AMPLITUDE && !ALLOCATESEISMICSAMPLES(a, n)) {
    status("*** TX4 Warning: Seismic sample allocation failed.");
    s.seismic.SEISMIC_MODEL_AMPLITUDE = false;
  }
  status("*AllocSampsOk");

  SampleDataReport report;
  const bool samplesRead = READSAMPLEDATA(batch.reader, s, a, wallClockFractionalSeconds, &report);
  const std::vector<std::string> notes = sampleDataMessages(report, s, a.NNCSAMPLES, samplesRead);
  if (!samplesRead) {
    RELEASEJOBARRAYS(opt.arrays);
    failJob(write, 10009, FreeRecord("*** TX4 Error: Read sample data failed."), notes);
  }
  for (const std::string& note : notes) writeWarning(write, note);
  const std::span<const double> modelTolerances(model.DDCMDLTOLS);
  const bool seismic = s.seismic.SEISMIC_MODEL_AMPLITUDE;
  a.NNCWTSETS = GROUPSAMPLESBYTOLERANCES(a, model.NNCMDLROWS, modelTolerances, seismic);
  if (ALLOCATEWEIGHTSETS(a, sizes)) BUILDWEIGHTSETS(a, model.NNCMDLROWS, modelTolerances, seismic);
  else status("*** TX4 Warning: Weight set allocation failed.");
  status("*SampDataOk");

  if (s.seismic.SEISMIC_MODEL_AMPLITUDE && !ALLOCATETIMEDEPTHARRAYS(a)) {
    status("*** TX4 Warning: Time-to-depth allocation failed.");
    s.seismic.SEISMIC_MODEL_AMPLITUDE = false;
  }
  if (!ALLOCATECOEFFICIENTARRAYS(a, sizes))
    failPreparation(write, 10010, FreeRecord("*** TX4 Error: Coefficient allocation failed."), opt);
  const std::int32_t K = std::clamp(model.NNCCOEFFS, 0, MAXCOEFFS);
  for (std::int32_t k = 1; k <= K; ++k) {
    const auto i = static_cast<std::size_t>(k);
    a.DDCPARMLIMS(i, 1) = model.DDCPARMIN[i - 1];
    a.DDCPARMLIMS(i, 2) = model.DDCPARMAX[i - 1];
    a.DDCPARMTOLS(i) = model.DDCPARTOL[i - 1];
    a.DDCPREFPARMS(i) = model.DDCPARINIT[i - 1];
  }

  const auto coefficients = [K](const std::vector<double>& v) {
    return std::span<const double>(v).first(static_cast<std::size_t>(K));
  };
  opt.g2Options = g2OptionsOf(s);
  loadG2Problem(opt.g2, opt.g2Options, coefficients(model.DDCPARMIN), coefficients(model.DDCPARMAX),
                coefficients(model.DDCPARINIT));
  opt.g2.NNCG2EVALTHRDS = s.g2.NNCG2EVALTHRDS;

  if (s.g2.G2_USE_REAL_GENES) {
    if (!ALLOCATECONTINUOUSGAARRAYS(opt.g2))
      failPreparation(write, 10012, FreeRecord("*** TX4 Error: Continuous allocation failed."), opt);
    CHECKG2SETTINGS(opt.g2Options, opt.g2, write);
    // The check puts each coefficient's limits in order and the preferred
    // value inside them; the job's copies follow.
    for (std::int32_t k = 1; k <= K; ++k) {
      const auto i = static_cast<std::size_t>(k);
      a.DDCPARMLIMS(i, 1) = opt.g2.DDCPARMLIMS(k, 1);
      a.DDCPARMLIMS(i, 2) = opt.g2.DDCPARMLIMS(k, 2);
      a.DDCPREFPARMS(i) = opt.g2.DDCPREFPARMS[i - 1];
    }
  } else {
    if (!ALLOCATEDISCRETEGAARRAYS(a, sizes))
      failPreparation(write, 10011, FreeRecord("*** TX4 Error: Discrete allocation failed."), opt);
    for (std::int32_t k = 1; k <= K; ++k)
      a.NNCPARMSTEPS(static_cast<std::size_t>(k)) = stepsOf(model.NNCPOSIBL[static_cast<std::size_t>(k - 1)]);
  }

  ANALYZEMODELMATRIX(1, s);

  if (s.control.BBCCUDAINUSE) {
    // Without a usable device that holds the job the optimisation runs on
    // the CPU silently; a job the device cannot take for its own contents
    // (no weight sets when every sample holds a hard row, or a refusal)
    // runs on the CPU with a warning. Upload failures are the bridge's to
    // report.
    batch.gpu.COUNTUSABLEGPUS();
    if (a.NNCWTSETS < 1) {
      declineJobWithoutWeightSets(batch.gpu, s, a);
      s.control.BBCCUDAINUSE = false;
    } else if (!a.DDCWTSETS.exists()) {
      s.control.BBCCUDAINUSE = false;  // the failed allocation has its own warning
    } else if (batch.gpu.PREPAREGPUANYDEVICE(a.NNCSAMPLES, a.NNCWTSETS, model.NNCMDLROWS,
                                             model.MODEL_NUM_MINERALS_COLUMNS) &&
               acceptJobOnGpu(batch.gpu, s, a)) {
      uploadJobToGpu(batch.gpu, s, a);
    } else {
      s.control.BBCCUDAINUSE = false;
    }
  }
  status("*PrepOk");
}

}  // namespace tx4
