// Runs of the program among files for its tests: small jobs, the names a
// folder holds, the writer shim in front of the program, a FUSE mount and a
// new pid namespace.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tx4::programruns {

namespace fs = std::filesystem;

// A job of one optimisation: one log row, one mineral, `samples` samples,
// its results named `results`, and any further settings lines.
inline std::string optimisation(int identifier, const std::string& results, int samples = 1,
                                const std::string& more = "") {
  std::string text = "OPTIMIZATION_BEGIN " + std::to_string(identifier) + "\nSETTINGS_BEGIN\nINPUT_SAMPLE_COUNT " +
                     std::to_string(samples) + "\nINPUT_USE_SAMPLE_RANGE 1 " + std::to_string(samples) +
                     "\nMODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_MINIMUM_VALUE 1\n"
                     "MODEL_MAXIMUM_VALUE 1\nMODEL_INITIAL_VALUE 1\nOUTPUT_RESULTS " + results +
                     "\n" + more + "SETTINGS_END\nDATA_BEGIN samples\n";
  for (int i = 0; i < samples; ++i) text += "1 0 0 0 0 0 0 0 0 100 1 1 -1\n";
  return text;
}

inline std::string job(const std::vector<std::string>& results, int samples = 1) {
  std::string text = "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT " + std::to_string(results.size()) +
                     "\nBATCH_SETTINGS_END\n";
  for (std::size_t i = 0; i < results.size(); ++i) text += optimisation(static_cast<int>(i) + 1, results[i], samples);
  return text;
}

inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool endsWithJobDone(const fs::path& file) {
  const std::vector<std::string> l = test::lines(test::readFile(file));
  return !l.empty() && l.back() == " *JobDone";
}

// The environment that puts the writer shim in front of the program: no
// anonymous files unless `anonymous`, and the writer held in `pauseAt` (none
// when empty), announced on the child's descriptor 3.
inline std::vector<test::EnvironmentVariable> writerShim(bool anonymous, const std::string& pauseAt = "") {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<test::EnvironmentVariable> environment = {
      {"LD_PRELOAD", TX4_WRITER_SHIM},
      // The sanitizer's run-time then comes second; it works all the same.
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                           "verify_asan_link_order=0"}};
  if (!anonymous) environment.push_back({"TX4_TEST_NO_ANONYMOUS_FILES", "1"});
  if (!pauseAt.empty()) {
    environment.push_back({"TX4_TEST_PAUSE_AT", pauseAt});
    environment.push_back({"TX4_TEST_PAUSE_FD", "3"});
  }
  return environment;
}

inline std::vector<std::string> temporariesIn(const fs::path& dir) {
  std::vector<std::string> names = namesIn(dir);
  std::erase_if(names, [](const std::string& n) { return !n.starts_with(".tx4-"); });
  return names;
}

// A FUSE mount (bindfs) of a folder while it lives, where bindfs is
// installed and FUSE mounts can be made; mounted() tells.
class FuseMount {
 public:
  FuseMount(const fs::path& folder, const fs::path& at) : at_(at) {
    fs::create_directory(at_);
    mounted_ = std::system(("bindfs '" + folder.string() + "' '" + at_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~FuseMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// `unshare` and its arguments for a new pid namespace whose first process
// (pid 1) is the program; empty where none can be made here.
inline std::vector<std::string> pidNamespace() {
  const std::string unshare = fs::exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "/bin/unshare";
  const std::vector<std::string> args = {unshare, "--pid", "--fork", "--mount-proc"};
  test::TempDir probe;
  test::RunOptions options;
  options.executable = unshare;
  if (!fs::exists(unshare) ||
      test::runExecutable({"--pid", "--fork", "--mount-proc", "/bin/true"}, probe.path(), options).exitStatus != 0)
    return {};
  return args;
}

// A standard input for the wait for Enter: the reading descriptor the
// program gets and the writing one, kept open.
struct WaitInput {
  int reading = -1;
  int writing = -1;
  WaitInput() = default;
  WaitInput(const WaitInput&) = delete;
  WaitInput& operator=(const WaitInput&) = delete;
  ~WaitInput() {
    for (const int fd : {reading, writing})
      if (fd >= 0) ::close(fd);
  }
};

// A pipe holding `held`, or a pseudo-terminal (raw: each byte readable at
// once, as a terminal program may leave it) whose input holds `held`.
inline bool makeWaitInput(WaitInput& input, bool terminal, const std::string& held) {
  if (!terminal) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    input.reading = ends[0];
    input.writing = ends[1];
  } else {
    input.writing = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (input.writing < 0 || ::grantpt(input.writing) != 0 || ::unlockpt(input.writing) != 0) return false;
    input.reading = ::open(::ptsname(input.writing), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (input.reading < 0 || ::tcgetattr(input.reading, &raw) != 0) return false;
    ::cfmakeraw(&raw);
    if (::tcsetattr(input.reading, TCSANOW, &raw) != 0) return false;
  }
  return held.empty() || ::write(input.writing, held.data(), held.size()) == static_cast<ssize_t>(held.size());
}

}  // namespace tx4::programruns
