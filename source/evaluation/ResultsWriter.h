// Writing a results file so that what stands under its name is always either
// the old file or the complete new one.
//
// What the name stands for decides how it is written:
// - nothing, or a regular file the user may write: the new text goes to an
//   anonymous file (O_TMPFILE) in the same directory, which gets a name only
//   when it is complete: it is linked under the name itself when the name is
//   free, else under a short temporary name that is at once renamed over the
//   old file. A process killed while writing leaves nothing behind; the
//   temporary name exists only between those two calls. Where the file
//   system has no anonymous files, a named temporary file (".tx4-<pid>-<n>.tmp")
//   takes its place and is removed on every failure the process survives.
//   The temporary name never depends on the length of the results name.
//   A replaced file's permission bits pass to the new one.
// - a symbolic link: the file it ends at is written as above; the link stays.
// - a regular file the user may not write, or one in a directory that takes
//   no new files: left untouched, the open fails. An old file is never
//   truncated, since no complete replacement could be put in its place.
// - anything else (a FIFO, a device, a socket): opened and written directly,
//   never replaced. A FIFO without a reader fails to open instead of
//   waiting for one.
//
// A temporary file is locked (flock) until it is renamed or removed: an
// anonymous one from before it has its temporary name, a named one from the
// moment after its creation. Its name is published (ResultsTemporary.h) so
// that a stop on another thread or a terminating signal removes it. Only
// a hard kill can leave one behind. So the first results file of a run in a
// folder removes the temporary files there of writers that are gone: the
// process of the name's pid no longer runs (or is a later one under the same
// pid; pid 1 and the own pid tell nothing), nobody holds the lock and the
// file has not changed for a day. The
// lock keeps the files of live writers on other machines or in other pid
// namespaces safe, the age those of a writer not yet locked or on a file
// system whose locks other machines do not see. The results name itself and
// the job file are never removed, whatever they are called. A writer renames
// its temporary file only while the name still names the file it wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tx4 {

class ResultsWriter {
 public:
  // Opens the file named `name` for a complete rewrite. With
  // anonymousTemporary false the named temporary file is used even where
  // anonymous files exist (the fallback, for tests).
  explicit ResultsWriter(const std::string& name, bool anonymousTemporary = true);
  // An uncommitted rewrite is discarded (also when a stop unwinds through
  // the writer): the file under the name is not touched.
  ~ResultsWriter();
  ResultsWriter(const ResultsWriter&) = delete;
  ResultsWriter& operator=(const ResultsWriter&) = delete;

  bool open() const { return file_ != nullptr; }
  // Why the open or the write failed (an errno value); 0 while nothing has.
  int error() const { return error_; }
  // Appends one line (a line end is added).
  void line(std::string_view text);
  // Completes the file and puts it under its name; false when a write, the
  // close or the final link or rename failed (the old file then stays).
  bool commit();

 private:
  enum class Mode { Anonymous, NamedTemporary, Direct };

  // The file the text goes to (-1 and `error` set when there is none).
  int openTarget(const std::string& name, bool anonymousTemporary, int& error);
  // Creates and locks a named temporary file (-1 and `error` set on failure).
  int openNamedTemporary(int& error);
  void fail(int error);
  void discard();

  std::FILE* file_ = nullptr;
  int directory_ = -1;  // the target's directory (Anonymous, NamedTemporary)
  std::string base_;    // the target's name within it
  std::string temporary_;  // the temporary file's name while it has one
  dev_t device_ = 0;  // the file written, once open
  ino_t inode_ = 0;
  bool targetExisted_ = false;
  Mode mode_ = Mode::Direct;
  int error_ = 0;
};

// A results file of the batch that could not be created or written:
// "*** TX4 Warning: ", `what` and the name as a record while `record` is on,
// and always as a line on standard error with the reason (`error`, an errno
// value) after the name. The batch end counts them.
void reportLostResultsFile(std::string_view what, const std::string& name, int error, bool record);
// The results files reported lost since the count was last cleared.
std::int32_t lostResultsFiles();
void clearLostResultsFiles();

// A run's cleanup of temporary files: each folder is cleaned at the first
// results file written into it after startTemporaryCleanup, and the file
// given to keepFromTemporaryCleanup (the job file) is never removed,
// whatever its name.
void startTemporaryCleanup();
void keepFromTemporaryCleanup(dev_t device, ino_t inode);

}  // namespace tx4
