// Stops and uncaught exceptions on several threads at once end the process
// once: one status line, its exit status, its records and no other's.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Output.h"
#include "core/Stop.h"
#include "job/Program.h"
#include "support/ConcurrentStops.h"

namespace tx4 {
namespace {

using test::Stopper;
using Go = std::function<void()>;

Stopper solverStop(int status) {
  return Stopper{status, "", [status](const Go& go) {
                   go();
                   stopProgram(status);
                 }};
}

Stopper linkFailure() {
  return Stopper{30001, " *** TX4 Error: Unresolved coefficient links!\n *JobFailed\n", [](const Go& go) {
                   go();
                   failJob(true, 30001, FreeRecord("*** TX4 Error: Unresolved coefficient links!"));
                 }};
}

// An exception that leaves its thread: the search for a handler takes a
// while before the process-wide handler runs.
Stopper uncaughtFailure(const char* what) {
  return Stopper{10016, std::string(" *** TX4 Error: Internal failure: ") + what + "\n *JobFailed\n",
                 [what](const Go& go) {
                   go();
                   throw std::runtime_error(what);
                 }};
}

// The same failure released just as the handler is entered, so that it
// meets the other stops' guards head on.
Stopper terminatingFailure(const char* what) {
  return Stopper{10016, std::string(" *** TX4 Error: Internal failure: ") + what + "\n *JobFailed\n",
                 [what](const Go& go) {
                   try {
                     throw std::runtime_error(what);
                   } catch (...) {
                     go();
                     std::terminate();
                   }
                 }};
}

Stopper terminatingOutOfMemory() {
  return Stopper{10015, " *** TX4 Error: Out of memory.\n *JobFailed\n", [](const Go& go) {
                   try {
                     throw std::bad_alloc();
                   } catch (...) {
                     go();
                     std::terminate();
                   }
                 }};
}

// The entry point after a stop has unwound to it: the status line, then the
// return from main.
Stopper entryPointStop(int status) {
  return Stopper{status, "",
                 [status](const Go& go) {
                   go();
                   try {
                     stopProgram(status);
                   } catch (const StopRequest& stop) {
                     std::exit(finishStop(stop.status));
                   }
                 },
                 true};
}

TEST(ConcurrentStops, AStopAndUncaughtExceptionsOnOtherThreadsEndTheProcessOnceWithTheFirst) {
  const struct {
    const char* name;
    std::vector<Stopper> stoppers;
  } cases[] = {
      {"a solver stop and an uncaught exception", {solverStop(40001), uncaughtFailure("boom")}},
      {"a solver stop and the handler", {solverStop(40001), terminatingFailure("boom")}},
      {"a failure with records and the handler", {linkFailure(), terminatingOutOfMemory()}},
      {"the handler on two threads", {terminatingFailure("first"), terminatingOutOfMemory()}},
      {"the entry point and the handler", {entryPointStop(10005), terminatingFailure("late")}},
      {"four at once", {solverStop(50001), linkFailure(), uncaughtFailure("boom"), terminatingOutOfMemory()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::expectOneStopPerProcess(c.stoppers, 64, [] { prepareProcess(); });
  }
}

// An exception on the thread whose stop has already written the status line
// (at the end of the process, after the entry point returned the status)
// changes neither the status nor what was written.
TEST(ConcurrentStops, AnExceptionAfterTheStopKeepsItsStatusAndWritesNothingMore) {
  const test::ChildEnd end = test::runInChild([] {
    prepareProcess();
    finishStop(10005);
    try {
      throw std::runtime_error("at exit");
    } catch (...) {
      std::terminate();
    }
  });
  ASSERT_FALSE(end.timedOut);
  ASSERT_TRUE(WIFEXITED(end.waitStatus));
  EXPECT_EQ(WEXITSTATUS(end.waitStatus), 10005 & 255);
  EXPECT_EQ(end.err, "10005\n");
  EXPECT_EQ(end.out, "");
}

}  // namespace
}  // namespace tx4
