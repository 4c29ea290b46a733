// The program's terminating signals: each one while a results file has a
// named temporary file, two in a row, one while the file is being named, with
// the queue of pending signals full, as pid 1 of a pid namespace, after a
// successful batch deleted its job file, and during the wait for Enter
// whatever standard input holds. Each case runs the built program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job/ProgramRuns.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using namespace programruns;
using test::RunOptions;
using test::runExecutable;
using test::TempDir;

// A run of the program with the writer shim in front of it, steered over a
// socket that the shim has as its descriptor 3: it announces a held call
// with one byte and lets it go on at one byte back.
class SteeredRun {
 public:
  SteeredRun() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_) != 0)
      throw std::runtime_error("socketpair failed");
  }
  ~SteeredRun() {
    for (const int fd : socket_)
      if (fd >= 0) ::close(fd);
  }
  SteeredRun(const SteeredRun&) = delete;
  SteeredRun& operator=(const SteeredRun&) = delete;

  // Runs `args` in `dir` (the program, or a wrapper and then the program);
  // `act` gets the pid of the process started while it runs.
  test::RunResult run(const std::vector<std::string>& args, const fs::path& dir, RunOptions options,
                      const std::function<void(pid_t)>& act) {
    options.passDescriptor = socket_[1];
    options.timeoutSeconds = 30;
    options.whileRunning = [&](int pid) {
      ::close(socket_[1]);
      socket_[1] = -1;
      act(pid);
    };
    return runExecutable(args, dir, options);
  }
  // Waits for the announcement of a held call; false when the program ended
  // (or took a minute) instead.
  bool held() {
    pollfd fd{socket_[0], POLLIN, 0};
    char byte = 0;
    return ::poll(&fd, 1, 60000) == 1 && ::read(socket_[0], &byte, 1) == 1;
  }
  // Lets the held call go on once the program has had a moment to end by
  // what it was sent (when it does, there is nothing to let go on).
  void release() {
    pollfd fd{socket_[0], POLLIN, 0};
    if (::poll(&fd, 1, 200) == 0) {
      const char byte = 'g';
      [[maybe_unused]] ssize_t n = ::write(socket_[0], &byte, 1);
    }
  }

 private:
  int socket_[2] = {-1, -1};
};

// Runs with no core file, whatever the machine's settings (SIGQUIT).
void withoutCoreFiles(RunOptions& options) {
  options.beforeStart = [](int pid) {
    const rlimit none{0, 0};
    ::prlimit(pid, RLIMIT_CORE, &none, nullptr);
  };
}

// The names in `folder` once a FUSE mount has let go of the files that the
// ended program removed while it had them open (it keeps such a file under a
// hidden name until it is closed, which it learns a moment after the end).
std::vector<std::string> settledNamesIn(const fs::path& folder) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const std::vector<std::string> names = namesIn(folder);
    if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".fuse_hidden"); }))
      return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return namesIn(folder);
}

// The terminating signals: those whose default action ends a process and
// that come from outside it.
const std::vector<int>& terminatingSignals() {
  static const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
                                           SIGSTKFLT, SIGRTMIN, SIGRTMIN + 7, SIGRTMAX};
  return signals;
}

std::string signalName(int signal) {
  return signal >= SIGRTMIN ? "SIGRTMIN+" + std::to_string(signal - SIGRTMIN) : sigabbrev_np(signal);
}

// The folders where the results get a named temporary file: any folder
// when anonymous files are refused (by the writer shim), and a FUSE mount,
// which has none.
struct NamedTemporaryFolder {
  const char* name;
  bool fuse;
};
const NamedTemporaryFolder kNamedTemporaryFolders[] = {{"a folder without anonymous files", false},
                                                       {"a FUSE mount", true}};

// Runs the one-sample job "job.txt" of `dir`, whose results "r.txt" in
// `folder` replace "old results", held with a named temporary file in
// fdatasync, and lets `act` signal it there; `holds` are the calls held too
// (TX4_TEST_HOLD); `blocked` the signals blocked when it starts. Then checks
// what stays: the old results, no temporary file and the job file.
test::RunResult runSignalledWhileNamed(const TempDir& dir, const fs::path& folder, const std::string& holds,
                                       const std::function<void(SteeredRun&, pid_t)>& act,
                                       const std::vector<std::string>& wrapper = {},
                                       const std::function<void(pid_t)>& beforeStart = {},
                                       const std::vector<int>& blocked = {}) {
  const std::string resultsName = (fs::relative(folder, dir.path()) / "r.txt").string();
  const fs::path results = dir.write(resultsName, "old results\n");
  const std::string jobText = job({resultsName});
  const fs::path jobPath = dir.write("job.txt", jobText);
  RunOptions options;
  withoutCoreFiles(options);
  if (beforeStart) {
    options.beforeStart = [noCore = options.beforeStart, beforeStart](int pid) {
      noCore(pid);
      beforeStart(pid);
    };
  }
  options.environment = writerShim(false, "fdatasync");
  if (!holds.empty()) options.environment.push_back({"TX4_TEST_HOLD", holds});
  options.blockedSignals = blocked;
  std::vector<std::string> args = {"job.txt"};
  if (!wrapper.empty()) {
    options.executable = wrapper.front();
    args = {wrapper.begin() + 1, wrapper.end()};
    args.insert(args.end(), {TX4_EXECUTABLE, "job.txt"});
  }
  SteeredRun steered;
  std::vector<std::string> during;
  const auto r = steered.run(args, dir.path(), options, [&](pid_t pid) {
    if (!steered.held()) return;
    during = temporariesIn(folder);
    act(steered, pid);
  });
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(during.size(), 1u) << "the writer was not held with a named temporary file";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::readFile(results), "old results\n");
  EXPECT_EQ(settledNamesIn(folder), std::vector<std::string>{"r.txt"});
  EXPECT_EQ(test::readFile(jobPath), jobText);
  return r;
}

// The folder for the results, prepared as `where` says; empty (and the
// reason in `skipped`) where it cannot be had.
fs::path namedTemporaryFolder(const TempDir& dir, const NamedTemporaryFolder& where, std::optional<FuseMount>& fuse,
                              std::string& skipped) {
  if (!where.fuse) {
    fs::create_directories(dir.path() / "out");
    return dir.path() / "out";
  }
  fs::create_directories(dir.path() / "backing");
  fuse.emplace(dir.path() / "backing", dir.path() / "fuse");
  if (fuse->mounted()) return dir.path() / "fuse";
  skipped = "no FUSE mount can be made here (bindfs)";
  return {};
}

TEST(TerminatingSignals, EachEndsTheRunAsItWouldAndLeavesNoTemporaryFile) {
  std::string skipped;
  for (const NamedTemporaryFolder& where : kNamedTemporaryFolders) {
    for (const int signal : terminatingSignals()) {
      SCOPED_TRACE(std::string(where.name) + ", " + signalName(signal));
      TempDir dir;
      std::optional<FuseMount> fuse;
      const fs::path folder = namedTemporaryFolder(dir, where, fuse, skipped);
      if (folder.empty()) break;
      const auto r = runSignalledWhileNamed(dir, folder, "", [signal](SteeredRun&, pid_t pid) { ::kill(pid, signal); });
      EXPECT_EQ(r.signal, signal);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(TerminatingSignals, ARealTimeOneEndsTheRunByItselfWithTheQueueOfPendingSignalsFull) {
  // No real-time signal can be queued: the one that comes arrives all the
  // same (sent by kill), and so must the one that ends the process.
  const auto noneQueued = [](pid_t pid) {
    const rlimit none{0, 0};
    ::prlimit(pid, RLIMIT_SIGPENDING, &none, nullptr);
  };
  for (const int signal : {SIGRTMIN, SIGRTMIN + 7, SIGRTMAX, SIGTERM}) {
    SCOPED_TRACE(signalName(signal));
    TempDir dir;
    fs::create_directory(dir.path() / "out");
    const auto r = runSignalledWhileNamed(
        dir, dir.path() / "out", "", [signal](SteeredRun&, pid_t pid) { ::kill(pid, signal); }, {}, noneQueued);
    EXPECT_EQ(r.signal, signal);
    EXPECT_EQ(r.exitStatus, -1);
  }
}

TEST(TerminatingSignals, ASecondOneWhileTheFirstIsHandledWaitsForItsEnd) {
  // The first signal's handler is held in its removal of the temporary file
  // while the second comes: on the handler's thread or on another one.
  const std::pair<int, int> pairs[] = {
      {SIGTERM, SIGINT}, {SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGHUP}, {SIGHUP, SIGTERM}, {SIGUSR1, SIGQUIT}};
  std::string skipped;
  for (const NamedTemporaryFolder& where : kNamedTemporaryFolders) {
    for (const auto& [first, second] : pairs) {
      SCOPED_TRACE(std::string(where.name) + ", " + signalName(first) + " then " + signalName(second));
      TempDir dir;
      std::optional<FuseMount> fuse;
      const fs::path folder = namedTemporaryFolder(dir, where, fuse, skipped);
      if (folder.empty()) break;
      bool removalHeld = false;
      const auto r = runSignalledWhileNamed(dir, folder, "unlinkat", [&](SteeredRun& steered, pid_t pid) {
        ::kill(pid, first);
        removalHeld = steered.held();
        ::kill(pid, second);
        steered.release();
      });
      EXPECT_TRUE(removalHeld);
      EXPECT_EQ(r.signal, first);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(TerminatingSignals, OneWhileATemporaryFileIsBeingNamedRemovesItOnceNamed) {
  // The writer is held between taking the naming and creating its file,
  // where it takes no signal: the signal is handled on another thread (or
  // once the name is published), which waits for the name and removes it.
  // That removal is held in turn, so that the writer, let go, would have
  // all the time it needs to put its file under the results name.
  for (const int signal : {SIGTERM, SIGUSR2}) {
    SCOPED_TRACE(signalName(signal));
    TempDir dir;
    fs::create_directory(dir.path() / "out");
    const fs::path results = dir.write("out/r.txt", "old results\n");
    const std::string jobText = job({"out/r.txt"});
    const fs::path jobPath = dir.write("job.txt", jobText);
    RunOptions options;
    options.environment = writerShim(false);
    options.environment.push_back({"TX4_TEST_HOLD", "openat,unlinkat"});
    options.environment.push_back({"TX4_TEST_PAUSE_FD", "3"});
    SteeredRun steered;
    bool held = false;
    const auto r = steered.run({"job.txt"}, dir.path(), options, [&](pid_t pid) {
      held = steered.held();
      ::kill(pid, signal);
      steered.release();
      // The removal, where the handler runs on another thread than the
      // writer's; on the writer's it comes with the signal's end.
      if (steered.held()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        steered.release();
      }
    });
    EXPECT_TRUE(held);
    EXPECT_EQ(r.signal, signal);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::readFile(results), "old results\n");
    EXPECT_EQ(namesIn(dir.path() / "out"), std::vector<std::string>{"r.txt"});
    EXPECT_EQ(test::readFile(jobPath), jobText);
  }
}

// The first child of process `pid` (the program under `unshare --fork`).
pid_t childOf(pid_t pid) {
  for (int attempt = 0; attempt < 5000; ++attempt) {
    const std::string children =
        test::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    if (!children.empty()) return static_cast<pid_t>(std::stol(children));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// The program that `unshare --fork` started as pid 1 of a new pid namespace,
// held by a pidfd: signalled through it, and killed at the end should it have
// outlived its run (a fault; ending `unshare` does not end it).
class ProgramInNamespace {
 public:
  explicit ProgramInNamespace(pid_t unshare) {
    const pid_t program = childOf(unshare);
    if (program > 0) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  }
  ~ProgramInNamespace() {
    if (fd_ < 0) return;
    send(SIGKILL);
    ::close(fd_);
  }
  ProgramInNamespace(const ProgramInNamespace&) = delete;
  ProgramInNamespace& operator=(const ProgramInNamespace&) = delete;
  void send(int signal) const {
    if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0);
  }

 private:
  int fd_ = -1;
};

TEST(TerminatingSignals, ThePid1OfAPidNamespaceEndsWith128AndTheSignal) {
  // A container's main process: the signal raised again after the removal
  // does not end it, since such a process takes none of its own signals
  // with their default action.
  const std::vector<std::string> inNamespace = pidNamespace();
  if (inNamespace.empty()) GTEST_SKIP() << "no new pid namespace can be made here";
  // The last one started with every terminating signal blocked.
  const std::pair<int, std::vector<int>> cases[] = {
      {SIGTERM, {}}, {SIGINT, {}}, {SIGHUP, {}}, {SIGUSR1, {}}, {SIGTERM, terminatingSignals()}};
  for (const auto& [signal, blocked] : cases) {
    SCOPED_TRACE(signalName(signal) + (blocked.empty() ? "" : ", all blocked at start"));
    TempDir dir;
    fs::create_directory(dir.path() / "out");
    std::optional<ProgramInNamespace> program;
    const auto r = runSignalledWhileNamed(
        dir, dir.path() / "out", "",
        [&](SteeredRun&, pid_t pid) {
          program.emplace(pid);
          program->send(signal);
        },
        inNamespace, {}, blocked);
    EXPECT_EQ(r.exitStatus, 128 + signal);
  }
  {
    // Before anything was named: a new results name takes its anonymous
    // file without a temporary name.
    SCOPED_TRACE("before any temporary name");
    TempDir dir;
    const std::string jobText = job({"r.txt"});
    const fs::path jobPath = dir.write("job.txt", jobText);
    RunOptions options;
    options.environment = writerShim(true, "fdatasync");
    options.executable = inNamespace.front();
    std::vector<std::string> args = {inNamespace.begin() + 1, inNamespace.end()};
    args.insert(args.end(), {TX4_EXECUTABLE, "job.txt"});
    SteeredRun steered;
    std::optional<ProgramInNamespace> program;
    const auto r = steered.run(args, dir.path(), options, [&](pid_t pid) {
      program.emplace(pid);
      if (steered.held()) program->send(SIGTERM);
    });
    EXPECT_EQ(r.exitStatus, 128 + SIGTERM);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"job.txt"});
    EXPECT_EQ(test::readFile(jobPath), jobText);
  }
}

TEST(TerminatingSignals, OnesBlockedWhenTheProgramStartsEndItAsTheyWould) {
  // A parent (a scheduler, a shell, a service manager) may start the program
  // with every one of them blocked: a scheduler's SIGTERM ends the run all
  // the same (as pid 1 of a pid namespace: above), and one sent before the
  // program ran is taken as it starts, before it does anything.
  const std::vector<int>& blocked = terminatingSignals();
  for (const int signal : terminatingSignals()) {
    SCOPED_TRACE(signalName(signal));
    TempDir dir;
    fs::create_directory(dir.path() / "out");
    const auto r = runSignalledWhileNamed(
        dir, dir.path() / "out", "", [signal](SteeredRun&, pid_t pid) { ::kill(pid, signal); }, {}, {}, blocked);
    EXPECT_EQ(r.signal, signal);
    if (HasFailure()) return;  // the run waited for the test's time limit
  }
  {
    SCOPED_TRACE("sent before the program ran");
    TempDir dir;
    const std::string jobText = job({"r.txt"});
    const fs::path jobPath = dir.write("job.txt", jobText);
    RunOptions options;
    options.blockedSignals = blocked;
    options.beforeStart = [](int pid) { ::kill(pid, SIGTERM); };
    options.timeoutSeconds = 30;
    const auto r = runExecutable({"job.txt"}, dir.path(), options);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"job.txt"});
    EXPECT_EQ(test::readFile(jobPath), jobText);
  }
}

TEST(TerminatingSignals, OnesAfterASuccessfulBatchDeletedItsJobFileAreHeldAndTheRunEndsWith0) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGXCPU}) {
    SCOPED_TRACE(signalName(signal));
    TempDir dir;
    dir.write("job.txt", job({"r.txt"}));
    RunOptions options;
    options.environment = writerShim(true);
    options.environment.push_back({"TX4_TEST_HOLD", "unlink"});
    options.environment.push_back({"TX4_TEST_PAUSE_FD", "3"});
    SteeredRun steered;
    bool heldAfterDeletion = false;
    const auto r = steered.run({"job.txt"}, dir.path(), options, [&](pid_t pid) {
      heldAfterDeletion = steered.held() && !fs::exists(dir.path() / "job.txt");
      ::kill(pid, signal);
      steered.release();
    });
    EXPECT_TRUE(heldAfterDeletion);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, test::kJobFileDeleted);
    EXPECT_TRUE(endsWithJobDone(dir.path() / "r.txt"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
  }
}

// A pipe whose reader never reads, filled to the brim: a write to it waits.
struct StalledPipe {
  int reading = -1;
  int writing = -1;
  StalledPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    reading = ends[0];
    writing = ends[1];
    const std::string block(4096, 'x');
    while (::write(writing, block.data(), block.size()) > 0) {
    }
    ::fcntl(writing, F_SETFL, ::fcntl(writing, F_GETFL) & ~O_NONBLOCK);
  }
  ~StalledPipe() {
    for (const int fd : {reading, writing})
      if (fd >= 0) ::close(fd);
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;
};

// Waits up to 30 s for the run in `folder` to delete its job file.
void waitUntilJobFileIsGone(const fs::path& folder) {
  for (int i = 0; i < 6000 && fs::exists(folder / "job.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(TerminatingSignals, OneAfterTheJobFileIsDeletedEndsARunHeldByAStalledStandardError) {
  // Once the job file is gone, its run writes a line on standard error (that
  // the job file has been deleted; a stop's warnings and status): a reader
  // that has stopped reading holds the run there, and a scheduler's signal,
  // held since the deletion, ends it as it would have ended.
  struct Case {
    const char* name;
    std::string jobText;
    int exitStatus;
  } cases[] = {
      {"a successful batch", job({"r.txt"}), 0},
      {"the stop 10007",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\nOPTIMIZATION_BEGIN 1\n",
       10007 & 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("job.txt", c.jobText);
    StalledPipe stderrPipe;
    ASSERT_GE(stderrPipe.writing, 0);
    RunOptions options;
    options.executable = "/bin/sh";
    options.passDescriptor = stderrPipe.writing;
    options.timeoutSeconds = 20;
    options.whileRunning = [&](pid_t pid) {
      waitUntilJobFileIsGone(dir.path());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(pid, SIGTERM);
    };
    const auto r = runExecutable({"-c", "exec \"$0\" \"$@\" 2>&3 3>&-", TX4_EXECUTABLE, "job.txt"}, dir.path(), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_FALSE(fs::exists(dir.path() / "job.txt"));
    if (c.exitStatus == 0) {
      EXPECT_TRUE(endsWithJobDone(dir.path() / "r.txt"));
    }
  }
}

TEST(TerminatingSignals, OneWhileASuccessfulRunWaitsForEnterEndsItWith0) {
  // The job file is gone and the signals are held: the wait for a key that
  // never comes ends on the signal, as a success, whatever the input holds
  // (a line without its end from a writer that stays open included).
  struct Case {
    const char* input;
    bool terminal;
    std::string held;
  } cases[] = {
      {"an empty pipe", false, ""},
      {"a pipe holding a line without its end", false, "abc"},
      {"a raw terminal holding a line without its end", true, "abc"},
  };
  for (const Case& c : cases) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.input) + ", " + signalName(signal));
      TempDir dir;
      dir.write("job.txt", job({"r.txt"}));
      WaitInput input;
      ASSERT_TRUE(makeWaitInput(input, c.terminal, c.held));
      RunOptions options;
      options.stdinDescriptor = input.reading;
      options.timeoutSeconds = 20;
      options.whileRunning = [&](pid_t pid) {
        waitUntilJobFileIsGone(dir.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, signal);
      };
      const auto r = runExecutable({"job.txt", "go", "wait"}, dir.path(), options);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_TRUE(endsWithJobDone(dir.path() / "r.txt"));
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
    }
  }
}

// Whether the process `pid` has ended (a zombie not yet waited for counts).
bool hasEnded(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(") ");
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
}

TEST(TerminatingSignals, OneIgnoredAtStartDoesNotEndTheWaitForEnter) {
  // A signal the program was started to ignore does nothing, also once the
  // others are held: with a team of one thread no other thread takes and
  // drops it, and it stays pending.
  for (const int signal : {SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(signalName(signal));
    TempDir dir;
    dir.write("job.txt", job({"r.txt"}));
    WaitInput input;
    ASSERT_TRUE(makeWaitInput(input, false, ""));
    RunOptions options;
    options.executable = "/bin/sh";
    options.stdinDescriptor = input.reading;
    options.environment = {{"OMP_NUM_THREADS", "1"}};
    options.timeoutSeconds = 20;
    bool endedBySignal = true;
    options.whileRunning = [&](pid_t pid) {
      waitUntilJobFileIsGone(dir.path());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(pid, signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      endedBySignal = hasEnded(pid);
      [[maybe_unused]] const ssize_t n = ::write(input.writing, "\n", 1);
    };
    const std::string trap = "trap '' " + std::to_string(signal) + "; exec \"$0\" \"$@\"";
    const auto r = runExecutable({"-c", trap, TX4_EXECUTABLE, "job.txt", "go", "wait"}, dir.path(), options);
    EXPECT_FALSE(endedBySignal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(endsWithJobDone(dir.path() / "r.txt"));
  }
}

}  // namespace
}  // namespace tx4
