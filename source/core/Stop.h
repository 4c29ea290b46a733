// Stopping the process with a five-digit status.
//
// The caller writes its records first (message, "*JobFailed"), then calls
// stopProgram; failJob does both for the common case. On the main thread outside any parallel region the stop
// unwinds to the entry point as a StopRequest, so whole-job code can be run
// and tested in-process; the entry point then calls finishStop. Inside an
// OpenMP region (a solver stop from the sample loop) unwinding is impossible,
// so the process ends at once after the same flushes.
//
// finishStop flushes standard output and any open results file, writes the
// status as one line on standard error and returns it as the exit status
// (the operating system keeps only its low 8 bits; the line keeps it whole).
#pragma once

#include <cstdio>

namespace tx4 {

struct StopRequest {
  int status;
};

class FreeRecord;

[[noreturn]] void stopProgram(int status);

// A failed job: when `write` is on, the message record and "*JobFailed"
// (with a trailing blank when asked), then the stop with `status`.
[[noreturn]] void failJob(bool write, int status, const FreeRecord& message, bool trailingBlank = false);

// Flushes every output and writes the status line; returns status.
int finishStop(int status);

// A results file being written is flushed by a stop. At most one is open.
void registerOpenResultsFile(std::FILE* file);
void unregisterOpenResultsFile(std::FILE* file);

}  // namespace tx4
