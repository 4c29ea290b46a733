// The name that a results file's temporary file has while it has one, kept
// where a stop on another thread or a terminating signal can remove it.
//
// A stop that ends the process at once (from a worker thread) and SIGTERM,
// SIGINT and SIGHUP remove the named temporary file before the process
// ends; a signal then ends the process as it would have without the
// handler. The removal takes the name only while it still names the file
// that was published (same device and inode), allocates nothing and calls
// only async-signal-safe functions. One temporary file is published at a
// time.
#pragma once

#include <sys/types.h>

namespace tx4 {

// `name` (a single path component, shorter than 64 bytes) in the folder
// open as `directory` names the temporary file of device `device` and inode
// `inode`. The first publication puts the signal handlers in place (where
// a signal is not ignored). False when another temporary file is published
// or the name does not fit; the file is then not removed by a signal.
bool publishResultsTemporary(int directory, const char* name, dev_t device, ino_t inode);
// The published name is no longer the temporary file's (renamed or removed).
void withdrawResultsTemporary();
// Removes the published temporary file, if any; async-signal-safe.
void removeResultsTemporary();

}  // namespace tx4
