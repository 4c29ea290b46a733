#include "startup/StartUp.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Output.h"
#include "core/Stop.h"
#include "core/TerminatingSignals.h"
#include "startup/OpenMpTeam.h"
#include "startup/StackLimit.h"
#include "startup/StartUpStop.h"

namespace tx4 {

namespace {

// A standard stream that the parent closed is opened on the null device,
// so that no file of the run (the OpenMP run-time's registration, the job
// file, a results file) takes its number and the records or lines meant for
// the stream. Where the null device cannot be opened, a descriptor that
// takes no writes holds the place.
void openClosedStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) opened = ::open("/", O_PATH);
    // The lowest free number, so this one, as the lower ones are open.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void ignoreSignal(int) {}

// A reader that closes standard output makes writes fail (and the records
// are dropped) instead of ending the process. A handler, unlike ignoring
// the signal, is not passed on to the programs this one starts.
// Likewise a file-size limit makes a write fail (EFBIG: the results file
// is reported lost) instead of ending the process.
void letWritesFailInsteadOfEnding() {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);
}

// Handled from the start, so that a signal ends the program in the same way
// at every moment, also where it is the first process of a pid namespace,
// which a signal's default action does not end. A parent may have blocked
// them (the mask outlives the start of a program): they are unblocked here,
// before any other thread exists, so that every thread takes them and a
// scheduler's SIGTERM ends the run. One that came while they were blocked
// is taken now.
void takeTerminatingSignals() {
  handleTerminatingSignals();
  pthread_sigmask(SIG_UNBLOCK, &terminatingSignalSet(), nullptr);
}

}  // namespace

void stopAtStartUp(std::string_view what) {
  constexpr int kInternalFailure = 10016;
  claimStop(kInternalFailure);
  std::string record = " *** TX4 Error: Internal failure: ";
  record.append(what);
  writeStdoutLine(record);
  writeJobFailed();
  std::_Exit(finishStop(kInternalFailure));
}

void startProcess() {
  openClosedStandardStreams();
  // Before anything that could outgrow a small stack.
  checkStackLimit();
  letWritesFailInsteadOfEnding();
  takeTerminatingSignals();
  startOpenMpThreads();
}

}  // namespace tx4
