// The program among files and streams that misbehave: results names of every
// kind, results that cannot be written (the batch then fails with 10018 and
// keeps its job file, whatever stops it later), a kill while the results are
// written (the terminating signals have their own tests), a
// file-size limit, other writers' temporary files seen from another pid
// namespace and on a FUSE mount, a job file replaced while
// it runs, job paths that are no regular file, a job line longer than the
// program holds, memory running out and a standard output closed by its
// reader. Each case runs the built program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "job/JobReader.h"
#include "job/Program.h"
#include "job/ProgramRuns.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

using namespace programruns;
using test::RunOptions;
using test::runExecutable;
using test::TempDir;

int low8(int status) { return status & 0xFF; }

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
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

// How the results of a run are lost: the warning's verb and the reason
// (an errno value; 0 where it depends on the system).
struct Loss {
  std::string verb;  // "create" or "write"
  int reason = 0;
};

std::string warningText(const Loss& loss, const std::string& results) {
  return "*** TX4 Warning: Unable to " + loss.verb + " results file: " + results;
}

// The records of the one-sample job when its results are written; they do
// not depend on the results name.
const std::vector<std::string>& writtenRecords() {
  static const std::vector<std::string> records = [] {
    TempDir dir;
    dir.write("job.txt", job({"r.txt"}));
    return runExecutable({"job.txt"}, dir.path(), RunOptions{}).outLines();
  }();
  return records;
}

// The one-sample job "job.txt" in `dir`, run as a driver runs it (without
// "keep"), with its results named `results`: written, or lost as `loss`
// says. Standard output is what it was before results could fail the
// batch; a loss also shows on standard error with its reason, keeps the
// job file and ends the batch with 10018.
void expectOneSampleRun(const TempDir& dir, const std::string& results, const std::optional<Loss>& loss,
                        const RunOptions& options = RunOptions{}) {
  const std::string jobText = job({results});
  dir.write("job.txt", jobText);
  ::chmod((dir.path() / "job.txt").c_str(), 0666);
  const auto r = runExecutable({"job.txt"}, dir.path(), options);
  EXPECT_FALSE(r.timedOut);
  std::vector<std::string> expected = writtenRecords();
  ASSERT_TRUE(contains(expected, " *JobDone"));
  if (!loss) {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, test::kJobFileDeleted);
    EXPECT_EQ(r.outLines(), expected);
    EXPECT_FALSE(fs::exists(dir.path() / "job.txt"));
    return;
  }
  std::replace(expected.begin(), expected.end(), std::string(" *JobDone"), " " + warningText(*loss, results));
  EXPECT_EQ(r.outLines(), expected);
  EXPECT_EQ(r.exitStatus, low8(10018));
  const std::string prefix = warningText(*loss, results) + ": ";
  if (loss->reason != 0) {
    EXPECT_EQ(r.err, prefix + std::strerror(loss->reason) + "\n10018\n");
  } else {
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n10018\n")) << r.err;
    EXPECT_EQ(test::lines(r.err).size(), 2u) << r.err;
  }
  EXPECT_EQ(test::readFile(dir.path() / "job.txt"), jobText);
}

struct ResultsCase {
  const char* name;
  // Prepares the directory; returns the results name.
  std::function<std::string(const TempDir&)> prepare;
  std::optional<Loss> loss;
  std::function<void(const fs::path&)> check;
};

TEST(ResultsTargets, EachKindOfNameThroughTheProgram) {
  const std::string longName(255, 'r');
  const auto nothingElse = [](const fs::path& d) { EXPECT_EQ(namesIn(d), std::vector<std::string>{"job.txt"}); };
  // An existing, empty folder "folder", named as `given`; it stays empty.
  const auto existingFolder = [](std::string given) {
    return [given](const TempDir& d) {
      fs::create_directory(d.path() / "folder");
      return given;
    };
  };
  const auto folderStaysEmpty = [](const fs::path& d) { EXPECT_TRUE(fs::is_empty(d / "folder")); };
  const std::vector<ResultsCase> cases = {
      {"absent file", [](const TempDir&) { return std::string("r.txt"); }, std::nullopt,
       [](const fs::path& d) {
         EXPECT_TRUE(endsWithJobDone(d / "r.txt"));
         EXPECT_EQ(namesIn(d), (std::vector<std::string>{"r.txt"}));
       }},
      {"old results replaced",
       [](const TempDir& d) {
         d.write("r.txt", "old\n");
         return std::string("r.txt");
       },
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_TRUE(endsWithJobDone(d / "r.txt"));
         EXPECT_EQ(namesIn(d), (std::vector<std::string>{"r.txt"}));
       }},
      {"255-byte name over old results",
       [longName](const TempDir& d) {
         d.write(longName, "old\n");
         return longName;
       },
       std::nullopt,
       [longName](const fs::path& d) {
         EXPECT_TRUE(endsWithJobDone(d / longName));
         EXPECT_EQ(namesIn(d), (std::vector<std::string>{longName}));
       }},
      {"link: the file it names replaced, the link kept",
       [](const TempDir& d) {
         fs::create_directory(d.path() / "data");
         d.write("data/r.txt", "old\n");
         fs::create_symlink("data/r.txt", d.path() / "link");
         return std::string("link");
       },
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(fs::read_symlink(d / "link"), "data/r.txt");
         EXPECT_TRUE(endsWithJobDone(d / "data" / "r.txt"));
         EXPECT_EQ(namesIn(d / "data"), std::vector<std::string>{"r.txt"});
       }},
      {"a temporary file that a killed run left a day ago: removed",
       [](const TempDir& d) {
         fs::create_directory(d.path() / "out");
         const fs::path left =
             d.write("out/.tx4-" + std::to_string(test::goneProcess()) + "-0.tmp", "complete results of a killed run\n");
         EXPECT_TRUE(test::dateBack(left));
         return std::string("out/r.txt");
       },
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_TRUE(endsWithJobDone(d / "out" / "r.txt"));
         EXPECT_EQ(namesIn(d / "out"), std::vector<std::string>{"r.txt"});
       }},
      {"the null device: written, not replaced", [](const TempDir& d) { return device(d, "null", 3); }, std::nullopt,
       [](const fs::path& d) { EXPECT_EQ(fs::status(d / "null").type(), fs::file_type::character); }},
      {"the full device: the write fails, not replaced", [](const TempDir& d) { return device(d, "full", 7); },
       Loss{"write", ENOSPC},
       [](const fs::path& d) { EXPECT_EQ(fs::status(d / "full").type(), fs::file_type::character); }},
      {"FIFO without a reader: not waited for, not replaced",
       [](const TempDir& d) { return ::mkfifo((d.path() / "fifo").c_str(), 0644) == 0 ? "fifo" : ""; },
       Loss{"create", ENXIO},
       [](const fs::path& d) { EXPECT_EQ(fs::status(d / "fifo").type(), fs::file_type::fifo); }},
      {"a results folder that does not exist", [](const TempDir&) { return std::string("missing/r.txt"); },
       Loss{"create", ENOENT}, nothingElse},
      {"a folder name that does not exist, ending in /", [](const TempDir&) { return std::string("missing/"); },
       Loss{"create", ENOENT}, nothingElse},
      {"an existing folder", existingFolder("folder"), Loss{"create", EISDIR}, folderStaysEmpty},
      {"an existing folder, ending in /", existingFolder("folder/"), Loss{"create", EISDIR}, folderStaysEmpty},
      {"the working folder (.)", [](const TempDir&) { return std::string("."); }, Loss{"create", EISDIR},
       nothingElse},
      {"the root folder (/)", [](const TempDir&) { return std::string("/"); }, Loss{"create", EISDIR}, nothingElse},
      {"a name in /proc", [](const TempDir&) { return std::string("/proc/self/x"); }, Loss{"create", 0},
       nothingElse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string results = c.prepare(dir);
    ASSERT_FALSE(results.empty());
    expectOneSampleRun(dir, results, c.loss);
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
  const fs::path target = dir.write("r.txt", "old results\n");
  ::chmod(target.c_str(), 0444);
  {
    // Skipped when the program cannot run as another user.
    dir.write("probe.txt", "");
    const auto probe = runExecutable({"probe.txt"}, dir.path(), options);
    if (probe.exitStatus == 254) GTEST_SKIP() << "cannot run the program as another user";
  }
  expectOneSampleRun(dir, "r.txt", Loss{"create", EACCES}, options);
  EXPECT_EQ(test::readFile(target), "old results\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read |
                                                                 fs::perms::others_read);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"job.txt", "probe.txt", "r.txt"}));
}

TEST(ResultsTargets, AFolderThatTakesNoNewFileKeepsItsOldResultsWhole) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  const fs::path target = dir.write("folder/r.txt", "old results\n");
  // The old file itself may be written; only a complete replacement may
  // take its place, and none can be made.
  const bool root = ::geteuid() == 0;
  if (root ? !test::setImmutable(dir.path() / "folder", true) : ::chmod((dir.path() / "folder").c_str(), 0555) != 0)
    GTEST_SKIP() << "the folder cannot be made to refuse new files here";
  expectOneSampleRun(dir, "folder/r.txt", Loss{"create", root ? EPERM : EACCES});
  if (root) test::setImmutable(dir.path() / "folder", false);
  ::chmod((dir.path() / "folder").c_str(), 0755);
  EXPECT_EQ(test::readFile(target), "old results\n");
  EXPECT_EQ(namesIn(dir.path() / "folder"), std::vector<std::string>{"r.txt"});
}

TEST(ResultsTargets, AFullFileSystemKeepsTheOldResultsWhole) {
  TempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "no small file system can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path target = dir.write("small/r.txt", "old results\n");
  {
    // Fills what is left.
    const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  expectOneSampleRun(dir, "small/r.txt", Loss{"write", ENOSPC});
  EXPECT_EQ(test::readFile(target), "old results\n");
  EXPECT_EQ(namesIn(small), (std::vector<std::string>{"filler", "r.txt"}));
}

TEST(ResultsTargets, LostResultsFailTheBatchAfterItsLastOptimisationWhateverTheRecordsSwitch) {
  // The first optimisation writes no records and loses its results; the
  // second writes its own. A run with "keep" and one without end alike.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep" : "no keep");
    TempDir dir;
    const std::string jobText = "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 2\nBATCH_SETTINGS_END\n" +
                                optimisation(1, "missing/r1.txt", 1, "CONTROL_WRITE_TO_STDOUT 0\n") +
                                optimisation(2, "r2.txt");
    dir.write("job.txt", jobText);
    std::vector<std::string> args = {"job.txt"};
    if (keep) args.push_back("keep");
    const auto r = runExecutable(args, dir.path(), RunOptions{});
    EXPECT_EQ(r.exitStatus, low8(10018));
    EXPECT_EQ(r.err, "*** TX4 Warning: Unable to create results file: missing/r1.txt: " +
                         std::string(std::strerror(ENOENT)) + "\n10018\n");
    const std::vector<std::string> out = r.outLines();
    EXPECT_EQ(std::count(out.begin(), out.end(), " *FinishOk"), 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), " *JobDone"), 1);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.find("Warning") != l.npos; }),
              0);
    EXPECT_TRUE(endsWithJobDone(dir.path() / "r2.txt"));
    EXPECT_EQ(test::readFile(dir.path() / "job.txt"), jobText);
  }
}

TEST(ResultsTargets, ABatchThatLostResultsKeepsItsJobFileWhateverStopsItLater) {
  // The first optimisation writes its results (into `first`), the second is
  // cut off after its identifier (10007, which deletes the job file of a
  // batch that lost nothing, with or without "keep") or missing (10005).
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    int status;
    std::string message;
    bool kept;
  };
  const std::string cut = "OPTIMIZATION_BEGIN 2\n";
  const std::vector<Case> cases = {
      {"lost, then 10007", "missing/r1.txt", cut, 10007, "*** TX4 Error: Read optimization input failed", true},
      {"written, then 10007", "r1.txt", cut, 10007, "*** TX4 Error: Read optimization input failed", false},
      {"lost, then 10005", "missing/r1.txt", "", 10005, "*** TX4 Error: Optimization missing from batch:            2",
       true},
  };
  for (const Case& c : cases) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", keep" : ""));
      TempDir dir;
      const std::string jobText = "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 2\nBATCH_SETTINGS_END\n" +
                                  optimisation(1, c.first) + c.second;
      dir.write("job.txt", jobText);
      std::vector<std::string> args = {"job.txt"};
      if (keep) args.push_back("keep");
      const auto r = runExecutable(args, dir.path(), RunOptions{});
      EXPECT_EQ(r.exitStatus, low8(c.status));
      EXPECT_TRUE(r.err.ends_with("\n" + std::to_string(c.status) + "\n") || r.err == std::to_string(c.status) + "\n")
          << r.err;
      const std::vector<std::string> out = r.outLines();
      // Each stop tells what it missed; 10007 also whether the job file went.
      const std::size_t told = 1;
      ASSERT_GE(out.size(), 2u + told);
      EXPECT_EQ(out[out.size() - 2 - told], " " + c.message);
      if (c.status == 10007) {
        EXPECT_EQ(out[out.size() - 2], " *** TX4 Warning: No line that begins with SETTINGS_BEGIN follows "
                                       "OPTIMIZATION_BEGIN on line 18." +
                                           std::string(c.kept ? "" : " The job file has been deleted."));
      } else {
        EXPECT_EQ(out[out.size() - 2], " *** TX4 Warning: The job file holds no further line that begins with "
                                       "OPTIMIZATION_BEGIN, for optimization 2 of the 2 that OPTIMIZATION_COUNT "
                                       "gives.");
      }
      EXPECT_EQ(out.back(), " *JobFailed");
      if (c.kept) {
        EXPECT_EQ(test::readFile(dir.path() / "job.txt"), jobText);
      } else {
        EXPECT_FALSE(fs::exists(dir.path() / "job.txt"));
      }
    }
  }
}

// Opens `fifo` for reading without waiting for a writer; reads then wait.
int openFifoReader(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

TEST(JobFile, IsDeletedOnlyWhileItsPathNamesTheFileThatWasRead) {
  struct Case {
    const char* name;
    std::string results;
    // Done to the job file while the program writes its results; nothing
    // when empty.
    std::function<void(const fs::path&)> during;
    // The job file afterwards: gone, or holding this text ("" for the job).
    std::optional<std::string> left;
  };
  const std::string next = "the next job, queued by a driver\n";
  const std::vector<Case> cases = {
      {"nothing happens to it: deleted", "r.txt", nullptr, std::nullopt},
      {"the same held up: deleted", "fifo", [](const fs::path&) {}, std::nullopt},
      {"a new job put under its name: left",
       "fifo",
       [&](const fs::path& job) {
         const fs::path queued = job.parent_path() / "queued";
         std::FILE* f = std::fopen(queued.c_str(), "w");
         std::fputs(next.c_str(), f);
         std::fclose(f);
         fs::rename(queued, job);
       },
       next},
      {"rewritten in place: left",
       "fifo",
       [&](const fs::path& job) {
         std::FILE* f = std::fopen(job.c_str(), "w");
         std::fputs(next.c_str(), f);
         std::fclose(f);
       },
       next},
      {"results named as the job file: the results left", "job.txt", nullptr, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Enough samples that the results fill a pipe: the program waits in
    // the middle of writing them until the test reads.
    const int samples = c.results == "fifo" ? 2000 : 1;
    const fs::path jobPath = dir.write("job.txt", job({c.results}, samples));
    int reader = -1;
    if (c.results == "fifo") {
      ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
      reader = openFifoReader(dir.path() / "fifo");
      ASSERT_GE(reader, 0);
    }
    test::RunResult r;
    std::thread run([&] { r = runExecutable({"job.txt"}, dir.path(), RunOptions{}); });
    std::string received;
    if (reader >= 0) {
      pollfd wait{reader, POLLIN, 0};
      EXPECT_EQ(::poll(&wait, 1, 60000), 1);
      c.during(jobPath);
      char buffer[65536];
      for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
      ::close(reader);
    }
    run.join();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, c.left ? "" : test::kJobFileDeleted);
    if (reader >= 0) {
      EXPECT_TRUE(received.ends_with(" *JobDone\n"));
    }
    if (!c.left) {
      EXPECT_FALSE(fs::exists(jobPath));
    } else if (c.left->empty()) {
      EXPECT_TRUE(endsWithJobDone(jobPath));
    } else {
      EXPECT_EQ(test::readFile(jobPath), *c.left);
    }
  }
}

TEST(JobFile, OneThatCannotBeDeletedIsSaidOnBothStreamsAndTheRunEndsWith0) {
  // A driver that takes the job file's going for the end of a successful run
  // learns that it stays: the last record and standard error say so, the
  // latter with the reason; the results are whole and the status is 0.
  struct Case {
    const char* name;
    std::string job;  // the job file's path from the working folder
    int reason;
    bool needsRoot;
    std::string shown;  // the path as the record shows it, when not as it is
  } cases[] = {
      // A shared spool folder: the job file is another user's.
      {"a sticky folder", "spool/job.txt", EPERM, true, ""},
      {"a folder the user may not write", "jobs/job.txt", EACCES, false, ""},
      {"a read-only file system", "jobs/job.txt", EROFS, true, ""},
      // The record stays one line.
      {"a name holding a line end", "jobs/a\nb\x1b.txt", EACCES, false, "jobs/a\\nb\\x1B.txt"},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    const std::string shown = c.shown.empty() ? c.job : c.shown;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    fs::create_directory(dir.path() / "out");
    ::chmod((dir.path() / "out").c_str(), 0777);
    const fs::path folder = dir.path() / fs::path(c.job).parent_path();
    fs::create_directory(folder);
    const std::string jobText = job({"out/r.txt"});
    const fs::path jobPath = dir.write(c.job, jobText);
    RunOptions options;
    std::vector<std::string> args = {c.job};
    if (c.reason == EPERM) {
      ::chmod(folder.c_str(), 01777);
      options.user = test::unprivilegedUser();
    } else if (c.reason == EACCES) {
      ::chmod(folder.c_str(), 0555);
      // Root deletes past permission bits: the program runs as a plain user.
      options.user = test::unprivilegedUser();
    } else {
      options.executable = TX4_LIMITS_LAUNCHER;
      args = {"--read-only", folder.string(), "--", TX4_EXECUTABLE, c.job};
    }
    const auto r = runExecutable(args, dir.path(), options);
    ::chmod(folder.c_str(), 0755);
    if (r.exitStatus == 254 || (r.exitStatus == 120 && r.err.starts_with("tx4_test_limits: "))) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot be set up here: " << r.err;
      continue;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "*** TX4 Warning: Unable to delete job file: " + shown + ": " + std::strerror(c.reason) + "\n");
    const std::vector<std::string> out = r.outLines();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], " *FinishOk");
    EXPECT_EQ(out.back(), " *** TX4 Warning: Unable to delete job file: " + shown);
    EXPECT_EQ(test::readFile(jobPath), jobText);
    EXPECT_TRUE(endsWithJobDone(dir.path() / "out" / "r.txt"));
  }
  {
    // The stop that deletes the job file says so too, before its records.
    SCOPED_TRACE("the stop 10007");
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    fs::create_directory(dir.path() / "jobs");
    const std::string jobText = "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n"
                                "OPTIMIZATION_BEGIN 1\n";
    const fs::path jobPath = dir.write("jobs/job.txt", jobText);
    ::chmod((dir.path() / "jobs").c_str(), 0555);
    RunOptions options;
    options.user = test::unprivilegedUser();
    const auto r = runExecutable({"jobs/job.txt"}, dir.path(), options);
    ::chmod((dir.path() / "jobs").c_str(), 0755);
    if (r.exitStatus != 254) {
      EXPECT_EQ(r.exitStatus, low8(10007));
      const std::vector<std::string> err = test::lines(r.err);
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.front(),
                "*** TX4 Warning: Unable to delete job file: jobs/job.txt: " + std::string(std::strerror(EACCES)));
      EXPECT_EQ(err.back(), "10007");
      const std::vector<std::string> out = r.outLines();
      const auto warning =
          std::find(out.begin(), out.end(), " *** TX4 Warning: Unable to delete job file: jobs/job.txt");
      const auto error = std::find(out.begin(), out.end(), " *** TX4 Error: Read optimization input failed");
      EXPECT_LT(warning, error) << r.out;
      EXPECT_NE(error, out.end()) << r.out;
      EXPECT_EQ(test::readFile(jobPath), jobText);
    }
  }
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

// Runs the program on "job.txt" in `dir` with the writer shim in front of it
// (anonymous files or not), holds it in `pauseAt` and sends it `signal`
// there. `during` receives the temporary files of `folder` at that moment
// (none when the writer was never held).
test::RunResult runHeldAndSignalled(const TempDir& dir, const fs::path& folder, bool anonymous,
                                    const std::string& pauseAt, int signal, std::vector<std::string>& during) {
  int pause[2] = {-1, -1};
  if (::pipe2(pause, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  RunOptions options;
  options.environment = writerShim(anonymous, pauseAt);
  options.passDescriptor = pause[1];
  options.whileRunning = [&](int pid) {
    ::close(pause[1]);
    pollfd held{pause[0], POLLIN, 0};
    char byte = 0;
    if (::poll(&held, 1, 60000) == 1 && ::read(pause[0], &byte, 1) == 1) {
      during = temporariesIn(folder);
      ::kill(pid, signal);
    } else {
      ::kill(pid, SIGKILL);
    }
  };
  const auto r = runExecutable({"job.txt"}, dir.path(), options);
  ::close(pause[0]);
  return r;
}

// Checks the end of a run that `signal` ended while it wrote `results` over
// "old results": it ended as killed by the signal, writing nothing more,
// and left the old results, no temporary file and the job file.
void expectEndedBySignal(const test::RunResult& r, int signal, const std::vector<std::string>& during,
                         const fs::path& results, const std::string& jobText, const fs::path& job) {
  EXPECT_EQ(during.size(), 1u) << "the writer was not held with a named temporary file";
  EXPECT_EQ(r.signal, signal);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::readFile(results), "old results\n");
  EXPECT_EQ(namesIn(results.parent_path()), std::vector<std::string>{results.filename()});
  EXPECT_EQ(test::readFile(job), jobText);
}

TEST(ResultsTargets, SigtermAndSigintWhileATemporaryFileHasItsNameLeaveTheOldFileAndNoTemporaryFile) {
  // The writer is held where its temporary file has a name: a named one
  // (where the file system has no anonymous files) from its creation on,
  // an anonymous one only between its naming and its renaming over the old
  // file. The signal ends the program as it ends one that has no handler.
  struct Case {
    const char* name;
    bool anonymous;
    const char* pauseAt;
  };
  const std::vector<Case> cases = {
      {"named temporary file, written", false, "fdatasync"},
      {"named temporary file, about to be renamed", false, "renameat"},
      {"anonymous file, named and about to be renamed", true, "renameat"},
  };
  for (const Case& c : cases) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(c.name) + ", " + strsignal(signal));
      TempDir dir;
      fs::create_directory(dir.path() / "out");
      const std::string jobText = job({"out/r.txt"});
      const fs::path jobPath = dir.write("job.txt", jobText);
      const fs::path results = dir.write("out/r.txt", "old results\n");
      std::vector<std::string> during;
      const auto r = runHeldAndSignalled(dir, dir.path() / "out", c.anonymous, c.pauseAt, signal, during);
      expectEndedBySignal(r, signal, during, results, jobText, jobPath);
    }
  }
}

// Temporary files in `folder` named for `pid`, as live or gone writers
// leave them: `n`, dated back a day or more when `old`, locked by this
// process (while `locks` are open) when `locked`.
void leaveTemporary(const fs::path& folder, pid_t pid, int n, bool old, bool locked, std::vector<int>& locks) {
  const fs::path file = folder / (".tx4-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp");
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("partial results\n", f);
  std::fclose(f);
  if (old) {
    ASSERT_TRUE(test::dateBack(file));
  }
  if (locked) {
    locks.push_back(::open(file.c_str(), O_RDWR));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
  }
}

TEST(ResultsTargets, ARunInAnotherPidNamespaceLeavesTheTemporaryFilesOfLiveWriters) {
  // This process is alive, but no process of a new pid namespace has its
  // pid: seen from there, its temporary files look like those of a gone
  // writer. Those it has locked, or that changed within the day (a writer
  // between creating its file and locking it), stay; an old one that nobody
  // locks goes.
  const std::string unshare = fs::exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "/bin/unshare";
  const std::vector<std::string> inNamespace = {"--pid", "--fork", "--mount-proc"};
  {
    TempDir probe;
    RunOptions options;
    options.executable = unshare;
    std::vector<std::string> args = inNamespace;
    args.push_back("/bin/true");
    if (!fs::exists(unshare) || runExecutable(args, probe.path(), options).exitStatus != 0)
      GTEST_SKIP() << "no new pid namespace can be made here";
  }
  const pid_t self = ::getpid();
  ASSERT_GT(self, 2);
  const auto temporary = [self](int n) { return ".tx4-" + std::to_string(self) + "-" + std::to_string(n) + ".tmp"; };
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous temporary" : "named temporary");
    TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    dir.write("job.txt", job({"out/r.txt"}));
    std::vector<int> locks;
    leaveTemporary(out, self, 0, false, true, locks);
    leaveTemporary(out, self, 1, false, false, locks);
    leaveTemporary(out, self, 2, true, false, locks);
    leaveTemporary(out, self, 3, true, true, locks);
    RunOptions options;
    options.executable = unshare;
    options.environment = writerShim(anonymous);
    std::vector<std::string> args = inNamespace;
    args.insert(args.end(), {TX4_EXECUTABLE, "job.txt"});
    const auto r = runExecutable(args, dir.path(), options);
    for (const int fd : locks) ::close(fd);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(endsWithJobDone(out / "r.txt"));
    std::vector<std::string> expected = {temporary(0), temporary(1), temporary(3), "r.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(out), expected);
  }
}

TEST(ResultsTargets, AJobFileAndResultsNamedLikeAGoneWritersTemporaryFilesStay) {
  // Both dated back, of a pid that no process has: only their being the job
  // file and the results name keeps them.
  TempDir dir;
  const std::string gone = std::to_string(test::goneProcess());
  const std::string jobName = ".tx4-" + gone + "-0.tmp", results = ".tx4-" + gone + "-1.tmp";
  const std::string jobText = job({results});
  const fs::path jobPath = dir.write(jobName, jobText);
  const fs::path resultsPath = dir.write(results, "old results\n");
  ASSERT_TRUE(test::dateBack(jobPath));
  ASSERT_TRUE(test::dateBack(resultsPath));
  const auto r = runExecutable({jobName, "keep"}, dir.path(), RunOptions{});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(test::readFile(jobPath), jobText);
  EXPECT_TRUE(endsWithJobDone(resultsPath));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{jobName, results}));
}

TEST(ResultsTargets, OnAFuseMountTheNamedTemporaryFileKeepsLiveWritersAndLeavesNothing) {
  // FUSE has no anonymous files: the program writes through a named
  // temporary file there, whose creation, lock, renaming and removal by a
  // signal go through the mount; so does the cleanup of other writers'.
  TempDir dir;
  fs::create_directory(dir.path() / "backing");
  const FuseMount fuse(dir.path() / "backing", dir.path() / "fuse");
  if (!fuse.mounted()) GTEST_SKIP() << "no FUSE mount can be made here (bindfs)";
  const fs::path out = dir.path() / "fuse";
  const std::string jobText = job({"fuse/r.txt"});
  const fs::path jobPath = dir.write("job.txt", jobText);
  {
    SCOPED_TRACE("written, beside other writers' temporary files");
    const pid_t gone = test::goneProcess();
    std::vector<int> locks;
    leaveTemporary(out, gone, 0, true, false, locks);
    leaveTemporary(out, gone, 1, false, false, locks);
    leaveTemporary(out, gone, 2, true, true, locks);
    const auto r = runExecutable({"job.txt", "keep"}, dir.path(), RunOptions{});
    for (const int fd : locks) ::close(fd);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(endsWithJobDone(out / "r.txt"));
    const auto name = [gone](int n) { return ".tx4-" + std::to_string(gone) + "-" + std::to_string(n) + ".tmp"; };
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{name(1), name(2), "r.txt"}));
    for (int n : {1, 2}) fs::remove(out / name(n));
  }
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    dir.write("fuse/r.txt", "old results\n");
    std::vector<std::string> during;
    const auto r = runHeldAndSignalled(dir, out, true, "fdatasync", signal, during);
    expectEndedBySignal(r, signal, during, out / "r.txt", jobText, jobPath);
  }
}

TEST(ResultsTargets, AResultsFileOverTheFileSizeLimitIsLostWith10018) {
  // The limit is over standard output's size (a file here) and under the
  // results file's.
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous temporary" : "named temporary");
    TempDir dir;
    dir.write("r.txt", "old results\n");
    RunOptions options;
    options.environment = writerShim(anonymous);
    options.beforeStart = [](int pid) {
      const rlimit limit{4096, 4096};
      ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
    };
    const std::string jobText = job({"r.txt"}, 200);
    dir.write("job.txt", jobText);
    const auto r = runExecutable({"job.txt"}, dir.path(), options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, low8(10018));
    EXPECT_EQ(r.err, "*** TX4 Warning: Unable to write results file: r.txt: " + std::string(std::strerror(EFBIG)) +
                         "\n10018\n");
    EXPECT_EQ(test::readFile(dir.path() / "r.txt"), "old results\n");
    EXPECT_EQ(test::readFile(dir.path() / "job.txt"), jobText);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"job.txt", "r.txt"}));
  }
}

TEST(ResultsTargets, TemporaryFilesNamedForPid1OrTheRunsOwnPidAreJudgedByLockAndAge) {
  // Pid 1 lives in every pid namespace (a container's main process, the
  // host's init) and a run's own pid may have been another namespace's
  // writer's: neither tells whether that writer is gone. Of such files
  // those nobody locks that have not changed for a day go.
  struct Case {
    const char* name;
    bool asPid1;
  };
  const std::vector<std::string> inNamespace = pidNamespace();
  for (const Case c : {Case{"on the host", false}, Case{"as pid 1 of a pid namespace", true}}) {
    SCOPED_TRACE(c.name);
    if (c.asPid1 && inNamespace.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no new pid namespace can be made here\n";
      continue;
    }
    TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    dir.write("job.txt", job({"out/r.txt"}));
    std::vector<int> locks;
    const auto name = [](pid_t pid, int n) { return ".tx4-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp"; };
    leaveTemporary(out, 1, 0, true, false, locks);
    leaveTemporary(out, 1, 1, false, false, locks);
    leaveTemporary(out, 1, 2, true, true, locks);
    pid_t own = 1;
    RunOptions options;
    std::vector<std::string> args = {"job.txt"};
    if (c.asPid1) {
      options.executable = inNamespace.front();
      args = {inNamespace.begin() + 1, inNamespace.end()};
      args.insert(args.end(), {TX4_EXECUTABLE, "job.txt"});
    } else {
      options.beforeStart = [&](int pid) {
        own = pid;
        leaveTemporary(out, pid, 0, true, false, locks);
        leaveTemporary(out, pid, 1, false, false, locks);
      };
    }
    const auto r = runExecutable(args, dir.path(), options);
    for (const int fd : locks) ::close(fd);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(endsWithJobDone(out / "r.txt"));
    std::vector<std::string> expected = {name(1, 1), name(1, 2), "r.txt"};
    if (own != 1) expected.push_back(name(own, 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(out), expected);
  }
}

TEST(JobPaths, PathsThatAreNoRegularFileStopAtOnceWith10001) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // makes "path" in the folder
    fs::file_type type;
    std::string reason;  // what the run says of it
  };
  const std::vector<Case> cases = {
      {"FIFO without a writer", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
       fs::file_type::fifo, "it is a FIFO, not a regular file"},
      {"directory", [](const fs::path& p) { return fs::create_directory(p); }, fs::file_type::directory,
       "it is a folder, not a file"},
      {"endless device (the zero device)",
       [](const fs::path& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 || ::symlink("/dev/zero", p.c_str()) == 0;
       },
       fs::file_type::character, "it is not a regular file"},
      {"link to a FIFO",
       [](const fs::path& p) {
         return ::mkfifo((p.parent_path() / "fifo").c_str(), 0644) == 0 && ::symlink("fifo", p.c_str()) == 0;
       },
       fs::file_type::fifo, "it is a FIFO, not a regular file"},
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
    EXPECT_EQ(r.err, test::openFailedError("path", c.reason));
    EXPECT_EQ(r.outLines(), test::openFailedRecords("path", c.reason));
    EXPECT_EQ(fs::status(dir.path() / "path").type(), c.type);
  }
}

TEST(JobPaths, APathHoldingControlCharactersIsShownOnOneLineInEveryRecord) {
  struct Case {
    std::string path;
    std::string shown;
    const char* text;  // the file's text; none: no such file
    int status;
    std::string record;  // the stop's record, before the path
  } cases[] = {
      {"no\nsuch", "no\\nsuch", nullptr, 10001, " *** TX4 Error: Open job input failed: "},
      {"tab\tand\rreturn\x7f", "tab\\tand\\rreturn\\x7F", nullptr, 10001,
       " *** TX4 Error: Open job input failed: "},
      {"a\nbatch", "a\\nbatch", "not a batch\n", 10002, " *** TX4 Error: Unable to read batch: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    if (c.text != nullptr) dir.write(c.path, c.text);
    const auto r = runExecutable({c.path}, dir.path(), RunOptions{});
    EXPECT_EQ(r.exitStatus, low8(c.status));
    const std::vector<std::string> out = r.outLines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), c.record + c.shown);
    for (const std::string& line : out) EXPECT_EQ(line.rfind(" *", 0), 0u) << line;
    if (c.status == 10001) {
      EXPECT_EQ(out, test::openFailedRecords(c.shown, std::strerror(ENOENT)));
      EXPECT_EQ(r.err, test::openFailedError(c.shown, std::strerror(ENOENT)));
    }
    EXPECT_EQ(test::lines(r.err).back(), std::to_string(c.status));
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

TEST(StandardStreams, OnesClosedWhenTheProgramStartsTakeNoneOfTheRunsFiles) {
  // A parent may start the program without a standard stream: the number is
  // free, and the first file the run opens would get the records or lines
  // meant for the stream (the OpenMP run-time's registration took standard
  // output's). Each closed one is the null device while the run writes its
  // results.
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"0<&-", {0}}, {"1>&-", {1}}, {"2>&-", {2}}, {"0<&- 1>&- 2>&-", {0, 1, 2}}};
  for (const auto& [closing, closed] : cases) {
    SCOPED_TRACE(closing);
    TempDir dir;
    dir.write("job.txt", job({"r.txt"}));
    dir.write("r.txt", "old results\n");
    int pause[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pause, O_CLOEXEC), 0);
    RunOptions options;
    options.executable = "/bin/sh";
    options.environment = writerShim(true, "renameat");
    options.passDescriptor = pause[1];
    std::vector<std::string> streams;
    options.whileRunning = [&](int pid) {
      ::close(pause[1]);
      pollfd held{pause[0], POLLIN, 0};
      char byte = 0;
      if (::poll(&held, 1, 60000) == 1 && ::read(pause[0], &byte, 1) == 1) {
        std::error_code ec;
        for (const int fd : closed)
          streams.push_back(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec));
      }
      ::kill(pid, SIGKILL);
    };
    runExecutable({"-c", std::string("exec \"$0\" \"$@\" ") + closing, TX4_EXECUTABLE, "job.txt"}, dir.path(),
                  options);
    ::close(pause[0]);
    EXPECT_EQ(streams, std::vector<std::string>(closed.size(), "/dev/null"));
  }
}

TEST(StandardOutput, ClosedByItsReaderTheBatchRunsToItsEndAndWritesEveryResultsFile) {
  TempDir dir;
  dir.write("job.txt", job({"r1.txt", "r2.txt"}, 50));
  RunOptions options;
  options.stdoutClosedByReader = true;
  const auto r = runExecutable({"job.txt"}, dir.path(), options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, test::kJobFileDeleted);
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
