// Settings of one optimisation and the model built from them.
//
// Every value the settings section of an optimisation can give lives here,
// with its default, together with the model definition the model keywords
// describe and the model matrices built from a coefficient vector. Field
// names are the names the rest of the system uses for these values.
//
// Indexing: every table counts from 1. One-dimensional
// tables store entry k at [k - 1]. Tables of more dimensions are stored with
// the first index running fastest and are reached through the accessors
// below, which take the 1-based indices.
//
// Sizes: the limits of core/Limits.h; the settings reader refuses anything
// that does not fit before it writes a table.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/Limits.h"
#include "core/SolverSettings.h"

namespace tx4 {

inline constexpr int NUMPENALTYENTRIES = 25;
inline constexpr int NUMPENALTYPAIRS = 13;
inline constexpr int NUMSTATICCOEFFROWS = 8;   // static columns that can have mineral values
inline constexpr int NUMROCKQUANTITIES = 6;    // rho, Vp, Vs, M, K, MU
inline constexpr int NUMROCKEXTREMES = 10;
inline constexpr int JOBFORMAT = 348;

// Special-curve kinds.
inline constexpr int KIND_COMPRESSIONAL_SLOWNESS = 1;
inline constexpr int KIND_DENSITY = 2;
inline constexpr int KIND_P_VELOCITY = 3;
inline constexpr int KIND_S_VELOCITY = 4;
inline constexpr int KIND_SHEAR_SLOWNESS = 8;

// Position of element (i, j) in a 63 x 63 plane, row index fastest.
constexpr std::size_t planeIndex(int i, int j) {
  return static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(MAXMODELROWS) * static_cast<std::size_t>(j - 1);
}

template <typename T, std::size_t N>
constexpr std::array<T, N> filledArray(T value) {
  std::array<T, N> a{};
  a.fill(value);
  return a;
}

// CONTROL_, INPUT_ and OUTPUT_ values. INPUT_WELL_COUNT survives the reset and
// lives in PersistentSettings.
struct ControlSettings {
  bool CONTROL_LISTEN_ON_STDIN = false;        // stored only
  bool CONTROL_WRITE_TO_STDOUT = true;         // gates status, progress, warning and error records
  std::int32_t CONTROL_USE_CUDA_DEVICE = -1;   // only the sign counts
  bool BBCCUDAINUSE = false;                   // the GPU path is requested
  std::int32_t INPUT_SAMPLE_COUNT = 0;         // most sample lines read
  std::array<std::int32_t, 2> INPUT_USE_SAMPLE_RANGE{0, 0};  // first, last sample line kept
  std::string OUTPUT_DIAGNOSTICS;              // stored only
  std::string OUTPUT_PROGRESS;                 // stored only
  std::string OUTPUT_RESULTS;                  // results file name, trimmed of blanks at use

  bool operator==(const ControlSettings&) const = default;
};


// METRIC_ values. The keyword METRIC_BASE*PENALTY_COEFF fills
// METRIC_BASE_TIMES_PENALTY_COEFF.
struct MetricSettings {
  std::int32_t METRIC_COMPUTE_VERSION = 0;     // 343 selects the alternative metric
  bool METRIC_INTERPOLATE_PENALTIES = false;
  std::int32_t METRIC_BONUS_WITHIN_1_TOL = 0;
  double METRIC_BASE_ERROR_COEFF = 0.0;
  double METRIC_PENALTY_COEFF = 0.0;
  double METRIC_BASE_TIMES_PENALTY_COEFF = 0.0;
  double METRIC_FLAG_PENALTY_COEFF = 0.0;
  double METRIC_FLAG_NO_PENALTY_COEFF = 0.0;

  bool operator==(const MetricSettings&) const = default;
};

// The 25 penalty entries (entry e at [e - 1]) and the two tables the model
// analysis derives from them once per optimisation.
struct PenaltyTable {
  std::array<std::int32_t, NUMPENALTYENTRIES> IICMTPNLTYUSE{};  // in use when > 0 (most users)
  std::array<double, NUMPENALTYENTRIES> DDCMTPNLTYTHRSH{};
  std::array<double, NUMPENALTYENTRIES> DDCMTPNLTYVAL{};
  std::array<double, NUMPENALTYENTRIES> DDCMTPNLTYQUAL{};
  // (r, q, t): row r 1..63, q 1 threshold / 2 coefficient, set t 1..2.
  std::array<double, MAXMODELROWS * 2 * 2> DDCROVIOPNLTY{};
  // Pair p 1..13: threshold at [2(p-1)], value at [2(p-1) + 1].
  std::array<double, NUMPENALTYPAIRS * 2> DDCACTPNLTYPAIRS{};

  bool inUse(int entry) const { return IICMTPNLTYUSE[entry - 1] > 0; }
  double& rowViolation(int r, int q, int t) {
    return DDCROVIOPNLTY[static_cast<std::size_t>((r - 1) + MAXMODELROWS * (q - 1) + 2 * MAXMODELROWS * (t - 1))];
  }
  double rowViolation(int r, int q, int t) const {
    return DDCROVIOPNLTY[static_cast<std::size_t>((r - 1) + MAXMODELROWS * (q - 1) + 2 * MAXMODELROWS * (t - 1))];
  }

  bool operator==(const PenaltyTable&) const = default;
};

// GA_ values. GA_REINTRODUCE_INITIAL_MATRIX survives the reset and lives in
// PersistentSettings.
struct GaSettings {
  std::int32_t GA_NUM_GENERATIONS = 0;
  std::int32_t GA_POPULATION_SIZE = 0;
  std::int32_t GA_NUM_CHILDREN = 0;
  std::int32_t GA_USE_MICROGA = 0;
  std::int32_t GA_USE_ELITISM = 0;
  std::int32_t GA_USE_NICHING = 0;
  std::int32_t GA_CROSSOVER = 0;
  double GA_CROSSOVER_PROBABILITY = 0.0;
  std::int32_t GA_USE_JUMP_MUTATION = 0;
  double GA_JUMP_PROBABILITY = 0.0;
  std::int32_t GA_USE_CREEP_MUTATION = 0;
  double GA_CREEP_PROBABILITY = 0.0;
  std::int32_t GA_RANDOM_NUMBER_SEED = 0;

  bool operator==(const GaSettings&) const = default;
};

// The G2_ values that steer G2, as the settings section reads them; the
// optimiser's G2Options carries them too.
struct G2Parameters {
  // Generator. The settings reset puts the clock's whole seconds in the seed.
  std::int32_t G2_RANDOM_NUMBER_ALGORITHM = 3;
  std::int32_t G2_RANDOM_NUMBER_SEED = 0;

  std::int32_t G2_AVG_CENTRALITY = 2;
  std::int32_t G2_RANDOM_FIRST_GENERS = 2;
  std::int32_t G2_INITIALIZATION_TYPE = 1;
  std::int32_t G2_REINITIALIZATION_TYPE = 1;
  double G2_SAME_PARM_MAX_REL_DIFF = 0.03;
  double G2_CONV_POP_MIN_SAME_PARM = 0.97;
  std::int32_t G2_MIN_KEEP_INDIVS = 1;
  std::int32_t G2_MIN_USE_INDIVS = 4;
  double G2_AVG_KEEP_INDIVS = 0.2;
  double G2_AVG_USE_INDIVS = 0.5;
  double G2_TWO_CHILD_PROB = 0.5;

  // Breeding method weights.
  double G2_SINGLE_XOVER_LIKELY = 10.0;
  double G2_MULTIPLE_XOVER_LIKELY = 5.0;
  double G2_UNIFORM_XOVER_LIKELY = 10.0;
  double G2_MIXING_COMBO_LIKELY = 5.0;
  double G2_AVERAGE_COMBO_LIKELY = 2.0;
  double G2_COMMON_VALUE_COMBO_LIKELY = 1.0;
  double G2_COPY_PARENT_LIKELY = 1.0;
  double G2_RANDOMIZE_INDIV_LIKELY = 1.0;

  // Breeding method parameters.
  double G2_SINGLE_XOVER_AVG_FIRST = 0.5;
  double G2_MULTIPLE_XOVER_AVG_PTS = 5.0;
  double G2_UNIFORM_XOVER_AVG_FIRST = 0.5;
  double G2_UNIFORM_XOVER_MIX_PROB = 0.5;
  double G2_MIXING_COMBO_AVG_FIRST = 0.5;
  double G2_AVERAGE_COMBO_AVG_FIRST = 0.5;
  double G2_COMMON_VALUE_REL_DIFF_LIM = 0.1;

  bool operator==(const G2Parameters&) const = default;
};

// G2_ values, the likelihood sum and the G2 evaluation thread count. The
// seed's default is the clock reading taken by the reset.
struct G2Settings : G2Parameters {
  bool G2_USE_REAL_GENES = false;
  double DDCG2LIKESUM = 35.0;          // sum of the eight likelihoods
  std::int32_t NNCG2EVALTHRDS = 1;     // thread count of the G2 evaluation loop

  bool operator==(const G2Settings&) const = default;
};

// The model: its size, row metadata, coefficient limits and links, and the
// synthetic rock-physics rows the completion appends. Coefficient k =
// (i - 1) x columns + j belongs to row i and column j and sits at [k - 1].
struct ModelDefinition {
  std::int32_t NNCLOGROWS = 0;                  // L: rows 1..L are log rows
  std::int32_t NNCAUTOROWS = 0;                 // A: rows L+1..L+A are automatic rows
  std::int32_t NNCMDLROWS = 0;                  // all rows, synthetic included after the completion
  std::int32_t MODEL_NUM_MINERALS_COLUMNS = 0;  // nC
  std::int32_t NNCMNRLS = 0;                    // copy of nC
  std::int32_t NNCCOEFFS = 0;                   // (L + A) x nC
  std::int32_t NNCSYNTHROWS = 0;                // synthetic rows appended, 0..12
  std::array<std::int32_t, NUMSYNTHSLOTS> SYCO{};          // model row of each synthetic slot, 0 none

  std::array<std::int32_t, MAXMODELROWS> IICROWRELN{};     // -1 <=, 0 =, +1 >=
  std::array<std::int32_t, MAXMODELROWS> IICROWISCRV = filledArray<std::int32_t, MAXMODELROWS>(1);
  std::array<std::int32_t, MAXMODELROWS> IICROWISAUTO{};
  std::array<bool, MAXMODELROWS> BBCISINERROR{};
  std::array<double, MAXMODELROWS> DDCMDLTOLS{};           // > 1e-7 given, 0 none, -1 automatic
  std::array<double, MAXMODELROWS> DDCMDLWEIGHT{};
  std::array<std::int32_t, NUMSPECIALKINDS> IICSPCLCRVS{}; // model row of each special-curve kind
  std::array<std::int32_t, MAXMODELCOLS> IICSOLIDS{};      // > 0: the column is a solid

  std::vector<double> DDCPARMAX = std::vector<double>(MAXCOEFFS, 0.0);
  std::vector<double> DDCPARMIN = std::vector<double>(MAXCOEFFS, 0.0);
  std::vector<double> DDCPARINIT = std::vector<double>(MAXCOEFFS, 0.0);
  std::vector<double> DDCPARTOL = std::vector<double>(MAXCOEFFS, 0.0);
  std::vector<std::int32_t> NNCPOSIBL = std::vector<std::int32_t>(MAXCOEFFS, 0);
  // (i, j, p): p = 1 target row, p = 2 target column; 0 no link.
  std::vector<std::int32_t> IICMDLCOEFFLINK = std::vector<std::int32_t>(2 * MAXCOEFFS, 0);
  std::vector<double> DDCMDLLINKFAC = std::vector<double>(MAXCOEFFS, 0.0);

  std::int32_t& linkTarget(int i, int j, int p) {
    return IICMDLCOEFFLINK[planeIndex(i, j) + static_cast<std::size_t>(MAXCOEFFS) * static_cast<std::size_t>(p - 1)];
  }
  std::int32_t linkTarget(int i, int j, int p) const {
    return IICMDLCOEFFLINK[planeIndex(i, j) + static_cast<std::size_t>(MAXCOEFFS) * static_cast<std::size_t>(p - 1)];
  }
  double& linkFactor(int i, int j) { return DDCMDLLINKFAC[planeIndex(i, j)]; }
  double linkFactor(int i, int j) const { return DDCMDLLINKFAC[planeIndex(i, j)]; }

  bool operator==(const ModelDefinition&) const = default;
};

// Static columns: which column carries each special-curve kind and the
// per-mineral values of static columns 1..8. The per-sample static values
// belong to the sample arrays.
struct StaticData {
  std::int32_t STATIC_NUM_COLS = 0;                           // S, 0..63
  std::array<std::int32_t, NUMSPECIALKINDS> IICSTCDATACOLS{};  // static column of each kind, 0 none
  // (c, j): static column c 1..8, mineral column j 1..63.
  std::array<double, NUMSTATICCOEFFROWS * MAXMODELCOLS> DDCSTCCOEFFS{};

  double& coefficient(int c, int j) {
    return DDCSTCCOEFFS[static_cast<std::size_t>((c - 1) + NUMSTATICCOEFFROWS * (j - 1))];
  }
  double coefficient(int c, int j) const {
    return DDCSTCCOEFFS[static_cast<std::size_t>((c - 1) + NUMSTATICCOEFFROWS * (j - 1))];
  }

  bool operator==(const StaticData&) const = default;
};

// Seismic values that the reset restores. The wavelet size, sample interval,
// smoothing window and trace offset survive it (PersistentSettings).
struct SeismicSettings {
  bool SEISMIC_MODEL_AMPLITUDE = false;
  std::array<double, MAXWAVELETSIZE> DDCWAVELETVALS{};
  double DDCBESTSEISCORR = 0.0;   // best seismic correlation of the optimisation so far

  bool operator==(const SeismicSettings&) const = default;
};

// Matrices of the four evaluation slots. Each plane is 63 x 63 with the row
// index fastest; slot s occupies planes [(s-1) x 3969, s x 3969).
struct ModelMatrices {
  std::vector<double> DDCCOFMATRIX = std::vector<double>(NUMMODELSLOTS * MAXCOEFFS, 0.0);
  std::vector<double> DDCLNDMATRIX = std::vector<double>(NUMMODELSLOTS * MAXCOEFFS, 0.0);
  std::vector<double> DDCMDLMATRIX = std::vector<double>(NUMMODELSLOTS * MAXCOEFFS, 0.0);
  std::vector<std::int32_t> IICMDLNEEDSLNK = std::vector<std::int32_t>(NUMMODELSLOTS * MAXCOEFFS, 0);
  // (j, q, s): mineral column j, quantity q = rho, Vp, Vs, M, K, MU.
  std::vector<double> DDCMDLMNRLRPQ =
      std::vector<double>(NUMMODELSLOTS * MAXMODELCOLS * NUMROCKQUANTITIES, 0.0);
  // (e, s): Mmin, Kmin, MUmin, Cmin, Dmin, Mmax, Kmax, MUmax, Cmax, Dmax.
  std::vector<double> DDCMDLMKMUCDNX = std::vector<double>(NUMMODELSLOTS * NUMROCKEXTREMES, 0.0);

  static std::size_t at(int i, int j, int s) {
    return planeIndex(i, j) + static_cast<std::size_t>(MAXCOEFFS) * static_cast<std::size_t>(s - 1);
  }
  double& cof(int i, int j, int s) { return DDCCOFMATRIX[at(i, j, s)]; }
  double cof(int i, int j, int s) const { return DDCCOFMATRIX[at(i, j, s)]; }
  double& lnd(int i, int j, int s) { return DDCLNDMATRIX[at(i, j, s)]; }
  double lnd(int i, int j, int s) const { return DDCLNDMATRIX[at(i, j, s)]; }
  double& mdl(int i, int j, int s) { return DDCMDLMATRIX[at(i, j, s)]; }
  double mdl(int i, int j, int s) const { return DDCMDLMATRIX[at(i, j, s)]; }
  std::int32_t& needsLink(int i, int j, int s) { return IICMDLNEEDSLNK[at(i, j, s)]; }
  std::int32_t needsLink(int i, int j, int s) const { return IICMDLNEEDSLNK[at(i, j, s)]; }

  static std::size_t rockAt(int j, int q, int s) {
    return static_cast<std::size_t>((j - 1) + MAXMODELCOLS * (q - 1) + MAXMODELCOLS * NUMROCKQUANTITIES * (s - 1));
  }
  double& mineral(int j, int q, int s) { return DDCMDLMNRLRPQ[rockAt(j, q, s)]; }
  double mineral(int j, int q, int s) const { return DDCMDLMNRLRPQ[rockAt(j, q, s)]; }
  double& extreme(int e, int s) { return DDCMDLMKMUCDNX[static_cast<std::size_t>((e - 1) + NUMROCKEXTREMES * (s - 1))]; }
  double extreme(int e, int s) const {
    return DDCMDLMKMUCDNX[static_cast<std::size_t>((e - 1) + NUMROCKEXTREMES * (s - 1))];
  }

  // The solver's matrix of slot s: 63 x 63, leading dimension 63.
  std::span<const double> modelMatrix(int s) const {
    return std::span<const double>(DDCMDLMATRIX).subspan(static_cast<std::size_t>(MAXCOEFFS) * (s - 1), MAXCOEFFS);
  }

  bool operator==(const ModelMatrices&) const = default;
};

// Marks that pair keywords whose meaning depends on both, with the held
// special-curve codes. They live for the whole batch: the reset leaves them.
struct SettingsPairingMarks {
  bool sampleCountRead = false;   // INPUT_SAMPLE_COUNT
  bool sampleRangeRead = false;   // INPUT_USE_SAMPLE_RANGE
  bool samplePairShared = false;
  bool rowCountRead = false;      // MODEL_NUMS_LOG_AUTO_ROWS
  bool columnCountRead = false;   // MODEL_NUM_MINERALS_COLUMNS
  bool sizePairShared = false;
  bool relationRead = false;      // MODEL_ROW_RELATION
  bool specialLogRead = false;    // MODEL_SPECIAL_LOG
  bool specialPairShared = false;
  std::array<std::int32_t, MAXMODELROWS> heldSpecialCodes{};  // codes of the last MODEL_SPECIAL_LOG

  bool operator==(const SettingsPairingMarks&) const = default;
};

// Values the reset leaves alone: 0 when the program starts, then the value
// last read in the batch until a section gives them again.
struct PersistentSettings {
  std::int32_t INPUT_WELL_COUNT = 0;
  std::int32_t SEISMIC_WAVELET_SIZE = 0;         // 0..1000 (a negative value is kept as read)
  double SEISMIC_SAMPLE_INTERVAL = 0.0;
  std::int32_t SEISMIC_LOG_SMOOTHING_WINDOW = 0; // stored only
  double SEISMIC_TRACE_OFFSET = 0.0;             // stored only
  std::int32_t GA_REINTRODUCE_INITIAL_MATRIX = 0;
  SettingsPairingMarks marks;

  bool operator==(const PersistentSettings&) const = default;
};

// Whole seconds since 1970-01-01 00:00 UTC; the default G2 seed is taken from
// it. Tests install a fixed clock.
using SecondsClock = std::function<std::int64_t()>;
inline std::int64_t wallClockSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Everything one optimisation's settings section decides, plus the model
// matrices built from it. The batch keeps one instance for the whole run:
// the reset restores the defaults of everything but `kept` and `secondsClock`.
struct OptimisationSettings {
  ControlSettings control;
  SolverSettings solver;           // the four SOLVER_ values
  MetricSettings metric;
  PenaltyTable penalties;
  GaSettings ga;
  G2Settings g2;
  ModelDefinition model;
  StaticData statics;
  SeismicSettings seismic;
  ModelMatrices matrices;
  PersistentSettings kept;
  SecondsClock secondsClock = wallClockSeconds;
};

}  // namespace tx4
