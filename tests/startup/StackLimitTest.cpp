// The program under a stack limit (ulimit -s): a run completes, or stops
// with its status and record before it does anything; never by a signal.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "startup/StackLimit.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::TempDir;

TEST(StackLimit, BelowTheNeedTheRunStopsWith10016AndItsRecordBeforeAnything) {
  const std::string jobText = test::readFile(fs::path(TX4_SOURCE_DIR) / "examples" / "synthetic-small.job");
  struct Case {
    rlim_t kib;
    bool completes;
  } cases[] = {{16, false}, {32, false}, {kStackNeedBytes / 1024, false}, {8192, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("ulimit -s " + std::to_string(c.kib));
    TempDir dir;
    const fs::path jobPath = dir.write("job.txt", jobText);
    // In an empty environment, so that what the start uses does not depend
    // on this one (a limit of a few KiB beyond it leaves the dynamic loader
    // itself no room).
    RunOptions options;
    options.executable = "/usr/bin/env";
    options.beforeStart = [&c](int pid) {
      const rlimit stack{c.kib * 1024, RLIM_INFINITY};
      ::prlimit(pid, RLIMIT_STACK, &stack, nullptr);
    };
    const auto r = test::runExecutable({"-i", TX4_EXECUTABLE, "job.txt"}, dir.path(), options);
    EXPECT_EQ(r.signal, 0);
    if (c.completes) {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_FALSE(fs::exists(jobPath));
      continue;
    }
    EXPECT_EQ(r.exitStatus, 10016 & 0xFF);
    EXPECT_EQ(r.outLines(),
              (std::vector<std::string>{" *** TX4 Error: Internal failure: stack limit too small: " +
                                            std::to_string(c.kib) + " KiB (the run needs " +
                                            std::to_string(kStackNeedBytes / 1024) +
                                            " KiB more than its arguments and environment)",
                                        " *JobFailed"}));
    EXPECT_EQ(r.err, "10016\n");
    EXPECT_EQ(test::readFile(jobPath), jobText);
  }
}

}  // namespace
}  // namespace tx4
