// The thread creation of the OpenMP team at start-up (startup/Interposers.h):
// a thread the C library refuses while the team is made is tried again for a
// moment, which lets a place another process frees meanwhile serve, and then
// handed to the caller's stop; outside the team's creation a refusal is the
// C library's, at once. The refusals come from a limit on the user's
// processes, in a child process of a user of the test's own.
#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "startup/Interposers.h"

namespace tx4 {
namespace {

std::atomic<int> refusal{0};
void recordRefusal(int error) { refusal.store(error); }

void* doNothing(void*) { return nullptr; }

// Holds a place of the user's processes for 30 ms, then gives it up (the
// team's creation tries again for 100 ms).
void* holdAPlaceAMoment(void*) {
  const timespec moment{0, 30000000};
  ::nanosleep(&moment, nullptr);
  return nullptr;
}

// What the child found, as its exit status.
enum Finding {
  kAsExpected = 0,
  kNoUser = 1,
  kNoLimit = 2,
  kNoHelper = 3,
  kNotRefusedAtFirst = 4,     // the limit did not bind
  kRefusedAfterAll = 5,       // the freed place did not serve
  kStopCalledAfterSuccess = 6,
  kNotHandedToTheStop = 7,
  kStopCalledOutside = 8,
};

// Runs `body` in a child process of a user of the test's own, which the
// process limit binds (it does not bind root), with `limit` processes.
int inChildWithProcessLimit(rlim_t limit, Finding (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto user = static_cast<uid_t>(60000 + ::getpid() % 5000);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(kNoUser);
    const rlimit processes{limit, limit};
    if (::setrlimit(RLIMIT_NPROC, &processes) != 0) ::_exit(kNoLimit);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// One place, taken by a thread that gives it up a moment later: the team's
// thread, refused at first, is made on a later try, and the stop is not
// called.
Finding aPlaceFreedMeanwhileServes() {
  pthread_t helper, thread;
  if (::pthread_create(&helper, nullptr, holdAPlaceAMoment, nullptr) != 0) return kNoHelper;
  tx4_begin_team_creation(recordRefusal);
  const int error = ::pthread_create(&thread, nullptr, doNothing, nullptr);
  tx4_end_team_creation();
  ::pthread_join(helper, nullptr);
  if (error != 0) return kRefusedAfterAll;
  ::pthread_join(thread, nullptr);
  return refusal.load() == 0 ? kAsExpected : kStopCalledAfterSuccess;
}

// No place at all: tried again, then handed to the stop with the error,
// which is also returned; outside the team's creation the stop is not called.
Finding noPlaceIsHandedToTheStop() {
  pthread_t thread;
  tx4_begin_team_creation(recordRefusal);
  const int error = ::pthread_create(&thread, nullptr, doNothing, nullptr);
  tx4_end_team_creation();
  if (error != EAGAIN || refusal.load() != EAGAIN) return kNotHandedToTheStop;
  refusal.store(0);
  if (::pthread_create(&thread, nullptr, doNothing, nullptr) != EAGAIN) return kNotRefusedAtFirst;
  return refusal.load() == 0 ? kAsExpected : kStopCalledOutside;
}

TEST(TeamThreadCreation, ARefusedThreadIsTriedAgainThenHandedToTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user that the process limit binds";
  EXPECT_EQ(inChildWithProcessLimit(2, aPlaceFreedMeanwhileServes), kAsExpected);
  EXPECT_EQ(inChildWithProcessLimit(1, noPlaceIsHandedToTheStop), kAsExpected);
}

}  // namespace
}  // namespace tx4
