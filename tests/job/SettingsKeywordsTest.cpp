// The keyword groups: model, penalty, GA, G2, static, seismic and metric
// keywords, with the limits that keep every table within its size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "job/SettingsReader.h"
#include "core/Stop.h"
#include "job/SettingsTestSupport.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using test::freshSettings;
using test::readSettings;
using test::SectionResult;

// Builds the long value lists of the size limit cases. Each value is followed by a space, the last
// one too, and no newline is added, so the caller has to end the line. A count of 0 gives an empty
// text.
std::string repeated(int count, const std::string& value) {
  std::string text;
  for (int i = 0; i < count; ++i) text += value + " ";
  return text;
}

// Gives each coefficient a value that depends on its number, so a table filled column by column,
// or shifted by one, shows up at the first misplaced entry.
TEST(ModelKeywords, CoefficientsComeRowByRow) {
  OptimisationSettings s = freshSettings();
  // One list serves both the value counts and the link columns. Its numbers run to 28 although the
  // model has 4 columns, so the test also fixes that link columns are stored as read and not
  // limited to the model.
  std::string values, links;
  for (int k = 1; k <= 28; ++k) {
    values += std::to_string(k) + ".5 ";
    links += std::to_string(k) + " ";
  }
  const SectionResult r = readSettings(s, "MODEL_NUMS_LOG_AUTO_ROWS 5 2\nMODEL_NUM_MINERALS_COLUMNS 4\n"
                                          "MODEL_MAXIMUM_VALUE " + values + "\nMODEL_VALUE_COUNT " + links +
                                              "\nMODEL_LINKTO_COLUMN " + links + "\n");
  ASSERT_TRUE(r.completed) << r.stop;
  // Both row counts add up: 5 log rows and 2 automatic rows give 7, and 7 x 4 gives the 28
  // coefficients.
  EXPECT_EQ(s.model.NNCMDLROWS, 7);
  EXPECT_EQ(s.model.NNCMNRLS, 4);
  EXPECT_EQ(s.model.NNCCOEFFS, 28);
  for (int k = 1; k <= 28; ++k) {
    EXPECT_EQ(s.model.DDCPARMAX[k - 1], k + 0.5);
    EXPECT_EQ(s.model.NNCPOSIBL[k - 1], k);
  }
  // The first entry past the model is untouched, so no more than 28 values were stored.
  EXPECT_EQ(s.model.DDCPARMAX[28], 0.0);
  // Coefficient (i, j) is value (i - 1) x 4 + j.
  for (int i = 1; i <= 7; ++i)
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(s.model.linkTarget(i, j, 2), (i - 1) * 4 + j) << i << "," << j;
}

// Four rows (3 + 1) and two columns. The relation is reduced to its sign, and the tolerance is
// converted together with a weight derived from it.
TEST(ModelKeywords, RowValuesAreClampedAndConverted) {
  OptimisationSettings s = freshSettings();
  const SectionResult r = readSettings(s, "MODEL_NUMS_LOG_AUTO_ROWS 3 1\nMODEL_NUM_MINERALS_COLUMNS 2\n"
                                          "MODEL_ROW_RELATION 2 0 -5 1\nMODEL_ROW_IS_CURVE 1 1 0 0\n"
                                          "MODEL_AUTOMATICALLY_ADDED 0 0 0 1\n"
                                          "MODEL_LOG_TOLERANCE 0.05 1e-8 -3 -999.25\nMODEL_MINERAL_SOLID 1 0\n");
  ASSERT_TRUE(r.completed) << r.stop;
  const ModelDefinition& m = s.model;
  // The given relations 2, 0, -5 and 1 become 1, 0, -1 and 1.
  EXPECT_EQ((std::vector<int>{m.IICROWRELN[0], m.IICROWRELN[1], m.IICROWRELN[2], m.IICROWRELN[3]}),
            (std::vector<int>{1, 0, -1, 1}));
  EXPECT_EQ(m.IICROWISCRV[2], 0);
  EXPECT_EQ(m.IICROWISCRV[4], 1);  // default beyond the rows read
  EXPECT_EQ(m.IICROWISAUTO[3], 1);
  // 0.05 is kept, 1e-8 is small enough to become 0, and the negative inputs -3 and -999.25 both
  // become -1.
  const double tolerances[] = {0.05, 0.0, -1.0, -1.0};
  // The weight is the inverse of a positive tolerance, 1 / 0.05 = 20. It stays 0 for a tolerance
  // of 0, which has no inverse, and for the negative ones.
  const double weights[] = {20.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.DDCMDLTOLS[i], tolerances[i]) << i;
    // The weight comes from a division, so it is compared with a rounding margin; the tolerances
    // above are exact.
    EXPECT_DOUBLE_EQ(m.DDCMDLWEIGHT[i], weights[i]) << i;
  }
  EXPECT_EQ(m.IICSOLIDS[0], 1);
  EXPECT_EQ(m.IICSOLIDS[1], 0);
}

TEST(ModelKeywords, SpecialCurvesRegisterEqualityRowsFirstRowWinning) {
  // Both orders of the two keywords must give the same result, because registering a curve needs
  // its code as well as the row's relation and so has to wait for whichever comes second.
  for (const char* body : {"MODEL_ROW_RELATION 0 0 0 1\nMODEL_SPECIAL_LOG 2 0 2 3\n",
                           "MODEL_SPECIAL_LOG 2 0 2 3\nMODEL_ROW_RELATION 0 0 0 1\n"}) {
    OptimisationSettings s = freshSettings();
    const SectionResult r =
        readSettings(s, std::string("MODEL_NUMS_LOG_AUTO_ROWS 4 0\nMODEL_NUM_MINERALS_COLUMNS 1\n") + body);
    ASSERT_TRUE(r.completed) << body;
    // Rows 1 and 3 both carry the density code and both are equality rows; the entry keeps the
    // first of them.
    EXPECT_EQ(s.model.IICSPCLCRVS[KIND_DENSITY - 1], 1) << body;
    EXPECT_EQ(s.model.IICSPCLCRVS[KIND_P_VELOCITY - 1], 0) << body;  // row 4 is not an equality row
  }
  // Without relations the codes are held but never registered.
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_SPECIAL_LOG 2\n")
                  .completed);
  EXPECT_EQ(s.model.IICSPCLCRVS[KIND_DENSITY - 1], 0);
}

// Keywords whose values cannot fit the model's tables fail the read instead
// of writing past them; negative row counts are an invalid size.
TEST(ModelKeywords, ValuesThatCannotFitTheTablesAreRefused) {
  // The stop tells the two kinds of refusal apart: 20001 for sizes that are invalid or disagree,
  // 20005 for a keyword whose values cannot be read or placed, and 0 for a section that completes.
  // Rows count as a sum, so 60 + 4 is refused where 60 + 3 passes. Yet 3 and -1 are refused
  // although they add up to 2. In the stale case 2 x 3 = 6 coefficients no longer match 2 x 5 =
  // 10, while repeating the 3 does no harm.
  struct Case {
    const char* name;
    std::string body;
    int stop;
  } cases[] = {
      {"64 rows, row keyword", "MODEL_NUMS_LOG_AUTO_ROWS 60 4\nMODEL_ROW_RELATION " + repeated(64, "0") + "\n", 20005},
      {"64 rows, tolerance keyword", "MODEL_NUMS_LOG_AUTO_ROWS 64 0\nMODEL_LOG_TOLERANCE " + repeated(64, "1") + "\n",
       20005},
      {"64 columns, column keyword", "MODEL_NUM_MINERALS_COLUMNS 64\nMODEL_MINERAL_SOLID " + repeated(64, "1") + "\n",
       20005},
      {"64 columns, coefficient keyword",
       "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 64\nMODEL_MINIMUM_VALUE " + repeated(64, "1") + "\n",
       20005},
      {"64 rows, link keyword",
       "MODEL_NUMS_LOG_AUTO_ROWS 64 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_LINKTO_ROW " + repeated(64, "0") + "\n",
       20005},
      {"special-curve code 64", "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_SPECIAL_LOG 64\n", 20005},
      {"special-curve code 63 fits", "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_SPECIAL_LOG 63\n",
       0},
      {"negative automatic rows", "MODEL_NUM_MINERALS_COLUMNS 2\nMODEL_NUMS_LOG_AUTO_ROWS 3 -1\n", 20001},
      {"coefficient keyword without columns", "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_INITIAL_VALUE 1 2\n", 20005},
      {"a stale coefficient count", "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 3\n"
                                    "MODEL_NUM_MINERALS_COLUMNS 5\n", 20001},
      {"a repeated size keyword with the same value", "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 3\n"
                                                     "MODEL_NUM_MINERALS_COLUMNS 3\n", 0},
      {"63 x 63 passes", "MODEL_NUMS_LOG_AUTO_ROWS 60 3\nMODEL_NUM_MINERALS_COLUMNS 63\n", 0},
      {"static columns above 63", "STATIC_NUM_COLS 64\n", 20005},
      {"negative static columns", "STATIC_NUM_COLS -1\n", 20005},
      {"static special-curve code 64", "STATIC_NUM_COLS 2\nSTATIC_SPECIAL_LOG 1 64\n", 20005},
      {"static coefficient row 9", "MODEL_NUM_MINERALS_COLUMNS 1\nSTATIC_NUM_COLS 9\nSTATIC_ROW_COEFFS 9 2.5\n", 20005},
      {"static coefficient row 0", "MODEL_NUM_MINERALS_COLUMNS 1\nSTATIC_NUM_COLS 2\nSTATIC_ROW_COEFFS 0 2.5\n", 20005},
      {"static coefficients of 64 minerals",
       "MODEL_NUM_MINERALS_COLUMNS 64\nSTATIC_NUM_COLS 1\nSTATIC_ROW_COEFFS 1 " + repeated(64, "1") + "\n", 20005},
  };
  for (const Case& c : cases) {
    // Each case needs new settings because the pairing marks outlive a read: a case that gives
    // just the row count would otherwise let the next one run its size check too early.
    OptimisationSettings s = freshSettings();
    const SectionResult r = readSettings(s, c.body);
    EXPECT_EQ(r.stop, c.stop) << c.name;
  }
}

TEST(PenaltyKeywords, EachKeywordFillsItsEntry) {
  // The position in this list is the entry number, counted from 1, and the loops below rely on it.
  // Swapping two names makes their checks fail even though the reader is right.
  const char* names[] = {
      "PENALTY_SAMPLE_FRACTION_MILD",  "PENALTY_SAMPLE_FRACTION_SEVERE", "PENALTY_SAMPLE_LIQUID_MILD",
      "PENALTY_SAMPLE_LIQUID_SEVERE",  "PENALTY_SAMPLE_REUSS_M_LOWER",   "PENALTY_SAMPLE_VOIGT_M_UPPER",
      "PENALTY_SAMPLE_SOLIDS_M_UPPER", "PENALTY_SAMPLE_INEQ_MILD",       "PENALTY_SAMPLE_INEQ_SEVERE",
      "PENALTY_MODEL_COEFF_MILD",      "PENALTY_MODEL_COEFF_SEVERE",     "PENALTY_MODEL_MATRIX_MILD",
      "PENALTY_MODEL_MATRIX_SEVERE",   "PENALTY_SEISMIC_SEIS_CORR_MILD", "PENALTY_SEISMIC_SEIS_CORR_SEVERE",
      "PENALTY_SAMPLE_HS_K_LOWER",     "PENALTY_SAMPLE_HS_K_UPPER",      "PENALTY_SAMPLE_HS_MU_LOWER",
      "PENALTY_SAMPLE_HS_MU_UPPER",    "PENALTY_SAMPLE_HS_M_LOWER",      "PENALTY_SAMPLE_HS_M_UPPER",
      "PENALTY_SAMPLE_REUSS_K_LOWER",  "PENALTY_SAMPLE_VOIGT_K_UPPER",   "PENALTY_SAMPLE_REUSS_MU_LOWER",
      "PENALTY_SAMPLE_VOIGT_MU_UPPER",
  };
  std::string body;
  // All four values depend on the entry number. Entry 2, for example, reads "2 2.25", then "4 6"
  // on the next line, so a value stored under the wrong entry or in the wrong table is noticed.
  for (int e = 1; e <= 25; ++e) {
    // Values split over two lines on purpose: the read continues.
    body += std::string(names[e - 1]) + " " + std::to_string(e) + " " + std::to_string(e) + ".25\n" +
            std::to_string(2 * e) + " " + std::to_string(3 * e) + " trailing words\n";
  }
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, body).completed);
  for (int e = 1; e <= 25; ++e) {
    EXPECT_EQ(s.penalties.IICMTPNLTYUSE[e - 1], e) << names[e - 1];
    EXPECT_EQ(s.penalties.DDCMTPNLTYTHRSH[e - 1], e + 0.25) << names[e - 1];
    EXPECT_EQ(s.penalties.DDCMTPNLTYVAL[e - 1], 2 * e) << names[e - 1];
    EXPECT_EQ(s.penalties.DDCMTPNLTYQUAL[e - 1], 3 * e) << names[e - 1];
  }
}

TEST(PenaltyKeywords, UseFlagIsAnIntegerStoredAsGiven) {
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, "PENALTY_SAMPLE_INEQ_MILD 1 0.5 2 0.1\nPENALTY_SAMPLE_LIQUID_MILD 0 7 8 9\n"
                              "PENALTY_SAMPLE_INEQ_SEVERE -1 1 1 1\nPENALTY_SAMPLE_INEQ_SEVERE 2 3 4 5\n")
                  .completed);
  // inUse() takes the entry number counted from 1, so entry 8 is index 7 in the tables.
  EXPECT_TRUE(s.penalties.inUse(8));
  EXPECT_EQ(s.penalties.DDCMTPNLTYTHRSH[7], 0.5);
  EXPECT_EQ(s.penalties.DDCMTPNLTYQUAL[7], 0.1);
  EXPECT_FALSE(s.penalties.inUse(3));
  // An entry that is switched off still stores its values; the flag decides about use and not
  // about reading.
  EXPECT_EQ(s.penalties.DDCMTPNLTYVAL[2], 8.0);
  EXPECT_EQ(s.penalties.IICMTPNLTYUSE[8], 2);  // the later line wins
  // "1.0" is refused because the flag is read as an integer, and a decimal point does not belong
  // to one.
  EXPECT_EQ(readSettings(s, "PENALTY_SAMPLE_INEQ_MILD 1.0 0.5 2 0.1\n").stop, 20005);
}

TEST(OptimiserKeywords, GaValuesAndTheSeedPair) {
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, "GA_NUM_GENERATIONS 40\nGA_POPULATION_SIZE 30\nGA_CROSSOVER_PROBABILITY 0.7\n"
                              "GA_RANDOM_NUMBER_SEED 123 456\nGA_REINTRODUCE_INITIAL_MATRIX 1\n")
                  .completed);
  EXPECT_EQ(s.ga.GA_NUM_GENERATIONS, 40);
  EXPECT_EQ(s.ga.GA_POPULATION_SIZE, 30);
  EXPECT_EQ(s.ga.GA_CROSSOVER_PROBABILITY, 0.7);
  // The first number of the pair is the seed.
  EXPECT_EQ(s.ga.GA_RANDOM_NUMBER_SEED, 123);
  EXPECT_EQ(s.kept.GA_REINTRODUCE_INITIAL_MATRIX, 1);
  // The second number must be present even though the seed comes from the first; a lone 123 stops
  // the read.
  EXPECT_EQ(readSettings(s, "GA_RANDOM_NUMBER_SEED 123\n").stop, 20005);
  EXPECT_EQ(readSettings(s, "GA_USE_ELITISM 1.0\n").stop, 20005);
}

TEST(OptimiserKeywords, G2ValuesAreRaisedAndTheLikelihoodsSummed) {
  // Expected sums start from the default total of 35. A copy likelihood of -3 is raised to 0,
  // which gives 35 - 1 + 0 = 34. The last case gives 35 - 1 + 3.5 - 10 + 0 = 27.5. Centrality is
  // raised to at least 1, so 0 and -4 both give 1.
  struct Case {
    const char* body;
    std::int32_t centrality;
    double copyParent;
    double sum;
  } cases[] = {
      {"", 2, 1.0, 35.0},
      {"G2_AVG_CENTRALITY 0\n", 1, 1.0, 35.0},
      {"G2_AVG_CENTRALITY -4\n", 1, 1.0, 35.0},
      {"G2_AVG_CENTRALITY 2\n", 2, 1.0, 35.0},
      {"G2_COPY_PARENT_LIKELY -3\n", 2, 0.0, 34.0},
      {"G2_COPY_PARENT_LIKELY 3.5\nG2_SINGLE_XOVER_LIKELY 0\n", 2, 3.5, 27.5},
  };
  for (const Case& c : cases) {
    OptimisationSettings s = freshSettings();
    ASSERT_TRUE(readSettings(s, c.body).completed) << c.body;
    EXPECT_EQ(s.g2.G2_AVG_CENTRALITY, c.centrality) << c.body;
    EXPECT_EQ(s.g2.G2_COPY_PARENT_LIKELY, c.copyParent) << c.body;
    EXPECT_EQ(s.g2.DDCG2LIKESUM, c.sum) << c.body;
  }
}

TEST(OptimiserKeywords, NotANumberLikelihoodStaysNotANumber) {
  OptimisationSettings s = freshSettings();
  // Real genes are switched on because that is the run in which a sum of 0 would stop the section.
  ASSERT_TRUE(readSettings(s, "G2_USE_REAL_GENES 1\nG2_MIXING_COMBO_LIKELY NaN\n").completed);
  // Raising negative likelihoods to 0 must let not-a-number through. A limit written with the
  // comparison the other way round would turn it into 0 and hide the bad input.
  EXPECT_TRUE(std::isnan(s.g2.G2_MIXING_COMBO_LIKELY));
  EXPECT_TRUE(std::isnan(s.g2.DDCG2LIKESUM));  // and a not-a-number sum does not stop the section
}

TEST(OptimiserKeywords, NoMethodsStopOnlyAG2Run) {
  // All eight likelihoods are named, since one left out would add its default to the sum. The last
  // is -2 and counts as 0 once raised, so the sum is exactly 0.
  const std::string zeros =
      "G2_SINGLE_XOVER_LIKELY 0\nG2_MULTIPLE_XOVER_LIKELY 0\nG2_UNIFORM_XOVER_LIKELY 0\nG2_MIXING_COMBO_LIKELY 0\n"
      "G2_AVERAGE_COMBO_LIKELY 0\nG2_COMMON_VALUE_COMBO_LIKELY 0\nG2_COPY_PARENT_LIKELY 0\n"
      "G2_RANDOMIZE_INDIV_LIKELY -2\n";
  OptimisationSettings s = freshSettings();
  // Completes because real genes are off by default, and the sum does not matter then. The same
  // lines stop with 20003 below, once the switch is added.
  EXPECT_EQ(readSettings(s, zeros).stop, 0);
  EXPECT_EQ(s.g2.DDCG2LIKESUM, 0.0);
  EXPECT_EQ(readSettings(s, zeros + "G2_USE_REAL_GENES 1\n").stop, 20003);
}

TEST(StaticKeywords, ColumnsByKindAndCoefficientsByMineral) {
  OptimisationSettings s = freshSettings();
  // The first number after STATIC_ROW_COEFFS is the static row, followed by one value for each of
  // the three minerals. Rows may come in any order, and the values of row 3 run on to the next
  // line.
  ASSERT_TRUE(readSettings(s, "MODEL_NUM_MINERALS_COLUMNS 3\nSTATIC_NUM_COLS 3\nSTATIC_SPECIAL_LOG 2 0 3\n"
                              "STATIC_ROW_COEFFS 3 6.0 -999.25\n7.0\nSTATIC_ROW_COEFFS 1 2.65 2.71 1.0\n")
                  .completed);
  // The entry is the column number found for the kind. Code 0 in column 2 registers nothing, so P
  // velocity is found in column 3.
  EXPECT_EQ(s.statics.IICSTCDATACOLS[KIND_DENSITY - 1], 1);
  EXPECT_EQ(s.statics.IICSTCDATACOLS[KIND_P_VELOCITY - 1], 3);
  EXPECT_EQ(s.statics.coefficient(3, 1), 6.0);
  EXPECT_TRUE(std::isnan(s.statics.coefficient(3, 2)));  // missing-value code
  EXPECT_EQ(s.statics.coefficient(3, 3), 7.0);
  EXPECT_EQ(s.statics.coefficient(1, 2), 2.71);

  // A later column of the same kind wins (unlike the model rows).
  ASSERT_TRUE(readSettings(s, "STATIC_NUM_COLS 2\nSTATIC_SPECIAL_LOG 2 2\n").completed);
  EXPECT_EQ(s.statics.IICSTCDATACOLS[KIND_DENSITY - 1], 2);

  // Before the column count only the row number is read; before the static
  // count the keyword fails.
  ASSERT_TRUE(readSettings(s, "STATIC_NUM_COLS 1\nSTATIC_ROW_COEFFS 1 5 5 5\n").completed);
  EXPECT_EQ(readSettings(s, "STATIC_ROW_COEFFS 1\n").stop, 20005);
  // Stops although an earlier read of the same settings gave a static count: a new section starts
  // again from a count of 0.
  EXPECT_EQ(readSettings(s, "STATIC_SPECIAL_LOG 2\n").stop, 20005);
}

TEST(SeismicAndMetricKeywords, StoreTheirValues) {
  OptimisationSettings s = freshSettings();
  std::string wavelet = "SEISMIC_WAVELET_VALUES";
  // The size of 5000 is cut to 1000 before the values are read, so exactly 1000 numbers are
  // needed, and the size line has to come first.
  for (int i = 1; i <= 1000; ++i) wavelet += " " + std::to_string(i);
  ASSERT_TRUE(readSettings(s, "SEISMIC_MODEL_AMPLITUDE 1\nSEISMIC_WAVELET_SIZE 5000\n" + wavelet +
                                  "\nSEISMIC_SAMPLE_INTERVAL 0.002\nMETRIC_COMPUTE_VERSION 343\n"
                                  "METRIC_INTERPOLATE_PENALTIES 1\nMETRIC_BONUS_WITHIN_1_TOL 2\n"
                                  "METRIC_BASE_ERROR_COEFF 1.5\nMETRIC_PENALTY_COEFF 2.5\n"
                                  "METRIC_BASE*PENALTY_COEFF 3.5\nMETRIC_FLAG_PENALTY_COEFF 4.5\n"
                                  "METRIC_FLAG_NO_PENALTY_COEFF 5.5\n")
                  .completed);
  EXPECT_EQ(s.kept.SEISMIC_WAVELET_SIZE, 1000);
  EXPECT_EQ(s.seismic.DDCWAVELETVALS[999], 1000.0);
  EXPECT_EQ(s.kept.SEISMIC_SAMPLE_INTERVAL, 0.002);
  EXPECT_FALSE(s.seismic.SEISMIC_MODEL_AMPLITUDE);  // no density or P curve: switched off
  // The values follow the order in which MetricSettings declares its members, so a member inserted
  // in the middle would shift those after it.
  const MetricSettings expected{343, true, 2, 1.5, 2.5, 3.5, 4.5, 5.5};
  EXPECT_EQ(s.metric, expected);

  // New settings, so no wavelet size has been read and there is nothing for the value keyword to
  // fill.
  OptimisationSettings t = freshSettings();
  EXPECT_EQ(readSettings(t, "SEISMIC_WAVELET_VALUES 1 2\n").stop, 20005);
  // A negative size is accepted by its own keyword, as the single-value test shows with -5; the
  // stop comes when values are asked for.
  EXPECT_EQ(readSettings(t, "SEISMIC_WAVELET_SIZE -5\nSEISMIC_WAVELET_VALUES 1 2\n").stop, 20005);
  // The bare name, with neither _SIZE nor _VALUES, stops the read and is not skipped.
  EXPECT_EQ(readSettings(t, "SEISMIC_WAVELET\n").stop, 20005);
}

}  // namespace
}  // namespace tx4
