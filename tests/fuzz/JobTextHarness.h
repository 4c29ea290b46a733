// Runs arbitrary job text through the batch header, the settings and the
// sample data up to the end of each optimisation's preparation, in-process.
// Shared by the fuzz target and the regression test over its findings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "job/BatchHeader.h"
#include "job/JobArrays.h"
#include "job/Optimisation.h"
#include "job/SettingsReader.h"
#include "job/Stop.h"

namespace tx4::fuzz {

// Sample arrays beyond this many values are refused like a failed allocation,
// which keeps a run inside a memory budget.
inline constexpr std::int64_t kMaxSampleValues = 4'000'000;
inline constexpr std::int32_t kMaxOptimisations = 3;

inline void runJobText(std::string_view text) {
  BatchContext batch{{"/nonexistent/fuzz.job"}, "/nonexistent/fuzz.job", JobReader(std::string(text)),
                     OptimisationSettings{}};
  batch.settings.secondsClock = [] { return std::int64_t{1700000000}; };
  setAllocationRefusal([&batch](std::string_view routine) {
    if (routine != "ALLOCATESAMPLEARRAYS" && routine != "ALLOCATESEISMICSAMPLES") return false;
    const auto& range = batch.settings.control.INPUT_USE_SAMPLE_RANGE;
    const std::int64_t n = std::int64_t{range[1]} - range[0] + 1;
    return n * 64 > kMaxSampleValues;
  });
  try {
    std::int32_t format = 0, hint = 0, count = 0;
    if (READBATCHSETTINGS(batch.reader, format, hint, count)) {
      for (std::int32_t i = 1; i <= count && i <= kMaxOptimisations; ++i) {
        std::int32_t id = 0;
        if (!batch.reader.FINDKEYWORD("OPTIMIZATION_BEGIN") || !batch.reader.READINT(id)) break;
        Optimisation opt;
        PREPAREOPTIMIZATION(batch, opt);
        opt.arrays.RELEASEJOBARRAYS();
        RESETOPTIMIZATIONSETTINGS(batch.settings);
      }
    }
  } catch (const StopRequest&) {
  }
  setAllocationRefusal(nullptr);
}

}  // namespace tx4::fuzz
