#include "job/Program.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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
#include "core/Stop.h"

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

void pauseForEnter() {
  std::string line;
  std::getline(std::cin, line);
}

[[noreturn]] void failBatch(int status, const FreeRecord& message) { failJob(true, status, message); }

// Reads the whole job file. A path that is too long, names a directory or
// cannot be read is refused: it is never cut short, since a cut path could
// open, and at the end delete, a different file.
bool readJobFile(const std::string& path, std::string& contents) {
  if (path.empty() || path.size() > kMaxPathLength) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  contents = buffer.str();
  return true;
}

void runOneOptimisation(BatchContext& batch, std::int32_t index) {
  if (!batch.reader.FINDKEYWORD("OPTIMIZATION_BEGIN"))
    failBatch(10005, FreeRecord("*** TX4 Error: Optimization missing from batch: ").integer(index));
  std::int32_t identifier = 0;
  if (!batch.reader.READINT(identifier))
    failBatch(10013, FreeRecord("*** TX4 Error: Batch corrupt at optimization: ").integer(index));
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

int runBatch(const std::vector<std::string>& args) {
  BatchContext batch{args, trimBlanks(args[0]), JobReader(std::string()), OptimisationSettings{}};
  std::string contents;
  if (!readJobFile(batch.path, contents))
    failBatch(10001, FreeRecord("*** TX4 Error: Open job input failed: ").text(batch.path));
  batch.reader = JobReader(std::move(contents));

  std::int32_t format = 0, gpuHint = 0, count = 0;
  if (!READBATCHSETTINGS(batch.reader, format, gpuHint, count))
    failBatch(10002, FreeRecord("*** TX4 Error: Unable to read batch: ").text(batch.path));
  if (format != kJobFormat) failBatch(10003, FreeRecord("*** TX4 Error: Unsupported job format: ").integer(format));
  if (count < 1 || count > kMaxOptimisations)
    failBatch(10004, FreeRecord("*** TX4 Error: Invalid optimization count: ").integer(count));
  if (gpuHint > 0) batch.gpu.SETGPUBLOCKINGSYNC();

  for (std::int32_t i = 1; i <= count; ++i) runOneOptimisation(batch, i);

  const bool keep = args.size() >= 2 && args[1] == "keep";
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove(batch.path, ec);
  }
  if (args.size() >= 3 && args[2] == "wait") pauseForEnter();
  closeParallelRuntime();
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

int runProgram(const std::vector<std::string>& args) {
  setFlushToZero();
  openParallelRuntime();
  try {
    return dispatch(args);
  } catch (const StopRequest& stop) {
    return finishStop(stop.status);
  }
}

}  // namespace tx4
