#include "core/TerminatingSignals.h"

#include <atomic>
#include <csignal>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "core/ResultsTemporary.h"

namespace tx4 {

namespace {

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

// Ends the process by `signal`, which is blocked on this thread and handled.
[[noreturn]] void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // To this thread, where it is taken when unblocked below. With the user's
  // queue of pending signals full, a real-time signal sent so is refused; it
  // then goes to the process as kill sends it, which is never refused: a
  // thread that has it unblocked ends the process at once, or this one takes
  // it below. (Not so in the first place: a signal that dumps core, such as
  // SIGQUIT, taken by another thread would race with the exit below.)
  if (::raise(signal) != 0) ::kill(::getpid(), signal);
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
    waitForTheEndBySignal();
  }
  removeResultsTemporary();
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

const sigset_t& terminatingSignalSet() { return terminatingSignals; }

bool terminatingSignalEnding() { return ending.load() > 0; }

void waitForTheEndBySignal() {
  for (;;) ::pause();
}

void holdTerminatingSignals() {
  // Handled from now on, so that a signal taken by another thread is held
  // by its handler instead of ending the process.
  handleTerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &terminatingSignals, nullptr);
  int expected = 0;
  if (!ending.compare_exchange_strong(expected, kHeld) && expected != kHeld) waitForTheEndBySignal();
}

bool terminatingSignalWhileHeld() {
  if (signalWhileHeld.load()) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&terminatingSignals, signal) != 1 || sigismember(&pending, signal) != 1) continue;
    // Held, a signal the process was started to ignore (or that someone else
    // handles) stays pending instead of being dropped: it counts for nothing.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == onTerminatingSignal) return true;
  }
  return false;
}

bool streamTakesLineWhileHeld(int fd) {
  if (ending.load() != kHeld) return true;
  pollfd stream{fd, POLLOUT, 0};
  for (;;) {
    // A held signal stops the wait, not a line the stream takes at once.
    const bool signalled = terminatingSignalWhileHeld();
    const int ready = ::poll(&stream, 1, signalled ? 0 : 50);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (signalled) return false;
  }
}

}  // namespace tx4
