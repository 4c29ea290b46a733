// The name that a results file's temporary file has while it has one, kept
// where a stop on another thread or a terminating signal can remove it, and
// the process's handling of terminating signals.
//
// The terminating signals are the asynchronous ones whose default action
// ends the process: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
// SIGALRM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR and the
// real-time signals (faults such as SIGSEGV, SIGABRT, SIGTRAP or SIGSYS are
// left alone). Each one that the process was not started to ignore, and that
// nobody else handles, is handled from handleTerminatingSignals (or the
// first naming, or the job file's deletion) on: the handler removes the named temporary file, then ends the
// process by the signal, as it would have ended without the handler; where
// the signal raised again does not end the process (pid 1 of a pid
// namespace ignores it), the process ends with 128 + the signal's number.
// The first signal ends the process: one that comes while it is handled,
// on this thread or another, waits for that end. A stop that ends the
// process at once (from a worker thread) removes the temporary file too.
//
// The removal takes the name only while it still names the file that was
// published (same device and inode), allocates nothing and calls only
// async-signal-safe functions. One temporary file is published at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tx4 {

// Held by a writer from before it gives its file a temporary name until the
// name is published, so that no terminating signal falls in between: the
// thread that holds it takes none meanwhile, and one handled on another
// thread waits for the publication (or for the naming to be given up). What
// the writer does while it holds the naming must neither allocate nor take a
// lock, so that it always ends. A naming begun while a signal ends the
// process waits for that end instead of naming anything.
class ResultsTemporaryNaming {
 public:
  ResultsTemporaryNaming();
  // Gives the naming up when nothing was published.
  ~ResultsTemporaryNaming();
  ResultsTemporaryNaming(const ResultsTemporaryNaming&) = delete;
  ResultsTemporaryNaming& operator=(const ResultsTemporaryNaming&) = delete;

  // `name` (a single path component, shorter than 64 bytes) in the folder
  // open as `directory` now names the temporary file of device `device`
  // and inode `inode`. False when another temporary file is published or
  // the name does not fit; the file is then not removed by a signal.
  bool publish(int directory, const char* name, dev_t device, ino_t inode);

 private:
  sigset_t previousMask_;
  bool naming_ = false;  // this naming holds the one slot, not yet published
};

// Puts the handlers of the terminating signals in place (once).
void handleTerminatingSignals();

// The published name is no longer the temporary file's (renamed or removed).
void withdrawResultsTemporary();
// Removes the published temporary file, if any; async-signal-safe. A naming
// or a removal in progress on another thread is waited for.
void removeResultsTemporary();

// From now to the end of the process no terminating signal ends it: this
// thread takes none, and one taken by another thread is dropped there (the
// process ends as it would have without it).
// Called before a successful run deletes its job file, so that the run
// whose job file is gone ends as a success. Returns only when no signal is
// ending the process already; otherwise this thread waits for that end.
void holdTerminatingSignals();

// Whether a terminating signal came after they were held (taken by a
// handler or still pending on this thread).
bool terminatingSignalWhileHeld();

}  // namespace tx4
