#include "core/ResultsTemporary.h"

#include "core/TerminatingSignals.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

}  // namespace

ResultsTemporaryNaming::ResultsTemporaryNaming() {
  handleTerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &terminatingSignalSet(), &previousMask_);
  int expected = kFree;
  naming_ = slot.state.compare_exchange_strong(expected, kNaming);
  namingOnThisThread = naming_;
  // A signal's handler that claimed the end before the slot was taken here
  // may have found nothing to remove: nothing may be named after it.
  if (terminatingSignalEnding()) {
    if (naming_) slot.state.store(kFree);
    waitForTheEndBySignal();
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
  pthread_sigmask(SIG_BLOCK, &terminatingSignalSet(), &previous);
  removePublished();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace tx4
