// Preparation of an optimisation: its records and stops, the arrays and
// values it leaves for the optimiser, in-process with the allocation seam and
// end to end with the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "job/BatchHeader.h"
#include "job/JobArrayAllocation.h"
#include "job/Optimisation.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;

// Two log rows (density, slowness), a fixed inequality row (automatic,
// relation +1, coefficients 1 and 1), two minerals; the sample range 11..20
// of 100.
const std::string baseSettings =
    "INPUT_SAMPLE_COUNT 100\nINPUT_USE_SAMPLE_RANGE 11 20\nINPUT_WELL_COUNT 1\n"
    "MODEL_NUMS_LOG_AUTO_ROWS 2 1\nMODEL_NUM_MINERALS_COLUMNS 2\nMODEL_ROW_RELATION 0 0 1\n"
    "MODEL_ROW_IS_CURVE 1 1 0\nMODEL_AUTOMATICALLY_ADDED 0 0 1\nMODEL_LOG_TOLERANCE 0.05 5.0 0.01\n"
    "MODEL_MINIMUM_VALUE 2.60 1.00 53.0 180.0 1.0 1.0\nMODEL_MAXIMUM_VALUE 2.70 1.10 58.0 200.0 1.0 1.0\n"
    "MODEL_INITIAL_VALUE 2.65 1.00 55.5 189.0 1.0 1.0\nMODEL_VALUE_COUNT 11 11 11 11 1 1\nMODEL_MINERAL_SOLID 1 0\n"
    "PENALTY_SAMPLE_FRACTION_MILD 1 0.1 5.0 0\nPENALTY_SAMPLE_FRACTION_SEVERE 1 0.2 20.0 0\n"
    "PENALTY_SAMPLE_INEQ_MILD 1 0.3 7.0 0\n";

// Seismic modelling on: density and compressional slowness are special curves.
const std::string seismicSettings =
    "MODEL_SPECIAL_LOG 2 1 0\nSEISMIC_MODEL_AMPLITUDE 1\nSEISMIC_SAMPLE_INTERVAL 0.5\n";

// A line holds the 16 values that two logs need: ten leading ones, two logs, the flag, two
// tolerances and the automatic-row value. Line k has the time 0.1 k as value 8 and the depth 1000
// + k as value 10, so a depth tells which line it came from.
std::string samples(int count) {
  std::string text = "DATA_BEGIN samples\n";
  for (int k = 1; k <= count; ++k)
    text += "1 0 0 0 0 0 0 " + std::to_string(0.1 * k) + " 0 " + std::to_string(1000 + k) + " 2." +
            std::to_string(k % 10) + " 80 1 -1 -1 1\n";
  return text;
}

// The default of 25 lines covers the range 11..20 with some to spare. Tests append settings to
// baseSettings, and a keyword given again further down takes the place of the first.
std::string section(const std::string& settings, int lines = 25) {
  return "SETTINGS_BEGIN\n" + settings + "SETTINGS_END\n" + samples(lines);
}

// The context is kept beside the arrays because the preparation also changes settings, such as the
// seismic switch, and the tests look at both afterwards.
struct Prepared {
  BatchContext batch{{"job.txt"}, "", JobReader(std::string()), OptimisationSettings{}};
  Optimisation opt;
  int status = 0;  // 0: the preparation returned
  std::vector<std::string> records;
  std::vector<std::string> asked;  // allocation routines, in call order
};

// Runs one preparation on the given text. `refuse` names an allocation routine that is to fail;
// the empty default matches none of them. A StopRequest is turned into a status, so a stop ends
// neither the test nor the process.
std::unique_ptr<Prepared> prepare(const std::string& text, const std::string& refuse = "") {
  auto p = std::make_unique<Prepared>();
  p->batch.reader = JobReader(text);
  p->batch.path = "/nonexistent/job.txt";
  // A clock that stands still keeps the result from depending on when the test runs.
  p->batch.settings.secondsClock = [] { return std::int64_t{0}; };
  // The routine is noted before the answer is given, so `asked` holds refused routines too.
  // Returning true refuses the allocation.
  setAllocationRefusal([&p, refuse](std::string_view routine) {
    p->asked.emplace_back(routine);
    return routine == refuse;
  });
  test::RecordCapture capture;
  try {
    PREPAREOPTIMIZATION(p->batch, p->opt);
  } catch (const StopRequest& stop) {
    p->status = stop.status;
  }
  // The hook refers to the local p, so it must be removed before the function returns; left in
  // place it would also refuse allocations in later tests.
  setAllocationRefusal(nullptr);
  p->records = capture.lines();
  return p;
}

const std::vector<std::string> allStages = {" *JobIniOk", " *AllocSampsOk", " *SampDataOk", " *PrepOk"};

TEST(Preparation, ASuccessfulPreparationLeavesEverythingTheOptimiserNeeds) {
  auto p = prepare(section(baseSettings));
  ASSERT_EQ(p->status, 0);
  EXPECT_EQ(p->records, allStages);
  const JobArrays& a = p->opt.arrays;
  const ModelDefinition& m = p->batch.settings.model;
  EXPECT_EQ(a.DDCSAMPWELL.size(), 10u);
  EXPECT_EQ(a.NNCSAMPLES, 10);
  EXPECT_EQ(a.DDCSAMPDEP(1), 1011.0);
  // The sample lines carry the same tolerances of -1, so one weight set serves the ten samples.
  // Its values come from MODEL_LOG_TOLERANCE: the first log weighs 1 / 0.05 = 20.
  EXPECT_EQ(a.NNCWTSETS, 1);
  EXPECT_EQ(std::count(a.IICSAMPWTSET.vector().begin(), a.IICSAMPWTSET.vector().end(), 1), 10);
  EXPECT_DOUBLE_EQ(a.DDCWTSETS(1, 1), 1.0 / 0.05);
  // A value count of n makes n - 1 steps: 11 gives 10, and 1 gives 0, a coefficient that stays
  // fixed.
  const int steps[] = {10, 10, 10, 10, 0, 0};
  // The arrays count from 1 and the settings from 0. Coefficients are laid out row by row with two
  // minerals each, so (k - 1) / 2 is the row: k = 3 and 4 give 1, the slowness row with tolerance
  // 5.0.
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(a.DDCPARMLIMS(k, 1), m.DDCPARMIN[k - 1]) << k;
    EXPECT_EQ(a.DDCPARMLIMS(k, 2), m.DDCPARMAX[k - 1]) << k;
    EXPECT_EQ(a.DDCPREFPARMS(k), m.DDCPARINIT[k - 1]) << k;
    EXPECT_EQ(a.DDCPARMTOLS(k), m.DDCMDLTOLS[(k - 1) / 2]) << k;
    EXPECT_EQ(a.NNCPARMSTEPS(k), steps[k - 1]) << k;
  }
  EXPECT_DOUBLE_EQ(a.DDCPARMTOLS(1), 0.05);
  // The model was analysed at its limits: the fixed all-ones row (>=) is a
  // closure row with the fraction penalties, the log rows (coefficients free)
  // have none.
  const PenaltyTable& pen = p->batch.settings.penalties;
  EXPECT_EQ(pen.rowViolation(3, 1, 1), 10.0);
  EXPECT_EQ(pen.rowViolation(3, 2, 1), 25.0);
  EXPECT_EQ(pen.rowViolation(3, 1, 2), 0.0);
  EXPECT_EQ(pen.rowViolation(1, 1, 2), 0.0);
  EXPECT_EQ(pen.rowViolation(2, 1, 2), 0.0);
  EXPECT_EQ(pen.DDCACTPNLTYPAIRS[0], 0.1);
  EXPECT_EQ(pen.DDCACTPNLTYPAIRS[3], 20.0);
  // Without G2_USE_REAL_GENES the discrete arrays are made and those of G2 stay empty. The
  // coefficient count, 3 rows by 2 minerals, is set all the same.
  EXPECT_EQ(p->opt.g2.DDCPARMSOLD.rows(), 0);
  EXPECT_EQ(p->opt.g2.NNCG2PARMS, 6);
}

TEST(Preparation, G2GetsItsArraysAndCheckedSettings) {
  std::string settings = baseSettings + "G2_USE_REAL_GENES 1\nGA_NUM_GENERATIONS 3\nGA_CREEP_PROBABILITY 1.5\n"
                                        "MODEL_MINIMUM_VALUE 2.70 1.00 53.0 180.0 1.0 1.0\n"
                                        "MODEL_MAXIMUM_VALUE 2.60 1.10 58.0 200.0 1.0 1.0\n";
  auto p = prepare(section(settings));
  ASSERT_EQ(p->status, 0);
  // The limits of coefficient 1 are read as written, and said to be reversed.
  std::vector<std::string> records = {
      " *** TX4 Warning: Line 22: coefficient 1 (row 1, log 1; column 1, mineral 1) has its MODEL_MINIMUM_VALUE 2.7 "
      "above its MODEL_MAXIMUM_VALUE 2.6 (line 23), so it is searched between the two. Write the lower limit under "
      "MODEL_MINIMUM_VALUE."};
  records.insert(records.end(), allStages.begin(), allStages.end());
  EXPECT_EQ(p->records, records);
  const G2State& g2 = p->opt.g2;
  EXPECT_EQ(g2.NNCG2GENERS, 3);
  EXPECT_EQ(g2.NNCG2POPUL, 1);  // raised from 0 after the arrays were sized for one
  EXPECT_EQ(g2.NNCG2PARMS, 6);
  // A probability above 1 is cut to 1, here from 1.5.
  EXPECT_EQ(g2.DDCG2CREEPPROB, 1.0);
  EXPECT_EQ(g2.DDCPARMSOLD.rows(), 1);
  EXPECT_EQ(g2.DDCPARMSOLD.cols(), 6);
  // The limits reach the array in rising order, although the settings give 2.70 as the minimum and
  // 2.60 as the maximum.
  EXPECT_EQ(p->opt.arrays.DDCPARMLIMS(1, 1), 2.60);
  EXPECT_EQ(p->opt.arrays.DDCPARMLIMS(1, 2), 2.70);
  EXPECT_FALSE(p->opt.arrays.NNCPARMSTEPS.exists());
}

// The stages recorded before each error show the order of the allocations: sample arrays, then,
// once the data is read, coefficient arrays and the arrays of the chosen algorithm. The last case
// needs G2_USE_REAL_GENES, since the discrete routine would be asked otherwise.
TEST(Preparation, FailedAllocationsStopWithTheirRecordsAndReleaseTheArrays) {
  struct Case {
    const char* refused;
    std::string settings;
    int status;
    std::vector<std::string> records;
  } cases[] = {
      {"ALLOCATESAMPLEARRAYS", baseSettings, 10008,
       {" *JobIniOk", " *** TX4 Error: Sample allocation failed:           10", " *JobFailed"}},
      {"ALLOCATECOEFFICIENTARRAYS", baseSettings, 10010,
       {" *JobIniOk", " *AllocSampsOk", " *SampDataOk", " *** TX4 Error: Coefficient allocation failed.",
        " *JobFailed"}},
      {"ALLOCATEDISCRETEGAARRAYS", baseSettings, 10011,
       {" *JobIniOk", " *AllocSampsOk", " *SampDataOk", " *** TX4 Error: Discrete allocation failed.", " *JobFailed"}},
      {"ALLOCATECONTINUOUSGAARRAYS", baseSettings + "G2_USE_REAL_GENES 1\n", 10012,
       {" *JobIniOk", " *AllocSampsOk", " *SampDataOk", " *** TX4 Error: Continuous allocation failed.",
        " *JobFailed"}},
  };
  for (const Case& c : cases) {
    auto p = prepare(section(c.settings), c.refused);
    EXPECT_EQ(p->status, c.status) << c.refused;
    EXPECT_EQ(p->records, c.records) << c.refused;
    // Arrays that were allocated before the refused ones must be gone as well.
    EXPECT_FALSE(p->opt.arrays.anyExists()) << c.refused;
  }
}

// A refusal here costs a feature, not the run. Without seismic samples SEISMIC_MODEL_AMPLITUDE
// goes off early, so the time-to-depth arrays are not even asked for; if those are refused, it
// goes off at that point. Refused weight sets leave the switch on.
TEST(Preparation, OptionalArraysThatCannotBeHadOnlyWarn) {
  struct Case {
    const char* refused;
    std::vector<std::string> records;
    bool seismicAfter;
    bool timeDepthAsked;
  } cases[] = {
      {"", allStages, true, true},
      {"ALLOCATESEISMICSAMPLES",
       {" *JobIniOk", " *** TX4 Warning: Seismic sample allocation failed.", " *AllocSampsOk", " *SampDataOk",
        " *PrepOk"},
       false, false},
      {"ALLOCATETIMEDEPTHARRAYS",
       {" *JobIniOk", " *AllocSampsOk", " *SampDataOk", " *** TX4 Warning: Time-to-depth allocation failed.",
        " *PrepOk"},
       false, true},
      {"ALLOCATEWEIGHTSETS",
       {" *JobIniOk", " *AllocSampsOk", " *** TX4 Warning: Weight set allocation failed.", " *SampDataOk",
        " *PrepOk"},
       true, true},
  };
  for (const Case& c : cases) {
    auto p = prepare(section(baseSettings + seismicSettings), c.refused);
    EXPECT_EQ(p->status, 0) << c.refused;
    EXPECT_EQ(p->records, c.records) << c.refused;
    EXPECT_EQ(p->batch.settings.seismic.SEISMIC_MODEL_AMPLITUDE, c.seismicAfter) << c.refused;
    const bool asked = std::count(p->asked.begin(), p->asked.end(), "ALLOCATETIMEDEPTHARRAYS") > 0;
    EXPECT_EQ(asked, c.timeDepthAsked) << c.refused;
  }
  auto p = prepare(section(baseSettings + seismicSettings));
  EXPECT_EQ(p->opt.arrays.NNCMAXDPTHSAMPS, 10);
  EXPECT_EQ(p->opt.arrays.NNCMAXTRACELEN, 2);  // times 1.1 .. 2.0 every 0.5
  EXPECT_EQ(p->opt.arrays.NNCSPLNEXTENT, 10);
  EXPECT_EQ(p->opt.arrays.DDCWELLIND.rows(), 10u);
}

TEST(Preparation, SampleDataFailuresStopWith10009) {
  auto shortData = prepare(section(baseSettings, 15));
  EXPECT_EQ(shortData.get()->status, 10009);
  EXPECT_EQ(shortData->records,
            (std::vector<std::string>{" *JobIniOk", " *AllocSampsOk", " *** TX4 Error: Read sample data failed.",
                                      " *** TX4 Warning: The sample data ends at line 35 after 15 sample lines, where "
                                      "INPUT_SAMPLE_COUNT gives 100 and INPUT_USE_SAMPLE_RANGE asks for lines 11 to "
                                      "20: the job file ends there.",
                                      " *JobFailed"}));
  EXPECT_FALSE(shortData->opt.arrays.anyExists());
  // The 25 lines would fill the range, but they carry a single well number while the settings ask
  // for seismic modelling and two wells.
  auto twoWells = prepare(section(baseSettings + seismicSettings + "INPUT_WELL_COUNT 2\n"));
  EXPECT_EQ(twoWells->status, 10009);
  // No sample lines are generated, so the line added by hand is the one sample. The two runs
  // differ in its first value: 7 is accepted as a well number, while -999.25 is not a whole number
  // and stops the run.
  const std::string oneSample = section(baseSettings + "INPUT_USE_SAMPLE_RANGE 1 1\n", 0);
  EXPECT_EQ(prepare(oneSample + "7 0 0 0 0 0 0 0 0 1 2 3 1 -1 -1 1\n")->status, 0);
  EXPECT_EQ(prepare(oneSample + "-999.25 0 0 0 0 0 0 0 0 1 2 3 1 -1 -1 1\n")->status, 10009);
  // The switch silences the error and *JobFailed too; the status is then what still tells of the
  // stop.
  auto silent = prepare(section(baseSettings + "CONTROL_WRITE_TO_STDOUT 0\n", 15));
  EXPECT_EQ(silent->status, 10009);
  EXPECT_TRUE(silent->records.empty());
}

TEST(Preparation, StatusRecordsFollowTheStdoutSwitch) {
  auto p = prepare(section(baseSettings + "CONTROL_WRITE_TO_STDOUT 0\n"));
  EXPECT_EQ(p->status, 0);
  EXPECT_TRUE(p->records.empty());
}

TEST(Preparation, ARequestedDeviceThatIsNotThereLeavesTheCpuPathSilently) {
  auto p = prepare(section(baseSettings + "CONTROL_USE_CUDA_DEVICE 0\n"));
  EXPECT_EQ(p->status, 0);
  EXPECT_EQ(p->records, allStages);
  EXPECT_FALSE(p->batch.settings.control.BBCCUDAINUSE);
}

TEST(Preparation, AMissingSettingsSectionStopsWith10007WhateverTheSwitchWouldSay) {
  // The switch stands outside a SETTINGS_BEGIN section, so it is not read as a setting and the
  // records still come out.
  auto p = prepare("CONTROL_WRITE_TO_STDOUT 0\n" + samples(3));
  EXPECT_EQ(p->status, 10007);
  EXPECT_EQ(p->records,
            (std::vector<std::string>{" *** TX4 Error: Read optimization input failed",
                                      " *** TX4 Warning: No line that begins with SETTINGS_BEGIN follows.",
                                      " *JobFailed"}));
}

// End to end.

std::string job(const std::string& blockBody) {
  // Five lines come before the body, so its line n is line n + 5 of the file. The number 4, in a
  // batch of one, shows that the records print the number from the job and not a position.
  return "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\nOPTIMIZATION_BEGIN 4\n" +
         blockBody;
}

const std::vector<std::string> opening = {" *Optimization            4", " *ExeVersion          348",
                                          " *JobVersion          348"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PreparationProgram, RecordsOfAPreparedOptimisationInOrder) {
  test::TempDir dir;
  auto path = dir.write("job.txt", job(section(baseSettings + "OUTPUT_RESULTS out.txt\n")));
  auto r = test::runExecutable({"job.txt"}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  // The search's own records (individuals, progress) are left out.
  std::vector<std::string> lines;
  for (const auto& line : r.outLines())
    if (!line.starts_with("*Individual ") && !line.starts_with(" *SamplePct ")) lines.push_back(line);
  EXPECT_EQ(lines, concat(concat(opening, allStages), {" *JobDone", " *AnalyzeOk", " *FinishOk"}));
  // Run without "keep", a successful batch deletes its job file.
  EXPECT_FALSE(fs::exists(path));
}

TEST(PreparationProgram, StopsOfThePreparationAndTheJobFile) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> records;
    // Whether the job file is there after the run, which does not follow from the arguments alone:
    // the case with status 10007 passes "keep" and still loses its file, while the stops with
    // 10008 and 10009 leave theirs without being asked.
    bool kept;
    std::string told;  // what the run says to fix, before *JobFailed and on standard error
  } cases[] = {
      {"no settings section, keep", samples(2), {"job.txt", "keep"}, 10007,
       {" *** TX4 Error: Read optimization input failed", " *JobFailed"}, false,
       "No line that begins with SETTINGS_BEGIN follows OPTIMIZATION_BEGIN on line 5. The job file has been deleted."},
      {"too few samples", section(baseSettings, 12), {"job.txt"}, 10009,
       {" *JobIniOk", " *AllocSampsOk", " *** TX4 Error: Read sample data failed.", " *JobFailed"}, true,
       "The sample data ends at line 37 after 12 sample lines, where INPUT_SAMPLE_COUNT gives 100 and "
       "INPUT_USE_SAMPLE_RANGE asks for lines 11 to 20: the job file ends there."},
      {"too few samples, silent", section(baseSettings + "CONTROL_WRITE_TO_STDOUT 0\n", 12), {"job.txt"}, 10009,
       {}, true,
       "The sample data ends at line 38 after 12 sample lines, where INPUT_SAMPLE_COUNT gives 100 and "
       "INPUT_USE_SAMPLE_RANGE asks for lines 11 to 20: the job file ends there."},
      {"missing well number",
       section(baseSettings + "INPUT_USE_SAMPLE_RANGE 1 1\n", 0) + "-999.25 0 0 0 0 0 0 0 0 1 2 3 1 -1 -1 1\n",
       {"job.txt"}, 10009,
       {" *JobIniOk", " *AllocSampsOk", " *** TX4 Error: Read sample data failed.", " *JobFailed"}, true,
       "Line 27: the well number of sample 1 (its first value) is missing or not a whole number of 32 bits."},
      // Arrays for 2^31 - 1 samples exceed any machine's memory: refused before
      // anything is filled, not ended by the operating system.
      {"more samples than memory",
       section(baseSettings + "INPUT_SAMPLE_COUNT 2147483647\nINPUT_USE_SAMPLE_RANGE -2147483648 2147483647\n", 0),
       {"job.txt"}, 10008,
       {" *JobIniOk", " *** TX4 Error: Sample allocation failed:   2147483647", " *JobFailed"}, true, ""},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    auto path = dir.write("job.txt", job(c.body));
    auto r = test::runExecutable(c.args, dir.path());
    EXPECT_EQ(r.exitStatus, c.status & 0xFF) << c.name;
    EXPECT_EQ(r.err, (c.told.empty() ? "" : "*** TX4 Warning: " + c.told + "\n") + std::to_string(c.status) + "\n")
        << c.name;
    std::vector<std::string> records = c.records;
    // The warning goes in front of the last record, *JobFailed. In the silent case there is no
    // record to put it before, and it appears on standard error alone.
    if (!c.told.empty() && !records.empty()) records.insert(records.end() - 1, " *** TX4 Warning: " + c.told);
    // The opening records are expected in the silent case as well, so the switch has no effect on
    // them.
    EXPECT_EQ(r.outLines(), concat(opening, records)) << c.name;
    EXPECT_EQ(fs::exists(path), c.kept) << c.name;
  }
}

// The sample-count mark of the first optimisation survives into the second,
// whose range keyword then clamps to (1, 0) before its own count is read:
// the arrays are sized from the count, and all five samples fit.
TEST(PreparationProgram, PairingMarksLeftByAnEarlierOptimisationNeverOverrunTheSamples) {
  const std::string model = "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\nOUTPUT_RESULTS r.txt\n";
  std::string data = "DATA_BEGIN samples\n";
  // One log and no automatic row need 13 values: ten leading ones, the log, the flag and one
  // tolerance.
  for (int k = 1; k <= 5; ++k) data += "1 0 0 0 0 0 0 0 0 " + std::to_string(k) + " 2 1 -1\n";
  const std::string text =
      "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 2\nBATCH_SETTINGS_END\n"
      "OPTIMIZATION_BEGIN 1\nSETTINGS_BEGIN\n" + model + "INPUT_SAMPLE_COUNT 5\nSETTINGS_END\n" + data +
      "OPTIMIZATION_BEGIN 2\nSETTINGS_BEGIN\n" + model +
      "INPUT_USE_SAMPLE_RANGE 1 1\nINPUT_SAMPLE_COUNT 5\nSETTINGS_END\n" + data;
  // One context has to carry both optimisations, so that marks can pass from the first to the
  // second; prepare() would make a new one for each.
  auto p = std::make_unique<Prepared>();
  p->batch.reader = JobReader(text);
  test::RecordCapture quiet;
  std::int32_t format = 0, hint = 0, count = 0, id = 0;
  ASSERT_TRUE(READBATCHSETTINGS(p->batch.reader, format, hint, count));
  for (int k = 1; k <= 2; ++k) {
    ASSERT_TRUE(p->batch.reader.FINDKEYWORD("OPTIMIZATION_BEGIN"));
    ASSERT_TRUE(p->batch.reader.READINT(id));
    Optimisation opt;
    PREPAREOPTIMIZATION(p->batch, opt);
    EXPECT_EQ(opt.arrays.NNCSAMPLES, 5) << k;
    EXPECT_EQ(opt.arrays.DDCSAMPWELL.size(), 5u) << k;
    if (k == 2) {
      EXPECT_EQ(p->batch.settings.control.INPUT_USE_SAMPLE_RANGE, (std::array<std::int32_t, 2>{1, 0}));
    }
    RELEASEJOBARRAYS(opt.arrays);
    // Arrays are released and settings reset after each pass, so what reaches the second
    // optimisation is what this reset leaves in place.
    RESETOPTIMIZATIONSETTINGS(p->batch.settings);
  }
  test::TempDir dir;
  // The same batch must also run to its end in the built program.
  dir.write("job.txt", text);
  EXPECT_EQ(test::runExecutable({"job.txt"}, dir.path()).exitStatus, 0);
}

}  // namespace
}  // namespace tx4
