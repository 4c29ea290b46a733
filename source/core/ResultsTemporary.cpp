#include "core/ResultsTemporary.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tx4 {

namespace {

enum SlotState : int {
  kFree,
  kBusy,       // being filled or cleared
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

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t terminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kSignals) sigaddset(&set, signal);
  return set;
}

void onTerminatingSignal(int signal) {
  const int saved = errno;
  removeResultsTemporary();
  // The handler was reset on entry (SA_RESETHAND): raised again, the signal
  // ends the process as it would have, once this handler returns.
  ::raise(signal);
  errno = saved;
}

void installSignalHandlers() {
  for (const int signal : kSignals) {
    struct sigaction current {};
    // A signal that the process was started to ignore stays ignored, and one
    // that someone else handles is left to them.
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

ResultsTemporaryNaming::ResultsTemporaryNaming() {
  static std::once_flag handlers;
  std::call_once(handlers, installSignalHandlers);
  const sigset_t block = terminatingSignals();
  pthread_sigmask(SIG_BLOCK, &block, &previousMask_);
  int expected = kFree;
  naming_ = slot.state.compare_exchange_strong(expected, kNaming);
  namingOnThisThread = naming_;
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
  if (slot.state.compare_exchange_strong(expected, kBusy)) slot.state.store(kFree);
}

void removeResultsTemporary() {
  for (;;) {
    int expected = kPublished;
    // Taken, so that a second signal or stop does not remove it again.
    if (slot.state.compare_exchange_strong(expected, kBusy)) break;
    // A naming in progress on another thread is published or given up in a
    // moment, by a thread that takes no signal meanwhile; on this thread (a
    // stop in the middle of it) there is nothing named yet.
    if (expected != kNaming || namingOnThisThread) return;
  }
  struct stat st {};
  if (::fstatat(slot.directory, slot.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == slot.device &&
      st.st_ino == slot.inode)
    ::unlinkat(slot.directory, slot.name, 0);
  slot.state.store(kFree);
}

}  // namespace tx4
