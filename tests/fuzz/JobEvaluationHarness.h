// Runs arbitrary job text through the preparation of its first optimisation,
// then one evaluation of the initial coefficients (a population of one, one
// generation) and the results writer, in-process. Shared by the evaluation
// fuzz target and the regression test over its findings.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "evaluation/CandidateEvaluation.h"
#include "evaluation/EvaluationContext.h"
#include "evaluation/ResultsFile.h"
#include "evaluation/SeismicAdapter.h"
#include "fuzz/JobTextHarness.h"

namespace tx4::fuzz {

// Few samples, so that one evaluation stays quick whatever the model.
inline constexpr std::int64_t kMaxEvaluatedSamples = 64;

// Runs `text`; the results go to `resultsPath` whatever the job names.
inline void runJobEvaluation(std::string_view text, const std::string& resultsPath) {
  BatchContext batch{{"/nonexistent/fuzz.job"}, "/nonexistent/fuzz.job", JobReader(std::string(text)),
                     OptimisationSettings{}};
  batch.settings.secondsClock = [] { return std::int64_t{1700000000}; };
  const Optimisation* current = nullptr;
  setAllocationRefusal([&batch, &current](std::string_view routine) {
    if (current == nullptr) return false;
    if ((routine == "ALLOCATESAMPLEARRAYS" || routine == "ALLOCATESEISMICSAMPLES") &&
        SAMPLECAPACITY(batch.settings.control) > kMaxEvaluatedSamples)
      return true;
    return overBudget(routine, batch.settings, *current);
  });
  try {
    std::int32_t format = 0, hint = 0, count = 0, id = 0;
    if (READBATCHSETTINGS(batch.reader, format, hint, count) && count >= 1 &&
        batch.reader.FINDKEYWORD("OPTIMIZATION_BEGIN") && batch.reader.READINT(id)) {
      Optimisation opt;
      current = &opt;
      PREPAREOPTIMIZATION(batch, opt);
      // Never where the job says: a job may name any file.
      batch.settings.control.OUTPUT_RESULTS = resultsPath;
      EvaluationContext context(batch.settings, opt.arrays);
      context.seismic = makeSeismicServices(context);
      const std::vector<double> coefficients(opt.arrays.DDCPREFPARMS.vector().begin(),
                                             opt.arrays.DDCPREFPARMS.vector().end());
      const auto n = static_cast<std::int32_t>(coefficients.size());
      EVALUATEMODEL(context, n, coefficients, 1, 1);
      WRITEJOBRESULTS(context, n, coefficients, 1);
      RELEASEJOBARRAYS(opt.arrays);
      current = nullptr;
    }
  } catch (const StopRequest&) {
  }
  setAllocationRefusal(nullptr);
}

}  // namespace tx4::fuzz
