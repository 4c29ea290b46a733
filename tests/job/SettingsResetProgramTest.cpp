// The settings section through the executable: what the reset after one
// optimisation keeps for the next and what it restores, and how a failed
// section ends the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

using test::runExecutable;
using test::TempDir;

std::string batch(int count, const std::string& blocks) {
  return "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT " + std::to_string(count) +
         "\nBATCH_SETTINGS_END\n" + blocks;
}

// The first optimisation: records off, a tiny classic-GA run, the six kept
// values set, and every G2 method switched off (harmless for the classic GA).
std::string firstBlock() {
  return "OPTIMIZATION_BEGIN 1\nSETTINGS_BEGIN\nCONTROL_WRITE_TO_STDOUT 0\n"
         "INPUT_SAMPLE_COUNT 1\nINPUT_USE_SAMPLE_RANGE 1 1\nINPUT_WELL_COUNT 1\n"
         "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_MINIMUM_VALUE 0.5\n"
         "MODEL_MAXIMUM_VALUE 1.5\nMODEL_INITIAL_VALUE 1\nGA_NUM_GENERATIONS 2\nGA_POPULATION_SIZE 2\n"
         "METRIC_BASE_ERROR_COEFF 1\nGA_REINTRODUCE_INITIAL_MATRIX 1\n"
         "SEISMIC_WAVELET_SIZE 3\nSEISMIC_SAMPLE_INTERVAL 0.004\nSEISMIC_LOG_SMOOTHING_WINDOW 5\n"
         "SEISMIC_TRACE_OFFSET 2\nG2_AVG_CENTRALITY 7\nG2_SINGLE_XOVER_LIKELY 0\nG2_MULTIPLE_XOVER_LIKELY 0\n"
         "G2_UNIFORM_XOVER_LIKELY 0\nG2_MIXING_COMBO_LIKELY 0\nG2_AVERAGE_COMBO_LIKELY 0\n"
         "G2_COMMON_VALUE_COMBO_LIKELY 0\nG2_COPY_PARENT_LIKELY 0\nG2_RANDOMIZE_INDIV_LIKELY 0\n"
         "OUTPUT_RESULTS result1.txt\nSETTINGS_END\nDATA_BEGIN samples\n"
         "1 0 0 0 0 0 0 0 0 100 1 1 -1\n-1 -1 -1 -1 /\n";
}

// A G2 run of three logs, an automatic row and three minerals on samples that
// are exact mixtures of the initial coefficients. It gives wavelet values but
// no wavelet size; `extra` adds keywords before the wavelet values.
std::string g2Block(const std::string& extra) {
  return "OPTIMIZATION_BEGIN 2\nSETTINGS_BEGIN\nINPUT_SAMPLE_COUNT 3\nINPUT_USE_SAMPLE_RANGE 1 3\n"
         "MODEL_NUMS_LOG_AUTO_ROWS 3 1\nMODEL_NUM_MINERALS_COLUMNS 3\nMODEL_ROW_IS_CURVE 1 1 1 0\n"
         "MODEL_AUTOMATICALLY_ADDED 0 0 0 1\nMODEL_LOG_TOLERANCE 0.02 2.0 0.015 0.01\nMODEL_MINERAL_SOLID 1 1 0\n"
         "MODEL_MINIMUM_VALUE 2.60 2.68 0.95 52.0 45.0 180.0 -0.04 -0.02 0.95 1 1 1\n"
         "MODEL_MAXIMUM_VALUE 2.70 2.74 1.10 58.0 50.0 200.0 0.00 0.02 1.05 1 1 1\n"
         "MODEL_INITIAL_VALUE 2.65 2.71 1.00 55.5 47.5 189.0 -0.02 0.00 1.00 1 1 1\n"
         "GA_NUM_GENERATIONS 6\nGA_POPULATION_SIZE 4\nMETRIC_BASE_ERROR_COEFF 1\n"
         "G2_USE_REAL_GENES 1\nG2_RANDOM_NUMBER_SEED 12345\n" + extra +
         "SEISMIC_WAVELET_VALUES 0.1 0.2 0.3\nOUTPUT_RESULTS result2.txt\nSETTINGS_END\nDATA_BEGIN samples\n"
         "1 0 0 0 0 0 0 0 0 1000.0 2.3260 81.400 0.186 1 -1 -1 -1 1\n"
         "1 0 0 0 0 0 0 0 0 1000.5 2.3380 79.800 0.190 1 -1 -1 -1 1\n"
         "1 0 0 0 0 0 0 0 0 1001.0 2.2465 87.675 0.238 1 -1 -1 -1 1\n-1 -1 -1 -1 /\n";
}

struct JobRun {
  int exitStatus;
  std::vector<std::string> lines;
  std::vector<std::string> individuals;  // the "*Individual " records
};

JobRun runJob(const std::string& job) {
  TempDir dir;
  dir.write("job.txt", job);
  const auto r = runExecutable({"job.txt"}, dir.path());
  JobRun run{r.exitStatus, r.outLines(), {}};
  for (const auto& line : run.lines)
    if (line.starts_with("*Individual ")) run.individuals.push_back(line);
  return run;
}

TEST(SettingsResetInABatch, SecondOptimisationRunsOnTheKeptValuesAndTheRestoredDefaults) {
  const JobRun both = runJob(batch(2, firstBlock() + g2Block("")));
  ASSERT_EQ(both.exitStatus, 0);
  // Records were off for the first optimisation after its settings were
  // read; the reset turns them on again before "*FinishOk", and the second
  // optimisation writes all of its own.
  const std::vector<std::string> expectedHead = {
      " *Optimization            1", " *ExeVersion          348", " *JobVersion          348", " *FinishOk",
      " *Optimization            2", " *ExeVersion          348", " *JobVersion          348", " *JobIniOk",
      " *AllocSampsOk",              " *SampDataOk",              " *PrepOk"};
  ASSERT_GE(both.lines.size(), expectedHead.size());
  EXPECT_EQ(std::vector<std::string>(both.lines.begin(), both.lines.begin() + expectedHead.size()), expectedHead);
  EXPECT_EQ(both.lines.back(), " *FinishOk");
  // The second section's wavelet values were read on the kept wavelet size
  // (without it they stop the section with 20005), and its G2 run was not
  // stopped for want of methods (20003): the likelihoods are back at their
  // defaults.
  ASSERT_FALSE(both.individuals.empty());

  // The second optimisation run alone behaves the same once it is given the
  // kept values itself, reintroduction included ...
  const JobRun alone = runJob(batch(1, g2Block("SEISMIC_WAVELET_SIZE 3\nGA_REINTRODUCE_INITIAL_MATRIX 1\n")));
  ASSERT_EQ(alone.exitStatus, 0);
  EXPECT_EQ(both.individuals, alone.individuals);
  // ... and differently without the reintroduction, which the reset kept.
  const JobRun withoutReintroduction = runJob(batch(1, g2Block("SEISMIC_WAVELET_SIZE 3\n")));
  ASSERT_EQ(withoutReintroduction.exitStatus, 0);
  EXPECT_NE(both.individuals, withoutReintroduction.individuals);

  // Alone and without the size, the wavelet values fail the section.
  const JobRun noSize = runJob(batch(1, g2Block("")));
  EXPECT_EQ(noSize.exitStatus, 20005 & 0xFF);
}

// A failed settings section ends the process with its code after its
// records; the job file stays in place whatever the arguments say.
TEST(SettingsSectionInABatch, FailuresStopWithTheirCodeAndKeepTheJobFile) {
  const std::string model = "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\n";
  struct Case {
    const char* name;
    std::string settings;
    int status;
    std::vector<std::string> records;
    std::string told;  // what standard error says to fix, before the status
  } cases[] = {
      {"wrong format", "FORMAT 346\n", 20004,
       {" *** TX4 Error: Wrong job format:          346         348",
        " *** TX4 Warning: Line 7: this program reads jobs of FORMAT 348, not 346.", " *JobFailed "},
       "Line 7: this program reads jobs of FORMAT 348, not 346."},
      {"a word under a known prefix", "SOME WORDS\n", 20005,
       {" *** TX4 Error: Read optimization settings failed:  F F",
        " *** TX4 Warning: Line 7: SOME is no setting, and a word that begins with SO in the settings must be one.",
        " *JobFailed "},
       "Line 7: SOME is no setting, and a word that begins with SO in the settings must be one."},
      {"records off", "CONTROL_WRITE_TO_STDOUT 0\nSOME WORDS\n", 20005, {},
       "Line 8: SOME is no setting, and a word that begins with SO in the settings must be one."},
      {"no columns", "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 0\n", 20001,
       {" *** TX4 Error: Invalid model size:            1           0", " *JobFailed"}},
      {"too many coefficients", "MODEL_NUMS_LOG_AUTO_ROWS 70 0\nMODEL_NUM_MINERALS_COLUMNS 60\n", 20002,
       {" *** TX4 Error: Too many coefficients:         4200", " *JobFailed"}},
      {"G2 without methods",
       model + "G2_USE_REAL_GENES 1\nG2_SINGLE_XOVER_LIKELY 0\nG2_MULTIPLE_XOVER_LIKELY 0\n"
               "G2_UNIFORM_XOVER_LIKELY 0\nG2_MIXING_COMBO_LIKELY 0\nG2_AVERAGE_COMBO_LIKELY 0\n"
               "G2_COMMON_VALUE_COMBO_LIKELY 0\nG2_COPY_PARENT_LIKELY 0\nG2_RANDOMIZE_INDIV_LIKELY -1\n",
       20003, {" *** TX4 Error: G2 with no allowed methods", " *JobFailed"}},
      {"a coefficient linked to itself", model + "MODEL_LINKTO_ROW 1\nMODEL_LINKTO_COLUMN 1\nMODEL_LINKTO_FACTOR 1\n",
       30001, {" *** TX4 Error: Unresolved coefficient links!", " *JobFailed"}},
  };
  const std::vector<std::string> opening = {" *Optimization            1", " *ExeVersion          348",
                                            " *JobVersion          348"};
  for (const Case& c : cases) {
    TempDir dir;
    const auto job = dir.write("job.txt", batch(1, "OPTIMIZATION_BEGIN 1\nSETTINGS_BEGIN\n" + c.settings +
                                                       "SETTINGS_END\nDATA_BEGIN samples\n-1 -1 -1 -1 /\n"));
    const auto r = runExecutable({"job.txt"}, dir.path());
    EXPECT_EQ(r.exitStatus, c.status & 0xFF) << c.name;
    EXPECT_EQ(r.err, (c.told.empty() ? "" : "*** TX4 Warning: " + c.told + "\n") + std::to_string(c.status) + "\n")
        << c.name;
    std::vector<std::string> expected = opening;
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    EXPECT_EQ(r.outLines(), expected) << c.name;
    EXPECT_TRUE(std::filesystem::exists(job)) << c.name;
  }
}

}  // namespace
}  // namespace tx4
