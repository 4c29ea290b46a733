#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "seismic/SeismicTestJob.h"
#include "seismic/Tx4Seismic.h"

namespace tx4 {
namespace {

using test::layeredWell;
using test::SeismicTestJob;
using test::TestWell;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool allNaN(const std::vector<double>& values) {
  for (double v : values)
    if (!std::isnan(v)) return false;
  return true;
}

bool allFinite(const std::vector<double>& values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// ---- Amplitude scaling --------------------------------------------------

TEST(AmplitudeScaling, MapsTheSyntheticOntoTheRecordedRange) {
  struct Case {
    const char* what;
    std::vector<double> recorded, synthetic, expected;
  } cases[] = {
      {"both signs on both sides: stretched about 0 by the smaller ratio", {-4, 10, 0}, {-1, 2, 0.5}, {-4, 8, 2}},
      {"recorded all positive: ranges mapped linearly", {2, 6, 3}, {-1, 3, 0}, {2, 6, 3}},
      {"synthetic all negative", {-4, 10, 1}, {-3, -1, -2}, {-4, 10, 3}},
      {"constant synthetic lies flat at the middle of the recorded range", {-4, 10, 1}, {0, 0, 0}, {3, 3, 3}},
      {"constant non-zero synthetic", {2, 6, 5}, {0.1, 0.1, 0.1}, {4, 4, 4}},
      {"missing recorded amplitudes do not count in its range",
       {kNaN, 2, 6, std::numeric_limits<double>::infinity()}, {-1, 3, 0, 1}, {2, 6, 3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<double> synthetic = c.synthetic;
    scaleSyntheticToRecorded(c.recorded, synthetic);
    ASSERT_EQ(synthetic.size(), c.expected.size());
    for (std::size_t i = 0; i < synthetic.size(); ++i) EXPECT_DOUBLE_EQ(synthetic[i], c.expected[i]) << c.what;
  }
}

TEST(AmplitudeScaling, WithoutFiniteValuesNothingChanges) {
  std::vector<double> synthetic = {1.0, 2.0};
  scaleSyntheticToRecorded(std::vector<double>{kNaN, kNaN}, synthetic);
  EXPECT_EQ(synthetic, (std::vector<double>{1.0, 2.0}));
  std::vector<double> none = {kNaN, kNaN};
  scaleSyntheticToRecorded(std::vector<double>{1.0, 2.0}, none);
  EXPECT_TRUE(allNaN(none));
}

// ---- One well on its time grid ------------------------------------------

TEST(SyntheticSeismogram, GridStartsAtTheMultipleOfTheIntervalBelowTheEarliestTime) {
  SeismicTestJob job(4.0);
  TestWell well = layeredWell(5, 0.0, 0.0);
  well.time = {101.0, 103.5, 107.0, 110.0, 113.0};
  well.depth = {1000.0, 1010.0, 1024.0, 1036.0, 1048.0};
  job.addWell(well);  // ntime = floor(12 / 4) + 1 = 4
  job.finish();
  job.model();

  // Grid 100, 104, 108, 112; the resampled time column reproduces it.
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(job.grid(i, kWellTime), 100.0 + 4.0 * (i - 1), 1e-12) << i;
  // Time 100 lies before the first knot: the depth is extrapolated along the
  // line through the first two depth samples (1000 at 101, 1010 at 103.5).
  EXPECT_NEAR(job.grid(1, kWellDepth), 996.0, 1e-12);
  // The last depth sample (time 113) lies after the grid's end (112): its
  // synthetic follows the line through the last two grid samples.
  const double y3 = job.grid(3, kWellSynthetic), y4 = job.grid(4, kWellSynthetic);
  EXPECT_NEAR(job.ind(5, kWellSynthetic), y4 + (113.0 - 112.0) * (y3 - y4) / (108.0 - 112.0), 1e-15);
}

TEST(SyntheticSeismogram, ReflectivityOnTheGridIsTheImpedanceContrastAndComesBackAtEqualTimes) {
  SeismicTestJob job(2.0);
  job.addWell(layeredWell(40, 200.0, 2.0));  // depth times on the grid itself
  job.finish();
  job.model();
  const int ntime = job.info[3];
  ASSERT_EQ(ntime, 40);
  EXPECT_EQ(job.grid(1, kWellReflectivity), 0.0);
  EXPECT_EQ(job.grid(ntime, kWellReflectivity), 0.0);
  for (int i = 2; i < ntime; ++i) {
    const double z1 = job.grid(i, kWellDensity) * job.grid(i, kWellVp);
    const double z2 = job.grid(i + 1, kWellDensity) * job.grid(i + 1, kWellVp);
    EXPECT_NEAR(job.grid(i, kWellReflectivity), (z2 - z1) / (z2 + z1), 1e-15) << i;
  }
  // Every depth time equals a grid time, so the way back returns the grid
  // values themselves.
  for (int r = 1; r <= 40; ++r) {
    EXPECT_EQ(job.ind(r, kWellReflectivity), job.grid(r, kWellReflectivity)) << r;
    EXPECT_EQ(job.rpp[r - 1], job.grid(r, kWellReflectivity)) << r;
  }
}

TEST(SyntheticSeismogram, ElasticColumnsAreSmoothedForTheGridOnly) {
  SeismicTestJob job(2.0);
  const TestWell well = layeredWell(30, 0.0, 2.0);
  job.addWell(well);
  job.finish();
  job.model();
  for (int r = 1; r <= 30; ++r) {
    EXPECT_EQ(job.ind(r, kWellDensity), well.density[r - 1]);
    EXPECT_EQ(job.ind(r, kWellVp), well.vp[r - 1]);
    EXPECT_EQ(job.ind(r, kWellVs), well.vs[r - 1]);
    EXPECT_EQ(job.ind(r, kWellAngle), 0.0);
  }
  // Layer boundaries are steps in depth but ramps on the grid.
  EXPECT_NE(job.grid(9, kWellVp), well.vp[8]);
  EXPECT_EQ(job.table.NNCOSWIDTH, 23);
}

TEST(SyntheticSeismogram, ShearVelocityDoesNotMatterAtNormalIncidenceEvenWhenZero) {
  auto synthetic = [](double shear) {
    SeismicTestJob job(2.0, 3, {-0.5, 1.0, -0.5});
    TestWell well = layeredWell(40, 10.0, 1.7);
    for (double& v : well.vs) v = shear;
    job.addWell(well);
    job.finish();
    job.model();
    return job.output;
  };
  const auto withShear = synthetic(1500.0);
  const auto withoutShear = synthetic(0.0);
  ASSERT_TRUE(allFinite(withShear));
  ASSERT_TRUE(allFinite(withoutShear));
  for (std::size_t s = 0; s < withShear.size(); ++s) EXPECT_NEAR(withoutShear[s], withShear[s], 1e-12) << s;
}

TEST(SyntheticSeismogram, ZeroRockPropertiesGiveAFlatFiniteSynthetic) {
  // The GPU path leaves the solved properties at 0: no reflection, and the
  // synthetic lies at the middle of the recorded range.
  SeismicTestJob job(2.0, 3, {-0.5, 1.0, -0.5});
  TestWell well = layeredWell(30, 0.0, 2.0);
  for (auto* column : {&well.density, &well.vp, &well.vs})
    for (double& v : *column) v = 0.0;
  job.addWell(well);
  job.finish();
  job.model();
  double lo = well.recorded[0], hi = well.recorded[0];
  for (double v : well.recorded) lo = std::min(lo, v), hi = std::max(hi, v);
  for (std::size_t s = 0; s < 30; ++s) {
    EXPECT_EQ(job.rpp[s], 0.0) << s;
    EXPECT_EQ(job.output[s], 0.5 * (lo + hi)) << s;
  }
}

TEST(SyntheticSeismogram, WaveletsThatCannotContributeGiveAFlatSynthetic) {
  struct Case {
    const char* what;
    std::int32_t size;
    std::vector<double> wavelet;
    int samples;
  } cases[] = {
      {"size 0", 0, {1.0}, 30},
      {"negative size", -3, {1.0, 1.0, 1.0}, 30},
      {"all-zero wavelet", 5, {0, 0, 0, 0, 0}, 30},
      {"trace shorter than the wavelet", 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 6},
  };
  for (const auto& c : cases) {
    SeismicTestJob job(2.0, c.size, c.wavelet);
    const TestWell well = layeredWell(c.samples, 0.0, 2.0);
    job.addWell(well);
    job.finish();
    job.model();
    double lo = well.recorded[0], hi = well.recorded[0];
    for (double v : well.recorded) lo = std::min(lo, v), hi = std::max(hi, v);
    for (double v : job.output) EXPECT_EQ(v, 0.5 * (lo + hi)) << c.what;
    // A flat synthetic has no correlation; a trace too short for the
    // wavelet leaves no window at all.
    const double r = job.correlate().r;
    if (c.samples > 10) {
      EXPECT_TRUE(std::isnan(r)) << c.what;
    } else {
      EXPECT_EQ(r, -999.0) << c.what;
    }
  }
}

// ---- All wells ----------------------------------------------------------

TEST(SyntheticSeismogram, RowsWithoutSamplesAreSkippedAndSamplesOutsideWellsUntouched) {
  SeismicTestJob job(2.0, 3, {-0.5, 1.0, -0.5});
  job.addWell(layeredWell(25, 0.0, 2.0));
  job.addRow({0, 0, 0, 0, 0});          // a well the data did not hold
  job.addRow({20, 99, 80, 5, 3});       // reaches beyond the samples
  job.addRow({-5, 3, 9, 5, 4});         // starts before them
  job.finish();
  // Two samples after the wells, which no row claims.
  job.output.push_back(SeismicTestJob::kUntouched);
  job.output.push_back(SeismicTestJob::kUntouched);
  job.rpp.resize(job.output.size(), SeismicTestJob::kUntouched);
  job.model();
  // Sample capacity is the shortest per-sample array: 25. Rows 2 to 4 are
  // skipped and write nothing.
  EXPECT_TRUE(allFinite(job.wellOutput(1)));
  EXPECT_EQ(job.output[25], SeismicTestJob::kUntouched);
  EXPECT_EQ(job.output[26], SeismicTestJob::kUntouched);
}

TEST(SyntheticSeismogram, WellsThatCannotBeModelledGetNoSyntheticAndLeaveOthersAlone) {
  // Reference: the second well modelled on its own.
  const TestWell good = layeredWell(30, 40.0, 1.5, 4.0);
  SeismicTestJob alone(2.0, 3, {-0.5, 1.0, -0.5});
  alone.addWell(good);
  alone.finish();
  alone.model();
  ASSERT_TRUE(allFinite(alone.output));

  struct Case {
    const char* what;
    void (*spoil)(TestWell&, double& interval, int& traceLength);
    int depthCapacity = -1;
  } cases[] = {
      {"one depth sample", [](TestWell& w, double&, int&) {
         for (auto* c : {&w.depth, &w.time, &w.density, &w.vp, &w.vs, &w.recorded}) c->resize(1);
       }},
      {"trace length 1", [](TestWell&, double&, int& t) { t = 1; }},
      {"interval 0", [](TestWell&, double& dt, int& t) { dt = 0.0, t = 10; }},
      {"negative interval", [](TestWell&, double& dt, int& t) { dt = -2.0, t = 10; }},
      {"interval not a number", [](TestWell&, double& dt, int& t) { dt = kNaN, t = 10; }},
      {"equal times", [](TestWell& w, double&, int&) { w.time[5] = w.time[4]; }},
      {"decreasing times", [](TestWell& w, double&, int&) { w.time[5] = w.time[4] - 0.5; }},
      {"missing time", [](TestWell& w, double&, int&) { w.time[7] = kNaN; }},
      {"grid origin beyond 32-bit multiples", [](TestWell& w, double&, int&) {
         for (double& t : w.time) t += 1e10;
       }},
      {"well larger than the work arrays", [](TestWell& w, double&, int&) { w = layeredWell(31, 0.0, 2.0); }, 30},
  };
  for (const auto& c : cases) {
    TestWell bad = layeredWell(30, 0.0, 2.0);
    double interval = 2.0;
    int traceLength = -1;
    c.spoil(bad, interval, traceLength);
    bad.traceLength = traceLength;
    SeismicTestJob job(2.0, 3, {-0.5, 1.0, -0.5});
    job.addWell(bad);
    job.addWell(good);
    job.finish(c.depthCapacity, -1);
    job.settings.SEISMIC_SAMPLE_INTERVAL = interval;
    job.model();
    EXPECT_TRUE(allNaN(job.wellOutput(1))) << c.what;
    if (std::isfinite(interval) && interval > 0.0) {
      EXPECT_EQ(job.wellOutput(2), alone.output) << c.what;
      // The well without synthetic gives no pairs.
      EXPECT_EQ(job.correlate().r, alone.correlate().r) << c.what;
    }
  }
}

TEST(SyntheticSeismogram, CountThatDisagreesWithTheRangeGivesNoSynthetic) {
  SeismicTestJob job(2.0);
  job.addWell(layeredWell(20, 0.0, 2.0));
  job.finish();
  job.info[2] = 25;  // column 3 of row 1
  job.model();
  EXPECT_TRUE(allNaN(job.output));
  EXPECT_TRUE(allNaN(job.rpp));
}

TEST(SyntheticSeismogram, EachWellStartsFromClearedWorkArrays) {
  const TestWell shortWell = layeredWell(25, 7.0, 1.3, 2.0);
  SeismicTestJob alone(2.0, 5, {-0.2, -0.5, 1.0, -0.5, -0.2});
  alone.addWell(shortWell);
  alone.finish();
  alone.model();

  SeismicTestJob both(2.0, 5, {-0.2, -0.5, 1.0, -0.5, -0.2});
  both.addWell(layeredWell(60, 300.0, 2.7));
  both.addWell(shortWell);
  both.finish();
  both.model();
  EXPECT_EQ(both.wellOutput(2), alone.output);
  EXPECT_TRUE(allFinite(both.wellOutput(1)));
}

TEST(SyntheticSeismogram, TraceRecordedFromTheModelCorrelatesPerfectly) {
  SeismicTestJob job(2.0, 5, {-0.2, -0.5, 1.0, -0.5, -0.2});
  job.addWell(layeredWell(45, 0.0, 1.8));
  job.addWell(layeredWell(50, 100.0, 2.2, 5.0));
  job.finish();
  job.model();
  // A recorded trace that is a positive linear image of the model's own
  // synthetic (the first outputs lie within [-1, 1], so it lies within
  // [7, 13]): mapping the synthetic's range onto the recorded range gives
  // the recorded trace back, in every well.
  for (std::size_t s = 0; s < job.output.size(); ++s) job.recorded[s] = 3.0 * job.output[s] + 10.0;
  job.model();
  for (std::size_t s = 0; s < job.output.size(); ++s) EXPECT_NEAR(job.output[s], job.recorded[s], 1e-12) << s;
  const SeismicCorrelation c = job.correlate();
  EXPECT_NEAR(c.r, 1.0, 1e-12);
  EXPECT_NEAR(c.slope, 1.0, 1e-12);
  EXPECT_NEAR(c.intercept, 0.0, 1e-10);
}

TEST(SyntheticSeismogram, ProcessWideTableServesEveryCall) {
  SeismicTestJob job(2.0);
  job.addWell(layeredWell(30, 0.0, 2.0));
  job.finish();
  MODELSEISMIC(job.wells(), job.traces(), job.settings, job.work());
  EXPECT_EQ(processCosineWindowTable().NNCOSWIDTH, 23);
  const auto first = job.output;
  MODELSEISMIC(job.wells(), job.traces(), job.settings, job.work());
  EXPECT_EQ(job.output, first);
}

}  // namespace
}  // namespace tx4
