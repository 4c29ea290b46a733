// The sample-data section: where each value of a sample line goes, the end
// conditions, the sample range and capacity, wells, trace lengths and the
// synthetic rock-physics values of each sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "job/JobArrayAllocation.h"
#include "job/SampleData.h"
#include "job/SettingsReader.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct SampleJob {
  OptimisationSettings settings;
  JobArrays arrays;
  // The result of READSAMPLEDATA. False does not mean an empty job: samples read before the
  // failure stay in the arrays.
  bool ok = false;
};

// Reads a settings section with `body`, creates the sample arrays for
// `capacity` samples (the preparation's capacity when negative) and reads
// the sample section `data`.
SampleJob readSamples(const std::string& body, const std::string& data, std::int64_t capacity = -1,
                      const SampleClock& clock = wallClockFractionalSeconds) {
  test::RecordCapture quiet;
  SampleJob job;
  // A constant clock keeps whatever the settings take from it the same in every run.
  job.settings.secondsClock = [] { return std::int64_t{0}; };
  // Settings and samples are one text behind one reader, so READSAMPLEDATA goes on where the
  // settings section ended.
  JobReader reader("SETTINGS_BEGIN\n" + body + "SETTINGS_END\n" + data);
  EXPECT_TRUE(READOPTIMIZATIONSETTINGS(reader, job.settings));
  // The array sizes come from the settings just read, so the settings must be read before anything
  // is allocated. The row count already includes the synthetic rows.
  JobArraySizes sizes;
  sizes.rows = job.settings.model.NNCMDLROWS;
  sizes.staticColumns = job.settings.statics.STATIC_NUM_COLS;
  sizes.wells = job.settings.kept.INPUT_WELL_COUNT;
  const std::int64_t n = capacity >= 0 ? capacity : SAMPLECAPACITY(job.settings.control);
  EXPECT_TRUE(ALLOCATESAMPLEARRAYS(job.arrays, n, sizes));
  if (job.settings.seismic.SEISMIC_MODEL_AMPLITUDE) {
    EXPECT_TRUE(ALLOCATESEISMICSAMPLES(job.arrays, n));
  }
  job.ok = READSAMPLEDATA(reader, job.settings, job.arrays, clock);
  return job;
}

// One log row, one mineral: a sample line has 13 values.
const std::string oneLog = "MODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\n";

std::string num(double v) {
  // 17 significant digits bring a double back unchanged when it is read, so the tests can compare
  // exactly. The longest such text is 24 characters and fits the buffer.
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The default tolerance of -1 asks for the row tolerance, and the default flag of 1 marks the
// sample as metric.
std::string line(double well, double depth, double log, double flag = 1, double tol = -1) {
  return num(well) + " 0 0 0 0 0 0 0 0 " + num(depth) + " " + num(log) + " " + num(flag) + " " + num(tol) + "\n";
}

std::string lines(int count) {
  std::string text;
  // The depth equals the line's number, which lets the tests tell from the depths which lines were
  // stored.
  for (int k = 1; k <= count; ++k) text += line(1, k, 2.0 + k);
  return text;
}

std::vector<double> depths(const SampleJob& job) {
  // The vector spans the whole capacity, so only the first NNCSAMPLES entries belong to samples
  // that were read.
  return {job.arrays.DDCSAMPDEP.vector().begin(), job.arrays.DDCSAMPDEP.vector().begin() + job.arrays.NNCSAMPLES};
}

TEST(SampleData, EveryPositionOfALineLandsInItsPlace) {
  // S = 2, L = 2, A = 1: 18 values. Rows 1 and 2 are density and P velocity,
  // which adds the synthetic rows of slots 1 and 4 (rows 4 and 5).
  const std::string body =
      "INPUT_SAMPLE_COUNT 1\nINPUT_USE_SAMPLE_RANGE 1 1\nINPUT_WELL_COUNT 1\nSTATIC_NUM_COLS 2\n"
      "MODEL_NUMS_LOG_AUTO_ROWS 2 1\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_ROW_RELATION 0 0 0\n"
      "MODEL_SPECIAL_LOG 2 3 0\nMODEL_LOG_TOLERANCE 0.5 0.5 0.25\nSEISMIC_SAMPLE_INTERVAL 0.5\n";
  // Every value equals its position on the line, so each expectation below names the position it
  // came from.
  const std::string data = "DATA_BEGIN x\n1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n";
  for (bool seismic : {false, true}) {
    SampleJob job = readSamples(body + (seismic ? "SEISMIC_MODEL_AMPLITUDE 1\n" : ""), data);
    const JobArrays& a = job.arrays;
    ASSERT_TRUE(job.ok);
    ASSERT_EQ(a.NNCSAMPLES, 1);
    EXPECT_EQ(a.DDCSAMPWELL(1), 1.0);
    EXPECT_EQ(a.DDCSAMPMDL(1), 3.0);
    EXPECT_EQ(a.DDCSTCDATA(1, 1), 10.0);
    EXPECT_EQ(a.DDCSTCDATA(2, 1), 11.0);
    EXPECT_EQ(a.DDCSAMPDEP(1), 12.0);
    EXPECT_EQ(a.DDCSAMPDATA(1, 1), 13.0);
    EXPECT_EQ(a.DDCSAMPDATA(2, 1), 14.0);
    // The automatic row's value stands last on the line, after the log tolerances in positions 16
    // and 17.
    EXPECT_EQ(a.DDCSAMPDATA(3, 1), 18.0);
    EXPECT_EQ(a.DDCSAMPDATA(4, 1), 1.0 / (13.0 * 14.0 * 14.0));
    EXPECT_EQ(a.DDCSAMPDATA(5, 1), 13.0 * 14.0 * 14.0);
    // The flag in position 15 is stored as 0 or 1, not as the 15 itself.
    EXPECT_EQ(a.IICSAMPMTRC(1), 1);
    EXPECT_EQ(a.NNCMTRCSAMPLES, 1);
    EXPECT_EQ(a.DDCSAMPTOLS(1, 1), 16.0);
    EXPECT_EQ(a.DDCSAMPTOLS(2, 1), 17.0);
    // The line carries tolerances for the log rows alone. Automatic and synthetic rows take theirs
    // from the model.
    EXPECT_EQ(a.DDCSAMPTOLS(3, 1), 0.25);
    EXPECT_EQ(a.DDCSAMPTOLS(4, 1), job.settings.model.DDCMDLTOLS[3]);
    EXPECT_GT(a.DDCSAMPTOLS(5, 1), 0.0);
    EXPECT_EQ(a.DDCSEISDEPTH.exists(), seismic);
    if (seismic) {
      EXPECT_EQ(a.DDCSEISDEPTH(1), 7.0);
      EXPECT_EQ(a.DDCSEISTIME(1), 8.0);
      EXPECT_EQ(a.DDCSEISINPUT(1), 9.0);
      // A well with a single time still gets a trace of length 1.
      EXPECT_EQ(a.IICWELLINFO(1, 4), 1);
      EXPECT_EQ(a.NNCMAXTRACELEN, 1);
    }
  }
}

TEST(SampleData, TheLineOfDataBeginIsDiscardedAndSoIsTheNextWhenTheKeywordEndsIt) {
  const std::string body = oneLog + "INPUT_SAMPLE_COUNT 2\n";
  SampleJob trailing = readSamples(body, "DATA_BEGIN 2 samples\n" + lines(2));
  EXPECT_EQ(depths(trailing), (std::vector<double>{1, 2}));
  // With nothing after the keyword the line that follows is dropped as well, so depth 1 is lost
  // and the two samples are 2 and 3.
  SampleJob alone = readSamples(body, "DATA_BEGIN\n" + lines(3));
  EXPECT_EQ(depths(alone), (std::vector<double>{2, 3}));
  SampleJob missing = readSamples(body, lines(3));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.arrays.NNCSAMPLES, 0);
}

TEST(SampleData, EndConditionsAndTheSampleRange) {
  // A sample set cut short, by the end of the file or by the four -1 values, keeps what was stored
  // but reports failure. The line starting with four -999.25 codes fails for another reason: a
  // missing well number cannot be rounded. In the last case a sample of 13 values runs on over a
  // line end, and a slash closes the second sample after 10 values.
  struct Case {
    const char* name;
    std::string settings;
    std::string data;
    std::vector<double> stored;
    bool ok;
  } cases[] = {
      {"range inside the count", "INPUT_SAMPLE_COUNT 10\nINPUT_USE_SAMPLE_RANGE 3 5\n", lines(12), {3, 4, 5}, true},
      {"range cut short by the file", "INPUT_SAMPLE_COUNT 10\nINPUT_USE_SAMPLE_RANGE 3 5\n", lines(4), {3, 4}, false},
      {"terminator", "INPUT_SAMPLE_COUNT 10\nINPUT_USE_SAMPLE_RANGE 1 10\n",
       lines(2) + "-1 -1 -1 -1 /\n" + lines(3), {1, 2}, false},
      {"count without range", "INPUT_SAMPLE_COUNT 5\n", lines(8), {1, 2, 3, 4, 5}, true},
      {"missing codes are no terminator", "INPUT_SAMPLE_COUNT 1\n",
       "-999.25 -999.25 -999.25 -999.25 0 0 0 0 0 7 1 1 -1\n", {}, false},
      {"sample over two lines and a slash", "INPUT_SAMPLE_COUNT 2\n",
       "1 0 0 0 0 0\n0 0 0 1 2 1 -1\n1 0 0 0 0 0 0 0 0 2 /\n", {1, 2}, true},
  };
  for (const Case& c : cases) {
    SampleJob job = readSamples(oneLog + c.settings, "DATA_BEGIN x\n" + c.data);
    EXPECT_EQ(depths(job), c.stored) << c.name;
    EXPECT_EQ(job.ok, c.ok) << c.name;
  }
}

TEST(SampleData, MetricFlagsAndTolerancesOfTheLine) {
  // The flag must exceed 0.5 to count: 0.5 gives 0 and 0.51 gives 1, and a missing flag gives 0.
  const std::string data = "DATA_BEGIN x\n" + line(1, 1, 2, 0.5, -1) + line(1, 2, 3, 0.51, 0) +
                           line(1, 3, 4, -999.25, -1e-8) + line(1, 4, 5, 1, -999.25) + line(1, 5, 6, 1, 0.7);
  SampleJob job = readSamples(oneLog + "INPUT_SAMPLE_COUNT 5\nMODEL_LOG_TOLERANCE 0.3\n", data);
  const JobArrays& a = job.arrays;
  ASSERT_EQ(a.NNCSAMPLES, 5);
  EXPECT_EQ((std::vector<int>(a.IICSAMPMTRC.vector().begin(), a.IICSAMPMTRC.vector().end())),
            (std::vector<int>{0, 1, 0, 1, 1}));
  EXPECT_EQ(a.NNCMTRCSAMPLES, 3);
  EXPECT_EQ(a.DDCSAMPTOLS(1, 1), 0.3);
  EXPECT_EQ(a.DDCSAMPTOLS(1, 2), 0.0);
  // A tiny negative tolerance is kept as it stands, whereas -1 was replaced by the row's 0.3. The
  // missing code becomes NaN and is not replaced.
  EXPECT_EQ(a.DDCSAMPTOLS(1, 3), -1e-8);
  EXPECT_TRUE(std::isnan(a.DDCSAMPTOLS(1, 4)));
  EXPECT_EQ(a.DDCSAMPTOLS(1, 5), 0.7);
}

TEST(SampleData, AutomaticRowsTakeTheRowToleranceOnceItIsKnown) {
  const std::string body = "MODEL_NUMS_LOG_AUTO_ROWS 1 1\nMODEL_NUM_MINERALS_COLUMNS 1\nINPUT_SAMPLE_COUNT 2\n"
                           "MODEL_LOG_TOLERANCE 0.1 -1\nMODEL_ROW_IS_CURVE 1 0\nMODEL_AUTOMATICALLY_ADDED 0 1\n";
  SampleJob job = readSamples(body, "DATA_BEGIN x\n1 0 0 0 0 0 0 0 0 1 0 1 -1 1\n1 0 0 0 0 0 0 0 0 2 1 1 -1 1\n");
  // The row asked for its tolerance with -1, and the answer depends on the statistics of all
  // samples. The sample entries can therefore be completed only after the last line has been read.
  const double rowTolerance = job.settings.model.DDCMDLTOLS[1];
  EXPECT_GT(rowTolerance, 0.0);
  EXPECT_EQ(job.arrays.DDCSAMPTOLS(2, 1), rowTolerance);
  EXPECT_EQ(job.arrays.DDCSAMPTOLS(2, 2), rowTolerance);
}

TEST(SampleData, SamplesAreNeverStoredPastTheArrays) {
  // A range whose last is below its first (as pairing marks left by an
  // earlier optimisation can make it) sizes the arrays from the count.
  ControlSettings control;
  struct Capacity {
    int count, first, last;
    // A range starting at 1 or later with its last not below its first gives last - first + 1, so
    // 11 to 20 gives 10 whatever the count. The other ranges here fall back to the count, with a
    // negative count giving 0. The extreme bounds check that the subtraction does not overflow 32
    // bits.
    std::int64_t expected;
  } capacities[] = {{100, 11, 20, 10}, {5, 0, 0, 5}, {5, 1, 0, 5}, {10, 50, 10, 10}, {-3, 0, 0, 0},
                    {0, 1, 2147483647, 2147483647}, {7, -2147483647 - 1, 3, 7}};
  for (const Capacity& c : capacities) {
    control.INPUT_SAMPLE_COUNT = c.count;
    control.INPUT_USE_SAMPLE_RANGE = {c.first, c.last};
    EXPECT_EQ(SAMPLECAPACITY(control), c.expected) << c.count << " " << c.first << " " << c.last;
  }
  // The settings ask for five samples but the arrays hold two, so reading must stop at the
  // capacity.
  SampleJob job = readSamples(oneLog + "INPUT_SAMPLE_COUNT 5\n", "DATA_BEGIN x\n" + lines(5), 2);
  EXPECT_EQ(depths(job), (std::vector<double>{1, 2}));
}

TEST(SampleData, ASlowSampleEndsTheData) {
  // The jump from 1 to 32 is what ends the data: sample 1 stays, and samples 2 and 3 are not
  // stored.
  std::vector<double> readings = {0, 0, 1, 32, 33, 33};
  std::size_t next = 0;
  // Each call returns the next reading, and the last one repeats once they run out, so the index
  // stays in range however often the reader asks.
  SampleClock clock = [&] { return readings[std::min(next++, readings.size() - 1)]; };
  SampleJob job = readSamples(oneLog + "INPUT_SAMPLE_COUNT 3\n", "DATA_BEGIN x\n" + lines(3), -1, clock);
  EXPECT_EQ(depths(job), (std::vector<double>{1}));
}

TEST(SampleData, SyntheticRowsHoldTheSampleModuli) {
  const std::string body =
      "MODEL_NUMS_LOG_AUTO_ROWS 3 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_ROW_RELATION 0 0 0\n"
      "MODEL_SPECIAL_LOG 2 3 4\nINPUT_SAMPLE_COUNT 3\n";
  // Density 3, P 2, S 1; then S missing; then density 0.
  const std::string data = "DATA_BEGIN x\n1 0 0 0 0 0 0 0 0 1 3 2 1 1 -1 -1 -1\n"
                           "1 0 0 0 0 0 0 0 0 2 3 2 -999.25 1 -1 -1 -1\n"
                           "1 0 0 0 0 0 0 0 0 3 0 2 1 1 -1 -1 -1\n";
  SampleJob job = readSamples(body, data);
  // Three log rows plus all twelve synthetic slots, since density, P and S are all present.
  ASSERT_EQ(job.settings.model.NNCMDLROWS, 15);
  // With density 3, P 2 and S 1 the three moduli are 3 * 2 * 2 = 12, 3 * 1 * 1 = 3 and 12 - 4/3 *
  // 3 = 8. Slots 1 to 3 hold their reciprocals and slots 4 to 12 repeat the moduli themselves.
  const double full[] = {1.0 / 12, 1.0 / 3, 1.0 / 8, 12, 3, 8, 12, 3, 8, 12, 3, 8};
  for (int slot = 1; slot <= 12; ++slot) {
    EXPECT_DOUBLE_EQ(job.arrays.DDCSAMPDATA(3 + slot, 1), full[slot - 1]) << slot;
    // Slots 7 and 10 also hold 12, which needs no S, yet they are missing with the other slots
    // when S is missing.
    const bool needsS = slot != 1 && slot != 4;
    if (needsS) {
      EXPECT_TRUE(std::isnan(job.arrays.DDCSAMPDATA(3 + slot, 2))) << slot;
    } else {
      EXPECT_DOUBLE_EQ(job.arrays.DDCSAMPDATA(3 + slot, 2), full[slot - 1]) << slot;
    }
    // Density 0 makes every slot missing, including the products that would otherwise come out as
    // 0.
    EXPECT_TRUE(std::isnan(job.arrays.DDCSAMPDATA(3 + slot, 3))) << slot;
  }
}

TEST(SampleData, RunsOfRoundedWellNumbersMakeTheWells) {
  JobArrays a;
  JobArraySizes sizes;
  sizes.wells = 3;
  ASSERT_TRUE(ALLOCATESAMPLEARRAYS(a, 5, sizes));
  WellGrouping wells;
  // 7.2 rounds to 7 and continues the first run. The last 7 comes after an 8 and so opens a third
  // well, although its number was seen before.
  const double numbers[] = {7, 7, 7.2, 8, 7};
  for (int s = 1; s <= 5; ++s) ASSERT_TRUE(wells.add(s, numbers[s - 1], a));
  // The columns are first sample, last sample, number of samples, trace length and well number.
  // The trace length stays 0 until LAYOUTSEISMICTRACES sets it.
  const int expected[3][5] = {{1, 3, 3, 0, 7}, {4, 4, 1, 0, 8}, {5, 5, 1, 0, 7}};
  for (int i = 1; i <= 3; ++i)
    for (int col = 1; col <= 5; ++col) EXPECT_EQ(a.IICWELLINFO(i, col), expected[i - 1][col - 1]) << i << col;
  EXPECT_EQ(a.NNCMAXDPTHSAMPS, 3);
}

TEST(SampleData, WellsBeyondTheTableAreCountedButNotWritten) {
  JobArrays a;
  JobArraySizes sizes;
  sizes.wells = 1;
  ASSERT_TRUE(ALLOCATESAMPLEARRAYS(a, 4, sizes));
  WellGrouping wells;
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(wells.add(s, s, a));
  // The count goes on past the one row of the table, so a caller can compare it with the number of
  // wells declared. The row itself still describes the first well.
  EXPECT_EQ(wells.wells(), 4);
  EXPECT_EQ(a.IICWELLINFO.size(), 5u);
  EXPECT_EQ(a.IICWELLINFO(1, 5), 1);
  // The whole reader, seismic modelling off, without INPUT_WELL_COUNT: every
  // sample is stored and the run goes on.
  SampleJob job = readSamples(oneLog + "INPUT_SAMPLE_COUNT 3\n",
                              "DATA_BEGIN x\n" + line(1, 1, 2) + line(2, 2, 2) + line(3, 3, 2));
  EXPECT_TRUE(job.ok);
  EXPECT_EQ(job.arrays.NNCSAMPLES, 3);
}

TEST(SampleData, WellNumbersAreRoundedOnlyWhenTheyFitAnInteger) {
  struct Case {
    double value;
    bool ok;
    std::int32_t number;
  } cases[] = {{2.5, true, 3},           {-2.5, true, -3},       {0.49, true, 0},
               {-0.5, true, -1},         {2147483647.4, true, 2147483647}, {-2147483648.4, true, -2147483647 - 1},
               {2147483647.5, false, 0}, {-2147483648.5, false, 0},        {NaN, false, 0},
               {INFINITY, false, 0},     {3e9, false, 0}};
  for (const Case& c : cases) {
    std::int32_t number = 0;
    EXPECT_EQ(roundWellNumber(c.value, number), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(number, c.number) << c.value;
    }
  }
  // A missing well number on the second line ends the reading with a failure, but the first sample
  // is kept.
  SampleJob job = readSamples(oneLog + "INPUT_SAMPLE_COUNT 2\n", "DATA_BEGIN x\n" + line(1, 1, 2) + line(-999.25, 2, 2));
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.arrays.NNCSAMPLES, 1);
}

TEST(SampleData, TraceLengthsNeedAGoodIntervalAndFiniteTimesInEveryWell) {
  JobArrays a;
  JobArraySizes sizes;
  sizes.wells = 2;
  ASSERT_TRUE(ALLOCATESAMPLEARRAYS(a, 5, sizes));
  ASSERT_TRUE(ALLOCATESEISMICSAMPLES(a, 5));
  // Set by hand because the samples do not come through the reader here.
  a.NNCSAMPLES = 5;
  WellGrouping wells;
  const double times[] = {1, NaN, 1.5, 2.25, 4};
  for (int s = 1; s <= 5; ++s) {
    // The wells must be in the table before the traces are laid out, because each trace length is
    // written into its well's row.
    ASSERT_TRUE(wells.add(s, s <= 4 ? 1 : 2, a));
    a.DDCSEISTIME(s) = times[s - 1];
  }
  EXPECT_TRUE(LAYOUTSEISMICTRACES(true, 2, 0.5, a));
  // The missing time is passed over. The rest of well 1 spans 2.25 - 1 = 1.25, which is 2.5
  // intervals of 0.5 and needs 3 trace samples.
  EXPECT_EQ(a.IICWELLINFO(1, 4), 3);
  EXPECT_EQ(a.IICWELLINFO(2, 4), 1);
  EXPECT_EQ(a.NNCMAXTRACELEN, 3);
  // With modelling off the interval is not judged, so 0.0 passes, and the longest trace goes back
  // to 0.
  EXPECT_TRUE(LAYOUTSEISMICTRACES(false, 2, 0.0, a));
  EXPECT_EQ(a.NNCMAXTRACELEN, 0);
  // 1e-300 is positive and finite, but the number of intervals it gives is far beyond any integer.
  for (double interval : {0.0, -0.5, NaN, double(INFINITY), 1e-300})
    EXPECT_FALSE(LAYOUTSEISMICTRACES(true, 2, interval, a)) << interval;
  EXPECT_FALSE(LAYOUTSEISMICTRACES(true, 3, 0.5, a));  // more wells than the table
  // This is the only time of well 2, so the well has none left to measure from.
  a.DDCSEISTIME(5) = NaN;
  EXPECT_FALSE(LAYOUTSEISMICTRACES(true, 2, 0.5, a));
  a.DDCSEISTIME(5) = INFINITY;
  EXPECT_FALSE(LAYOUTSEISMICTRACES(true, 2, 0.5, a));
}

TEST(SampleData, WithSeismicModellingTheDataMustHoldTheDeclaredWells) {
  const std::string body = "MODEL_NUMS_LOG_AUTO_ROWS 2 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_ROW_RELATION 0 0\n"
                           "MODEL_SPECIAL_LOG 2 3\nSEISMIC_MODEL_AMPLITUDE 1\nSEISMIC_SAMPLE_INTERVAL 0.5\n"
                           "INPUT_SAMPLE_COUNT 3\n";
  // The time is the eighth of 15 values: 11 + 0 + 2 * 2 + 0 for two log rows. A time of -999.25 is
  // the missing code.
  const auto sample = [](int well, double time) {
    return std::to_string(well) + " 0 0 0 0 0 0 " + std::to_string(time) + " 0 1 2.5 3 1 -1 -1\n";
  };
  const std::string twoWells = "DATA_BEGIN x\n" + sample(1, 1.0) + sample(1, 1.5) + sample(2, 1.0);
  struct Case {
    const char* name;
    std::string settings, data;
    bool ok;
  } cases[] = {
      {"two wells declared", "INPUT_WELL_COUNT 2\n", twoWells, true},
      {"one well declared", "INPUT_WELL_COUNT 1\n", twoWells, false},
      {"three wells declared", "INPUT_WELL_COUNT 3\n", twoWells, false},
      {"interval 0", "INPUT_WELL_COUNT 2\nSEISMIC_SAMPLE_INTERVAL 0\n", twoWells, false},
      {"a well without times", "INPUT_WELL_COUNT 2\n",
       "DATA_BEGIN x\n" + sample(1, 1.0) + sample(1, 1.5) + sample(2, -999.25), false},
  };
  for (const Case& c : cases) {
    // The case's settings follow the common ones, so a repeated keyword such as
    // SEISMIC_SAMPLE_INTERVAL 0 replaces the earlier 0.5.
    SampleJob job = readSamples(body + c.settings, c.data);
    ASSERT_TRUE(job.settings.seismic.SEISMIC_MODEL_AMPLITUDE) << c.name;
    EXPECT_EQ(job.ok, c.ok) << c.name;
    // The wells and traces are judged after the samples are stored, so all three are there even
    // when the result is a failure.
    EXPECT_EQ(job.arrays.NNCSAMPLES, 3) << c.name;
  }
}

}  // namespace
}  // namespace tx4
