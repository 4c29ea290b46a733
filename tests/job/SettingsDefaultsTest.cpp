// Every single-valued settings keyword: the default the reset gives it, and
// the one value it fills when read (nothing else changes).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "job/SettingsReader.h"
#include "core/Stop.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

// Stands in for the real time, so that the seed the reset takes from the clock can be compared
// exactly. The number fits a signed 32-bit integer and is exact in a double, so the cast to double
// in the table of defaults loses nothing.
constexpr std::int64_t kClock = 1712345678;

// Replaces just the clock; the reset is left to the caller or to the section read. Two settings
// made here get the same clock seed even when the real second changes between the two reads.
// Without that, the comparison of two sections in the keyword test could fail from time to time.
OptimisationSettings freshSettings() {
  OptimisationSettings s;
  s.secondsClock = [] { return kClock; };
  return s;
}

// Reads one section; returns the stop status (0 when it completed).
int readSection(OptimisationSettings& s, const std::string& body) {
  // The body must end each of its lines itself, because the end line is appended directly. A body
  // "GA_NUM_CHILDREN 13" without its newline would run into SETTINGS_END. An empty body gives a
  // section with no keywords.
  JobReader unit("SETTINGS_BEGIN \n" + body + "SETTINGS_END \n");
  test::RecordCapture capture;
  try {
    // A false return becomes -1, so a read that neither completed nor raised a stop still fails
    // the callers' comparison with 0, and cannot be mistaken for the stop status 20001 that the
    // pairing test expects.
    return READOPTIMIZATIONSETTINGS(unit, s) ? 0 : -1;
  } catch (const StopRequest& stop) {
    // Hands on the status itself, so a test can ask for one particular stop and not merely for a
    // failure. Exceptions of other types are not caught here and fail the test through the
    // framework.
    return stop.status;
  }
}

// The defaults of the keyword tables, written out as numbers so that a
// changed initialiser cannot pass unnoticed.
TEST(SettingsDefaults, ResetGivesEveryValueItsDefault) {
  OptimisationSettings s = freshSettings();
  // The reset is called directly, with no section read after it, so the table below sees its
  // values before the completion of a section can cap or derive anything.
  RESETOPTIMIZATIONSETTINGS(s);
  // Switches, integers and reals share one table by being widened to double. The name is there for
  // the failure message, since the numbers alone would not tell which keyword is wrong.
  struct Case {
    const char* name;
    // The actual value is copied while the table is being built, so the table must stay below the
    // reset. Built earlier, it would hold the values from before the reset, and the loop would
    // compare those.
    double actual, expected;
  } cases[] = {
      {"CONTROL_LISTEN_ON_STDIN", double(s.control.CONTROL_LISTEN_ON_STDIN), 0},
      {"CONTROL_WRITE_TO_STDOUT", double(s.control.CONTROL_WRITE_TO_STDOUT), 1},
      {"CONTROL_USE_CUDA_DEVICE", double(s.control.CONTROL_USE_CUDA_DEVICE), -1},
      {"BBCCUDAINUSE", double(s.control.BBCCUDAINUSE), 0},
      {"INPUT_SAMPLE_COUNT", double(s.control.INPUT_SAMPLE_COUNT), 0},
      {"INPUT_WELL_COUNT", double(s.kept.INPUT_WELL_COUNT), 0},
      {"INPUT_USE_SAMPLE_RANGE first", double(s.control.INPUT_USE_SAMPLE_RANGE[0]), 0},
      {"INPUT_USE_SAMPLE_RANGE last", double(s.control.INPUT_USE_SAMPLE_RANGE[1]), 0},
      {"OUTPUT_RESULTS is blank", double(s.control.OUTPUT_RESULTS.find_first_not_of(' ') == std::string::npos), 1},
      {"SOLVER_CONSTRAINT_LOOPS", s.solver.SOLVER_CONSTRAINT_LOOPS, 3.0},
      {"SOLVER_MIN_NONZERO_COLS", double(s.solver.SOLVER_MIN_NONZERO_COLS), 3},
      {"SOLVER_DOUBLE_TRUNCATE&SCALE", double(s.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE), 0},
      {"SOLVER_ACCEPT_FIRST_VALID", double(s.solver.SOLVER_ACCEPT_FIRST_VALID), 1},
      {"GA_NUM_GENERATIONS", double(s.ga.GA_NUM_GENERATIONS), 0},
      {"GA_POPULATION_SIZE", double(s.ga.GA_POPULATION_SIZE), 0},
      {"GA_NUM_CHILDREN", double(s.ga.GA_NUM_CHILDREN), 0},
      {"GA_USE_MICROGA", double(s.ga.GA_USE_MICROGA), 0},
      {"GA_USE_ELITISM", double(s.ga.GA_USE_ELITISM), 0},
      {"GA_USE_NICHING", double(s.ga.GA_USE_NICHING), 0},
      {"GA_CROSSOVER", double(s.ga.GA_CROSSOVER), 0},
      {"GA_CROSSOVER_PROBABILITY", s.ga.GA_CROSSOVER_PROBABILITY, 0},
      {"GA_USE_JUMP_MUTATION", double(s.ga.GA_USE_JUMP_MUTATION), 0},
      {"GA_JUMP_PROBABILITY", s.ga.GA_JUMP_PROBABILITY, 0},
      {"GA_USE_CREEP_MUTATION", double(s.ga.GA_USE_CREEP_MUTATION), 0},
      {"GA_CREEP_PROBABILITY", s.ga.GA_CREEP_PROBABILITY, 0},
      {"GA_RANDOM_NUMBER_SEED", double(s.ga.GA_RANDOM_NUMBER_SEED), 0},
      {"GA_REINTRODUCE_INITIAL_MATRIX", double(s.kept.GA_REINTRODUCE_INITIAL_MATRIX), 0},
      {"G2_USE_REAL_GENES", double(s.g2.G2_USE_REAL_GENES), 0},
      {"G2_RANDOM_NUMBER_ALGORITHM", double(s.g2.G2_RANDOM_NUMBER_ALGORITHM), 3},
      {"G2_RANDOM_NUMBER_SEED (the clock)", double(s.g2.G2_RANDOM_NUMBER_SEED), double(kClock)},
      {"G2_AVG_CENTRALITY", double(s.g2.G2_AVG_CENTRALITY), 2},
      {"G2_RANDOM_FIRST_GENERS", double(s.g2.G2_RANDOM_FIRST_GENERS), 2},
      {"G2_INITIALIZATION_TYPE", double(s.g2.G2_INITIALIZATION_TYPE), 1},
      {"G2_REINITIALIZATION_TYPE", double(s.g2.G2_REINITIALIZATION_TYPE), 1},
      {"G2_SAME_PARM_MAX_REL_DIFF", s.g2.G2_SAME_PARM_MAX_REL_DIFF, 0.03},
      {"G2_CONV_POP_MIN_SAME_PARM", s.g2.G2_CONV_POP_MIN_SAME_PARM, 0.97},
      {"G2_MIN_KEEP_INDIVS", double(s.g2.G2_MIN_KEEP_INDIVS), 1},
      {"G2_MIN_USE_INDIVS", double(s.g2.G2_MIN_USE_INDIVS), 4},
      {"G2_AVG_KEEP_INDIVS", s.g2.G2_AVG_KEEP_INDIVS, 0.2},
      {"G2_AVG_USE_INDIVS", s.g2.G2_AVG_USE_INDIVS, 0.5},
      {"G2_TWO_CHILD_PROB", s.g2.G2_TWO_CHILD_PROB, 0.5},
      {"G2_SINGLE_XOVER_LIKELY", s.g2.G2_SINGLE_XOVER_LIKELY, 10},
      {"G2_SINGLE_XOVER_AVG_FIRST", s.g2.G2_SINGLE_XOVER_AVG_FIRST, 0.5},
      {"G2_MULTIPLE_XOVER_LIKELY", s.g2.G2_MULTIPLE_XOVER_LIKELY, 5},
      {"G2_MULTIPLE_XOVER_AVG_PTS", s.g2.G2_MULTIPLE_XOVER_AVG_PTS, 5},
      {"G2_UNIFORM_XOVER_LIKELY", s.g2.G2_UNIFORM_XOVER_LIKELY, 10},
      {"G2_UNIFORM_XOVER_AVG_FIRST", s.g2.G2_UNIFORM_XOVER_AVG_FIRST, 0.5},
      {"G2_UNIFORM_XOVER_MIX_PROB", s.g2.G2_UNIFORM_XOVER_MIX_PROB, 0.5},
      {"G2_MIXING_COMBO_LIKELY", s.g2.G2_MIXING_COMBO_LIKELY, 5},
      {"G2_MIXING_COMBO_AVG_FIRST", s.g2.G2_MIXING_COMBO_AVG_FIRST, 0.5},
      {"G2_AVERAGE_COMBO_LIKELY", s.g2.G2_AVERAGE_COMBO_LIKELY, 2},
      {"G2_AVERAGE_COMBO_AVG_FIRST", s.g2.G2_AVERAGE_COMBO_AVG_FIRST, 0.5},
      {"G2_COMMON_VALUE_COMBO_LIKELY", s.g2.G2_COMMON_VALUE_COMBO_LIKELY, 1},
      {"G2_COMMON_VALUE_REL_DIFF_LIM", s.g2.G2_COMMON_VALUE_REL_DIFF_LIM, 0.1},
      {"G2_COPY_PARENT_LIKELY", s.g2.G2_COPY_PARENT_LIKELY, 1},
      {"G2_RANDOMIZE_INDIV_LIKELY", s.g2.G2_RANDOMIZE_INDIV_LIKELY, 1},
      {"DDCG2LIKESUM", s.g2.DDCG2LIKESUM, 35},
      {"NNCG2EVALTHRDS", double(s.g2.NNCG2EVALTHRDS), 1},
      {"STATIC_NUM_COLS", double(s.statics.STATIC_NUM_COLS), 0},
      {"SEISMIC_MODEL_AMPLITUDE", double(s.seismic.SEISMIC_MODEL_AMPLITUDE), 0},
      {"SEISMIC_WAVELET_SIZE", double(s.kept.SEISMIC_WAVELET_SIZE), 0},
      {"SEISMIC_SAMPLE_INTERVAL", s.kept.SEISMIC_SAMPLE_INTERVAL, 0},
      {"SEISMIC_LOG_SMOOTHING_WINDOW", double(s.kept.SEISMIC_LOG_SMOOTHING_WINDOW), 0},
      {"SEISMIC_TRACE_OFFSET", s.kept.SEISMIC_TRACE_OFFSET, 0},
      {"DDCBESTSEISCORR", s.seismic.DDCBESTSEISCORR, 0},
      {"METRIC_COMPUTE_VERSION", double(s.metric.METRIC_COMPUTE_VERSION), 0},
      {"METRIC_INTERPOLATE_PENALTIES", double(s.metric.METRIC_INTERPOLATE_PENALTIES), 0},
      {"METRIC_BONUS_WITHIN_1_TOL", double(s.metric.METRIC_BONUS_WITHIN_1_TOL), 0},
      {"METRIC_BASE_ERROR_COEFF", s.metric.METRIC_BASE_ERROR_COEFF, 0},
      {"METRIC_PENALTY_COEFF", s.metric.METRIC_PENALTY_COEFF, 0},
      {"METRIC_BASE*PENALTY_COEFF", s.metric.METRIC_BASE_TIMES_PENALTY_COEFF, 0},
      {"METRIC_FLAG_PENALTY_COEFF", s.metric.METRIC_FLAG_PENALTY_COEFF, 0},
      {"METRIC_FLAG_NO_PENALTY_COEFF", s.metric.METRIC_FLAG_NO_PENALTY_COEFF, 0},
      {"NNCLOGROWS", double(s.model.NNCLOGROWS), 0},
      {"NNCAUTOROWS", double(s.model.NNCAUTOROWS), 0},
      {"NNCMDLROWS", double(s.model.NNCMDLROWS), 0},
      {"MODEL_NUM_MINERALS_COLUMNS", double(s.model.MODEL_NUM_MINERALS_COLUMNS), 0},
      {"NNCMNRLS", double(s.model.NNCMNRLS), 0},
      {"NNCCOEFFS", double(s.model.NNCCOEFFS), 0},
      {"NNCSYNTHROWS", double(s.model.NNCSYNTHROWS), 0},
  };
  // Exact equality is right even for 0.03 or 0.97, because default and expectation are the same
  // decimal constant with no arithmetic between them. The one sum, DDCG2LIKESUM, adds whole
  // numbers: 10 + 5 + 10 + 5 + 2 + 1 + 1 + 1 = 35. A change to a default likelihood must therefore
  // change two entries of the table. A mismatch does not end the loop, so one run lists all the
  // wrong defaults.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

  // The per-row, per-kind, per-column and per-coefficient tables: every row
  // is a data curve, everything else 0.
  for (int i = 0; i < MAXMODELROWS; ++i) {
    EXPECT_EQ(s.model.IICROWISCRV[i], 1) << i;
    EXPECT_EQ(s.model.IICROWRELN[i], 0) << i;
    EXPECT_EQ(s.model.IICROWISAUTO[i], 0) << i;
    EXPECT_FALSE(s.model.BBCISINERROR[i]) << i;
    EXPECT_EQ(s.model.DDCMDLTOLS[i], 0.0) << i;
    EXPECT_EQ(s.model.DDCMDLWEIGHT[i], 0.0) << i;
    // From here on the index is no longer a model row: IICSPCLCRVS and IICSTCDATACOLS are indexed
    // by kind and IICSOLIDS by mineral column. Sharing the loop relies on these tables having at
    // least MAXMODELROWS entries, so a shorter one would need a loop of its own.
    EXPECT_EQ(s.model.IICSPCLCRVS[i], 0) << i;
    EXPECT_EQ(s.model.IICSOLIDS[i], 0) << i;
    EXPECT_EQ(s.statics.IICSTCDATACOLS[i], 0) << i;
  }
  // Pointers keep the tables from being copied into the list, which works because the five tables
  // have the same type.
  for (const auto* table : {&s.model.DDCPARMAX, &s.model.DDCPARMIN, &s.model.DDCPARINIT, &s.model.DDCPARTOL,
                            &s.model.DDCMDLLINKFAC}) {
    // The size is checked first because the loop over the values would pass without a single
    // comparison on an empty table, and would miss the lost entries of a shortened one.
    ASSERT_EQ(table->size(), std::size_t(MAXCOEFFS));
    // Stops at the first wrong value; a wrong fill value would otherwise print one failure for
    // each coefficient of the table.
    for (double v : *table) ASSERT_EQ(v, 0.0);
  }
  for (std::int32_t v : s.model.NNCPOSIBL) ASSERT_EQ(v, 0);
  for (std::int32_t v : s.model.IICMDLCOEFFLINK) ASSERT_EQ(v, 0);
  // A penalty entry is spread over four parallel tables under one index: the use flag and three
  // reals. The index here counts from 0, while the numbers given to inUse() in the keyword tests
  // count from 1.
  for (int e = 0; e < NUMPENALTYENTRIES; ++e) {
    EXPECT_EQ(s.penalties.IICMTPNLTYUSE[e], 0) << e;
    EXPECT_EQ(s.penalties.DDCMTPNLTYTHRSH[e], 0.0) << e;
    EXPECT_EQ(s.penalties.DDCMTPNLTYVAL[e], 0.0) << e;
    EXPECT_EQ(s.penalties.DDCMTPNLTYQUAL[e], 0.0) << e;
  }
}

// Compares every group the settings section fills (not the matrices, whose
// entries outside the model are not-a-number).
void expectSameSettings(const OptimisationSettings& a, const OptimisationSettings& b, const std::string& what) {
  EXPECT_EQ(a.control, b.control) << what;
  // The solver group is compared value by value because not-a-number is unequal even to itself: a
  // comparison that took in the matrices would fail for two identical settings. A new solver
  // keyword therefore needs a line of its own here, whereas the other groups are compared through
  // their own equality operator.
  EXPECT_EQ(a.solver.SOLVER_CONSTRAINT_LOOPS, b.solver.SOLVER_CONSTRAINT_LOOPS) << what;
  EXPECT_EQ(a.solver.SOLVER_MIN_NONZERO_COLS, b.solver.SOLVER_MIN_NONZERO_COLS) << what;
  EXPECT_EQ(a.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE, b.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE) << what;
  EXPECT_EQ(a.solver.SOLVER_ACCEPT_FIRST_VALID, b.solver.SOLVER_ACCEPT_FIRST_VALID) << what;
  EXPECT_EQ(a.metric, b.metric) << what;
  EXPECT_EQ(a.penalties, b.penalties) << what;
  EXPECT_EQ(a.ga, b.ga) << what;
  EXPECT_EQ(a.g2, b.g2) << what;
  EXPECT_EQ(a.model, b.model) << what;
  EXPECT_EQ(a.statics, b.statics) << what;
  EXPECT_EQ(a.seismic, b.seismic) << what;
  // This group also holds the pairing marks, which is why the sample count and sample range cases
  // below have to set marks as well as values.
  EXPECT_EQ(a.kept, b.kept) << what;
}

// Each keyword line, read after a common preamble, changes exactly the
// values its case names (on top of a section holding only the preamble).
TEST(SettingsKeywords, EachSingleValueKeywordFillsItsTarget) {
  using Settings = OptimisationSettings;
  // A case describes a difference and not a full result. The function edits settings that were
  // already read from the preamble and the context, so whatever the completion of a section
  // derives from those is present on both sides and need not be listed.
  struct Case {
    std::string line;
    std::function<void(Settings&)> expect;
    std::string context = "";  // keywords the line needs before it
  };
  // A population of 100 keeps the completion's caps of the G2 keep and use
  // counts out of the way.
  const std::string preamble = "GA_POPULATION_SIZE 100\n";
  // Density and P velocity from static columns keep the seismic switch on
  // (and append synthetic slots 1 and 4 in both sections alike).
  const std::string curves = "STATIC_NUM_COLS 2\nSTATIC_SPECIAL_LOG 2 3\n";
  // Each value read here ends up different from its default, because a case that repeated the
  // default would pass even if the keyword were ignored. A new case must keep to this. Some cases
  // show a limit and not a plain copy: centrality -4 is raised to 1 and a wavelet size of 5000 is
  // cut to 1000, while a wavelet size of -5 stays as given. The GA seed line carries two numbers,
  // of which the first is the one expected in the settings.
  const std::vector<Case> cases = {
      {"CONTROL_LISTEN_ON_STDIN 1", [](Settings& s) { s.control.CONTROL_LISTEN_ON_STDIN = true; }},
      {"CONTROL_WRITE_TO_STDOUT 0", [](Settings& s) { s.control.CONTROL_WRITE_TO_STDOUT = false; }},
      {"CONTROL_USE_CUDA_DEVICE 5",
       [](Settings& s) {
         // One keyword, two values: naming device 5 also turns on the in-use switch, which is off
         // at the default device of -1.
         s.control.CONTROL_USE_CUDA_DEVICE = 5;
         s.control.BBCCUDAINUSE = true;
       }},
      {"INPUT_SAMPLE_COUNT 42",
       [](Settings& s) {
         // The count is one half of a pair. Reading it sets its own mark and the mark shared with
         // the range, and both must be expected here or the kept group would differ.
         s.control.INPUT_SAMPLE_COUNT = 42;
         s.kept.marks.sampleCountRead = s.kept.marks.samplePairShared = true;  // waits for the range
       }},
      {"INPUT_WELL_COUNT 6", [](Settings& s) { s.kept.INPUT_WELL_COUNT = 6; }},
      {"INPUT_USE_SAMPLE_RANGE 4 9",
       [](Settings& s) {
         // The other half of the pair, with its own read mark and the same shared mark. The sample
         // count is not expected to change, so it stays 0 and is not worked out from the range 4
         // to 9.
         s.control.INPUT_USE_SAMPLE_RANGE = {4, 9};
         s.kept.marks.sampleRangeRead = s.kept.marks.samplePairShared = true;
       }},
      {"SOLVER_CONSTRAINT_LOOPS 0.25", [](Settings& s) { s.solver.SOLVER_CONSTRAINT_LOOPS = 0.25; }},
      {"SOLVER_MIN_NONZERO_COLS 2", [](Settings& s) { s.solver.SOLVER_MIN_NONZERO_COLS = 2; }},
      {"SOLVER_DOUBLE_TRUNCATE&SCALE 1", [](Settings& s) { s.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE = true; }},
      {"SOLVER_ACCEPT_FIRST_VALID 0", [](Settings& s) { s.solver.SOLVER_ACCEPT_FIRST_VALID = false; }},
      {"GA_NUM_GENERATIONS 11", [](Settings& s) { s.ga.GA_NUM_GENERATIONS = 11; }},
      {"GA_POPULATION_SIZE 12", [](Settings& s) { s.ga.GA_POPULATION_SIZE = 12; }},
      {"GA_NUM_CHILDREN 13", [](Settings& s) { s.ga.GA_NUM_CHILDREN = 13; }},
      {"GA_USE_MICROGA 1", [](Settings& s) { s.ga.GA_USE_MICROGA = 1; }},
      {"GA_USE_ELITISM 1", [](Settings& s) { s.ga.GA_USE_ELITISM = 1; }},
      {"GA_USE_NICHING 1", [](Settings& s) { s.ga.GA_USE_NICHING = 1; }},
      {"GA_CROSSOVER 2", [](Settings& s) { s.ga.GA_CROSSOVER = 2; }},
      {"GA_CROSSOVER_PROBABILITY 0.6", [](Settings& s) { s.ga.GA_CROSSOVER_PROBABILITY = 0.6; }},
      {"GA_USE_JUMP_MUTATION 1", [](Settings& s) { s.ga.GA_USE_JUMP_MUTATION = 1; }},
      {"GA_JUMP_PROBABILITY 0.01", [](Settings& s) { s.ga.GA_JUMP_PROBABILITY = 0.01; }},
      {"GA_USE_CREEP_MUTATION 1", [](Settings& s) { s.ga.GA_USE_CREEP_MUTATION = 1; }},
      {"GA_CREEP_PROBABILITY 0.02", [](Settings& s) { s.ga.GA_CREEP_PROBABILITY = 0.02; }},
      {"GA_RANDOM_NUMBER_SEED -77 5", [](Settings& s) { s.ga.GA_RANDOM_NUMBER_SEED = -77; }},
      {"GA_REINTRODUCE_INITIAL_MATRIX 1", [](Settings& s) { s.kept.GA_REINTRODUCE_INITIAL_MATRIX = 1; }},
      {"G2_USE_REAL_GENES 1", [](Settings& s) { s.g2.G2_USE_REAL_GENES = true; }},
      {"G2_RANDOM_NUMBER_ALGORITHM 1", [](Settings& s) { s.g2.G2_RANDOM_NUMBER_ALGORITHM = 1; }},
      {"G2_RANDOM_NUMBER_SEED 99", [](Settings& s) { s.g2.G2_RANDOM_NUMBER_SEED = 99; }},
      {"G2_AVG_CENTRALITY 5", [](Settings& s) { s.g2.G2_AVG_CENTRALITY = 5; }},
      {"G2_AVG_CENTRALITY -4", [](Settings& s) { s.g2.G2_AVG_CENTRALITY = 1; }},
      {"G2_RANDOM_FIRST_GENERS 4", [](Settings& s) { s.g2.G2_RANDOM_FIRST_GENERS = 4; }},
      {"G2_INITIALIZATION_TYPE 2", [](Settings& s) { s.g2.G2_INITIALIZATION_TYPE = 2; }},
      {"G2_REINITIALIZATION_TYPE 3", [](Settings& s) { s.g2.G2_REINITIALIZATION_TYPE = 3; }},
      {"G2_SAME_PARM_MAX_REL_DIFF 0.05", [](Settings& s) { s.g2.G2_SAME_PARM_MAX_REL_DIFF = 0.05; }},
      {"G2_CONV_POP_MIN_SAME_PARM 0.9", [](Settings& s) { s.g2.G2_CONV_POP_MIN_SAME_PARM = 0.9; }},
      {"G2_MIN_KEEP_INDIVS 6", [](Settings& s) { s.g2.G2_MIN_KEEP_INDIVS = 6; }},
      {"G2_MIN_USE_INDIVS 8", [](Settings& s) { s.g2.G2_MIN_USE_INDIVS = 8; }},
      {"G2_AVG_KEEP_INDIVS 0.3", [](Settings& s) { s.g2.G2_AVG_KEEP_INDIVS = 0.3; }},
      {"G2_AVG_USE_INDIVS 0.6", [](Settings& s) { s.g2.G2_AVG_USE_INDIVS = 0.6; }},
      {"G2_TWO_CHILD_PROB 0.7", [](Settings& s) { s.g2.G2_TWO_CHILD_PROB = 0.7; }},
      {"G2_SINGLE_XOVER_LIKELY 3",
       [](Settings& s) {
         s.g2.G2_SINGLE_XOVER_LIKELY = 3;
         // The sum follows each likelihood: the default total of 35 loses the old weight and gains
         // the new one, here 35 - 10 + 3 = 28. The seven other likelihood cases work the same way,
         // so changing one default weight shifts the expected sum in all eight cases except the
         // one that replaces that weight.
         s.g2.DDCG2LIKESUM = 28;
       }},
      {"G2_SINGLE_XOVER_AVG_FIRST 0.4", [](Settings& s) { s.g2.G2_SINGLE_XOVER_AVG_FIRST = 0.4; }},
      {"G2_MULTIPLE_XOVER_LIKELY 2",
       [](Settings& s) {
         s.g2.G2_MULTIPLE_XOVER_LIKELY = 2;
         s.g2.DDCG2LIKESUM = 32;
       }},
      {"G2_MULTIPLE_XOVER_AVG_PTS 2.5", [](Settings& s) { s.g2.G2_MULTIPLE_XOVER_AVG_PTS = 2.5; }},
      {"G2_UNIFORM_XOVER_LIKELY 1",
       [](Settings& s) {
         s.g2.G2_UNIFORM_XOVER_LIKELY = 1;
         // 35 - 10 + 1 = 26. The default of this weight is 10, as for the single crossover.
         s.g2.DDCG2LIKESUM = 26;
       }},
      {"G2_UNIFORM_XOVER_AVG_FIRST 0.45", [](Settings& s) { s.g2.G2_UNIFORM_XOVER_AVG_FIRST = 0.45; }},
      {"G2_UNIFORM_XOVER_MIX_PROB 0.35", [](Settings& s) { s.g2.G2_UNIFORM_XOVER_MIX_PROB = 0.35; }},
      {"G2_MIXING_COMBO_LIKELY 6",
       [](Settings& s) {
         s.g2.G2_MIXING_COMBO_LIKELY = 6;
         s.g2.DDCG2LIKESUM = 36;
       }},
      {"G2_MIXING_COMBO_AVG_FIRST 0.55", [](Settings& s) { s.g2.G2_MIXING_COMBO_AVG_FIRST = 0.55; }},
      {"G2_AVERAGE_COMBO_LIKELY 7",
       [](Settings& s) {
         s.g2.G2_AVERAGE_COMBO_LIKELY = 7;
         // 35 - 2 + 7 = 40.
         s.g2.DDCG2LIKESUM = 40;
       }},
      {"G2_AVERAGE_COMBO_AVG_FIRST 0.65", [](Settings& s) { s.g2.G2_AVERAGE_COMBO_AVG_FIRST = 0.65; }},
      {"G2_COMMON_VALUE_COMBO_LIKELY 8",
       [](Settings& s) {
         s.g2.G2_COMMON_VALUE_COMBO_LIKELY = 8;
         // 35 - 1 + 8 = 42. The next two likelihoods also default to 1, so their sums are 34 + 9 =
         // 43 and 34 + 10 = 44.
         s.g2.DDCG2LIKESUM = 42;
       }},
      {"G2_COMMON_VALUE_REL_DIFF_LIM 0.2", [](Settings& s) { s.g2.G2_COMMON_VALUE_REL_DIFF_LIM = 0.2; }},
      {"G2_COPY_PARENT_LIKELY 9",
       [](Settings& s) {
         s.g2.G2_COPY_PARENT_LIKELY = 9;
         s.g2.DDCG2LIKESUM = 43;
       }},
      {"G2_RANDOMIZE_INDIV_LIKELY 10",
       [](Settings& s) {
         s.g2.G2_RANDOMIZE_INDIV_LIKELY = 10;
         s.g2.DDCG2LIKESUM = 44;
       }},
      {"STATIC_NUM_COLS 5", [](Settings& s) { s.statics.STATIC_NUM_COLS = 5; }},
      {"SEISMIC_MODEL_AMPLITUDE 1", [](Settings& s) { s.seismic.SEISMIC_MODEL_AMPLITUDE = true; }, curves},
      {"SEISMIC_WAVELET_SIZE 7", [](Settings& s) { s.kept.SEISMIC_WAVELET_SIZE = 7; }},
      {"SEISMIC_WAVELET_SIZE 5000", [](Settings& s) { s.kept.SEISMIC_WAVELET_SIZE = 1000; }},
      {"SEISMIC_WAVELET_SIZE -5", [](Settings& s) { s.kept.SEISMIC_WAVELET_SIZE = -5; }},
      {"SEISMIC_SAMPLE_INTERVAL 0.004", [](Settings& s) { s.kept.SEISMIC_SAMPLE_INTERVAL = 0.004; }},
      {"SEISMIC_LOG_SMOOTHING_WINDOW 9", [](Settings& s) { s.kept.SEISMIC_LOG_SMOOTHING_WINDOW = 9; }},
      {"SEISMIC_TRACE_OFFSET 2.5", [](Settings& s) { s.kept.SEISMIC_TRACE_OFFSET = 2.5; }},
      {"METRIC_COMPUTE_VERSION 343", [](Settings& s) { s.metric.METRIC_COMPUTE_VERSION = 343; }},
      {"METRIC_INTERPOLATE_PENALTIES 1", [](Settings& s) { s.metric.METRIC_INTERPOLATE_PENALTIES = true; }},
      {"METRIC_BONUS_WITHIN_1_TOL 1", [](Settings& s) { s.metric.METRIC_BONUS_WITHIN_1_TOL = 1; }},
      {"METRIC_BASE_ERROR_COEFF 1.5", [](Settings& s) { s.metric.METRIC_BASE_ERROR_COEFF = 1.5; }},
      {"METRIC_PENALTY_COEFF 2.5", [](Settings& s) { s.metric.METRIC_PENALTY_COEFF = 2.5; }},
      {"METRIC_BASE*PENALTY_COEFF 3.5", [](Settings& s) { s.metric.METRIC_BASE_TIMES_PENALTY_COEFF = 3.5; }},
      {"METRIC_FLAG_PENALTY_COEFF 4.5", [](Settings& s) { s.metric.METRIC_FLAG_PENALTY_COEFF = 4.5; }},
      {"METRIC_FLAG_NO_PENALTY_COEFF 5.5", [](Settings& s) { s.metric.METRIC_FLAG_NO_PENALTY_COEFF = 5.5; }},
  };
  for (const Case& c : cases) {
    Settings expected = freshSettings();
    // The expected side goes through the same reader as the actual side and not through the bare
    // reset, so both have had the section's completion applied. A failure here means that the
    // preamble or the context does not read, whatever the keyword under test does.
    ASSERT_EQ(readSection(expected, preamble + c.context), 0) << c.line;
    // Must come after the read, which would otherwise overwrite the edited values or complete the
    // section from them.
    c.expect(expected);
    Settings actual = freshSettings();
    // The tested line comes last, so it overrides the preamble: for "GA_POPULATION_SIZE 12" the
    // earlier 100 is replaced. The two trailing words show that the rest of a line is ignored once
    // its values have been read.
    ASSERT_EQ(readSection(actual, preamble + c.context + c.line + " trailing words\n"), 0) << c.line;
    expectSameSettings(actual, expected, c.line);
  }
}

// The per-coefficient keywords fill their tables in coefficient order: row
// by row, all columns of a row together.
TEST(SettingsKeywords, CoefficientKeywordsFillTheirTablesRowByRow) {
  OptimisationSettings s = freshSettings();
  // One log row and one automatic row make 2 rows, and with 3 columns there are 6 coefficients, so
  // each list below carries six values. The sizes come first because the coefficient keywords need
  // them to know how many values to read. "6*7.5" is a repeat count and stands for six values of
  // 7.5.
  ASSERT_EQ(readSection(s, "MODEL_NUMS_LOG_AUTO_ROWS 1 1\nMODEL_NUM_MINERALS_COLUMNS 3\n"
                           "MODEL_MINIMUM_VALUE 1 2 3 4 5 6\nMODEL_MAXIMUM_VALUE 11 12 13 14 15 16\n"
                           "MODEL_INITIAL_VALUE 6*7.5\nMODEL_VALUE_COUNT 21 22 23 24 25 26\n"
                           "MODEL_LINKTO_ROW 0 0 1 0 0 1\nMODEL_LINKTO_COLUMN 0 0 2 0 0 1\n"
                           "MODEL_LINKTO_FACTOR 0 0 0.5 0 0 -2\n"),
            0);
  const ModelDefinition& m = s.model;
  EXPECT_EQ(m.NNCCOEFFS, 6);
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(m.DDCPARMIN[k - 1], k) << k;
    EXPECT_EQ(m.DDCPARMAX[k - 1], 10 + k) << k;
    EXPECT_EQ(m.DDCPARINIT[k - 1], 7.5) << k;
    EXPECT_EQ(m.NNCPOSIBL[k - 1], 20 + k) << k;
  }
  // The seventh entry keeps its default, which shows that the read stopped at the model's six
  // coefficients.
  EXPECT_EQ(m.DDCPARMIN[6], 0.0);
  // Coefficient 3 is (row 1, column 3), coefficient 6 is (row 2, column 3).
  EXPECT_EQ(m.linkTarget(1, 3, 1), 1);
  // The last argument picks the part of the link: 1 gives the target row and 2 the target column.
  // The third value of each link list belongs to (1, 3), so this coefficient points to row 1,
  // column 2 with factor 0.5.
  EXPECT_EQ(m.linkTarget(1, 3, 2), 2);
  EXPECT_EQ(m.linkFactor(1, 3), 0.5);
  EXPECT_EQ(m.linkTarget(2, 3, 1), 1);
  EXPECT_EQ(m.linkTarget(2, 3, 2), 1);
  EXPECT_EQ(m.linkFactor(2, 3), -2.0);
  // Coefficient 4 is (2, 1), whose link row was given as 0, so it has no target.
  EXPECT_EQ(m.linkTarget(2, 1, 1), 0);
  // Column 4 lies outside the three columns of this model and gives 0 as well.
  EXPECT_EQ(m.linkTarget(1, 4, 1), 0);
}

// The size and special-curve pairing marks live for the whole batch: a pair
// left half-given in one optimisation is completed by the partner keyword
// of the next one, with the values that section holds.
TEST(SettingsReset, ModelPairingMarksOutliveTheReset) {
  OptimisationSettings s = freshSettings();
  // Rows without columns are half a pair: the size check waits for the column count, so the
  // section completes and the coefficient count stays 0.
  ASSERT_EQ(readSection(s, "MODEL_NUMS_LOG_AUTO_ROWS 2 0\n"), 0);
  EXPECT_EQ(s.model.NNCCOEFFS, 0);
  RESETOPTIMIZATIONSETTINGS(s);
  // The mark is still set although the row count it stands for is back at 0. That mismatch is what
  // makes the next section stop.
  EXPECT_TRUE(s.kept.marks.rowCountRead);
  // The column count alone now runs the size check on the reset row count.
  EXPECT_EQ(readSection(s, "MODEL_NUM_MINERALS_COLUMNS 3\n"), 20001);

  // A second object is needed because the marks stay with the settings; the first one still
  // carries its size marks and would disturb this part.
  OptimisationSettings t = freshSettings();
  // Row 2 carries code 2, the density kind, but no row relations are given. The code is therefore
  // held and not registered, and the density entry stays 0.
  ASSERT_EQ(readSection(t, "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_SPECIAL_LOG 0 2\n"), 0);
  EXPECT_EQ(t.model.IICSPCLCRVS[KIND_DENSITY - 1], 0);
  RESETOPTIMIZATIONSETTINGS(t);
  // The held codes and their mark survive; the relations of this section
  // register them.
  ASSERT_EQ(readSection(t, "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_ROW_RELATION 0 0\n"), 0);
  // The entry is the row number, 2, found from the code held since the section before the reset.
  // The second section names no special curve itself; it repeats the sizes because the reset
  // cleared them.
  EXPECT_EQ(t.model.IICSPCLCRVS[KIND_DENSITY - 1], 2);
}

}  // namespace
}  // namespace tx4
