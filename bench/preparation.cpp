// Reading and preparing a job of many samples in-process: the settings, the
// sample lines with their statistics, synthetic rows and wells, the
// tolerances, the weight sets and the model analysis. The goal for 100,000
// samples is well under a second. Two kinds of data: every sample asking for
// the row tolerances (one weight set), and every sample with tolerances of
// its own (one weight set per sample).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "job/BatchHeader.h"
#include "job/Optimisation.h"
#include "core/Output.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"

namespace {

using namespace tx4;

// Four logs (density, compressional slowness, neutron, gamma ray), one
// closure row, four minerals; ten wells.
std::string makeJob(int samples, bool ownTolerances) {
  std::string text =
      "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\nOPTIMIZATION_BEGIN 1\n"
      "SETTINGS_BEGIN\nFORMAT 348\n";
  text += "INPUT_SAMPLE_COUNT " + std::to_string(samples) + "\nINPUT_USE_SAMPLE_RANGE 1 " + std::to_string(samples) +
          "\nINPUT_WELL_COUNT 10\n";
  text +=
      "MODEL_NUMS_LOG_AUTO_ROWS 4 1\nMODEL_NUM_MINERALS_COLUMNS 4\nMODEL_ROW_RELATION 0 0 0 0 1\n"
      "MODEL_ROW_IS_CURVE 1 1 1 1 0\nMODEL_AUTOMATICALLY_ADDED 0 0 0 0 1\nMODEL_SPECIAL_LOG 2 1 0 0 0\n"
      "MODEL_LOG_TOLERANCE 0.02 2.0 -1 5.0 0.01\nMODEL_MINERAL_SOLID 1 1 1 0\n"
      "MODEL_MINIMUM_VALUE 2.6 2.7 2.8 1.0 50 45 40 180 -0.02 0 0.2 1 10 20 100 0 1 1 1 1\n"
      "MODEL_MAXIMUM_VALUE 2.7 2.8 2.9 1.1 58 50 45 200 0.02 0.05 0.4 1 20 40 150 0 1 1 1 1\n"
      "MODEL_INITIAL_VALUE 2.65 2.71 2.85 1.0 55 47 43 189 0 0.02 0.3 1 15 30 120 0 1 1 1 1\n"
      "PENALTY_SAMPLE_FRACTION_MILD 1 0.1 5.0 0\nPENALTY_SAMPLE_INEQ_MILD 1 0.3 7.0 0\n"
      "G2_USE_REAL_GENES 1\nGA_POPULATION_SIZE 40\nGA_NUM_GENERATIONS 10\nSETTINGS_END\nDATA_BEGIN samples\n";
  char line[256];
  for (int k = 0; k < samples; ++k) {
    const int well = 1 + k / ((samples + 9) / 10);
    const double f = (k % 997) / 997.0;
    const double tol = ownTolerances ? 0.02 + 1e-6 * k : -1.0;
    std::snprintf(line, sizeof line, "%d 0 %d 0 0 0 0 0 0 %.2f %.4f %.3f %.4f %.2f 1 %.7f -1 -1 -1 1\n", well, k,
                  1000.0 + 0.1524 * k, 2.3 + 0.3 * f, 60.0 + 40.0 * f, 0.1 + 0.2 * f, 20.0 + 100.0 * f, tol);
    text += line;
  }
  return text + "-1 -1 -1 -1 /\n";
}

void prepareJob(benchmark::State& state, bool ownTolerances) {
  const std::string text = makeJob(static_cast<int>(state.range(0)), ownTolerances);
  setRecordSink([](std::string_view) {});
  for (auto _ : state) {
    BatchContext batch{{"/nonexistent/bench.job"}, "/nonexistent/bench.job", JobReader(text), OptimisationSettings{}};
    batch.settings.secondsClock = [] { return std::int64_t{1700000000}; };
    std::int32_t format = 0, hint = 0, count = 0;
    std::int32_t id = 0;
    if (!READBATCHSETTINGS(batch.reader, format, hint, count) || !batch.reader.FINDKEYWORD("OPTIMIZATION_BEGIN") ||
        !batch.reader.READINT(id)) {
      state.SkipWithError("job text not read");
      break;
    }
    Optimisation opt;
    try {
      PREPAREOPTIMIZATION(batch, opt);
    } catch (const StopRequest& stop) {
      state.SkipWithError(("preparation stopped with " + std::to_string(stop.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(opt.arrays.NNCWTSETS);
    if (opt.arrays.NNCSAMPLES != state.range(0)) state.SkipWithError("not every sample was stored");
  }
  setRecordSink({});
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PrepareSharedTolerances(benchmark::State& state) { prepareJob(state, false); }
void BM_PrepareOwnTolerances(benchmark::State& state) { prepareJob(state, true); }

BENCHMARK(BM_PrepareSharedTolerances)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareOwnTolerances)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
