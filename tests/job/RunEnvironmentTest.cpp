// The program beside other runs and under limits: what other runs leave in
// /dev/shm under its pid number (as runs in other pid namespaces do) never
// stops it, no end of a run leaves anything of it there, and under a limit
// on its address space a run completes or stops with its status and
// records, never by a signal. Each case runs the built program, or the
// program's process set-up in a child of this one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "core/Stop.h"
#include "job/Program.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::runExecutable;
using test::TempDir;

int low8(int status) { return status & 0xFF; }

// The name under which the LLVM OpenMP run-time registers a process in
// /dev/shm.
fs::path registrationName(int pid, unsigned uid) {
  return fs::path("/dev/shm") / ("__KMP_REGISTERED_LIB_" + std::to_string(pid) + "_" + std::to_string(uid));
}

// What /dev/shm holds under the pid number of a process, for any user.
std::vector<std::string> registrationsOf(int pid) {
  std::vector<std::string> names;
  const std::string prefix = "__KMP_REGISTERED_LIB_" + std::to_string(pid) + "_";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

std::string exampleJob() {
  return test::readFile(fs::path(TX4_SOURCE_DIR) / "examples" / "synthetic-small.job");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The example job in dir, run with `keep`.
RunResult runExample(const TempDir& dir, const RunOptions& options, const std::string& text = exampleJob()) {
  dir.write("job.txt", text);
  return runExecutable({"job.txt", "keep"}, dir.path(), options);
}

void expectFinished(const RunResult& r) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.outLines().empty());
  EXPECT_EQ(r.outLines().back(), " *FinishOk");
}

TEST(OpenMpRegistration, WhatAnotherRunLeftUnderThePidStopsNothingAndIsLeftAlone) {
  struct Case {
    const char* name;
    std::string contents;
    bool asAnotherUser;  // a file the run may not open: runs as a plain user
  };
  const std::vector<Case> cases = {
      {"an empty one, still being written", "", false},
      {"one of an unknown format", "garbage", false},
      {"one of a run that has ended", "0x1000-cafe0001-libomp.so.5", false},
      {"one the run may not open", "0x1000-cafe0001-libomp.so.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunOptions options;
    if (c.asAnotherUser) {
      if (::geteuid() != 0) continue;
      options.user = test::unprivilegedUser();
      ::chmod(dir.path().c_str(), 0777);
    }
    const unsigned uid = options.user >= 0 ? static_cast<unsigned>(options.user) : ::getuid();
    fs::path name;
    std::string contents = c.contents;
    bool planted = false;
    options.beforeStart = [&](int pid) {
      name = registrationName(pid, uid);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) {
        // A file that an earlier process with this pid left stands in.
        contents = test::readFile(name);
        return;
      }
      planted = true;
      ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
      ::close(fd);
    };
    const RunResult r = runExample(dir, options);
    if (!(c.asAnotherUser && r.exitStatus == 254)) {  // 254: this process cannot change its user
      expectFinished(r);
      EXPECT_TRUE(fs::exists(dir.path() / "synthetic-small.rslt"));
      EXPECT_TRUE(fs::exists(name));
      EXPECT_EQ(test::readFile(name), contents);
    }
    if (planted) fs::remove(name);
  }
}

TEST(OpenMpRegistration, RunsWithTheSamePidInPidNamespacesOfTheirOwnShareDevShm) {
  if (std::system("/usr/bin/unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cannot make a pid namespace here";
  // Each run is pid 1 of its namespace, with a /proc of its own as in a
  // container; an empty registration under that pid is what a run that is
  // starting leaves for a moment.
  const fs::path name = registrationName(1, ::getuid());
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const bool planted = fd >= 0;
  if (planted) ::close(fd);
  const auto run = [] {
    TempDir dir;
    RunOptions options;
    options.executable = "/usr/bin/unshare";
    dir.write("job.txt", exampleJob());
    return runExecutable({"--pid", "--fork", "--mount-proc", TX4_EXECUTABLE, "job.txt", "keep"}, dir.path(), options);
  };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  expectFinished(first.get());
  expectFinished(second.get());
  if (planted) {
    EXPECT_EQ(fs::file_size(name), 0u);
    fs::remove(name);
  }
}

// What a process leaves in /dev/shm under its pid number: the files there
// at its end that were not there, or not the same, at its start (an earlier
// process with the same pid may have left some).
struct RegistrationWatch {
  int pid = 0;
  std::map<std::string, std::string> before;
  static std::map<std::string, std::string> contents(int pid) {
    std::map<std::string, std::string> files;
    for (const std::string& name : registrationsOf(pid)) files[name] = test::readFile(fs::path("/dev/shm") / name);
    return files;
  }
  void start(int child) {
    pid = child;
    before = contents(pid);
  }
  std::vector<std::string> added() const {
    std::vector<std::string> names;
    for (const auto& [name, text] : contents(pid)) {
      const auto was = before.find(name);
      if (was == before.end() || was->second != text) names.push_back(name);
    }
    return names;
  }
};

// Runs `body` in a child of this process with its output dropped; returns
// what it added to /dev/shm once it has ended.
std::vector<std::string> addedByChild(const std::function<void()>& body) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    body();
    std::_Exit(0);
  }
  ::close(gate[0]);
  RegistrationWatch watch;
  watch.start(pid);
  ::close(gate[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  return watch.added();
}

TEST(OpenMpRegistration, NoEndOfARunLeavesAnythingInDevShm) {
  struct ProgramEnd {
    const char* name;
    std::string job;
    int status;
  };
  const std::string job = exampleJob();
  const std::vector<ProgramEnd> programEnds = {
      {"a finished batch", job, 0},
      {"a batch whose results are lost", replaced(job, "OUTPUT_RESULTS synthetic-small.rslt", "OUTPUT_RESULTS missing/r.rslt"),
       10018},
      {"a block cut off after a finished optimisation",
       replaced(job, "OPTIMIZATION_COUNT 1", "OPTIMIZATION_COUNT 2") + "OPTIMIZATION_BEGIN 2\n", 10007},
  };
  for (const ProgramEnd& e : programEnds) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    RunOptions options;
    RegistrationWatch watch;
    options.beforeStart = [&watch](int child) { watch.start(child); };
    const RunResult r = runExample(dir, options, e.job);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, low8(e.status)) << r.err;
    EXPECT_EQ(watch.added(), std::vector<std::string>{});
  }

  // Stops on a worker thread end the process at once (_Exit), past every
  // destructor.
  const auto onWorker = [](const std::function<void()>& stop) {
    return [stop] {
      prepareProcess();
#pragma omp parallel num_threads(2)
      {
        if (omp_get_thread_num() == 1) stop();
      }
    };
  };
  const struct {
    const char* name;
    std::function<void()> body;
  } processEnds[] = {
      {"a solver stop on a worker thread", onWorker([] { stopProgram(50001); })},
      {"memory running out on a worker thread", onWorker([] { throw std::bad_alloc(); })},
  };
  for (const auto& e : processEnds) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(addedByChild(e.body), std::vector<std::string>{});
  }
}

// The file that the run-time maps for its registration is the one the
// program made before the run-time started, given its blocks then: from a
// memory file, and from a named file where neither memory files nor unnamed
// temporaries can be had. (The run-time itself only sizes the file, and a
// page that its file system cannot supply when the run-time writes to it
// ends the process by SIGBUS.)
TEST(OpenMpRegistration, TheRunTimeMapsTheFileMadeForItBeforeItStartedWithItsBlocks) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (const std::vector<std::string>& refusals : {std::vector<std::string>{}, {"--no-memfd", "--no-tmpfile"}}) {
    SCOPED_TRACE(refusals.empty() ? "memory file" : "named file");
    TempDir dir;
    dir.write("job.txt", exampleJob());
    const fs::path log = dir.path() / "files.log";
    RunOptions options;
    options.executable = TX4_LIMITS_LAUNCHER;
    options.environment = {
        {"LD_PRELOAD", TX4_WRITER_SHIM},
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                             "verify_asan_link_order=0"},
        {"TX4_TEST_MAPPING_LOG", log.string()}};
    std::vector<std::string> args = refusals;
    args.insert(args.end(), {"--", TX4_EXECUTABLE, "job.txt", "keep"});
    const RunResult r = runExecutable(args, dir.path(), options);
    if (r.exitStatus == 120 && r.err.rfind("tx4_test_limits: ", 0) == 0) GTEST_SKIP() << r.err;
    expectFinished(r);
    std::vector<std::string> blocks, mapped;
    std::istringstream lines(test::readFile(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("blocks ", 0) == 0) blocks.push_back(line.substr(7));
      if (line.rfind("mapped ", 0) == 0) mapped.push_back(line.substr(7));
    }
    ASSERT_EQ(blocks.size(), 1u) << test::readFile(log);
    // Mapped when registered and again when unregistered: each time the
    // same device and inode, with blocks allocated.
    ASSERT_FALSE(mapped.empty()) << test::readFile(log);
    for (const std::string& m : mapped) {
      EXPECT_EQ(m.rfind(blocks[0] + " ", 0), 0u) << test::readFile(log);
      EXPECT_NE(m.substr(blocks[0].size() + 1), "0") << test::readFile(log);
    }
  }
}

TEST(AddressSpaceLimit, ARunCompletesOrStopsWithItsRecordsNeverByASignal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here allows";
#else
  TempDir reference;
  expectFinished(runExample(reference, RunOptions{}));
  const std::string results = test::readFile(reference.path() / "synthetic-small.rslt");
  ASSERT_FALSE(results.empty());

  // From 64 MiB up the job, which needs a few MiB of its own, completes;
  // below that it may stop where its memory runs out. Every region gets the team it asks
  // for, whatever the load of the machine, so every thread is made.
  const long long MiB = 1 << 20;
  for (const long long limit : {12 * MiB, 16 * MiB, 24 * MiB, 32 * MiB, 48 * MiB, 64 * MiB, 96 * MiB, 256 * MiB}) {
    SCOPED_TRACE(std::to_string(limit / MiB) + " MiB");
    TempDir dir;
    RunOptions options;
    options.addressSpaceLimit = limit;
    options.environment = {{"KMP_DYNAMIC_MODE", "thread_limit"}};
    RegistrationWatch watch;
    options.beforeStart = [&watch](int child) { watch.start(child); };
    const RunResult r = runExample(dir, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(watch.added(), std::vector<std::string>{});
    if (limit >= 64 * MiB || r.exitStatus == 0) {
      expectFinished(r);
      EXPECT_EQ(test::readFile(dir.path() / "synthetic-small.rslt"), results);
      continue;
    }
    // Memory ran out: the sample arrays' own stop, or 10015 anywhere else.
    const std::vector<std::string> out = r.outLines();
    ASSERT_GE(out.size(), 2u) << r.err;
    EXPECT_EQ(out.back(), " *JobFailed");
    if (r.exitStatus == low8(10008)) {
      EXPECT_EQ(r.err, "10008\n");
      EXPECT_EQ(out[out.size() - 2].rfind(" *** TX4 Error: Sample allocation failed: ", 0), 0u) << out[out.size() - 2];
    } else {
      EXPECT_EQ(r.exitStatus, low8(10015)) << r.err;
      EXPECT_EQ(r.err, "10015\n");
      EXPECT_EQ(out[out.size() - 2], " *** TX4 Error: Out of memory.");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "synthetic-small.rslt"));
  }
#endif
}

}  // namespace
}  // namespace tx4
