// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Output.h"

namespace tx4::test {

// Captures the standard-output records written while it lives.
class RecordCapture {
 public:
  RecordCapture();
  ~RecordCapture();
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  RecordSink previous_;
};

// A fresh temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

// Result of running the built executable.
struct RunResult {
  int exitStatus = -1;  // low 8 bits, as the operating system reports it
  int signal = 0;       // the signal that ended the child, 0 when none did
  bool timedOut = false;
  std::string out;
  std::string err;
  std::vector<std::string> outLines() const;
};

// One variable of the child's environment, NAME=value.
struct EnvironmentVariable {
  std::string name, value;
};

// Runs the executable with the arguments in directory dir, standard input
// from stdinText, in this process's environment with the given variables
// set (added or replaced).
RunResult runExecutable(const std::vector<std::string>& args, const std::filesystem::path& dir,
                        const std::string& stdinText = "",
                        const std::vector<EnvironmentVariable>& environment = {});

// How runExecutable starts the program, beyond its arguments and directory.
struct RunOptions {
  std::string stdinText;
  // A descriptor of this process that the child gets as its standard input
  // in place of stdinText, when not negative.
  int stdinDescriptor = -1;
  std::vector<EnvironmentVariable> environment;
  // Standard output is a pipe whose reading end is already closed (out
  // stays empty).
  bool stdoutClosedByReader = false;
  // Run as this user and its group (needs root) when not negative.
  int user = -1;
  // A limit on the child's address space in bytes, when above 0.
  long long addressSpaceLimit = 0;
  // The child is killed after this many seconds (exitStatus -1).
  int timeoutSeconds = 120;
  // The program to run; empty: the program under test (Tolvanexium4K).
  std::string executable;
  // A descriptor of this process that the child gets as its descriptor 3.
  int passDescriptor = -1;
  // Called with the child's pid once it runs, before it is waited for.
  std::function<void(int)> whileRunning;
  // Called with the child's pid after the fork and before the child runs the
  // program, which waits for it to return.
  std::function<void(int pid)> beforeStart;
  // Signals blocked in the mask the program starts with (from the fork on).
  std::vector<int> blockedSignals;
};
RunResult runExecutable(const std::vector<std::string>& args, const std::filesystem::path& dir,
                        const RunOptions& options);

// A user without privileges to run the program as, or -1 when this process
// cannot change its user (it is not root).
int unprivilegedUser();

std::string readFile(const std::filesystem::path& file);

// True when python3 is there to run the tools.
bool havePython();
// Runs tools/<tool> with python3; `arguments` is the rest of the shell
// command line. Returns the shell's status.
int runTool(const std::string& tool, const std::string& arguments);

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);
// The blank-separated fields of a line.
std::vector<std::string> fields(const std::string& line);

// Sets or clears the immutable flag (which even root cannot write through);
// false where the file system or the process's rights do not allow it.
bool setImmutable(const std::filesystem::path& path, bool on);

// The pid of a process that has ended.
int goneProcess();

// Dates the file's last change back to 2000-01-01; false when that fails.
bool dateBack(const std::filesystem::path& file);

// What a batch that ends well without "keep" writes on standard error.
inline const std::string kJobFileDeleted =
    "*** TX4 Warning: The job file has been deleted; keep after its name keeps it.\n";

// The records and the standard error of the stop 10001 for `path`, which
// cannot be opened for `reason`.
inline std::vector<std::string> openFailedRecords(const std::string& path, const std::string& reason) {
  return {" *** TX4 Error: Open job input failed: " + path,
          " *** TX4 Warning: " + (path.empty() ? reason : "Cannot open the job file " + path + ": " + reason + "."),
          " *** TX4 Warning: Usage: Tolvanexium4K <job file> [keep [wait]]. A batch that ends well deletes its job "
          "file unless keep follows it.",
          " *JobFailed"};
}
inline std::string openFailedError(const std::string& path, const std::string& reason) {
  const std::vector<std::string> records = openFailedRecords(path, reason);
  return records[1].substr(1) + "\n" + records[2].substr(1) + "\n10001\n";
}

}  // namespace tx4::test
