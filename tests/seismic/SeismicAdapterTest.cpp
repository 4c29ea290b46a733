#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "evaluation/SeismicAdapter.h"
#include "job/JobArrayAllocation.h"
#include "seismic/SeismicTestJob.h"

namespace tx4 {
namespace {

using test::layeredWell;
using test::SeismicTestJob;
using test::TestWell;

constexpr double kUntouched = SeismicTestJob::kUntouched;
const std::vector<double> kWavelet = {-0.2, -0.5, 1.0, -0.5, -0.2};

// A prepared optimisation with seismic modelling on: two well rows, the
// first holding `well`, the second empty (the data held one well fewer than
// INPUT_WELL_COUNT), and room for a few more samples than were stored.
struct SeismicJobFixture {
  static constexpr std::int32_t kSpareSamples = 3;
  OptimisationSettings settings;
  JobArrays arrays;

  SeismicJobFixture(const TestWell& well, double interval, const std::vector<double>& wavelet) {
    const auto n = static_cast<std::int32_t>(well.depth.size());
    settings.seismic.SEISMIC_MODEL_AMPLITUDE = true;
    settings.kept.INPUT_WELL_COUNT = 2;
    settings.kept.SEISMIC_SAMPLE_INTERVAL = interval;
    settings.kept.SEISMIC_WAVELET_SIZE = static_cast<std::int32_t>(wavelet.size());
    for (std::size_t i = 0; i < wavelet.size(); ++i) settings.seismic.DDCWAVELETVALS[i] = wavelet[i];

    JobArraySizes sizes;
    sizes.rows = 3;
    sizes.wells = 2;
    const std::int64_t capacity = n + kSpareSamples;
    EXPECT_TRUE(ALLOCATESAMPLEARRAYS(arrays, capacity, sizes));
    EXPECT_TRUE(ALLOCATESEISMICSAMPLES(arrays, capacity));
    arrays.NNCSAMPLES = n;
    for (std::int64_t s = 1; s <= capacity; ++s) {
      arrays.DDCSEISOUTPUT(s) = kUntouched;
      arrays.DDCSEISRPP(s) = kUntouched;
    }
    double tmin = well.time[0], tmax = well.time[0];
    for (std::int32_t r = 1; r <= n; ++r) {
      arrays.DDCSEISDEPTH(r) = well.depth[r - 1];
      arrays.DDCSEISTIME(r) = well.time[r - 1];
      arrays.DDCSEISINPUT(r) = well.recorded[r - 1];
      arrays.DDCSEISMODELD(r, 1) = well.density[r - 1];
      arrays.DDCSEISMODELD(r, 2) = well.vp[r - 1];
      arrays.DDCSEISMODELD(r, 3) = well.vs[r - 1];
      tmin = std::min(tmin, well.time[r - 1]);
      tmax = std::max(tmax, well.time[r - 1]);
    }
    const auto ntime = static_cast<std::int32_t>(std::floor((tmax - tmin) / interval)) + 1;
    arrays.IICWELLINFO(1, 1) = 1;
    arrays.IICWELLINFO(1, 2) = n;
    arrays.IICWELLINFO(1, 3) = n;
    arrays.IICWELLINFO(1, 4) = ntime;
    arrays.IICWELLINFO(1, 5) = 1;
    // Row 2 stays as created: first = last = 0.
    arrays.NNCMAXDPTHSAMPS = n;
    arrays.NNCMAXTRACELEN = ntime;
    EXPECT_TRUE(ALLOCATETIMEDEPTHARRAYS(arrays));
  }

};

// The same well modelled by the unit directly.
SeismicTestJob direct(const TestWell& well, double interval, const std::vector<double>& wavelet) {
  SeismicTestJob job(interval, static_cast<std::int32_t>(wavelet.size()), wavelet);
  job.addWell(well);
  job.finish();
  job.model();
  return job;
}

TEST(SeismicAdapter, ServicesWriteTheSyntheticAndCorrelateAsTheUnitDoes) {
  const TestWell well = layeredWell(40, 13.0, 1.9, 3.0);
  SeismicJobFixture job(well, 2.0, kWavelet);
  SeismicTestJob reference = direct(well, 2.0, kWavelet);

  const SeismicServices services = makeSeismicServices(job.settings, job.arrays);
  ASSERT_TRUE(services.available());
  services.modelSeismic();

  // Synthetic and reflection coefficient over the well; the spare samples,
  // which no well claims, and sample 0 of the empty row are not touched.
  for (std::int32_t s = 1; s <= 40; ++s) {
    EXPECT_EQ(job.arrays.DDCSEISOUTPUT(s), reference.output[s - 1]) << s;
    EXPECT_EQ(job.arrays.DDCSEISRPP(s), reference.rpp[s - 1]) << s;
    EXPECT_TRUE(std::isfinite(job.arrays.DDCSEISOUTPUT(s))) << s;
  }
  for (std::int32_t s = 41; s <= 40 + SeismicJobFixture::kSpareSamples; ++s) {
    EXPECT_EQ(job.arrays.DDCSEISOUTPUT(s), kUntouched) << s;
    EXPECT_EQ(job.arrays.DDCSEISRPP(s), kUntouched) << s;
  }

  const SeismicCorrelation expected = reference.correlate();
  ASSERT_NE(expected.r, -999.0);
  EXPECT_EQ(services.correlateSeismic(), expected.r);
  const SeismicCorrelation line = correlateJobSeismic(job.settings, job.arrays);
  EXPECT_EQ(line.slope, expected.slope);
  EXPECT_EQ(line.intercept, expected.intercept);

  // A recorded trace made from the model itself correlates perfectly.
  for (std::int32_t s = 1; s <= 40; ++s) job.arrays.DDCSEISINPUT(s) = 3.0 * job.arrays.DDCSEISOUTPUT(s) + 10.0;
  services.modelSeismic();
  EXPECT_NEAR(services.correlateSeismic(), 1.0, 1e-12);
}

TEST(SeismicAdapter, ServicesFollowTheArraysOfTheCurrentOptimisation) {
  // The services are made once; the arrays are released and created again
  // for a longer well, as for the next optimisation of a batch.
  SeismicJobFixture job(layeredWell(30, 0.0, 2.0), 2.0, kWavelet);
  const SeismicServices services = makeSeismicServices(job.settings, job.arrays);
  services.modelSeismic();

  const TestWell longer = layeredWell(70, 5.0, 1.7, 1.0);
  RELEASEJOBARRAYS(job.arrays);
  SeismicJobFixture next(longer, 2.0, kWavelet);
  job.arrays = std::move(next.arrays);
  services.modelSeismic();
  const SeismicTestJob reference = direct(longer, 2.0, kWavelet);
  for (std::int32_t s = 1; s <= 70; ++s) EXPECT_EQ(job.arrays.DDCSEISOUTPUT(s), reference.output[s - 1]) << s;
  EXPECT_EQ(services.correlateSeismic(), reference.correlate().r);
}

TEST(SeismicAdapter, NegativeWaveletSizeGivesAFlatSyntheticWithoutCoefficient) {
  const TestWell well = layeredWell(40, 0.0, 2.0);
  SeismicJobFixture job(well, 2.0, kWavelet);
  job.settings.kept.SEISMIC_WAVELET_SIZE = -5;
  const SeismicServices services = makeSeismicServices(job.settings, job.arrays);
  services.modelSeismic();
  double lo = well.recorded[0], hi = well.recorded[0];
  for (double v : well.recorded) lo = std::min(lo, v), hi = std::max(hi, v);
  for (std::int32_t s = 1; s <= 40; ++s) EXPECT_EQ(job.arrays.DDCSEISOUTPUT(s), 0.5 * (lo + hi)) << s;
  // A constant synthetic has no correlation: not a number, which no
  // penalty threshold exceeds.
  EXPECT_TRUE(std::isnan(services.correlateSeismic()));
}

TEST(SeismicAdapter, MissingArraysWriteNothingAndFindNoPairs) {
  // Nothing allocated at all.
  OptimisationSettings settings;
  settings.kept.INPUT_WELL_COUNT = 2;
  settings.kept.SEISMIC_SAMPLE_INTERVAL = 2.0;
  JobArrays none;
  none.NNCSAMPLES = 40;
  const SeismicServices bare = makeSeismicServices(settings, none);
  bare.modelSeismic();
  EXPECT_EQ(bare.correlateSeismic(), -999.0);

  // Samples but no time-depth work arrays: the well gets no synthetic.
  SeismicJobFixture job(layeredWell(40, 0.0, 2.0), 2.0, kWavelet);
  for (auto* a : {&job.arrays.DDCWELLIND, &job.arrays.DDCWELLINT, &job.arrays.DDCTIMEIND, &job.arrays.DDCDATAIND,
                  &job.arrays.DDCBUFFIND, &job.arrays.DDCTIMEINT, &job.arrays.DDCDATAINT, &job.arrays.DDCSPLNACCEL,
                  &job.arrays.DDCSPLNBUFF})
    a->release();
  const SeismicServices services = makeSeismicServices(job.settings, job.arrays);
  services.modelSeismic();
  for (std::int32_t s = 1; s <= 40; ++s) EXPECT_TRUE(std::isnan(job.arrays.DDCSEISOUTPUT(s))) << s;
  EXPECT_EQ(services.correlateSeismic(), -999.0);
}

}  // namespace
}  // namespace tx4
