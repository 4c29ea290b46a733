// The name that a results file's temporary file has while it has one, kept
// where a stop on another thread or a terminating signal
// (TerminatingSignals.h) can remove it. A stop that ends the process at once
// (from a worker thread) removes the temporary file too.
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

// The published name is no longer the temporary file's (renamed or removed).
void withdrawResultsTemporary();
// Removes the published temporary file, if any; async-signal-safe. A naming
// or a removal in progress on another thread is waited for.
void removeResultsTemporary();

}  // namespace tx4
