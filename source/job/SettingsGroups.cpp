// PENALTY_, GA_, G2_, STATIC_, SEISMIC_ and METRIC_ keywords.
//
// Every keyword matches a whole token; a token under a group's prefix that is
// none of its keywords fails the read.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/MissingValues.h"
#include "job/SettingsReader.h"

namespace tx4 {

namespace {

// Ties a keyword to the entry number that readPenaltyEntry hands to READPENALTYSPEC. The two
// tables below share one numbering, 1 to 25, because both fill the same PenaltyTable; a number
// used twice would let one keyword overwrite the other's entry.
struct PenaltyKeyword {
  std::string_view name;
  std::int32_t entry;
};

// The numbers jump from 9 to 16 because 10 to 15 belong to MODELPENALTYKEYWORDS. A new keyword
// needs an entry that is free in both tables and not above NUMPENALTYENTRIES, and the array size
// must grow with it.
constexpr std::array<PenaltyKeyword, 19> SAMPLEPENALTYKEYWORDS{{
    {"PENALTY_SAMPLE_FRACTION_MILD", 1},   {"PENALTY_SAMPLE_FRACTION_SEVERE", 2},
    {"PENALTY_SAMPLE_LIQUID_MILD", 3},     {"PENALTY_SAMPLE_LIQUID_SEVERE", 4},
    {"PENALTY_SAMPLE_REUSS_M_LOWER", 5},   {"PENALTY_SAMPLE_VOIGT_M_UPPER", 6},
    {"PENALTY_SAMPLE_SOLIDS_M_UPPER", 7},  {"PENALTY_SAMPLE_INEQ_MILD", 8},
    {"PENALTY_SAMPLE_INEQ_SEVERE", 9},     {"PENALTY_SAMPLE_HS_K_LOWER", 16},
    {"PENALTY_SAMPLE_HS_K_UPPER", 17},     {"PENALTY_SAMPLE_HS_MU_LOWER", 18},
    {"PENALTY_SAMPLE_HS_MU_UPPER", 19},    {"PENALTY_SAMPLE_HS_M_LOWER", 20},
    {"PENALTY_SAMPLE_HS_M_UPPER", 21},     {"PENALTY_SAMPLE_REUSS_K_LOWER", 22},
    {"PENALTY_SAMPLE_VOIGT_K_UPPER", 23},  {"PENALTY_SAMPLE_REUSS_MU_LOWER", 24},
    {"PENALTY_SAMPLE_VOIGT_MU_UPPER", 25},
}};

// The two PENALTY_SEISMIC_ keywords sit here too, so READMODELPENALTYKEYWORD accepts them and
// READSAMPLEPENALTYKEYWORD does not.
constexpr std::array<PenaltyKeyword, 6> MODELPENALTYKEYWORDS{{
    {"PENALTY_MODEL_COEFF_MILD", 10},
    {"PENALTY_MODEL_COEFF_SEVERE", 11},
    {"PENALTY_MODEL_MATRIX_MILD", 12},
    {"PENALTY_MODEL_MATRIX_SEVERE", 13},
    {"PENALTY_SEISMIC_SEIS_CORR_MILD", 14},
    {"PENALTY_SEISMIC_SEIS_CORR_SEVERE", 15},
}};

// False means either that the token is not in the table or that its values could not be read; the
// caller cannot tell the two apart.
template <std::size_t N>
bool readPenaltyEntry(JobReader& unit, std::string_view token, const std::array<PenaltyKeyword, N>& keywords,
                      PenaltyTable& p) {
  for (const PenaltyKeyword& k : keywords) {
    if (token == k.name)
      return unit.READPENALTYSPEC(NUMPENALTYENTRIES, k.entry, p.IICMTPNLTYUSE, p.DDCMTPNLTYTHRSH, p.DDCMTPNLTYVAL,
                                  p.DDCMTPNLTYQUAL);
  }
  return false;
}

// The member pointer says which field takes the value, so one loop in readTabled serves every
// settings struct. A new integer keyword then needs only a table row, provided its field is a
// std::int32_t.
template <typename Settings>
struct IntKeyword {
  std::string_view name;
  std::int32_t Settings::*field;
};

// The counterpart for double fields. It is a separate type because a member pointer fixes the
// field's type, and that in turn decides between READINT and READREAL.
template <typename Settings>
struct RealKeyword {
  std::string_view name;
  double Settings::*field;
};

constexpr std::array<IntKeyword<GaSettings>, 9> GAINTKEYWORDS{{
    {"GA_NUM_GENERATIONS", &GaSettings::GA_NUM_GENERATIONS},
    {"GA_POPULATION_SIZE", &GaSettings::GA_POPULATION_SIZE},
    {"GA_NUM_CHILDREN", &GaSettings::GA_NUM_CHILDREN},
    {"GA_USE_MICROGA", &GaSettings::GA_USE_MICROGA},
    {"GA_USE_ELITISM", &GaSettings::GA_USE_ELITISM},
    {"GA_USE_NICHING", &GaSettings::GA_USE_NICHING},
    {"GA_CROSSOVER", &GaSettings::GA_CROSSOVER},
    {"GA_USE_JUMP_MUTATION", &GaSettings::GA_USE_JUMP_MUTATION},
    {"GA_USE_CREEP_MUTATION", &GaSettings::GA_USE_CREEP_MUTATION},
}};

constexpr std::array<RealKeyword<GaSettings>, 3> GAREALKEYWORDS{{
    {"GA_CROSSOVER_PROBABILITY", &GaSettings::GA_CROSSOVER_PROBABILITY},
    {"GA_JUMP_PROBABILITY", &GaSettings::GA_JUMP_PROBABILITY},
    {"GA_CREEP_PROBABILITY", &GaSettings::GA_CREEP_PROBABILITY},
}};

constexpr std::array<IntKeyword<G2Settings>, 8> G2INTKEYWORDS{{
    {"G2_RANDOM_NUMBER_ALGORITHM", &G2Settings::G2_RANDOM_NUMBER_ALGORITHM},
    {"G2_RANDOM_NUMBER_SEED", &G2Settings::G2_RANDOM_NUMBER_SEED},
    {"G2_AVG_CENTRALITY", &G2Settings::G2_AVG_CENTRALITY},
    {"G2_RANDOM_FIRST_GENERS", &G2Settings::G2_RANDOM_FIRST_GENERS},
    {"G2_INITIALIZATION_TYPE", &G2Settings::G2_INITIALIZATION_TYPE},
    {"G2_REINITIALIZATION_TYPE", &G2Settings::G2_REINITIALIZATION_TYPE},
    {"G2_MIN_KEEP_INDIVS", &G2Settings::G2_MIN_KEEP_INDIVS},
    {"G2_MIN_USE_INDIVS", &G2Settings::G2_MIN_USE_INDIVS},
}};

constexpr std::array<RealKeyword<G2Settings>, 12> G2REALKEYWORDS{{
    {"G2_SAME_PARM_MAX_REL_DIFF", &G2Settings::G2_SAME_PARM_MAX_REL_DIFF},
    {"G2_CONV_POP_MIN_SAME_PARM", &G2Settings::G2_CONV_POP_MIN_SAME_PARM},
    {"G2_AVG_KEEP_INDIVS", &G2Settings::G2_AVG_KEEP_INDIVS},
    {"G2_AVG_USE_INDIVS", &G2Settings::G2_AVG_USE_INDIVS},
    {"G2_TWO_CHILD_PROB", &G2Settings::G2_TWO_CHILD_PROB},
    {"G2_SINGLE_XOVER_AVG_FIRST", &G2Settings::G2_SINGLE_XOVER_AVG_FIRST},
    {"G2_MULTIPLE_XOVER_AVG_PTS", &G2Settings::G2_MULTIPLE_XOVER_AVG_PTS},
    {"G2_UNIFORM_XOVER_AVG_FIRST", &G2Settings::G2_UNIFORM_XOVER_AVG_FIRST},
    {"G2_UNIFORM_XOVER_MIX_PROB", &G2Settings::G2_UNIFORM_XOVER_MIX_PROB},
    {"G2_MIXING_COMBO_AVG_FIRST", &G2Settings::G2_MIXING_COMBO_AVG_FIRST},
    {"G2_AVERAGE_COMBO_AVG_FIRST", &G2Settings::G2_AVERAGE_COMBO_AVG_FIRST},
    {"G2_COMMON_VALUE_REL_DIFF_LIM", &G2Settings::G2_COMMON_VALUE_REL_DIFF_LIM},
}};

// The eight breeding-method likelihoods, in the order of their sum.
constexpr std::array<RealKeyword<G2Settings>, 8> G2LIKELIHOODKEYWORDS{{
    {"G2_SINGLE_XOVER_LIKELY", &G2Settings::G2_SINGLE_XOVER_LIKELY},
    {"G2_MULTIPLE_XOVER_LIKELY", &G2Settings::G2_MULTIPLE_XOVER_LIKELY},
    {"G2_UNIFORM_XOVER_LIKELY", &G2Settings::G2_UNIFORM_XOVER_LIKELY},
    {"G2_MIXING_COMBO_LIKELY", &G2Settings::G2_MIXING_COMBO_LIKELY},
    {"G2_AVERAGE_COMBO_LIKELY", &G2Settings::G2_AVERAGE_COMBO_LIKELY},
    {"G2_COMMON_VALUE_COMBO_LIKELY", &G2Settings::G2_COMMON_VALUE_COMBO_LIKELY},
    {"G2_COPY_PARENT_LIKELY", &G2Settings::G2_COPY_PARENT_LIKELY},
    {"G2_RANDOMIZE_INDIV_LIKELY", &G2Settings::G2_RANDOMIZE_INDIV_LIKELY},
}};

// Reads the keyword's value when it is in one of the two tables. Returns
// whether the token matched; `ok` takes the read status.
template <typename Settings, std::size_t NI, std::size_t NR>
bool readTabled(JobReader& unit, std::string_view token, const std::array<IntKeyword<Settings>, NI>& ints,
                const std::array<RealKeyword<Settings>, NR>& reals, Settings& settings, bool& ok) {
  for (const auto& k : ints)
    if (token == k.name) {
      // The status goes into ok while the return value reports only the match, so a keyword with
      // an unreadable value still returns true and is not tried against other tables.
      ok = unit.READINT(settings.*k.field);
      return true;
    }
  for (const auto& k : reals)
    if (token == k.name) {
      ok = unit.READREAL(settings.*k.field);
      return true;
    }
  // Without a match ok is left as the caller set it and nothing has been read from the unit.
  return false;
}

// A likelihood read below 0 becomes 0; not-a-number stays not-a-number.
void raiseNegativeToZero(double& value) {
  // Every comparison with not-a-number is false, which is what lets such a value through
  // unchanged.
  if (value < 0.0) value = 0.0;
}

// Adds up all eight fields afresh instead of adding the new value to a running total, so a
// repeated keyword replaces its share: 0.5 followed by 0.2 for the same method counts as 0.2, not
// 0.7. One not-a-number field makes the whole sum not-a-number.
double likelihoodSum(const G2Settings& g2) {
  double sum = 0.0;
  for (const auto& k : G2LIKELIHOODKEYWORDS) sum += g2.*k.field;
  return sum;
}

bool readG2Value(JobReader& unit, std::string_view token, G2Settings& g2) {
  if (token == "G2_USE_REAL_GENES") return unit.READLOGICAL(g2.G2_USE_REAL_GENES);
  // The likelihoods have their own table because they are the terms of the sum and need the clamp
  // after reading; readTabled would store them unclamped.
  for (const auto& k : G2LIKELIHOODKEYWORDS)
    if (token == k.name) {
      const bool ok = unit.READREAL(g2.*k.field);
      raiseNegativeToZero(g2.*k.field);
      return ok;
    }
  bool ok = false;
  if (!readTabled(unit, token, G2INTKEYWORDS, G2REALKEYWORDS, g2, ok)) return false;
  // Values below 1 are raised to 1, so 0 or -3 is stored as 1 while 4 stays 4. The read status is
  // not affected.
  if (token == "G2_AVG_CENTRALITY" && g2.G2_AVG_CENTRALITY <= 1) g2.G2_AVG_CENTRALITY = 1;
  return ok;
}

}  // namespace

bool READSAMPLEPENALTYKEYWORD(JobReader& unit, std::string_view token, PenaltyTable& penalties) {
  return readPenaltyEntry(unit, token, SAMPLEPENALTYKEYWORDS, penalties);
}

bool READMODELPENALTYKEYWORD(JobReader& unit, std::string_view token, PenaltyTable& penalties) {
  return readPenaltyEntry(unit, token, MODELPENALTYKEYWORDS, penalties);
}

// Most values go to ga, but GA_REINTRODUCE_INITIAL_MATRIX is stored in kept. As in the other
// groups, an unknown token gives false.
bool READGAKEYWORD(JobReader& unit, std::string_view token, GaSettings& ga, PersistentSettings& kept) {
  bool ok = false;
  // A table match ends the call here even when its value failed to read, with ok carrying the
  // failure.
  if (readTabled(unit, token, GAINTKEYWORDS, GAREALKEYWORDS, ga, ok)) return ok;
  if (token == "GA_RANDOM_NUMBER_SEED") {
    std::int32_t dropped = 0;  // the keyword carries a second integer that is not used
    return unit.READINTPAIR(ga.GA_RANDOM_NUMBER_SEED, dropped);
  }
  if (token == "GA_REINTRODUCE_INITIAL_MATRIX") return unit.READINT(kept.GA_REINTRODUCE_INITIAL_MATRIX);
  return false;
}

bool READG2KEYWORD(JobReader& unit, std::string_view token, G2Settings& g2) {
  const bool ok = readG2Value(unit, token, g2);
  // Refreshed after every call, also a failed one, so the sum agrees with the clamped fields.
  // COMPLETEOPTIMIZATIONSETTINGS compares it with its floor when real genes are on; code that
  // changes a likelihood elsewhere must refresh it too.
  g2.DDCG2LIKESUM = likelihoodSum(g2);
  return ok;
}

// STATIC_NUM_COLS has to be set before the other two keywords, which fail while the count is not
// above 0.
bool READSTATICKEYWORD(JobReader& unit, std::string_view token, StaticData& statics, std::int32_t columns) {
  if (token == "STATIC_NUM_COLS") {
    const bool ok = unit.READINT(statics.STATIC_NUM_COLS);
    // Each static column is a value on every sample line and may carry one
    // special-curve kind; more than 63 cannot be described.
    return ok && statics.STATIC_NUM_COLS >= 0 && statics.STATIC_NUM_COLS <= MAXMODELCOLS;
  }
  if (token == "STATIC_SPECIAL_LOG") {
    const std::int32_t count = statics.STATIC_NUM_COLS;
    // The count is tested again because STATIC_NUM_COLS stores its value even when it rejects it.
    // The upper limit also keeps the span below inside codes.
    if (count <= 0 || count > MAXMODELCOLS) return false;
    // Starts at zero so that places beyond count pass the range test, which scans the whole array.
    std::array<std::int32_t, MAXMODELCOLS> codes{};
    const bool ok = unit.READINTARRAY(count, std::span<std::int32_t>(codes).first(static_cast<std::size_t>(count)));
    // Runs before any code is stored, so one kind that is too large leaves IICSTCDATACOLS
    // untouched instead of half updated, and no index passes its last kind.
    if (std::ranges::any_of(codes, [](std::int32_t kind) { return kind > NUMSPECIALKINDS; })) return false;
    for (int k = 1; k <= count; ++k) {
      // Kinds and columns count from 1, and a code of 0 or less marks a column without a special
      // kind. Codes 0 1 1 put column 2 and then column 3 into the first element, which ends as 3.
      const std::int32_t kind = codes[k - 1];
      if (kind > 0) statics.IICSTCDATACOLS[kind - 1] = k;  // a later column of the same kind wins
    }
    return ok;
  }
  if (token == "STATIC_ROW_COEFFS") {
    if (statics.STATIC_NUM_COLS <= 0) return false;
    // A negative column count is passed on as 0.
    const bool ok = unit.READSTATICSPECIALROW(NUMSTATICCOEFFROWS, MAXMODELCOLS, std::max(columns, 0),
                                              statics.DDCSTCCOEFFS);
    // Covers the whole coefficient table, not just the values this keyword supplied, and runs
    // after a failed read as well.
    for (double& value : statics.DDCSTCCOEFFS) NULLTOIEEE(value);
    return ok;
  }
  return false;
}

bool READSEISMICKEYWORD(JobReader& unit, std::string_view token, SeismicSettings& seismic,
                        PersistentSettings& kept) {
  // Only a request: COMPLETEOPTIMIZATIONSETTINGS switches it off again when the modulus M is not
  // available.
  if (token == "SEISMIC_MODEL_AMPLITUDE") return unit.READLOGICAL(seismic.SEISMIC_MODEL_AMPLITUDE);
  if (token == "SEISMIC_WAVELET_SIZE") {
    const bool ok = unit.READINT(kept.SEISMIC_WAVELET_SIZE);
    // A larger size is cut to the maximum without failing the read, and SEISMIC_WAVELET_VALUES
    // then asks for that many values only. Zero and negative sizes are stored as read.
    if (kept.SEISMIC_WAVELET_SIZE > MAXWAVELETSIZE) kept.SEISMIC_WAVELET_SIZE = MAXWAVELETSIZE;
    return ok;
  }
  if (token == "SEISMIC_WAVELET_VALUES") {
    const std::int32_t size = kept.SEISMIC_WAVELET_SIZE;
    // The size must already be in kept when the values arrive. A size of 0 or less is refused
    // here, before the conversion to std::size_t could turn a negative one into a huge count.
    if (size <= 0) return false;
    return unit.READREALARRAY(size, std::span<double>(seismic.DDCWAVELETVALS).first(static_cast<std::size_t>(size)));
  }
  if (token == "SEISMIC_SAMPLE_INTERVAL") return unit.READREAL(kept.SEISMIC_SAMPLE_INTERVAL);
  if (token == "SEISMIC_LOG_SMOOTHING_WINDOW") return unit.READINT(kept.SEISMIC_LOG_SMOOTHING_WINDOW);
  if (token == "SEISMIC_TRACE_OFFSET") return unit.READREAL(kept.SEISMIC_TRACE_OFFSET);
  return false;
}

bool READMETRICKEYWORD(JobReader& unit, std::string_view token, MetricSettings& metric) {
  if (token == "METRIC_COMPUTE_VERSION") return unit.READINT(metric.METRIC_COMPUTE_VERSION);
  if (token == "METRIC_INTERPOLATE_PENALTIES") return unit.READLOGICAL(metric.METRIC_INTERPOLATE_PENALTIES);
  if (token == "METRIC_BONUS_WITHIN_1_TOL") return unit.READINT(metric.METRIC_BONUS_WITHIN_1_TOL);
  if (token == "METRIC_BASE_ERROR_COEFF") return unit.READREAL(metric.METRIC_BASE_ERROR_COEFF);
  // The token is spelled with an asterisk, which a C++ name cannot hold, hence TIMES in the
  // field's name.
  if (token == "METRIC_BASE*PENALTY_COEFF") return unit.READREAL(metric.METRIC_BASE_TIMES_PENALTY_COEFF);
  if (token == "METRIC_PENALTY_COEFF") return unit.READREAL(metric.METRIC_PENALTY_COEFF);
  if (token == "METRIC_FLAG_PENALTY_COEFF") return unit.READREAL(metric.METRIC_FLAG_PENALTY_COEFF);
  if (token == "METRIC_FLAG_NO_PENALTY_COEFF") return unit.READREAL(metric.METRIC_FLAG_NO_PENALTY_COEFF);
  return false;
}

}  // namespace tx4
