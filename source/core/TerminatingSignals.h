// The process's handling of terminating signals.
//
// The terminating signals are the asynchronous ones whose default action
// ends the process: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
// SIGALRM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR and the
// real-time signals from SIGRTMIN (faults such as SIGSEGV, SIGABRT, SIGTRAP
// or SIGSYS are left alone; the C library keeps signals 32 and 33 below
// SIGRTMIN for itself and refuses handlers for them). Each one that the process was not started to ignore, and that
// nobody else handles, is handled from handleTerminatingSignals (or the
// first naming of a results temporary, or the job file's deletion) on: the
// handler removes the results file's named temporary (ResultsTemporary.h),
// then ends the process by the signal, as it would have ended without the
// handler; where the signal sent again does not end the process (pid 1 of
// a pid namespace ignores it), the process ends with 128 + the signal's
// number. The first signal ends the process: one that comes while it is
// handled, on this thread or another, waits for that end.
#pragma once

#include <signal.h>

namespace tx4 {

// Puts the handlers of the terminating signals in place (once).
void handleTerminatingSignals();

// The terminating signals, as a set to block.
const sigset_t& terminatingSignalSet();

// Whether a terminating signal is ending the process.
bool terminatingSignalEnding();

// Waits for the end of the process, which another thread is ending.
[[noreturn]] void waitForTheEndBySignal();

// From now to the end of the process no terminating signal ends it: this
// thread takes none, and one taken by another thread is dropped there (the
// process ends as it would have without it).
// Called before a successful run deletes its job file, so that the run
// whose job file is gone ends as a success. Returns only when no signal is
// ending the process already; otherwise this thread waits for that end.
void holdTerminatingSignals();

// Whether a terminating signal came after they were held (taken by a
// handler or still pending on this thread); one that is not handled here
// (ignored from the start) does not count.
bool terminatingSignalWhileHeld();

// Whether a line may be written to `fd` now. Until the signals are held,
// always; from then on, once the stream has room for it, or never if a
// terminating signal comes before it has: a reader that stopped reading
// (a full pipe) then does not keep a run whose job file is gone from its end.
bool streamTakesLineWhileHeld(int fd);

}  // namespace tx4
