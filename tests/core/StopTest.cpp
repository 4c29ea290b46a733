// The stop routine: unwinding on the main thread, immediate end from the
// threads of a parallel region.
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/Output.h"
#include "core/Stop.h"
#include "support/ConcurrentStops.h"
#include "support/HeapAllocationCount.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

TEST(Stop, MainThreadStopUnwindsWithItsStatus) {
  for (int status : {348, 10001, 20005, 40003}) {
    try {
      stopProgram(status);
      FAIL() << "a stop must not return";
    } catch (const StopRequest& stop) {
      EXPECT_EQ(stop.status, status);
    }
  }
}

// A results file named after the test process, so that the death-test child
// (its own process) finds the same name.
std::string resultsPath(pid_t testProcess) {
  return (std::filesystem::temp_directory_path() / ("tx4_stop_results_" + std::to_string(testProcess))).string();
}

TEST(StopDeathTest, WorkerStopFlushesTheResultsFileAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = resultsPath(getpid());
  const auto run = [] {
    std::FILE* results = std::fopen(resultsPath(getppid()).c_str(), "w");
    if (results == nullptr) std::_Exit(1);
    std::fputs("*ResultCoeff kept\n", results);  // still in the stdio buffer
    registerOpenResultsFile(results);
#pragma omp parallel num_threads(2)
    {
      if (omp_get_thread_num() == 1) stopProgram(50001);
    }
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(50001 & 255), ::testing::MatchesRegex("50001\n"));
  EXPECT_EQ(test::readFile(path), "*ResultCoeff kept\n");
  std::filesystem::remove(path);
}

TEST(StopDeathTest, StopsFromSeveralThreadsAtOnceWriteOneStatusLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
#pragma omp parallel num_threads(4)
    { stopProgram(40000 + omp_get_thread_num()); }
  };
  const auto endedWithOneOfTheStatuses = [](int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) >= (40000 & 255) && WEXITSTATUS(status) <= (40003 & 255);
  };
  EXPECT_EXIT(run(), endedWithOneOfTheStatuses, ::testing::MatchesRegex("4000[0-3]\n"));
}

// Whichever stop comes first is the only one: one status line, its exit
// status, its records and no other stop's.
TEST(StopDeathTest, StopsOnSeveralThreadsAtOnceEndTheProcessOnceWithTheFirst) {
  using Go = std::function<void()>;
  const auto stop = [](int status) {
    return test::Stopper{status, "", [status](const Go& go) {
                           go();
                           stopProgram(status);
                         }};
  };
  const auto fail = [](int status, const char* message) {
    return test::Stopper{status, std::string(" ") + message + "\n *JobFailed\n", [=](const Go& go) {
                           go();
                           failJob(true, status, FreeRecord(message));
                         }};
  };
  // The entry point after a stop has unwound to it: the status line, then
  // the return from main.
  const test::Stopper entryPoint{10005, "",
                                 [](const Go& go) {
                                   go();
                                   try {
                                     stopProgram(10005);
                                   } catch (const StopRequest& stop) {
                                     std::exit(finishStop(stop.status));
                                   }
                                 },
                                 true};
  const struct {
    const char* name;
    std::vector<test::Stopper> stoppers;
  } cases[] = {
      {"two solver stops", {stop(40001), stop(50001)}},
      {"a failure with records and a solver stop", {fail(30001, "*** TX4 Error: Unresolved coefficient links!"), stop(40003)}},
      {"two failures with records",
       {fail(30001, "*** TX4 Error: Unresolved coefficient links!"), fail(60001, "*** TX4 Error: No parameters to optimize.")}},
      {"the entry point and a solver stop", {entryPoint, stop(40001)}},
      {"four at once",
       {stop(40001), stop(50001), fail(30001, "*** TX4 Error: Unresolved coefficient links!"),
        fail(60002, "*** TX4 Error: No combinations allowed.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::expectOneStopPerProcess(c.stoppers, 64);
  }
}

// A stop may come from memory running out: its end takes nothing from the
// heap.
TEST(StopDeathTest, EndingAStopAllocatesNothing) {
  const test::ChildEnd end = test::runInChild([] {
    const long before = test::heapAllocations.load();
    finishStop(40001);
    std::_Exit(test::heapAllocations.load() == before ? 0 : 1);
  });
  ASSERT_FALSE(end.timedOut);
  EXPECT_TRUE(WIFEXITED(end.waitStatus) && WEXITSTATUS(end.waitStatus) == 0) << end.waitStatus;
  EXPECT_EQ(end.err, "40001\n");
}

TEST(StopDeathTest, StopFromAPlainThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    std::thread worker([] { stopProgram(40003); });
    worker.join();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(40003 & 255), ::testing::MatchesRegex("40003\n"));
}

}  // namespace
}  // namespace tx4
