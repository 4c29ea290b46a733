// The settings section as a whole: dispatch, stops and their records, the
// sample-range pairing, the small keyword groups and the reset between
// optimisations.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "job/SettingsReader.h"
#include "core/Stop.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

// Stands in for the real clock wherever a test does not choose its own time, so a seed taken from
// the clock comes out the same in each run.
constexpr std::int64_t kClock = 1700000123;

// The defaults describe a read that did not come back. A read can end in three ways: completed and
// returned both true; returned true with completed false, when no section was found; or both false
// with stop holding a nonzero status.
struct SectionResult {
  bool completed = false;  // READOPTIMIZATIONSETTINGS returned true
  bool returned = false;   // it returned at all (no stop)
  int stop = 0;            // status of the stop
  std::vector<std::string> records;
};

// Takes the reader by reference so that a test can go on reading from the place where the section
// left it. Only StopRequest is turned into a result; an exception of another type passes through
// and fails the test.
SectionResult readSettings(OptimisationSettings& s, JobReader& unit) {
  test::RecordCapture capture;
  SectionResult r;
  try {
    // When this call throws, neither this assignment nor the next one happens, so both flags keep
    // their false defaults.
    r.completed = READOPTIMIZATIONSETTINGS(unit, s);
    r.returned = true;
  } catch (const StopRequest& stop) {
    r.stop = stop.status;
  }
  // Fetched after the catch block, so the records written before a stop are kept as well as those
  // of a completed read.
  r.records = capture.lines();
  return r;
}

// Builds a reader of its own, so line numbers in the warnings count from the start of text. The
// reader is gone on return; a test that cares about the position afterwards needs the other
// overload.
SectionResult readSettings(OptimisationSettings& s, const std::string& text) {
  JobReader unit(text);
  return readSettings(s, unit);
}

// The lambda captures the clock by value because it outlives this call inside the returned
// settings. A test can still replace secondsClock later to make time move on.
OptimisationSettings freshSettings(std::int64_t clock = kClock) {
  OptimisationSettings s;
  s.secondsClock = [clock] { return clock; };
  return s;
}

std::string section(const std::string& body) { return "SETTINGS_BEGIN \n" + body + "SETTINGS_END \n"; }

using Records = std::vector<std::string>;
// The two records around a 20005 stop, used by index so that a warning can be put between them.
// Records are compared exactly, blanks included: the closing record ends in a blank here and in
// the 20004 cases, but has none in the cases for 20001, 20002, 20003 and 30001.
const Records kReadFailed = {" *** TX4 Error: Read optimization settings failed:  F F", " *JobFailed "};

std::string warning(const std::string& text) { return " *** TX4 Warning: " + text; }

// The 20005 records with the line that says why between them.
Records readFailed(const std::string& why) {
  // The order matters because records are compared as a sequence: the error first, then the
  // explaining warning, then the closing record.
  return {kReadFailed[0], warning(why), kReadFailed[1]};
}

// Runs a table of job texts and compares stop status, completion and the full list of records. Two
// limits meet in the size cases: 64 rows x 63 columns give 4032 coefficients, above 63 x 63 =
// 3969, and stop with 20002, while 64 x 1 is within that total but beyond the row table and stops
// with 20001. Log rows of -1 and 3 add up to 2, yet still stop with 20001, so each count is judged
// as well as the sum.
TEST(SettingsSection, EachSectionEndsWithItsStatusAndRecords) {
  // The text is the whole job and not just a body, since some cases leave out SETTINGS_END or
  // write the markers differently.
  struct Case {
    const char* name;
    std::string text;
    // In the table 20001 goes with an invalid model size, 20002 with too many coefficients, 20003
    // with G2 lacking methods, 20004 with a wrong format, 20005 with a section that cannot be read
    // and 30001 with unresolved links. Switching the records off changes the records but not the
    // status.
    int stop;  // 0: the section is read and completed
    // The complete list in order; an empty list demands silence. Numbers in the error records are
    // right-aligned: the first fills 13 characters after the colon and a second one 12, so 346 has
    // ten blanks before it and 0 has twelve. Keep those widths when changing an expected number.
    Records records;
  } cases[] = {
      {"empty section", section(""), 0, {}},
      {"lower-case markers", "settings_begin \nsettings_end\n", 0, {}},
      {"keywords in any case", section("control_write_to_stdout 1\nFormat 348\n"), 0, {}},
      // Each with a warning that names it and its line, and the setting it is
      // near to.
      {"words without a known prefix are skipped with their numbers",
       section("XYZ 1 2 3\nFORMATX 5\nPENALTYX 1\nDATA 7\n"), 0,
       {warning("Line 2: XYZ is no setting; it is skipped with the numbers after it."),
        warning("Line 3: FORMATX is no setting; it is skipped with the numbers after it. Did you mean FORMAT?"),
        warning("Line 4: PENALTYX is no setting; it is skipped with the numbers after it."),
        warning("Line 5: DATA is no setting; it is skipped with the numbers after it.")}},
      {"one warning for the words of a line", section("MDOEL_LOG_TOLERANCE 0.5 with two words\n"), 0,
       {warning("Line 2: MDOEL_LOG_TOLERANCE is no setting; it is skipped with the numbers after it. "
                "Did you mean MODEL_LOG_TOLERANCE?")}},
      {"trailing words after the values are skipped", section("FORMAT 348 COMMENT here\nGA_NUM_GENERATIONS 4 GAP\n"),
       0,
       {warning("Line 2: FORMAT takes 1 value; \"COMMENT here\" after it on the line is not read."),
        warning("Line 3: GA_NUM_GENERATIONS takes 1 value; \"GAP\" after it on the line is not read.")}},
      {"a thousands separator ends the value", section("INPUT_SAMPLE_COUNT 1,001\nINPUT_USE_SAMPLE_RANGE 1 1,001\n"), 0,
       {warning("Line 2: INPUT_SAMPLE_COUNT takes 1 value; \",001\" after it on the line is not read. A comma "
                "separates two values, so \"1,001\" is read as more than one: numbers are written without thousands "
                "separators, and decimals with a point."),
        warning("Line 3: INPUT_USE_SAMPLE_RANGE takes 2 values; \",001\" after it on the line is not read. A comma "
                "separates two values, so \"1,001\" is read as more than one: numbers are written without thousands "
                "separators, and decimals with a point.")}},
      {"a decimal comma ends the value, or splits values read before the rest of the line",
       section("GA_CREEP_PROBABILITY 0,025\nMODEL_NUMS_LOG_AUTO_ROWS 3 0\nMODEL_LOG_TOLERANCE 0,5 1,25 2\n"), 0,
       {warning("Line 2: GA_CREEP_PROBABILITY takes 1 value; \",025\" after it on the line is not read. A comma "
                "separates two values, so \"0,025\" is read as more than one: decimals are written with a point."),
        warning("Line 4: MODEL_LOG_TOLERANCE takes 3 values; \",25 2\" after it on the line is not read. A comma "
                "separates two values, so \"0,5\" is read as more than one: decimals are written with a point.")}},
      {"values separated by commas are no decimal commas", section("MODEL_NUMS_LOG_AUTO_ROWS 3 0\n"
                                                                    "MODEL_LOG_TOLERANCE 0.5,1.25,2\n"), 0, {}},
      {"values on the next line leave nothing after them", section("GA_RANDOM_NUMBER_SEED\n2\n1\n"), 0, {}},
      {"FORMAT 348", section("FORMAT 348\n"), 0, {}},
      {"FORMAT 346", section("FORMAT 346\n"), 20004,
       {" *** TX4 Error: Wrong job format:          346         348",
        warning("Line 2: this program reads jobs of FORMAT 348, not 346."), " *JobFailed "}},
      {"FORMAT unreadable shows 0", section("FORMAT abc\n"), 20004,
       {" *** TX4 Error: Wrong job format:            0         348", warning("Line 2: FORMAT takes an integer, not \"abc\"."),
        " *JobFailed "}},
      {"COMMENT begins with CO", section("COMMENT 1\n"), 20005,
       readFailed("Line 2: COMMENT is no setting, and a word that begins with CO in the settings must be one.")},
      {"GAP begins with GA", section("GAP 1\n"), 20005,
       readFailed("Line 2: GAP is no setting, and a word that begins with GA in the settings must be one.")},
      {"G2X begins with G2", section("G2X 1\n"), 20005,
       readFailed("Line 2: G2X is no setting, and a word that begins with G2 in the settings must be one.")},
      {"PENALTY_SAMPLEX goes to the sample penalties", section("PENALTY_SAMPLEX 1 0 0 0\n"), 20005,
       readFailed("Line 2: PENALTY_SAMPLEX is no setting, and a word that begins with PENALTY_SAMP in the settings "
                  "must be one.")},
      {"a misspelt keyword", section("\nGA_POPULATON_SIZE 20\n"), 20005,
       readFailed("Line 3: GA_POPULATON_SIZE is no setting, and a word that begins with GA in the settings must be "
                  "one. Did you mean GA_POPULATION_SIZE?")},
      {"a bad value", section("GA_POPULATION_SIZE 20x\n"), 20005,
       readFailed("Line 2: GA_POPULATION_SIZE takes an integer, not \"20x\".")},
      {"too few values before the next keyword",
       section("MODEL_NUMS_LOG_AUTO_ROWS 2 1\nMODEL_LOG_TOLERANCE 0.1 0.2\nMODEL_ROW_RELATION 0 0 0\n"), 20005,
       readFailed("Line 4: MODEL_LOG_TOLERANCE (line 3) takes 3 values; value 3 must be a number, not "
                  "\"MODEL_ROW_RELATION\". Too few values before it?")},
      {"the end of the file among the values", "SETTINGS_BEGIN \nMODEL_NUMS_LOG_AUTO_ROWS 2\n", 20005,
       readFailed("Line 2: MODEL_NUMS_LOG_AUTO_ROWS takes 2 values, and the job file ends after 1 of them.")},
      {"a second SETTINGS_BEGIN", section("SETTINGS_BEGIN\n"), 20005,
       readFailed("Line 2: SETTINGS_BEGIN is no setting, and a word that begins with SE in the settings must be one.")},
      {"SETTINGS_END with an extra letter", "SETTINGS_BEGIN \nSETTINGS_ENDX\n", 20005,
       readFailed("Line 2: SETTINGS_ENDX is no setting, and a word that begins with SE in the settings must be one. "
                  "Did you mean SETTINGS_END?")},
      {"a flag written as a real", section("SOLVER_ACCEPT_FIRST_VALID 1.0\n"), 20005,
       readFailed("Line 2: SOLVER_ACCEPT_FIRST_VALID takes an integer flag (1 on, 0 off), not \"1.0\".")},
      // A failed flag read leaves the flag false, so this failure is silent.
      {"the record switch written as a real", section("CONTROL_WRITE_TO_STDOUT 1.0\n"), 20005, {}},
      {"end of file inside the section", "SETTINGS_BEGIN \nFORMAT 348\n", 20005,
       readFailed("The job file ends before SETTINGS_END (the settings begin on line 1).")},
      {"a missing SETTINGS_END runs into the sample data", "SETTINGS_BEGIN \nDATA_BEGIN x\n1 2 3\n-1 -1 -1 -1\n",
       20005,
       {warning("Line 2: DATA_BEGIN is no setting; it is skipped with the numbers after it."), kReadFailed[0],
        warning("The job file ends before SETTINGS_END (the settings begin on line 1). DATA_BEGIN on line 2 was "
                "read as a word of the settings: is SETTINGS_END missing or misspelt?"),
        kReadFailed[1]}},
      {"records off: a failure is silent", section("CONTROL_WRITE_TO_STDOUT 0\nCOMMENT\n"), 20005, {}},
      {"records off: a wrong format is silent", section("CONTROL_WRITE_TO_STDOUT 0\nFORMAT 346\n"), 20004, {}},
      {"records switched on again before the failure",
       section("CONTROL_WRITE_TO_STDOUT 0\nCONTROL_WRITE_TO_STDOUT 1\nCOMMENT\n"), 20005,
       readFailed("Line 4: COMMENT is no setting, and a word that begins with CO in the settings must be one.")},
      {"records off: an invalid model size is silent",
       section("CONTROL_WRITE_TO_STDOUT 0\nMODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 0\n"), 20001, {}},
      {"records off: too many coefficients is silent",
       section("CONTROL_WRITE_TO_STDOUT 0\nMODEL_NUMS_LOG_AUTO_ROWS 64 0\nMODEL_NUM_MINERALS_COLUMNS 63\n"), 20002, {}},
      {"records off: G2 without methods is silent",
       section("CONTROL_WRITE_TO_STDOUT 0\nG2_USE_REAL_GENES 1\nG2_SINGLE_XOVER_LIKELY 0\nG2_MULTIPLE_XOVER_LIKELY 0\n"
               "G2_UNIFORM_XOVER_LIKELY 0\nG2_MIXING_COMBO_LIKELY 0\nG2_AVERAGE_COMBO_LIKELY 0\n"
               "G2_COMMON_VALUE_COMBO_LIKELY 0\nG2_COPY_PARENT_LIKELY 0\nG2_RANDOMIZE_INDIV_LIKELY 0\n"),
       20003, {}},
      {"records off: unresolved links are silent",
       section("CONTROL_WRITE_TO_STDOUT 0\nMODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\n"
               "MODEL_LINKTO_ROW 1\nMODEL_LINKTO_COLUMN 1\nMODEL_LINKTO_FACTOR 1\n"),
       30001, {}},
      {"an array keyword before its size", section("MODEL_MAXIMUM_VALUE 1 2 3\n"), 20005,
       readFailed("Line 2: MODEL_MAXIMUM_VALUE cannot be taken: it takes one value per coefficient (rows x "
                  "minerals), so MODEL_NUMS_LOG_AUTO_ROWS and MODEL_NUM_MINERALS_COLUMNS must both come before it, "
                  "with at most 63 rows and 63 minerals.")},
      {"a static row beyond the table",
       section("MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\nSTATIC_NUM_COLS 1\nSTATIC_ROW_COEFFS 9 1\n"),
       20005,
       readFailed("Line 5: STATIC_ROW_COEFFS cannot be taken: STATIC_NUM_COLS (1 to 63) must come before it, and its "
                  "first value, the row, is 1 to 8.")},
      {"a model without columns", section("MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 0\n"), 20001,
       {" *** TX4 Error: Invalid model size:            2           0", " *JobFailed"}},
      {"negative log rows", section("MODEL_NUMS_LOG_AUTO_ROWS -1 3\nMODEL_NUM_MINERALS_COLUMNS 2\n"), 20001,
       {" *** TX4 Error: Invalid model size:            2           2", " *JobFailed"}},
      {"too many coefficients", section("MODEL_NUMS_LOG_AUTO_ROWS 64 0\nMODEL_NUM_MINERALS_COLUMNS 63\n"), 20002,
       {" *** TX4 Error: Too many coefficients:         4032", " *JobFailed"}},
      // Within 3969 coefficients but beyond the 63-row or 63-column tables.
      {"64 columns", section("MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 64\n"), 20001,
       {" *** TX4 Error: Invalid model size:            1          64", " *JobFailed"}},
      {"64 rows", section("MODEL_NUMS_LOG_AUTO_ROWS 60 4\nMODEL_NUM_MINERALS_COLUMNS 1\n"), 20001,
       {" *** TX4 Error: Invalid model size:           64           1", " *JobFailed"}},
      {"G2 without methods",
       section("G2_USE_REAL_GENES 1\nG2_SINGLE_XOVER_LIKELY 0\nG2_MULTIPLE_XOVER_LIKELY 0\n"
               "G2_UNIFORM_XOVER_LIKELY 0\nG2_MIXING_COMBO_LIKELY 0\nG2_AVERAGE_COMBO_LIKELY 0\n"
               "G2_COMMON_VALUE_COMBO_LIKELY 0\nG2_COPY_PARENT_LIKELY 0\nG2_RANDOMIZE_INDIV_LIKELY 0\n"),
       20003, {" *** TX4 Error: G2 with no allowed methods", " *JobFailed"}},
      {"a coefficient linked to itself",
       section("MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 2\nMODEL_LINKTO_ROW 1 0\n"
               "MODEL_LINKTO_COLUMN 1 0\nMODEL_LINKTO_FACTOR 0.5 0\n"),
       30001, {" *** TX4 Error: Unresolved coefficient links!", " *JobFailed"}},
  };
  for (const Case& c : cases) {
    // New settings for each case, because kept values and the marks of the sample-range pairing
    // would otherwise carry over from one case to the next.
    OptimisationSettings s = freshSettings();
    const SectionResult r = readSettings(s, c.text);
    // The checks in this loop are EXPECT and not ASSERT, so one failing case does not hide the
    // results of those after it; the name tells them apart.
    EXPECT_EQ(r.stop, c.stop) << c.name;
    // A status of 0 alone is not enough: a read that returned false without a stop would pass the
    // check above and fail here.
    EXPECT_EQ(r.completed, c.stop == 0) << c.name;
    EXPECT_EQ(r.records, c.records) << c.name;
  }
}

// A job text without SETTINGS_BEGIN is an ordinary false return, not a stop, and writes nothing,
// not even a warning about the words it found.
TEST(SettingsSection, MissingBeginReturnsFalseWithoutRecords) {
  OptimisationSettings s = freshSettings();
  const SectionResult r = readSettings(s, "DATA_BEGIN x\n1 2 3\n");
  // Checked apart from completed, which would be false after a stop too.
  EXPECT_TRUE(r.returned);
  EXPECT_FALSE(r.completed);
  EXPECT_TRUE(r.records.empty());
}

// The section must consume its own end marker and nothing beyond it, since the sample data is read
// from the same reader.
TEST(SettingsSection, LeavesTheFileAtTheSampleData) {
  OptimisationSettings s = freshSettings();
  // Named here rather than built inside readSettings, so that its position can be examined after
  // the call.
  JobReader unit(section("FORMAT 348\n") + "DATA_BEGIN x\n");
  ASSERT_TRUE(readSettings(s, unit).completed);
  std::string token;
  // The next token straight after the section: SETTINGS_END here would mean the marker was left
  // unread, and x would mean the read went too far.
  ASSERT_TRUE(unit.READTOKEN(token));
  EXPECT_EQ(token, "DATA_BEGIN");
}

// One section fills several groups at once. The keyword SOLVER_DOUBLE_TRUNCATE&SCALE lands in a
// field spelt with _AND_, as an ampersand cannot be part of a C++ name.
TEST(SettingsSection, SmallGroupsStoreTheirValues) {
  OptimisationSettings s = freshSettings();
  const SectionResult r = readSettings(
      s, section("CONTROL_LISTEN_ON_STDIN 1\nCONTROL_WRITE_TO_STDOUT 2\nINPUT_WELL_COUNT 4\n"
                 "OUTPUT_DIAGNOSTICS diag.txt\nOUTPUT_PROGRESS prog.txt\nOUTPUT_RESULTS   results 1.txt\n"
                 "SOLVER_CONSTRAINT_LOOPS 0.5\nSOLVER_MIN_NONZERO_COLS 5\nSOLVER_DOUBLE_TRUNCATE&SCALE 1\n"
                 "SOLVER_ACCEPT_FIRST_VALID 0\n"));
  ASSERT_TRUE(r.completed);
  EXPECT_TRUE(s.control.CONTROL_LISTEN_ON_STDIN);
  // The section gives 2, so a flag is on for a nonzero value other than 1 as well.
  EXPECT_TRUE(s.control.CONTROL_WRITE_TO_STDOUT);
  // The well count is stored in kept and not in control, which is why it outlives
  // RESETOPTIMIZATIONSETTINGS.
  EXPECT_EQ(s.kept.INPUT_WELL_COUNT, 4);
  // The text after the keyword's separating blank, as written.
  EXPECT_EQ(s.control.OUTPUT_RESULTS.substr(0, 15), "  results 1.txt");
  // Three blanks follow the keyword: one separates and two belong to the value, so "  results
  // 1.txt" is 15 characters long. From there on only blanks are accepted, which allows a padded
  // value of whatever length.
  EXPECT_EQ(s.control.OUTPUT_RESULTS.find_first_not_of(' ', 15), std::string::npos);
  // Compares just the length of the name, so that padding after it does not matter.
  EXPECT_EQ(s.control.OUTPUT_DIAGNOSTICS.substr(0, 8), "diag.txt");
  EXPECT_EQ(s.control.OUTPUT_PROGRESS.substr(0, 8), "prog.txt");
  // Exact comparison works here because 0.5 has an exact binary form.
  EXPECT_EQ(s.solver.SOLVER_CONSTRAINT_LOOPS, 0.5);
  EXPECT_EQ(s.solver.SOLVER_MIN_NONZERO_COLS, 5);
  EXPECT_TRUE(s.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE);
  EXPECT_FALSE(s.solver.SOLVER_ACCEPT_FIRST_VALID);
}

// Device 0 is a real request, so the test is for a value of zero or more and not for a nonzero
// one. A later -1 withdraws an earlier 3, and without the keyword no device is in use.
TEST(SettingsSection, CudaRequestFollowsTheSignOfTheLastValue) {
  struct Case {
    const char* body;
    bool inUse;
  } cases[] = {
      {"", false},
      {"CONTROL_USE_CUDA_DEVICE 0\n", true},
      {"CONTROL_USE_CUDA_DEVICE 3\n", true},
      {"CONTROL_USE_CUDA_DEVICE 3\nCONTROL_USE_CUDA_DEVICE -1\n", false},
  };
  for (const Case& c : cases) {
    OptimisationSettings s = freshSettings();
    ASSERT_TRUE(readSettings(s, section(c.body)).completed) << c.body;
    EXPECT_EQ(s.control.BBCCUDAINUSE, c.inUse) << c.body;
  }
}

// With a count of 100, the range 0 500 becomes 1 100 in either keyword order: the first is raised
// to 1 and the last cut to the count. A last of 0 also becomes the count, so 50 0 gives 50 100.
// The first is not cut: 50 60 with a count of 10 gives 50 10. With only one of the two keywords,
// nothing is adjusted.
TEST(SettingsSection, SampleRangeIsClampedOnceBothKeywordsWereRead) {
  struct Case {
    const char* body;
    // The expected pair after the whole section, not after the first clamp; the final case depends
    // on this, as its second range replaces the clamped one.
    std::int32_t first, last;
  } cases[] = {
      {"INPUT_SAMPLE_COUNT 100\nINPUT_USE_SAMPLE_RANGE 0 500\n", 1, 100},
      {"INPUT_USE_SAMPLE_RANGE 0 500\nINPUT_SAMPLE_COUNT 100\n", 1, 100},
      {"INPUT_USE_SAMPLE_RANGE 50 0\nINPUT_SAMPLE_COUNT 100\n", 50, 100},
      {"INPUT_SAMPLE_COUNT 100\nINPUT_USE_SAMPLE_RANGE 11 20\n", 11, 20},
      {"INPUT_SAMPLE_COUNT 10\nINPUT_USE_SAMPLE_RANGE 50 60\n", 50, 10},
      {"INPUT_USE_SAMPLE_RANGE 0 500\n", 0, 500},
      {"INPUT_SAMPLE_COUNT 100\n", 0, 0},
      // The values read last are used; a range read after the clamp stands.
      {"INPUT_SAMPLE_COUNT 100\nINPUT_USE_SAMPLE_RANGE 0 500\nINPUT_USE_SAMPLE_RANGE 0 7\n", 0, 7},
  };
  for (const Case& c : cases) {
    OptimisationSettings s = freshSettings();
    ASSERT_TRUE(readSettings(s, section(c.body)).completed) << c.body;
    EXPECT_EQ(s.control.INPUT_USE_SAMPLE_RANGE[0], c.first) << c.body;
    EXPECT_EQ(s.control.INPUT_USE_SAMPLE_RANGE[1], c.last) << c.body;
  }
}

// Pins down that the marks for "count read" and "range read" are not part of what the reset
// restores. Clearing them there would leave the range at 3 9 and fail the last check.
TEST(SettingsSection, HalfAPairCarriesIntoTheNextOptimisation) {
  OptimisationSettings s = freshSettings();
  ASSERT_TRUE(readSettings(s, section("INPUT_SAMPLE_COUNT 100\n")).completed);
  // Puts the count of 100 back to its default but leaves its mark set.
  RESETOPTIMIZATIONSETTINGS(s);
  // The count mark is still set, so the range alone now completes the pair
  // with this section's count (the default 0).
  ASSERT_TRUE(readSettings(s, section("INPUT_USE_SAMPLE_RANGE 3 9\n")).completed);
  // The first is already at least 1, so the clamp leaves it alone even though the count is 0.
  EXPECT_EQ(s.control.INPUT_USE_SAMPLE_RANGE[0], 3);
  // The last of 9 is above the count of 0 and is cut to it; the 100 of the earlier section plays
  // no part.
  EXPECT_EQ(s.control.INPUT_USE_SAMPLE_RANGE[1], 0);
}

// The seed must follow the clock at two moments: at the first read, before the test has called a
// reset, and again at the explicit reset. In between, a seed given in the section takes
// precedence.
TEST(SettingsSection, DefaultSeedComesFromTheClockAtTheReset) {
  OptimisationSettings s = freshSettings(1234567890);
  ASSERT_TRUE(readSettings(s, section("")).completed);
  EXPECT_EQ(s.g2.G2_RANDOM_NUMBER_SEED, 1234567890);
  // A different time, so that the check after the reset can tell a fresh clock reading from the
  // seed stored at the start.
  s.secondsClock = [] { return std::int64_t{1234567999}; };
  ASSERT_TRUE(readSettings(s, section("G2_RANDOM_NUMBER_SEED 77\n")).completed);
  EXPECT_EQ(s.g2.G2_RANDOM_NUMBER_SEED, 77);
  RESETOPTIMIZATIONSETTINGS(s);
  // Neither the 77 from the section nor the first clock value may survive, as the seed is not
  // among the kept values.
  EXPECT_EQ(s.g2.G2_RANDOM_NUMBER_SEED, 1234567999);
}

// Two optimisations in one batch: the reset after the first restores every
// default but the six kept values, and the second section reads on them.
TEST(SettingsReset, KeepsSixValuesAndRestoresEverythingElse) {
  // The clock starts at 1000 and is moved to 2000 before the reset, so a seed left over from the
  // first section would show.
  OptimisationSettings s = freshSettings(1000);
  // Touches each group so that the reset has something to undo. The order inside is needed: the
  // model sizes come before the model arrays, and 3 rows x 2 minerals call for the six initial
  // values; likewise STATIC_NUM_COLS precedes its data and the wavelet size of 4 precedes the four
  // wavelet values.
  const std::string first = section(
      "CONTROL_WRITE_TO_STDOUT 0\nCONTROL_USE_CUDA_DEVICE 0\nINPUT_WELL_COUNT 3\nINPUT_SAMPLE_COUNT 9\n"
      "INPUT_USE_SAMPLE_RANGE 2 5\nOUTPUT_RESULTS r1.txt\nSOLVER_MIN_NONZERO_COLS 1\n"
      "MODEL_NUMS_LOG_AUTO_ROWS 3 0\nMODEL_NUM_MINERALS_COLUMNS 2\nMODEL_ROW_RELATION 0 0 0\n"
      "MODEL_SPECIAL_LOG 2 3 4\nMODEL_INITIAL_VALUE 2.65 2.71 6.0 6.6 4.0 3.4\n"
      "PENALTY_SAMPLE_VOIGT_M_UPPER 1 0 1 0\nGA_NUM_GENERATIONS 9\nGA_REINTRODUCE_INITIAL_MATRIX 1\n"
      "G2_AVG_CENTRALITY 7\nG2_COPY_PARENT_LIKELY 4\nSTATIC_NUM_COLS 1\nSTATIC_SPECIAL_LOG 1\n"
      "SEISMIC_MODEL_AMPLITUDE 1\nSEISMIC_WAVELET_SIZE 4\nSEISMIC_WAVELET_VALUES 1 2 3 4\n"
      "SEISMIC_SAMPLE_INTERVAL 0.004\nSEISMIC_LOG_SMOOTHING_WINDOW 5\nSEISMIC_TRACE_OFFSET 12.5\n"
      "METRIC_COMPUTE_VERSION 343\n");
  ASSERT_TRUE(readSettings(s, first).completed);
  // This and the next check prove that the section really changed the model and seismic groups;
  // otherwise the comparisons with defaults below could pass without the reset doing anything.
  ASSERT_EQ(s.model.NNCSYNTHROWS, 12);
  ASSERT_TRUE(s.seismic.SEISMIC_MODEL_AMPLITUDE);

  // After the optimisation: every group is back at its defaults.
  s.secondsClock = [] { return std::int64_t{2000}; };
  RESETOPTIMIZATIONSETTINGS(s);
  // Checked by value besides the group comparison, which would also hold if the default itself
  // were changed to off.
  EXPECT_TRUE(s.control.CONTROL_WRITE_TO_STDOUT);
  EXPECT_EQ(s.control, ControlSettings{});
  // The solver group is compared field by field, unlike the groups compared whole below, so a
  // field added to SolverSettings needs its own line here.
  const SolverSettings solverDefaults;
  EXPECT_EQ(s.solver.SOLVER_CONSTRAINT_LOOPS, solverDefaults.SOLVER_CONSTRAINT_LOOPS);
  EXPECT_EQ(s.solver.SOLVER_MIN_NONZERO_COLS, solverDefaults.SOLVER_MIN_NONZERO_COLS);
  EXPECT_EQ(s.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE, solverDefaults.SOLVER_DOUBLE_TRUNCATE_AND_SCALE);
  EXPECT_EQ(s.solver.SOLVER_ACCEPT_FIRST_VALID, solverDefaults.SOLVER_ACCEPT_FIRST_VALID);
  EXPECT_EQ(s.metric, MetricSettings{});
  EXPECT_EQ(s.penalties, PenaltyTable{});
  EXPECT_EQ(s.ga, GaSettings{});
  G2Settings g2Defaults;
  // The seed is the one G2 value that the reset takes from the clock, so it is set by hand before
  // the whole group is compared.
  g2Defaults.G2_RANDOM_NUMBER_SEED = 2000;
  EXPECT_EQ(s.g2, g2Defaults);
  EXPECT_EQ(s.model, ModelDefinition{});
  EXPECT_EQ(s.statics, StaticData{});
  EXPECT_EQ(s.seismic, SeismicSettings{});
  EXPECT_EQ(s.matrices, ModelMatrices{});
  // ... but the six kept values stay as the first section left them.
  EXPECT_EQ(s.kept.INPUT_WELL_COUNT, 3);
  EXPECT_EQ(s.kept.SEISMIC_WAVELET_SIZE, 4);
  // Exact equality holds when the text 0.004 is parsed to the same double as the literal; a value
  // that passed through single precision would fail.
  EXPECT_EQ(s.kept.SEISMIC_SAMPLE_INTERVAL, 0.004);
  EXPECT_EQ(s.kept.SEISMIC_LOG_SMOOTHING_WINDOW, 5);
  EXPECT_EQ(s.kept.SEISMIC_TRACE_OFFSET, 12.5);
  EXPECT_EQ(s.kept.GA_REINTRODUCE_INITIAL_MATRIX, 1);

  // The second section relies on the kept wavelet size and changes one kept value.
  ASSERT_TRUE(readSettings(s, section("SEISMIC_WAVELET_VALUES 5 6 7 8\nINPUT_WELL_COUNT 2\n")).completed);
  EXPECT_EQ(s.kept.INPUT_WELL_COUNT, 2);
  // Giving one kept value anew must not disturb the others.
  EXPECT_EQ(s.kept.GA_REINTRODUCE_INITIAL_MATRIX, 1);
  EXPECT_EQ(s.seismic.DDCWAVELETVALS[3], 8.0);
  // Index 3 holds the last of the four values; the element after it must still be zero, showing
  // that the read stopped at the kept size.
  EXPECT_EQ(s.seismic.DDCWAVELETVALS[4], 0.0);
  // The second section does not name this setting, so the 7 from the first must be gone and the
  // default in force.
  EXPECT_EQ(s.g2.G2_AVG_CENTRALITY, 2);
  // Must follow from the G2 defaults again, without the G2_COPY_PARENT_LIKELY of 4 that the first
  // section gave.
  EXPECT_EQ(s.g2.DDCG2LIKESUM, 35.0);
  EXPECT_FALSE(s.seismic.SEISMIC_MODEL_AMPLITUDE);
  // No model size was read this time, so the 3 rows of the first section must not reappear.
  EXPECT_EQ(s.model.NNCMDLROWS, 0);
}

// A third optimisation that gives no wavelet runs with the kept size and a
// wavelet of zeros.
TEST(SettingsReset, WaveletSizeOutlivesItsValues) {
  OptimisationSettings s = freshSettings();
  // Nonzero values, so that the zeros checked at the end can only come from the reset.
  ASSERT_TRUE(readSettings(s, section("SEISMIC_WAVELET_SIZE 2\nSEISMIC_WAVELET_VALUES 0.5 -0.5\n")).completed);
  RESETOPTIMIZATIONSETTINGS(s);
  // An empty section still completes: a kept size without values is not treated as an error.
  ASSERT_TRUE(readSettings(s, section("")).completed);
  EXPECT_EQ(s.kept.SEISMIC_WAVELET_SIZE, 2);
  // Only the size is kept, not the values, so an optimisation that wants the same wavelet again
  // has to repeat SEISMIC_WAVELET_VALUES.
  EXPECT_EQ(s.seismic.DDCWAVELETVALS[0], 0.0);
  EXPECT_EQ(s.seismic.DDCWAVELETVALS[1], 0.0);
}

}  // namespace
}  // namespace tx4
