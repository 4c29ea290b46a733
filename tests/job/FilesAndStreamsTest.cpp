// The program among files and streams that misbehave: results names of every
// kind, a kill while the results are written, job paths that are no regular
// file, a job line longer than the program holds, memory running out and a
// standard output closed by its reader. Each case runs the built program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "job/JobReader.h"
#include "job/Program.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::runExecutable;
using test::TempDir;

int low8(int status) { return status & 0xFF; }

// A job of one optimisation: one log row, one mineral, `samples` samples,
// its results named `results`.
std::string optimisation(int identifier, const std::string& results, int samples = 1) {
  std::string text = "OPTIMIZATION_BEGIN " + std::to_string(identifier) + "\nSETTINGS_BEGIN\nINPUT_SAMPLE_COUNT " +
                     std::to_string(samples) + "\nINPUT_USE_SAMPLE_RANGE 1 " + std::to_string(samples) +
                     "\nMODEL_NUMS_LOG_AUTO_ROWS 1 0\nMODEL_NUM_MINERALS_COLUMNS 1\nMODEL_MINIMUM_VALUE 1\n"
                     "MODEL_MAXIMUM_VALUE 1\nMODEL_INITIAL_VALUE 1\nOUTPUT_RESULTS " + results +
                     "\nSETTINGS_END\nDATA_BEGIN samples\n";
  for (int i = 0; i < samples; ++i) text += "1 0 0 0 0 0 0 0 0 100 1 1 -1\n";
  return text;
}

std::string job(const std::vector<std::string>& results, int samples = 1) {
  std::string text = "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT " + std::to_string(results.size()) +
                     "\nBATCH_SETTINGS_END\n";
  for (std::size_t i = 0; i < results.size(); ++i) text += optimisation(static_cast<int>(i) + 1, results[i], samples);
  return text;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool endsWithJobDone(const fs::path& file) {
  const std::vector<std::string> l = test::lines(test::readFile(file));
  return !l.empty() && l.back() == " *JobDone";
}

// `name` in the folder for the memory device of the given minor number: a
// copy of the device node where nodes can be made (so that a fault could
// only ever replace the copy), else a link to the device itself (where the
// program cannot replace a node either).
std::string device(const TempDir& dir, const std::string& name, unsigned minor) {
  const fs::path path = dir.path() / name;
  static const char* const devices[] = {"", "/dev/mem", "/dev/kmem", "/dev/null", "/dev/port", "/dev/zero",
                                        "", "/dev/full"};
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return name;
  return ::symlink(devices[minor], path.c_str()) == 0 ? name : "";
}

struct ResultsCase {
  const char* name;
  // Prepares the directory; returns the results name, or "" when the case
  // cannot be set up here.
  std::function<std::string(const TempDir&)> prepare;
  // The warning written instead of " *JobDone", or "" for none.
  std::string warning;
  std::function<void(const fs::path&)> check;
};

TEST(ResultsTargets, EachKindOfNameThroughTheProgram) {
  const std::string longName(255, 'r');
  const std::vector<ResultsCase> cases = {
      {"absent file", [](const TempDir&) { return std::string("r.txt"); }, "",
       [](const fs::path& d) {
         EXPECT_TRUE(endsWithJobDone(d / "r.txt"));
         EXPECT_EQ(namesIn(d), (std::vector<std::string>{"job.txt", "r.txt"}));
       }},
      {"old results replaced",
       [](const TempDir& d) {
         d.write("r.txt", "old\n");
         return std::string("r.txt");
       },
       "",
       [](const fs::path& d) {
         EXPECT_TRUE(endsWithJobDone(d / "r.txt"));
         EXPECT_EQ(namesIn(d), (std::vector<std::string>{"job.txt", "r.txt"}));
       }},
      {"255-byte name over old results",
       [longName](const TempDir& d) {
         d.write(longName, "old\n");
         return longName;
       },
       "",
       [longName](const fs::path& d) {
         EXPECT_TRUE(endsWithJobDone(d / longName));
         EXPECT_EQ(namesIn(d), (std::vector<std::string>{"job.txt", longName}));
       }},
      {"link: the file it names replaced, the link kept",
       [](const TempDir& d) {
         fs::create_directory(d.path() / "data");
         d.write("data/r.txt", "old\n");
         fs::create_symlink("data/r.txt", d.path() / "link");
         return std::string("link");
       },
       "",
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(fs::read_symlink(d / "link"), "data/r.txt");
         EXPECT_TRUE(endsWithJobDone(d / "data" / "r.txt"));
         EXPECT_EQ(namesIn(d / "data"), std::vector<std::string>{"r.txt"});
       }},
      {"FIFO without a reader: not waited for, not replaced",
       [](const TempDir& d) { return ::mkfifo((d.path() / "fifo").c_str(), 0644) == 0 ? "fifo" : ""; },
       " *** TX4 Warning: Unable to create results file: fifo",
       [](const fs::path& d) { EXPECT_EQ(fs::status(d / "fifo").type(), fs::file_type::fifo); }},
      {"the null device: written, not replaced",
       [](const TempDir& d) { return device(d, "null", 3); }, "",
       [](const fs::path& d) { EXPECT_EQ(fs::status(d / "null").type(), fs::file_type::character); }},
      {"the full device: the write fails, not replaced", [](const TempDir& d) { return device(d, "full", 7); },
       " *** TX4 Warning: Unable to write results file: full",
       [](const fs::path& d) { EXPECT_EQ(fs::status(d / "full").type(), fs::file_type::character); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string results = c.prepare(dir);
    ASSERT_FALSE(results.empty());
    dir.write("job.txt", job({results}));
    const auto r = runExecutable({"job.txt", "keep"}, dir.path(), RunOptions{});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    const std::vector<std::string> out = r.outLines();
    EXPECT_TRUE(contains(out, " *FinishOk"));
    if (c.warning.empty()) {
      EXPECT_TRUE(contains(out, " *JobDone"));
    } else {
      EXPECT_TRUE(contains(out, c.warning));
      EXPECT_FALSE(contains(out, " *JobDone"));
    }
    c.check(dir.path());
  }
}

TEST(ResultsTargets, AResultsFileTheUserMayNotWriteIsLeftUntouched) {
  TempDir dir;
  RunOptions options;
  if (::geteuid() == 0) {
    // Root writes past permission bits: the program runs as a plain user.
    options.user = test::unprivilegedUser();
    ::chmod(dir.path().c_str(), 0777);
  }
  dir.write("job.txt", job({"r.txt"}));
  const fs::path target = dir.write("r.txt", "old results\n");
  ::chmod(target.c_str(), 0444);
  ::chmod((dir.path() / "job.txt").c_str(), 0666);
  const auto r = runExecutable({"job.txt"}, dir.path(), options);
  if (r.exitStatus == 254) GTEST_SKIP() << "cannot run the program as another user";
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::vector<std::string> out = r.outLines();
  EXPECT_TRUE(contains(out, " *** TX4 Warning: Unable to create results file: r.txt"));
  EXPECT_FALSE(contains(out, " *JobDone"));
  EXPECT_TRUE(contains(out, " *FinishOk"));
  EXPECT_EQ(test::readFile(target), "old results\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read |
                                                                 fs::perms::others_read);
  // The batch ran to its end: the job file is gone, nothing else was made.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.txt"});
}

// True once the process holds an open file in `dir` that has no name there
// (the results being written).
bool writingAnonymousFileIn(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(dir.string() + "/", 0) == 0 && target.find("(deleted)") != std::string::npos)
      return true;
  }
  return false;
}

TEST(ResultsTargets, AKillWhileTheResultsAreWrittenLeavesTheOldFileAndNoTemporaryFile) {
  for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    dir.write("job.txt", job({"r.txt"}, 200000));
    dir.write("r.txt", "old results\n");
    const std::string exe = TX4_EXECUTABLE;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (::chdir(dir.path().c_str()) != 0) _exit(250);
      ::execl(exe.c_str(), exe.c_str(), "job.txt", "keep", static_cast<char*>(nullptr));
      _exit(252);
    }
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (writingAnonymousFileIn(pid, dir.path())) {
        caught = true;
        ::kill(pid, signal);
        break;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    if (!caught) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the results were never seen being written";
      continue;
    }
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(test::readFile(dir.path() / "r.txt"), "old results\n");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"job.txt", "r.txt"}));
  }
}

TEST(JobPaths, PathsThatAreNoRegularFileStopAtOnceWith10001) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // makes "path" in the folder
    fs::file_type type;
  };
  const std::vector<Case> cases = {
      {"FIFO without a writer", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
       fs::file_type::fifo},
      {"directory", [](const fs::path& p) { return fs::create_directory(p); }, fs::file_type::directory},
      {"endless device (the zero device)",
       [](const fs::path& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 || ::symlink("/dev/zero", p.c_str()) == 0;
       },
       fs::file_type::character},
      {"link to a FIFO",
       [](const fs::path& p) {
         return ::mkfifo((p.parent_path() / "fifo").c_str(), 0644) == 0 && ::symlink("fifo", p.c_str()) == 0;
       },
       fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(c.make(dir.path() / "path"));
    RunOptions options;
    options.timeoutSeconds = 30;
    const auto r = runExecutable({"path"}, dir.path(), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, low8(10001));
    EXPECT_EQ(r.err, "10001\n");
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{" *** TX4 Error: Open job input failed: path", " *JobFailed"}));
    EXPECT_EQ(fs::status(dir.path() / "path").type(), c.type);
  }
}

TEST(JobPaths, ALinkToAJobFileRuns) {
  TempDir dir;
  dir.write("job.txt", job({"r.txt"}));
  fs::create_symlink("job.txt", dir.path() / "link");
  const auto r = runExecutable({"link", "keep"}, dir.path(), RunOptions{});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(endsWithJobDone(dir.path() / "r.txt"));
}

// A sparse file of `size` zero bytes: one line with no line end.
fs::path sparseFile(const TempDir& dir, const std::string& name, off_t size) {
  const fs::path path = dir.path() / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

TEST(JobPaths, ALineLongerThanTheProgramHoldsStopsWith10014) {
  TempDir dir;
  // A header, then a line one byte longer than the longest the reader holds.
  const fs::path path = sparseFile(dir, "job.txt", static_cast<off_t>(JobReader::kMaxRecordLength) + 1);
  const auto r = runExecutable({"job.txt"}, dir.path(), RunOptions{});
  EXPECT_EQ(r.exitStatus, low8(10014));
  EXPECT_EQ(r.err, "10014\n");
  EXPECT_EQ(r.outLines(),
            (std::vector<std::string>{" *** TX4 Error: Job file line too long: job.txt", " *JobFailed"}));
  EXPECT_TRUE(fs::exists(path));
}

TEST(JobPaths, MemoryRunningOutStopsWith10015) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  TempDir dir;
  // A line of 160 MB, held in a process limited to 128 MB of address space.
  const fs::path path = sparseFile(dir, "job.txt", 160'000'000);
  RunOptions options;
  options.addressSpaceLimit = 128LL << 20;
  const auto r = runExecutable({"job.txt"}, dir.path(), options);
  EXPECT_EQ(r.exitStatus, low8(10015));
  EXPECT_EQ(r.err, "10015\n");
  EXPECT_EQ(r.outLines(), (std::vector<std::string>{" *** TX4 Error: Out of memory.", " *JobFailed"}));
  EXPECT_TRUE(fs::exists(path));
#endif
}

TEST(StandardOutput, ClosedByItsReaderTheBatchRunsToItsEndAndWritesEveryResultsFile) {
  TempDir dir;
  dir.write("job.txt", job({"r1.txt", "r2.txt"}, 50));
  RunOptions options;
  options.stdoutClosedByReader = true;
  const auto r = runExecutable({"job.txt"}, dir.path(), options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(endsWithJobDone(dir.path() / "r1.txt"));
  EXPECT_TRUE(endsWithJobDone(dir.path() / "r2.txt"));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"r1.txt", "r2.txt"}));
}

TEST(UncaughtExceptionsDeathTest, LeavingAParallelRegionEndWithTheirStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto throwInRegion = [](auto exception) {
    prepareProcess();
#pragma omp parallel num_threads(2)
    {
      throw exception;
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(throwInRegion(std::bad_alloc()), ::testing::ExitedWithCode(low8(10015)), "10015");
  EXPECT_EXIT(throwInRegion(std::runtime_error("broken")), ::testing::ExitedWithCode(low8(10016)), "10016");
}

}  // namespace
}  // namespace tx4
