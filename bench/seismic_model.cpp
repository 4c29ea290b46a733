// Speed of the seismic step of one candidate's evaluation: the synthetic
// seismograms of all wells (MODELSEISMIC) and their correlation with the
// recorded traces (CORRELATESEISMIC), on the job's arrays through the
// services the fitness calls.
//
// Job: three wells of 1500, 2500 and 4000 depth samples every 0.1524 m
// (half a foot), two-way times from a velocity of about 2.5-4 km/s,
// a time grid of 2 ms and a Ricker wavelet of 61 samples. The density and
// velocities are layered with a little noise; the recorded trace is noise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "evaluation/SeismicAdapter.h"
#include "core/JobArrays.h"
#include "core/Settings.h"
#include "job/JobArrayAllocation.h"

namespace {

constexpr double kInterval = 2.0;  // ms
constexpr std::int32_t kWaveletSize = 61;

struct SeismicJob {
  tx4::OptimisationSettings settings;
  tx4::JobArrays arrays;

  explicit SeismicJob(const std::vector<std::int32_t>& wellSizes) {
    std::int32_t samples = 0;
    for (std::int32_t n : wellSizes) samples += n;
    const auto wells = static_cast<std::int32_t>(wellSizes.size());
    settings.seismic.SEISMIC_MODEL_AMPLITUDE = true;
    settings.kept.INPUT_WELL_COUNT = wells;
    settings.kept.SEISMIC_SAMPLE_INTERVAL = kInterval;
    settings.kept.SEISMIC_WAVELET_SIZE = kWaveletSize;
    // Ricker wavelet of 30 Hz on the 2 ms grid.
    constexpr double kPi = 3.141592653589793;
    for (std::int32_t i = 0; i < kWaveletSize; ++i) {
      const double t = (i - kWaveletSize / 2) * kInterval * 1e-3;
      const double a = (kPi * 30.0 * t) * (kPi * 30.0 * t);
      settings.seismic.DDCWAVELETVALS[i] = (1.0 - 2.0 * a) * std::exp(-a);
    }

    tx4::JobArraySizes sizes;
    sizes.rows = 3;
    sizes.wells = wells;
    ALLOCATESAMPLEARRAYS(arrays, samples, sizes);
    ALLOCATESEISMICSAMPLES(arrays, samples);
    arrays.NNCSAMPLES = samples;

    std::mt19937_64 rng(348);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::int32_t s = 0;
    for (std::int32_t w = 1; w <= wells; ++w) {
      const std::int32_t n = wellSizes[w - 1];
      const std::int32_t first = s + 1;
      double time = 800.0 + 100.0 * w;
      for (std::int32_t r = 0; r < n; ++r) {
        ++s;
        const int layer = (r / 40) % 5;
        const double vp = 2500.0 + 350.0 * layer + 20.0 * noise(rng);
        arrays.DDCSEISDEPTH(s) = 1500.0 + 0.1524 * r;
        arrays.DDCSEISTIME(s) = time;
        time += 2.0 * 0.1524 / vp * 1000.0;
        arrays.DDCSEISINPUT(s) = noise(rng);
        arrays.DDCSEISMODELD(s, 1) = 2.2 + 0.08 * layer + 0.01 * noise(rng);
        arrays.DDCSEISMODELD(s, 2) = vp;
        arrays.DDCSEISMODELD(s, 3) = vp / 1.8;
      }
      const double tmin = arrays.DDCSEISTIME(first), tmax = arrays.DDCSEISTIME(s);
      const auto ntime = static_cast<std::int32_t>(std::floor((tmax - tmin) / kInterval)) + 1;
      arrays.IICWELLINFO(w, 1) = first;
      arrays.IICWELLINFO(w, 2) = s;
      arrays.IICWELLINFO(w, 3) = n;
      arrays.IICWELLINFO(w, 4) = ntime;
      arrays.IICWELLINFO(w, 5) = w;
      arrays.NNCMAXDPTHSAMPS = std::max(arrays.NNCMAXDPTHSAMPS, n);
      arrays.NNCMAXTRACELEN = std::max(arrays.NNCMAXTRACELEN, ntime);
    }
    ALLOCATETIMEDEPTHARRAYS(arrays);
  }
};

void BM_ModelSeismic(benchmark::State& state) {
  SeismicJob job({1500, 2500, 4000});
  const tx4::SeismicServices services = tx4::makeSeismicServices(job.settings, job.arrays);
  for (auto _ : state) {
    services.modelSeismic();
    benchmark::DoNotOptimize(job.arrays.DDCSEISOUTPUT.data());
    benchmark::ClobberMemory();
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * job.arrays.NNCSAMPLES, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelSeismic)->Unit(benchmark::kMicrosecond);

void BM_CorrelateSeismic(benchmark::State& state) {
  SeismicJob job({1500, 2500, 4000});
  const tx4::SeismicServices services = tx4::makeSeismicServices(job.settings, job.arrays);
  services.modelSeismic();
  double r = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(r = services.correlateSeismic());
  state.counters["r"] = r;  // a number: every well was modelled
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * job.arrays.NNCSAMPLES, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CorrelateSeismic)->Unit(benchmark::kMicrosecond);

}  // namespace
