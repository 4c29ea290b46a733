// Stopping the process with a five-digit status.
//
// The caller writes its records first (message, "*JobFailed"), then calls
// stopProgram; failJob does both for the common case. On the main thread outside any parallel region the stop
// unwinds to the entry point as a StopRequest, so whole-job code can be run
// and tested in-process; the entry point then calls finishStop. Inside an
// OpenMP region (a solver stop from the sample loop) unwinding is impossible,
// so the process ends at once after the same flushes.
//
// finishStop removes a results file's named temporary file (ResultsTemporary.h),
// flushes standard output and any open results file, writes the
// status as one line on standard error and returns it as the exit status
// (the operating system keeps only its low 8 bits; the line keeps it whole).
//
// A process stops once. Every stop, the process-wide handler of uncaught
// exceptions included, first claims the one stop of the process: the first
// thread to claim it writes the records and the status line and ends the
// process; any other thread that stops meanwhile writes nothing and waits
// for that end, so the process never ends with a second status. A stop that
// unwinds needs no claim before its records, since no other thread runs
// program code then; it claims in finishStop.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace tx4 {

struct StopRequest {
  int status;
};

class FreeRecord;

[[noreturn]] void stopProgram(int status);

// A failed job: when `write` is on, the message record and "*JobFailed"
// (with a trailing blank when asked), then the stop with `status`.
[[noreturn]] void failJob(bool write, int status, const FreeRecord& message, bool trailingBlank = false);
// The same with warnings that say what to fix (writeWarning, Output.h)
// between the message record and "*JobFailed"; on standard error they are
// written whatever `write` says, before the status line.
[[noreturn]] void failJob(bool write, int status, const FreeRecord& message, std::span<const std::string> details,
                          bool trailingBlank = false);

// Claims the process's stop (see above) and flushes every output and writes
// the status line; returns status. Allocates nothing.
int finishStop(int status);

// How a claim of the process's stop went for the calling thread.
enum class StopClaim {
  first,  // the stop is now this thread's: it writes the records and the status line
  again,  // this thread held it already
};
// Claims the process's stop for `status`. Never returns while another thread
// holds it: that thread is ending the process, and this one waits for the
// end. Allocates nothing and takes no lock.
StopClaim claimStop(int status);

// For a thread that holds the stop and fails again before the process has
// ended (an exception out of its own stop, or after the entry point has
// returned the stop's status): ends the process with the status claimed
// first, writing the status line only if it is not out yet.
[[noreturn]] void endHeldStop();

// A results file being written is flushed by a stop. At most one is open.
void registerOpenResultsFile(std::FILE* file);
void unregisterOpenResultsFile(std::FILE* file);

}  // namespace tx4
