// The result records of an optimisation and the results file.
//
// After the last generation the best coefficient vector is built again and
// every stored sample is solved again on the CPU with a solver of its own;
// the file named by OUTPUT_RESULTS receives the coefficients, one curve
// record per sample, the summary metrics and the mean misfit of each row,
// ending with "*JobDone".
//
// The file is put under its name only when complete (ResultsWriter), so a
// stop or a crash during the write never leaves a half-written file where a
// good one was, nor a temporary file behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "evaluation/EvaluationContext.h"

namespace tx4 {

// The field of a "*ResultRowErrors " value, chosen by the value itself: at
// most 99.999 F8.3, 9999.999 F10.3, 999999.999 F12.3, 99999999.999 F14.3,
// 9999999999.999 F16.3, else (also not-a-number) F20.3.
std::string rowErrorField(double v);

// The most samples whose curve records are held at once while the results
// file is written (about 0.7 KiB each for five logs and five minerals).
inline constexpr std::int32_t RESULTS_BLOCK_SAMPLES = 4096;

// WRITEJOBRESULTS with at most blockSamples samples solved and held at once
// (at least 1); the file does not depend on it.
void writeJobResultsInBlocks(EvaluationContext& context, std::int32_t nparm, std::span<const double> DDPARMS,
                             std::int32_t slot, std::int32_t blockSamples);

// WRITEJOBRESULTS: the results file for the first nparm coefficients of
// DDPARMS (callers pass slot 1), then " *JobDone" on standard output while
// CONTROL_WRITE_TO_STDOUT is on. When the file cannot be created or
// completed, nothing replaces an existing file, a "*** TX4 Warning: " names
// it (as a record while CONTROL_WRITE_TO_STDOUT is on, on standard error
// with the reason always) and the batch counts it as lost.
void WRITEJOBRESULTS(EvaluationContext& context, std::int32_t nparm, std::span<const double> DDPARMS,
                     std::int32_t slot);

// WRITEMINERALHISTOGRAM: the per-generation histogram report. Its storage is
// never kept (the allocation step creates nothing), so it writes nothing.
void WRITEMINERALHISTOGRAM(const EvaluationContext& context);

}  // namespace tx4
