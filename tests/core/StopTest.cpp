// The stop routine: unwinding on the main thread, immediate end from the
// threads of a parallel region.
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/Stop.h"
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
