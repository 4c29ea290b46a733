#include "core/Stop.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>
#include <unistd.h>

#include <omp.h>

#include "core/Output.h"
#include "core/ResultsTemporary.h"
#include "core/TerminatingSignals.h"

namespace tx4 {

namespace {

// Static initialisation runs on the main thread.
const std::thread::id mainThreadId = std::this_thread::get_id();
std::atomic<std::FILE*> openResultsFile{nullptr};

// The thread that stops the process (no thread while it runs on), the
// status it claimed and, once out, the status it wrote.
std::atomic<std::thread::id> stopHolder{};
static_assert(std::atomic<std::thread::id>::is_always_lock_free);
std::atomic<int> claimedStatus{0};
constexpr int kNotWritten = std::numeric_limits<int>::min();
std::atomic<int> writtenStatus{kNotWritten};

bool unwindsToEntry() { return std::this_thread::get_id() == mainThreadId && omp_get_level() == 0; }

[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

// A stop that is about to unwind while another thread ends the process
// must neither write its records nor reach the entry point's exit.
void waitIfAnotherThreadStops() {
  const std::thread::id holder = stopHolder.load();
  if (holder != std::thread::id() && holder != std::this_thread::get_id()) waitForTheEnd();
}

}  // namespace

void registerOpenResultsFile(std::FILE* file) { openResultsFile.store(file); }

void unregisterOpenResultsFile(std::FILE* file) {
  std::FILE* expected = file;
  openResultsFile.compare_exchange_strong(expected, nullptr);
}

StopClaim claimStop(int status) {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id holder{};
  if (stopHolder.compare_exchange_strong(holder, self)) {
    claimedStatus.store(status);
    return StopClaim::first;
  }
  if (holder == self) return StopClaim::again;
  waitForTheEnd();
}

int finishStop(int status) {
  claimStop(status);
  // A stop that ends the process at once leaves no temporary file behind.
  removeResultsTemporary();
  flushStdout();
  if (std::FILE* f = openResultsFile.load()) std::fflush(f);
  char line[16];
  char* end = std::to_chars(line, line + sizeof line - 1, status).ptr;
  *end++ = '\n';
  if (streamTakesLineWhileHeld(STDERR_FILENO)) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
  }
  writtenStatus.store(status);
  return status;
}

void endHeldStop() {
  const int written = writtenStatus.load();
  std::_Exit(written != kNotWritten ? written : finishStop(claimedStatus.load()));
}

void stopProgram(int status) {
  if (unwindsToEntry()) {
    waitIfAnotherThreadStops();
    throw StopRequest{status};
  }
  std::_Exit(finishStop(status));
}

void failJob(bool write, int status, const FreeRecord& message, bool trailingBlank) {
  failJob(write, status, message, {}, trailingBlank);
}

void failJob(bool write, int status, const FreeRecord& message, std::span<const std::string> details,
             bool trailingBlank) {
  // Claimed before the records, so that a stop on another thread cannot
  // write its status line after them.
  if (unwindsToEntry()) waitIfAnotherThreadStops();
  else claimStop(status);
  if (write) message.emit();
  for (const std::string& detail : details) writeWarning(write, detail);
  if (write) writeJobFailed(trailingBlank);
  stopProgram(status);
}

}  // namespace tx4
