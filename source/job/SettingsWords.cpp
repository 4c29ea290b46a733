/*
 * A constant table pairs each settings keyword with the text that explains why its values may be
 * refused, and the lookups read it whole, by exact name or by closest spelling. Nothing changes
 * it, so the functions need no set-up and may be called in any order. What they return points into
 * the table or its string literals, so it stays valid whatever happens to the word passed in.
 */
#include "job/SettingsWords.h"

#include <algorithm>
#include <array>

#include "job/JobReader.h"

namespace tx4 {

namespace {

// The "it" in these texts is the keyword, so a message has to name the keyword before it. With 5
// model rows, such a keyword takes 5 values.
constexpr std::string_view kPerRow =
    "it takes one value per model row, so MODEL_NUMS_LOG_AUTO_ROWS must come before it, with 1 to 63 rows";
// Adds a second reason to the row rule: a code of 64 is refused even when the row count is in
// place.
constexpr std::string_view kSpecialCodes =
    "it takes one code per model row, so MODEL_NUMS_LOG_AUTO_ROWS must come before it, with 1 to 63 rows, "
    "and the codes are at most 63";
constexpr std::string_view kPerMineral =
    "it takes one value per mineral, so MODEL_NUM_MINERALS_COLUMNS must come before it, with 1 to 63 minerals";
// Two counts size these lists, so both must be known before the first value: 4 rows and 3 minerals
// call for 12 values, the largest model for 63 x 63 = 3969.
constexpr std::string_view kPerCoefficient =
    "it takes one value per coefficient (rows x minerals), so MODEL_NUMS_LOG_AUTO_ROWS and "
    "MODEL_NUM_MINERALS_COLUMNS must both come before it, with at most 63 rows and 63 minerals";

// The order matters: nearestSettingsWord returns the earliest of equally near names, so moving an
// entry can change a suggestion. Names are matched character by character, signs such as & and *
// included. The array takes its length from the list, so a new entry needs no count changed.
constexpr std::array kWords = std::to_array<SettingsWord>({
    {"SETTINGS_END", {}},
    {"FORMAT", {}},
    {"CONTROL_LISTEN_ON_STDIN", {}},
    {"CONTROL_WRITE_TO_STDOUT", {}},
    {"CONTROL_USE_CUDA_DEVICE", {}},
    {"INPUT_SAMPLE_COUNT", {}},
    {"INPUT_WELL_COUNT", {}},
    {"INPUT_USE_SAMPLE_RANGE", {}},
    {"OUTPUT_DIAGNOSTICS", {}},
    {"OUTPUT_PROGRESS", {}},
    {"OUTPUT_RESULTS", {}},
    {"SOLVER_CONSTRAINT_LOOPS", {}},
    {"SOLVER_MIN_NONZERO_COLS", {}},
    {"SOLVER_DOUBLE_TRUNCATE&SCALE", {}},
    {"SOLVER_ACCEPT_FIRST_VALID", {}},
    {"MODEL_NUMS_LOG_AUTO_ROWS", {}},
    {"MODEL_NUM_MINERALS_COLUMNS", {}},
    {"MODEL_ROW_RELATION", kPerRow},
    {"MODEL_ROW_IS_CURVE", kPerRow},
    {"MODEL_AUTOMATICALLY_ADDED", kPerRow},
    {"MODEL_LOG_TOLERANCE", kPerRow},
    {"MODEL_SPECIAL_LOG", kSpecialCodes},
    {"MODEL_MINERAL_SOLID", kPerMineral},
    {"MODEL_MAXIMUM_VALUE", kPerCoefficient},
    {"MODEL_MINIMUM_VALUE", kPerCoefficient},
    {"MODEL_INITIAL_VALUE", kPerCoefficient},
    {"MODEL_VALUE_COUNT", kPerCoefficient},
    {"MODEL_LINKTO_ROW", kPerCoefficient},
    {"MODEL_LINKTO_COLUMN", kPerCoefficient},
    {"MODEL_LINKTO_FACTOR", kPerCoefficient},
    {"PENALTY_SAMPLE_FRACTION_MILD", {}},
    {"PENALTY_SAMPLE_FRACTION_SEVERE", {}},
    {"PENALTY_SAMPLE_LIQUID_MILD", {}},
    {"PENALTY_SAMPLE_LIQUID_SEVERE", {}},
    {"PENALTY_SAMPLE_REUSS_M_LOWER", {}},
    {"PENALTY_SAMPLE_VOIGT_M_UPPER", {}},
    {"PENALTY_SAMPLE_SOLIDS_M_UPPER", {}},
    {"PENALTY_SAMPLE_INEQ_MILD", {}},
    {"PENALTY_SAMPLE_INEQ_SEVERE", {}},
    {"PENALTY_SAMPLE_HS_K_LOWER", {}},
    {"PENALTY_SAMPLE_HS_K_UPPER", {}},
    {"PENALTY_SAMPLE_HS_MU_LOWER", {}},
    {"PENALTY_SAMPLE_HS_MU_UPPER", {}},
    {"PENALTY_SAMPLE_HS_M_LOWER", {}},
    {"PENALTY_SAMPLE_HS_M_UPPER", {}},
    {"PENALTY_SAMPLE_REUSS_K_LOWER", {}},
    {"PENALTY_SAMPLE_VOIGT_K_UPPER", {}},
    {"PENALTY_SAMPLE_REUSS_MU_LOWER", {}},
    {"PENALTY_SAMPLE_VOIGT_MU_UPPER", {}},
    {"PENALTY_MODEL_COEFF_MILD", {}},
    {"PENALTY_MODEL_COEFF_SEVERE", {}},
    {"PENALTY_MODEL_MATRIX_MILD", {}},
    {"PENALTY_MODEL_MATRIX_SEVERE", {}},
    {"PENALTY_SEISMIC_SEIS_CORR_MILD", {}},
    {"PENALTY_SEISMIC_SEIS_CORR_SEVERE", {}},
    {"GA_NUM_GENERATIONS", {}},
    {"GA_POPULATION_SIZE", {}},
    {"GA_NUM_CHILDREN", {}},
    {"GA_USE_MICROGA", {}},
    {"GA_USE_ELITISM", {}},
    {"GA_USE_NICHING", {}},
    {"GA_CROSSOVER", {}},
    {"GA_USE_JUMP_MUTATION", {}},
    {"GA_USE_CREEP_MUTATION", {}},
    {"GA_CROSSOVER_PROBABILITY", {}},
    {"GA_JUMP_PROBABILITY", {}},
    {"GA_CREEP_PROBABILITY", {}},
    {"GA_RANDOM_NUMBER_SEED", {}},
    {"GA_REINTRODUCE_INITIAL_MATRIX", {}},
    {"G2_USE_REAL_GENES", {}},
    {"G2_RANDOM_NUMBER_ALGORITHM", {}},
    {"G2_RANDOM_NUMBER_SEED", {}},
    {"G2_AVG_CENTRALITY", {}},
    {"G2_RANDOM_FIRST_GENERS", {}},
    {"G2_INITIALIZATION_TYPE", {}},
    {"G2_REINITIALIZATION_TYPE", {}},
    {"G2_MIN_KEEP_INDIVS", {}},
    {"G2_MIN_USE_INDIVS", {}},
    {"G2_SAME_PARM_MAX_REL_DIFF", {}},
    {"G2_CONV_POP_MIN_SAME_PARM", {}},
    {"G2_AVG_KEEP_INDIVS", {}},
    {"G2_AVG_USE_INDIVS", {}},
    {"G2_TWO_CHILD_PROB", {}},
    {"G2_SINGLE_XOVER_AVG_FIRST", {}},
    {"G2_MULTIPLE_XOVER_AVG_PTS", {}},
    {"G2_UNIFORM_XOVER_AVG_FIRST", {}},
    {"G2_UNIFORM_XOVER_MIX_PROB", {}},
    {"G2_MIXING_COMBO_AVG_FIRST", {}},
    {"G2_AVERAGE_COMBO_AVG_FIRST", {}},
    {"G2_COMMON_VALUE_REL_DIFF_LIM", {}},
    {"G2_SINGLE_XOVER_LIKELY", {}},
    {"G2_MULTIPLE_XOVER_LIKELY", {}},
    {"G2_UNIFORM_XOVER_LIKELY", {}},
    {"G2_MIXING_COMBO_LIKELY", {}},
    {"G2_AVERAGE_COMBO_LIKELY", {}},
    {"G2_COMMON_VALUE_COMBO_LIKELY", {}},
    {"G2_COPY_PARENT_LIKELY", {}},
    {"G2_RANDOMIZE_INDIV_LIKELY", {}},
    {"STATIC_NUM_COLS", "it takes 0 to 63 static columns"},
    {"STATIC_SPECIAL_LOG",
     "it takes one code per static column, so STATIC_NUM_COLS must come before it, with 1 to 63 columns, and the "
     "codes are at most 63"},
    {"STATIC_ROW_COEFFS",
     "STATIC_NUM_COLS (1 to 63) must come before it, and its first value, the row, is 1 to 8"},
    {"SEISMIC_MODEL_AMPLITUDE", {}},
    {"SEISMIC_WAVELET_SIZE", {}},
    {"SEISMIC_WAVELET_VALUES",
     "it takes one value per wavelet point, so SEISMIC_WAVELET_SIZE (above 0) must come before it"},
    {"SEISMIC_SAMPLE_INTERVAL", {}},
    {"SEISMIC_LOG_SMOOTHING_WINDOW", {}},
    {"SEISMIC_TRACE_OFFSET", {}},
    {"METRIC_COMPUTE_VERSION", {}},
    {"METRIC_INTERPOLATE_PENALTIES", {}},
    {"METRIC_BONUS_WITHIN_1_TOL", {}},
    {"METRIC_BASE_ERROR_COEFF", {}},
    {"METRIC_BASE*PENALTY_COEFF", {}},
    {"METRIC_PENALTY_COEFF", {}},
    {"METRIC_FLAG_PENALTY_COEFF", {}},
    {"METRIC_FLAG_NO_PENALTY_COEFF", {}},
});

}  // namespace

std::span<const SettingsWord> settingsWords() { return kWords; }

// Case counts in the comparison, so a lower-case word finds nothing. The pointer is to the table
// entry itself, and null means that no name matches.
const SettingsWord* findSettingsWord(std::string_view word) {
  const auto found = std::ranges::find(kWords, word, &SettingsWord::name);
  return found != kWords.end() ? &*found : nullptr;
}

std::string_view nearestSettingsWord(std::string_view word) {
  // Short words get less room, as a few edits would turn them into something else: 4 characters
  // allow 1 edit, 5 allow 2, 13 allow 3.
  const std::size_t limit = word.size() <= 4 ? 1 : word.size() <= 12 ? 2 : 3;
  std::string_view best;
  // One above the limit, so that a name at exactly the limit still passes the strict comparison
  // below.
  std::size_t bestDistance = limit + 1;
  for (const SettingsWord& w : kWords) {
    // The cap starts at the limit and drops with each better match, since a farther name can't
    // win. For FROMAT the limit is 2; FORMAT is one swap away, so it is taken and the cap becomes
    // 1.
    const std::size_t d = editDistance(word, w.name, std::min(limit, bestDistance));
    // Strictly less keeps the earlier of two equally near names. Distance 0 is passed over, so a
    // correctly spelt keyword never suggests itself but may bring up a neighbour, as
    // G2_AVG_KEEP_INDIVS does with G2_MIN_KEEP_INDIVS, 3 edits away.
    if (d < bestDistance && d > 0) {
      best = w.name;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace tx4
