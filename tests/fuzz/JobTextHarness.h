// Runs arbitrary job text through the batch header, the settings and the
// sample data up to the end of each optimisation's preparation, in-process.
// Shared by the fuzz target and the regression test over its findings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "job/BatchHeader.h"
#include "core/JobArrays.h"
#include "job/JobArrayAllocation.h"
#include "job/Optimisation.h"
#include "job/SampleData.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"

namespace tx4::fuzz {

// Job arrays beyond this many values are refused like a failed allocation,
// which keeps a run inside a memory budget.
inline constexpr std::int64_t kMaxArrayValues = 4'000'000;
inline constexpr std::int32_t kMaxOptimisations = 3;

// True when the arrays `routine` is about to create would exceed the budget.
inline bool overBudget(std::string_view routine, const OptimisationSettings& settings, const Optimisation& opt) {
  const std::int64_t rows = std::int64_t{settings.model.NNCMDLROWS} + 8;
  if (routine == "ALLOCATESAMPLEARRAYS" || routine == "ALLOCATESEISMICSAMPLES")
    return SAMPLECAPACITY(settings.control) * rows > kMaxArrayValues ||
           std::int64_t{settings.kept.INPUT_WELL_COUNT} * 5 > kMaxArrayValues;
  if (routine == "ALLOCATETIMEDEPTHARRAYS") return std::int64_t{opt.arrays.NNCSPLNEXTENT} * 16 > kMaxArrayValues;
  if (routine == "ALLOCATECONTINUOUSGAARRAYS")
    return (std::int64_t{opt.g2.NNCG2POPUL} + 4) * opt.g2.NNCG2PARMS * 4 > kMaxArrayValues;
  return false;
}

inline void runJobText(std::string_view text) {
  BatchContext batch{{"/nonexistent/fuzz.job"}, "/nonexistent/fuzz.job", JobReader(std::string(text)),
                     OptimisationSettings{}};
  batch.settings.secondsClock = [] { return std::int64_t{1700000000}; };
  const Optimisation* current = nullptr;
  setAllocationRefusal([&batch, &current](std::string_view routine) {
    return current != nullptr && overBudget(routine, batch.settings, *current);
  });
  try {
    std::int32_t format = 0, hint = 0, count = 0;
    if (READBATCHSETTINGS(batch.reader, format, hint, count)) {
      for (std::int32_t i = 1; i <= count && i <= kMaxOptimisations; ++i) {
        std::int32_t id = 0;
        if (!batch.reader.FINDKEYWORD("OPTIMIZATION_BEGIN") || !batch.reader.READINT(id)) break;
        Optimisation opt;
        current = &opt;
        PREPAREOPTIMIZATION(batch, opt);
        RELEASEJOBARRAYS(opt.arrays);
        current = nullptr;
        RESETOPTIMIZATIONSETTINGS(batch.settings);
      }
    }
  } catch (const StopRequest&) {
  }
  setAllocationRefusal(nullptr);
}

}  // namespace tx4::fuzz
