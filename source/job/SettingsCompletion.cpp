// The settings completion after SETTINGS_END: model size checks, synthetic
// rock-physics rows, the seismic switch, the G2 caps and methods, and the
// initial model matrix.
#include <algorithm>
#include <array>
#include <cstdint>

#include "evaluation/CandidateView.h"
#include "evaluation/ModelMatrix.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"

namespace tx4 {

namespace {

// What a synthetic slot needs beyond a density curve, and the relation of
// its row: +1 for the lower bounds (Reuss, Voigt as written, HS lower), -1
// for the Hashin-Shtrikman upper bounds.
struct SyntheticSlot {
  bool needsP;
  bool needsS;
  std::int32_t relation;
};

constexpr std::array<SyntheticSlot, NUMSYNTHSLOTS> SYNTHETICSLOTS{{
    {true, false, 1},   // 1 Reuss M
    {false, true, 1},   // 2 Reuss MU
    {true, true, 1},    // 3 Reuss K
    {true, false, 1},   // 4 Voigt M
    {false, true, 1},   // 5 Voigt MU
    {true, true, 1},    // 6 Voigt K
    {true, true, 1},    // 7 HS lower M
    {true, true, 1},    // 8 HS lower MU
    {true, true, 1},    // 9 HS lower K
    {true, true, -1},   // 10 HS upper M
    {true, true, -1},   // 11 HS upper MU
    {true, true, -1},   // 12 HS upper K
}};

constexpr double SYNTHETIC_TOLERANCE = 0.01;
constexpr double G2_LIKELIHOOD_FLOOR = 1e-8;

// Every slot needs density and P, S or both: the moduli M, MU and K are
// available exactly when those curves are.
std::array<bool, NUMSYNTHSLOTS> requestedSlots(const ModuliAvailability& a) {
  std::array<bool, NUMSYNTHSLOTS> requested{};
  for (int n = 0; n < NUMSYNTHSLOTS; ++n) {
    const SyntheticSlot& slot = SYNTHETICSLOTS[n];
    requested[n] = slot.needsP && slot.needsS ? a.K : slot.needsP ? a.M : a.MU;
  }
  return requested;
}

// 20002 first, then the limits of the model's tables: row counts not
// negative, all rows (synthetic ones included) at most 63, columns at most 63,
// and a coefficient count that matches the current size (a repeated size
// keyword can leave a stale count behind), else 20001.
void checkModelSize(const OptimisationSettings& s, int syntheticRows) {
  const ModelDefinition& m = s.model;
  const bool write = s.control.CONTROL_WRITE_TO_STDOUT;
  if (m.NNCCOEFFS > MAXCOEFFS) {
    failJob(write, 20002, FreeRecord("*** TX4 Error: Too many coefficients: ").integer(m.NNCCOEFFS), false);
  }
  const std::int64_t totalRows = std::int64_t{m.NNCMDLROWS} + syntheticRows;
  const bool fits = m.NNCLOGROWS >= 0 && m.NNCAUTOROWS >= 0 && totalRows <= MAXMODELROWS &&
                    m.MODEL_NUM_MINERALS_COLUMNS <= MAXMODELCOLS &&
                    std::int64_t{m.NNCCOEFFS} == std::int64_t{m.NNCMDLROWS} * m.MODEL_NUM_MINERALS_COLUMNS;
  if (!fits) {
    failJob(write, 20001,
                        FreeRecord("*** TX4 Error: Invalid model size: ")
                            .integer(totalRows)
                            .integer(m.MODEL_NUM_MINERALS_COLUMNS),
                        false);
  }
}

void appendSyntheticRows(ModelDefinition& m, const std::array<bool, NUMSYNTHSLOTS>& requested) {
  m.NNCSYNTHROWS = 0;
  m.SYCO.fill(0);
  for (int n = 1; n <= NUMSYNTHSLOTS; ++n) {
    if (!requested[n - 1]) continue;
    ++m.NNCSYNTHROWS;
    const int r = ++m.NNCMDLROWS;
    m.SYCO[n - 1] = r;
    m.IICROWRELN[r - 1] = SYNTHETICSLOTS[n - 1].relation;
    m.IICROWISCRV[r - 1] = 0;
    m.IICROWISAUTO[r - 1] = 0;
    m.DDCMDLTOLS[r - 1] = SYNTHETIC_TOLERANCE;
    m.DDCMDLWEIGHT[r - 1] = 1.0 / SYNTHETIC_TOLERANCE;
  }
}

}  // namespace

void COMPLETEOPTIMIZATIONSETTINGS(OptimisationSettings& settings) {
  ModelDefinition& model = settings.model;
  const ModuliAvailability moduli = moduliAvailability(model, settings.statics);
  const std::array<bool, NUMSYNTHSLOTS> requested = requestedSlots(moduli);
  checkModelSize(settings, static_cast<int>(std::ranges::count(requested, true)));

  appendSyntheticRows(model, requested);
  // The synthetic trace needs density and P velocity: the modulus M.
  if (!moduli.M) settings.seismic.SEISMIC_MODEL_AMPLITUDE = false;

  G2Settings& g2 = settings.g2;
  g2.G2_MIN_KEEP_INDIVS = std::min(g2.G2_MIN_KEEP_INDIVS, settings.ga.GA_POPULATION_SIZE);
  g2.G2_MIN_USE_INDIVS = std::min(g2.G2_MIN_USE_INDIVS, settings.ga.GA_POPULATION_SIZE);

  // A not-a-number sum is not "at most the floor" and does not stop.
  if (g2.G2_USE_REAL_GENES && g2.DDCG2LIKESUM <= G2_LIKELIHOOD_FLOOR) {
    failJob(settings.control.CONTROL_WRITE_TO_STDOUT, 20003,
                        FreeRecord("*** TX4 Error: G2 with no allowed methods"), false);
  }

  BUILDMODELMATRIX(MAXCOEFFS, model.DDCPARINIT, 1, settings);
}

}  // namespace tx4
