/*
 * Prepares a sample's observations for the solver and afterwards records its density and
 * velocities for seismic modelling. LOADSAMPLELOGS copies the stored column, passes it through
 * COMPUTESAMPLEROCKPHYSICS, then zeroes the rows no mineral explains. STORESEISMICMODELINPUTS runs
 * on the modelled rows and falls back on the static columns.
 */
#include "evaluation/SampleLogs.h"

#include <cmath>
#include <limits>
#include <span>

#include "core/NanRules.h"

namespace tx4 {

namespace {

constexpr double OBSERVATION_ZERO = 1e-7;
constexpr double SLOWNESS_FLOOR = 1e-7;
// A slowness of 200 becomes 1e6 / 200 = 5000; the floor above caps the result at 1e13.
constexpr double SLOWNESS_TO_VELOCITY = 1e6;

// The static value of column c for the sample, when the column exists and
// holds the sample.
bool staticValue(const SampleValues& samples, std::int32_t c, std::int32_t sample, double& value) {
  if (c < 1 || c > samples.staticColumns || sample < 1) return false;
  // Static values lie sample by sample: column 3 of sample 2 with 5 columns is at 2 + 1 x 5 = 7.
  const std::size_t at = static_cast<std::size_t>(c - 1) +
                         static_cast<std::size_t>(sample - 1) * static_cast<std::size_t>(samples.staticColumns);
  if (at >= samples.DDCSTCDATA.size()) return false;
  value = samples.DDCSTCDATA[at];
  return true;
}

// The modelled value of the row of special kind k, when that row exists
// within the n modelled rows.
bool modelledValue(const ModelDefinition& model, std::int32_t n, const double* DDCOMPCRVS, int kind, double& value) {
  const std::int32_t row = model.IICSPCLCRVS[kind - 1];
  if (row < 1 || row > n) return false;
  value = DDCOMPCRVS[row - 1];
  return true;
}

// A compressional slowness as a velocity; not-a-number stays not-a-number.
double velocityFromSlowness(double w) { return SLOWNESS_TO_VELOCITY / maxKeepingNaN(SLOWNESS_FLOOR, w); }

}  // namespace

void LOADSAMPLELOGS(const CandidateView& view, std::int32_t sample, double* VLOGS, double* rpq) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int k = 0; k < MAXMODELROWS; ++k) VLOGS[k] = nan;
  for (int k = 0; k < NUMROCKQUANTITIES; ++k) rpq[k] = nan;
  const SampleValues& samples = view.samples;
  // Requiring R to fit in samples.rows keeps the copy from running into the next sample's column.
  // A sample that fails here stays not-a-number.
  const bool stored = sample >= 1 && sample <= samples.NNCSAMPLES && view.R <= samples.rows;
  if (stored) {
    const double* column = samples.DDCSAMPDATA.data() + static_cast<std::size_t>(sample - 1) * samples.rows;
    for (int i = 0; i < view.R; ++i) VLOGS[i] = column[i];
  }
  const OptimisationSettings& settings = view.settings;
  COMPUTESAMPLEROCKPHYSICS(sample, view.slot, std::span<double>(VLOGS, MAXMODELROWS),
                           std::span<double>(rpq, NUMROCKQUANTITIES), samples, settings.model, settings.statics,
                           settings.penalties, settings.matrices);
  for (int i = 0; i < view.R; ++i) {
    const double v = VLOGS[i];
    // Comes after the rock physics call, so that call receives the sample's own values rather than
    // these zeros. Missing values stay missing.
    if (std::isfinite(v) && std::fabs(v) > OBSERVATION_ZERO && !view.rowExplained[i]) VLOGS[i] = 0.0;
  }
}

void STORESEISMICMODELINPUTS(const OptimisationSettings& settings, const SampleValues& samples, std::int32_t n,
                             const double* DDCOMPCRVS, std::int32_t sample, JobArray<double>& DDCSEISMODELD) {
  // The sign is tested before the cast, which would turn a negative sample into a huge index.
  if (sample < 1 || static_cast<std::size_t>(sample) > DDCSEISMODELD.rows() || DDCSEISMODELD.cols() < 3) return;
  double& density = DDCSEISMODELD(sample, 1);
  double& vp = DDCSEISMODELD(sample, 2);
  double& vs = DDCSEISMODELD(sample, 3);
  // Done before the amplitude switch is tested, so the row holds zeros when modelling is off.
  density = vp = vs = 0.0;
  if (!settings.seismic.SEISMIC_MODEL_AMPLITUDE) return;
  // A curve's modelled row first, else its static column.
  const auto curve = [&](int kind, double& value) {
    // The existence of a modelled row decides, not its value: a not-a-number there is kept and the
    // static column is not consulted.
    return modelledValue(settings.model, n, DDCOMPCRVS, kind, value) ||
           staticValue(samples, settings.statics.IICSTCDATACOLS[kind - 1], sample, value);
  };
  double v = 0.0;
  if (curve(KIND_DENSITY, v)) density = v;
  // A P velocity from either source wins over a compressional slowness, even a modelled one.
  if (curve(KIND_P_VELOCITY, v))
    vp = v;
  else if (curve(KIND_COMPRESSIONAL_SLOWNESS, v))
    vp = velocityFromSlowness(v);
  // S velocity has no slowness fallback.
  if (curve(KIND_S_VELOCITY, v)) vs = v;
}

}  // namespace tx4
