#include "core/ResultsTemporary.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tx4 {

namespace {

enum SlotState : int {
  kFree,
  kBusy,       // its name being removed
  kNaming,     // its owner is giving a file a temporary name
  kPublished,  // the name and the file's identity are set
};

struct Slot {
  std::atomic<int> state{kFree};
  int directory = -1;
  dev_t device = 0;
  ino_t inode = 0;
  char name[64] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot slot;

// Whether this thread holds the slot for a naming: a stop on it must not
// wait for a publication that only it could make.
thread_local bool namingOnThisThread = false;

// How the process ends: 0 while nothing decided it, else the signal that
// ends it, or kHeld once a successful run holds every signal to its end.
constexpr int kHeld = -1;
std::atomic<int> ending{0};
// Set when a signal came while they were held.
std::atomic<bool> signalWhileHeld{false};

sigset_t makeTerminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
                           SIGIO})
    sigaddset(&set, signal);
#ifdef SIGSTKFLT
  sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGPWR
  sigaddset(&set, SIGPWR);
#endif
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

const sigset_t terminatingSignals = makeTerminatingSignals();

[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

// Waits a moment for another thread's naming or removal, which ends soon:
// it allocates nothing, takes no lock and takes no signal meanwhile.
void waitAMoment() {
  const timespec moment{0, 100 * 1000};
  ::nanosleep(&moment, nullptr);
}

// Removes the published temporary file; the calling thread takes no
// terminating signal meanwhile.
void removePublished() {
  for (;;) {
    int expected = kPublished;
    // Taken, so that a second signal or stop does not remove it again.
    if (slot.state.compare_exchange_strong(expected, kBusy)) break;
    if (expected == kFree) return;
    // On this thread a naming in progress (a stop in the middle of it) has
    // named nothing yet.
    if (expected == kNaming && namingOnThisThread) return;
    waitAMoment();
  }
  struct stat st {};
  if (::fstatat(slot.directory, slot.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == slot.device &&
      st.st_ino == slot.inode)
    ::unlinkat(slot.directory, slot.name, 0);
  slot.state.store(kFree);
}

// Ends the process by `signal`, which is blocked on this thread and handled.
[[noreturn]] void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Taken here, with its default action, unless the process is the init of
  // a pid namespace, which takes none of its own.
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
}

// Runs with every terminating signal blocked (the action's mask), so that a
// second one on this thread waits; one on another thread finds the end
// claimed and waits too. A signal that comes once they are held is dropped,
// so that the thread that took it goes on to the end of the run.
void onTerminatingSignal(int signal) {
  int expected = 0;
  if (!ending.compare_exchange_strong(expected, signal)) {
    if (expected == kHeld) {
      signalWhileHeld.store(true);
      return;
    }
    waitForTheEnd();
  }
  removePublished();
  endBySignal(signal);
}

void installSignalHandlers() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&terminatingSignals, signal) != 1) continue;
    struct sigaction current {};
    // A signal that the process was started to ignore stays ignored, and one
    // that someone else handles is left to them.
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    action.sa_mask = terminatingSignals;
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void handleTerminatingSignals() {
  static std::once_flag handlers;
  std::call_once(handlers, installSignalHandlers);
}

ResultsTemporaryNaming::ResultsTemporaryNaming() {
  handleTerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &terminatingSignals, &previousMask_);
  int expected = kFree;
  naming_ = slot.state.compare_exchange_strong(expected, kNaming);
  namingOnThisThread = naming_;
  // A signal's handler that claimed the end before the slot was taken here
  // may have found nothing to remove: nothing may be named after it.
  if (ending.load() > 0) {
    if (naming_) slot.state.store(kFree);
    waitForTheEnd();
  }
}

ResultsTemporaryNaming::~ResultsTemporaryNaming() {
  if (naming_) slot.state.store(kFree);
  namingOnThisThread = false;
  // A signal that came meanwhile is taken here, with the name published.
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

bool ResultsTemporaryNaming::publish(int directory, const char* name, dev_t device, ino_t inode) {
  const std::size_t length = std::strlen(name);
  if (!naming_ || length >= sizeof slot.name) return false;
  slot.directory = directory;
  slot.device = device;
  slot.inode = inode;
  std::memcpy(slot.name, name, length + 1);
  slot.state.store(kPublished);
  naming_ = false;
  namingOnThisThread = false;
  return true;
}

void withdrawResultsTemporary() {
  int expected = kPublished;
  slot.state.compare_exchange_strong(expected, kFree);
}

void removeResultsTemporary() {
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &terminatingSignals, &previous);
  removePublished();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void holdTerminatingSignals() {
  // Handled from now on, so that a signal taken by another thread is held
  // by its handler instead of ending the process.
  handleTerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &terminatingSignals, nullptr);
  int expected = 0;
  if (!ending.compare_exchange_strong(expected, kHeld) && expected != kHeld) waitForTheEnd();
}

bool terminatingSignalWhileHeld() {
  if (signalWhileHeld.load()) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&terminatingSignals, signal) == 1 && sigismember(&pending, signal) == 1) return true;
  return false;
}

}  // namespace tx4
