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
// - a regular file the user may not write: left untouched, the open fails.
// - a regular file in a directory that refuses new files: written in place.
// - anything else (a FIFO, a device, a socket): opened and written directly,
//   never replaced. A FIFO without a reader fails to open instead of
//   waiting for one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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
  // Appends one line (a line end is added).
  void line(std::string_view text);
  // Completes the file and puts it under its name; false when a write, the
  // close or the final link or rename failed (the old file then stays).
  bool commit();

 private:
  enum class Mode { Anonymous, NamedTemporary, Direct };

  void discard();

  std::FILE* file_ = nullptr;
  int directory_ = -1;  // the target's directory (Anonymous, NamedTemporary)
  std::string base_;    // the target's name within it
  std::string temporary_;  // NamedTemporary: the temporary file's name
  bool targetExisted_ = false;
  Mode mode_ = Mode::Direct;
};

}  // namespace tx4
