#include "core/Stop.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include <omp.h>

#include "core/Output.h"

namespace tx4 {

namespace {

// Static initialisation runs on the main thread.
const std::thread::id mainThreadId = std::this_thread::get_id();
std::atomic<std::FILE*> openResultsFile{nullptr};

}  // namespace

void registerOpenResultsFile(std::FILE* file) { openResultsFile.store(file); }

void unregisterOpenResultsFile(std::FILE* file) {
  std::FILE* expected = file;
  openResultsFile.compare_exchange_strong(expected, nullptr);
}

int finishStop(int status) {
  flushStdout();
  if (std::FILE* f = openResultsFile.load()) std::fflush(f);
  const std::string line = std::to_string(status) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

void stopProgram(int status) {
  if (std::this_thread::get_id() == mainThreadId && omp_get_level() == 0) throw StopRequest{status};
  // Several threads of a parallel region may stop at once: the first one
  // writes its status and ends the process, the others wait for that end so
  // that standard error holds exactly one status line.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  std::_Exit(finishStop(status));
}

void failJob(bool write, int status, const FreeRecord& message, bool trailingBlank) {
  if (write) {
    message.emit();
    writeJobFailed(trailingBlank);
  }
  stopProgram(status);
}

}  // namespace tx4
