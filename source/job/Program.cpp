#include "job/Program.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "gpu/DiagnosticModes.h"
#include "job/JobArrayAllocation.h"
#include "job/BatchHeader.h"
#include "job/Optimisation.h"
#include "core/Output.h"
#include "job/SettingsReader.h"
#include "core/TerminatingSignals.h"
#include "core/Stop.h"
#include "evaluation/ResultsWriter.h"
#include "startup/StartUp.h"

namespace tx4 {

namespace {

constexpr std::int32_t kJobFormat = 348;
constexpr std::int32_t kMaxOptimisations = 100000;
constexpr std::size_t kMaxPathLength = 4096;

// Results smaller than the smallest normal double become 0 and such inputs
// read as 0. Threads created later inherit the mode.
void setFlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

// The OpenMP run-time needs no explicit opening or closing; these mark the
// bracket of the whole run.
void openParallelRuntime() {}
void closeParallelRuntime() {}

// Waits for the Enter key: reads standard input to the end of a line (a line
// feed, or a carriage return, which is what Enter sends in a terminal left in
// raw mode), or to its end or an error. Once a successful run holds the
// terminating signals, one of them ends the wait (and the run, with its
// success) whatever the input holds: a byte is read only once one is there,
// so that a line left without its end by a writer that stays open is never
// waited for in a read. Nothing beyond the line is taken from the input.
void pauseForEnter() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    if (terminatingSignalWhileHeld()) return;
    const int ready = ::poll(&input, 1, 50);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if ((input.revents & POLLNVAL) != 0) return;  // no standard input
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || byte == '\n' || byte == '\r') return;
  }
}

[[noreturn]] void failBatch(int status, const FreeRecord& message) { failJob(true, status, message); }

// A job file that stays where the run meant to delete it (a folder the user
// may not delete in, a read-only file system): a driver that takes the
// file's going for the run's end is told, on both streams, with the reason
// on standard error. The run's status does not change.
void reportJobFileLeft(const std::string& path, int error) {
  constexpr std::string_view kWarning = "*** TX4 Warning: Unable to delete job file: ";
  const std::string shown = shownOnOneLine(path);
  FreeRecord(kWarning).text(shown).emit();
  std::string line(kWarning);
  line.append(shown).append(": ").append(std::strerror(error));
  writeStderrLine(line);
}

constexpr int kOutOfMemory = 10015;
constexpr int kInternalFailure = 10016;
constexpr int kResultsLost = 10018;
constexpr std::string_view kOutOfMemoryMessage = "*** TX4 Error: Out of memory.";
constexpr std::string_view kInternalFailureMessage = "*** TX4 Error: Internal failure: ";
constexpr std::string_view kUnknownException = "unknown exception";

// The records of a failure that may come from a lack of memory, built
// without the heap: the message and its detail (cut to fit), "*JobFailed".
void writeFailureRecords(std::string_view message, std::string_view detail) {
  char line[512];
  std::size_t n = 0;
  line[n++] = ' ';
  for (std::string_view part : {message, detail})
    for (char c : part)
      if (n < sizeof line && c != '\n') line[n++] = c;
  writeStdoutLine(std::string_view(line, n));
  writeStdoutLine(" *JobFailed");
}

int failureStop(int status, std::string_view message, std::string_view detail) {
  writeFailureRecords(message, detail);
  return finishStop(status);
}

JobFileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Why a path that names no regular file cannot be a job file.
std::string notARegularFile(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
  return "it is not a regular file";
}

// Opens the job file for reading. Only a regular file (or a link to one) is
// taken: a FIFO would wait for a writer, a device may never end and a
// directory holds no text. A path that is too long is refused, never cut
// short, since a cut path could open, and at the end delete, a different file.
// When it cannot be opened, `reason` says why.
int openJobFile(const std::string& path, JobFileIdentity& opened, std::string& reason) {
  if (path.empty()) {
    reason = "No job file was named.";
    return -1;
  }
  if (path.size() > kMaxPathLength) {
    reason = "the path is longer than 4096 characters";
    return -1;
  }
  // Looked at before it is opened, so that nothing else is ever opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    reason = std::strerror(errno);
    if (path.front() == '-') reason += "; the program takes no options";
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = notARegularFile(st);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  // And again what was opened, should the name have changed in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = notARegularFile(st);
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  opened = identityOf(st);
  return fd;
}

void runOneOptimisation(BatchContext& batch, std::int32_t index, std::int32_t count) {
  if (!batch.reader.FINDKEYWORD("OPTIMIZATION_BEGIN")) {
    const std::string why = "The job file holds no further line that begins with OPTIMIZATION_BEGIN, for "
                            "optimization " + std::to_string(index) + " of the " + std::to_string(count) +
                            " that OPTIMIZATION_COUNT gives." + nearMissAdvice(batch.reader, "OPTIMIZATION_BEGIN");
    failJob(true, 10005, FreeRecord("*** TX4 Error: Optimization missing from batch: ").integer(index),
            std::span<const std::string>(&why, 1));
  }
  std::int32_t identifier = 0;
  if (!batch.reader.READINT(identifier)) {
    const ValueReadFailure& f = batch.reader.lastValueReadFailure();
    const std::string why = f.endOfFile ? "The job file ends after OPTIMIZATION_BEGIN, before its number."
                                        : "Line " + std::to_string(f.line) +
                                              ": OPTIMIZATION_BEGIN takes the optimization's number, an integer, "
                                              "not \"" + f.text + "\".";
    failJob(true, 10013, FreeRecord("*** TX4 Error: Batch corrupt at optimization: ").integer(index),
            std::span<const std::string>(&why, 1));
  }
  FreeRecord("*Optimization ").integer(identifier).emit();
  FreeRecord("*ExeVersion ").integer(kJobFormat).emit();
  FreeRecord("*JobVersion ").integer(kJobFormat).emit();

  Optimisation opt;
  PREPAREOPTIMIZATION(batch, opt);
  RUNOPTIMIZATION(batch, opt);
  if (batch.settings.control.BBCCUDAINUSE) batch.gpu.RELEASEGPU();
  RELEASEJOBARRAYS(opt.arrays);
  RESETOPTIMIZATIONSETTINGS(batch.settings);
  if (batch.settings.control.CONTROL_WRITE_TO_STDOUT) writeRecord("*FinishOk");
}

// Releases the device when a stop unwinds out of the batch, so that a stop
// after an optimisation's preparation leaves no device block or record.
struct GpuReleaseOnStop {
  GpuBridge& gpu;
  explicit GpuReleaseOnStop(GpuBridge& bridge) : gpu(bridge) {}
  GpuReleaseOnStop(const GpuReleaseOnStop&) = delete;
  GpuReleaseOnStop& operator=(const GpuReleaseOnStop&) = delete;
  ~GpuReleaseOnStop() {
    if (std::uncaught_exceptions() > 0) gpu.RELEASEGPU();
  }
};

int runBatch(const std::vector<std::string>& args) {
  clearLostResultsFiles();
  startTemporaryCleanup();
  BatchContext batch{args, trimBlanks(args[0]), JobReader(std::string()), OptimisationSettings{}};
  std::string reason;
  const int fd = openJobFile(batch.path, batch.opened, reason);
  // The path as the records show it: on one line, whatever it holds.
  const std::string shownPath = shownOnOneLine(batch.path);
  if (fd < 0) {
    const std::string why[] = {
        batch.path.empty() ? reason : "Cannot open the job file " + shownPath + ": " + reason + ".",
        "Usage: Tolvanexium4K <job file> [keep [wait]]. A batch that ends well deletes its job file unless "
        "keep follows it."};
    failJob(true, 10001, FreeRecord("*** TX4 Error: Open job input failed: ").text(shownPath),
            std::span<const std::string>(why));
  }
  keepFromTemporaryCleanup(static_cast<dev_t>(batch.opened.device), static_cast<ino_t>(batch.opened.inode));
  const GpuReleaseOnStop release(batch.gpu);

  try {
    batch.reader = JobReader(fd);
    std::int32_t format = 0, gpuHint = 0, count = 0;
    std::string why;
    std::vector<std::string> notes;
    if (!READBATCHSETTINGS(batch.reader, format, gpuHint, count, &why, &notes)) {
      notes.push_back(why);
      failJob(true, 10002, FreeRecord("*** TX4 Error: Unable to read batch: ").text(shownPath), notes);
    }
    if (format != kJobFormat)
      failJob(true, 10003, FreeRecord("*** TX4 Error: Unsupported job format: ").integer(format), notes);
    if (count < 1 || count > kMaxOptimisations)
      failJob(true, 10004, FreeRecord("*** TX4 Error: Invalid optimization count: ").integer(count), notes);
    for (const std::string& note : notes) writeWarning(true, note);
    if (gpuHint > 0) batch.gpu.SETGPUBLOCKINGSYNC();

    for (std::int32_t i = 1; i <= count; ++i) runOneOptimisation(batch, i, count);
  } catch (const JobLineTooLong&) {
    failBatch(10014, FreeRecord("*** TX4 Error: Job file line too long: ").text(shownPath));
  } catch (const JobReadFailed&) {
    failBatch(10017, FreeRecord("*** TX4 Error: Job file read failed: ").text(shownPath));
  }
  batch.reader.close();

  // A batch that lost results has not succeeded: its job file stays for
  // another run, whatever the command line says, and the status tells.
  const bool resultsLost = lostResultsFiles() > 0;
  const bool keep = resultsLost || (args.size() >= 2 && args[1] == "keep");
  if (!keep && removeJobFile(batch))
    writeStderrLine("*** TX4 Warning: The job file has been deleted; keep after its name keeps it.");
  if (args.size() >= 3 && args[2] == "wait") pauseForEnter();
  closeParallelRuntime();
  if (resultsLost) stopProgram(kResultsLost);
  return 0;
}

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    GpuBridge gpu;
    if (TESTCUDA(gpu) == SelfTestEnd::returned) pauseForEnter();
    return 0;
  }
  if (args.size() == 1) {
    const std::string& mode = args[0];
    if (mode == "test") stopProgram(348);
    GpuBridge gpu;
    if (mode == "cuda") {
      PRINTCUDADEVICES(gpu);
      return 0;
    }
    if (mode == "cudiag") {
      PRINTCUDADEVICES(gpu);
      checkGpuPreparation(gpu);
      return 0;
    }
    if (mode == "custat") {
      TESTCUDA(gpu);
      return 0;
    }
  }
  return runBatch(args);
}

}  // namespace

bool removeJobFile(const BatchContext& batch) {
  // The path is followed as when it was opened; a link to the job file goes,
  // not the file it names.
  struct stat st {};
  if (::stat(batch.path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) reportJobFileLeft(batch.path, errno);
    return false;
  }
  if (!(identityOf(st) == batch.opened)) return false;
  // A run whose job file is gone ends as it was going to end: a signal from
  // now on no longer ends it (a driver would take a run ended by a signal for
  // one to run again).
  holdTerminatingSignals();
  if (::unlink(batch.path.c_str()) == 0) return true;
  if (errno != ENOENT) reportJobFileLeft(batch.path, errno);
  return false;
}

int runProgram(const std::vector<std::string>& args) {
  setFlushToZero();
  openParallelRuntime();
  try {
    return dispatch(args);
  } catch (const StopRequest& stop) {
    return finishStop(stop.status);
  } catch (const std::bad_alloc&) {
    return failureStop(kOutOfMemory, kOutOfMemoryMessage, {});
  } catch (const std::length_error&) {
    return failureStop(kOutOfMemory, kOutOfMemoryMessage, {});
  } catch (const std::exception& e) {
    return failureStop(kInternalFailure, kInternalFailureMessage, e.what());
  } catch (...) {
    return failureStop(kInternalFailure, kInternalFailureMessage, kUnknownException);
  }
}

namespace {

// An exception that nothing caught (one leaving a parallel region or a
// function that may not throw) ends the process like any other stop, and
// like them only once: a thread that fails while another one stops waits
// for that stop to end the process.
[[noreturn]] void terminateWithStatus() {
  int status = kInternalFailure;
  bool records = true;
  std::string_view message = kInternalFailureMessage, detail = kUnknownException;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      status = kOutOfMemory;
      message = kOutOfMemoryMessage;
      detail = {};
    } catch (const std::length_error&) {
      status = kOutOfMemory;
      message = kOutOfMemoryMessage;
      detail = {};
    } catch (const StopRequest& stop) {
      status = stop.status;
      records = false;
    } catch (const std::exception& e) {
      detail = e.what();
    } catch (...) {
    }
  }
  // A failure of this thread's own stop, or one after the entry point has
  // ended a stop: that stop's status stands.
  if (claimStop(status) == StopClaim::again) endHeldStop();
  if (records) writeFailureRecords(message, detail);
  std::_Exit(finishStop(status));
}

}  // namespace

void prepareProcess() {
  std::set_terminate(terminateWithStatus);
  startProcess();
}

}  // namespace tx4
