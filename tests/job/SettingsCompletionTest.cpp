// The completion after SETTINGS_END: synthetic rock-physics rows, the seismic
// switch, the G2 caps, the model-size checks and the initial model matrix.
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

// A model of `rows` equality rows and two minerals whose first rows carry
// the given special-curve codes, plus any further keywords.
std::string modelWithCurves(int rows, const std::string& codes, const std::string& more = "") {
  std::string relations;
  for (int i = 0; i < rows; ++i) relations += "0 ";
  return "MODEL_NUMS_LOG_AUTO_ROWS " + std::to_string(rows) + " 0\nMODEL_NUM_MINERALS_COLUMNS 2\n" +
         "MODEL_ROW_RELATION " + relations + "\nMODEL_SPECIAL_LOG " + codes + "\n" + more;
}

TEST(SettingsCompletion, SyntheticRowsFollowTheAvailableCurves) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<int> slots;  // appended slots, in row order
    bool seismic;            // SEISMIC_MODEL_AMPLITUDE 1 survives
  } cases[] = {
      {"density and P velocity rows", modelWithCurves(3, "2 3 0"), {1, 4}, true},
      {"density and compressional slowness rows", modelWithCurves(3, "1 0 2"), {1, 4}, true},
      {"density and S only", modelWithCurves(3, "2 4 0"), {2, 5}, false},
      {"density and shear slowness only", modelWithCurves(3, "8 2 0"), {2, 5}, false},
      {"density, P and S rows", modelWithCurves(3, "2 3 4"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
      {"no density", modelWithCurves(3, "3 4 0"), {}, false},
      {"density and slowness from static columns, S velocity from a row",
       modelWithCurves(2, "0 4", "STATIC_NUM_COLS 2\nSTATIC_SPECIAL_LOG 2 1\n"),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
      {"an inequality row does not carry a curve",
       "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 2\nMODEL_ROW_RELATION 0 1\nMODEL_SPECIAL_LOG 2 3\n",
       {},
       false},
  };
  for (const Case& c : cases) {
    OptimisationSettings s = freshSettings();
    ASSERT_TRUE(readSettings(s, c.body + "SEISMIC_MODEL_AMPLITUDE 1\n").completed) << c.name;
    const ModelDefinition& m = s.model;
    const int logRows = m.NNCLOGROWS;
    EXPECT_EQ(m.NNCSYNTHROWS, static_cast<int>(c.slots.size())) << c.name;
    EXPECT_EQ(m.NNCMDLROWS, logRows + static_cast<int>(c.slots.size())) << c.name;
    EXPECT_EQ(m.NNCCOEFFS, logRows * 2) << c.name;  // synthetic rows have no coefficients
    std::vector<int> syco(12, 0);
    for (std::size_t k = 0; k < c.slots.size(); ++k) syco[c.slots[k] - 1] = logRows + static_cast<int>(k) + 1;
    EXPECT_EQ(std::vector<int>(m.SYCO.begin(), m.SYCO.end()), syco) << c.name;
    for (std::size_t k = 0; k < c.slots.size(); ++k) {
      const int r = logRows + static_cast<int>(k) + 1;
      EXPECT_EQ(m.IICROWRELN[r - 1], c.slots[k] <= 9 ? 1 : -1) << c.name << " slot " << c.slots[k];
      EXPECT_EQ(m.IICROWISCRV[r - 1], 0) << c.name;
      EXPECT_EQ(m.IICROWISAUTO[r - 1], 0) << c.name;
      EXPECT_EQ(m.DDCMDLTOLS[r - 1], 0.01) << c.name;
      EXPECT_EQ(m.DDCMDLWEIGHT[r - 1], 100.0) << c.name;
    }
    EXPECT_EQ(s.seismic.SEISMIC_MODEL_AMPLITUDE, c.seismic) << c.name;
  }
}

TEST(SettingsCompletion, G2KeepAndUseCountsAreCappedAtThePopulation) {
  struct Case {
    const char* body;
    std::int32_t keep, use;
  } cases[] = {
      {"GA_POPULATION_SIZE 3\n", 1, 3},
      {"GA_POPULATION_SIZE 10\n", 1, 4},
      {"", 0, 0},  // the default population of 0 caps both
      {"GA_POPULATION_SIZE 10\nG2_MIN_KEEP_INDIVS 12\nG2_MIN_USE_INDIVS 6\n", 10, 6},
  };
  for (const Case& c : cases) {
    OptimisationSettings s = freshSettings();
    ASSERT_TRUE(readSettings(s, c.body).completed) << c.body;
    EXPECT_EQ(s.g2.G2_MIN_KEEP_INDIVS, c.keep) << c.body;
    EXPECT_EQ(s.g2.G2_MIN_USE_INDIVS, c.use) << c.body;
  }
}

// All rows, synthetic ones included, must fit the 63-row tables: the check
// comes before any synthetic row is written.
TEST(SettingsCompletion, RowsBeyondTheTablesStopBeforeTheyAreWritten) {
  std::string codes = "2 3 4";
  for (int i = 3; i < 55; ++i) codes += " 0";
  OptimisationSettings s = freshSettings();
  const SectionResult r = readSettings(s, modelWithCurves(55, codes));
  EXPECT_EQ(r.stop, 20001);
  EXPECT_EQ(r.records, (std::vector<std::string>{" *** TX4 Error: Invalid model size:           67           2",
                                                 " *JobFailed"}));
  EXPECT_EQ(s.model.NNCSYNTHROWS, 0);
  EXPECT_EQ(s.model.NNCMDLROWS, 55);

  // 51 rows leave room for all twelve.
  codes = "2 3 4";
  for (int i = 3; i < 51; ++i) codes += " 0";
  OptimisationSettings t = freshSettings();
  ASSERT_TRUE(readSettings(t, modelWithCurves(51, codes)).completed);
  EXPECT_EQ(t.model.NNCMDLROWS, 63);
}

TEST(SettingsCompletion, TooManyCoefficientsIsReportedBeforeTheRowLimit) {
  OptimisationSettings s = freshSettings();
  const SectionResult r = readSettings(s, "MODEL_NUMS_LOG_AUTO_ROWS 100 0\nMODEL_NUM_MINERALS_COLUMNS 50\n");
  EXPECT_EQ(r.stop, 20002);
  EXPECT_EQ(r.records,
            (std::vector<std::string>{" *** TX4 Error: Too many coefficients:         5000", " *JobFailed"}));
}

TEST(SettingsCompletion, InitialModelMatrixIsBuiltInSlotOne) {
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 2\n"
                              "MODEL_INITIAL_VALUE 1.5 2.5 3.5 -999.25\n"
                              "MODEL_LINKTO_ROW 0 1 0 0\nMODEL_LINKTO_COLUMN 0 1 0 0\nMODEL_LINKTO_FACTOR 0 2 0 0\n")
                  .completed);
  const ModelMatrices& mm = s.matrices;
  EXPECT_EQ(mm.cof(1, 2, 1), 2.5);
  EXPECT_EQ(mm.lnd(1, 2, 1), 2.5 + 2.0 * 1.5);
  EXPECT_EQ(mm.mdl(1, 2, 1), 5.5);
  // The initial values are taken as written: -999.25 is a plain number here.
  EXPECT_EQ(mm.mdl(2, 2, 1), -999.25);
  EXPECT_TRUE(std::isnan(mm.mdl(3, 1, 1)));
  EXPECT_EQ(mm.cof(1, 1, 2), 0.0);  // other slots untouched
}

// Only static columns 1..8 have mineral values: a density carried by static
// column 9 makes the curve available (and appends its synthetic rows), but
// no mineral has a density, so nothing is read past the coefficient table
// and the rows stay empty.
TEST(SettingsCompletion, StaticColumnAboveEightHasNoMineralValues) {
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, modelWithCurves(1, "3",
                                              "MODEL_INITIAL_VALUE 6 5\nSTATIC_NUM_COLS 9\n"
                                              "STATIC_SPECIAL_LOG 0 0 0 0 0 0 0 0 2\n"
                                              "PENALTY_SAMPLE_VOIGT_M_UPPER 1 0 1 0\n"))
                  .completed);
  const ModelMatrices& mm = s.matrices;
  EXPECT_EQ(s.model.NNCSYNTHROWS, 2);  // slots 1 and 4
  for (int j = 1; j <= 2; ++j) {
    EXPECT_TRUE(std::isnan(mm.mineral(j, 1, 1))) << j;  // density
    EXPECT_EQ(mm.mineral(j, 2, 1), j == 1 ? 6.0 : 5.0) << j;  // P velocity from the model row
    EXPECT_TRUE(std::isnan(mm.mineral(j, 4, 1))) << j;  // no M without a density
    EXPECT_EQ(mm.mdl(s.model.SYCO[4 - 1], j, 1), 0.0) << j;
  }
  for (int e = 1; e <= 10; ++e) EXPECT_TRUE(std::isnan(mm.extreme(e, 1))) << e;
}

TEST(SettingsCompletion, UnresolvedLinksStopAfterTheSettingsWereRead) {
  struct Case {
    const char* name;
    const char* links;
  } cases[] = {
      {"two coefficients linked to each other", "MODEL_LINKTO_ROW 1 1\nMODEL_LINKTO_COLUMN 2 1\nMODEL_LINKTO_FACTOR 1 1\n"},
      {"a target beyond the 63 x 63 table", "MODEL_LINKTO_ROW 64 0\nMODEL_LINKTO_COLUMN 1 0\nMODEL_LINKTO_FACTOR 1 0\n"},
      {"a target column beyond the table", "MODEL_LINKTO_ROW 1 0\nMODEL_LINKTO_COLUMN 99 0\nMODEL_LINKTO_FACTOR 1 0\n"},
  };
  for (const Case& c : cases) {
    OptimisationSettings s = freshSettings();
    const SectionResult r =
        readSettings(s, std::string("MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 2\n") + c.links);
    EXPECT_EQ(r.stop, 30001) << c.name;
    EXPECT_EQ(r.records, (std::vector<std::string>{" *** TX4 Error: Unresolved coefficient links!", " *JobFailed"}))
        << c.name;
  }
  // A target inside the table but outside the model is a link to 0.
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 2\nMODEL_INITIAL_VALUE 4 5\n"
                              "MODEL_LINKTO_ROW 63 0\nMODEL_LINKTO_COLUMN 63 0\nMODEL_LINKTO_FACTOR 1 0\n")
                  .completed);
  EXPECT_EQ(s.matrices.mdl(1, 1, 1), 4.0);
}

}  // namespace
}  // namespace tx4
