// libFuzzer target: arbitrary job text through one evaluation of its first
// optimisation and the results writer. Stops are expected outcomes; crashes,
// hangs and sanitizer reports are findings.
#include <omp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/JobEvaluationHarness.h"
#include "core/Output.h"

namespace {

// A results file of this process's own, removed at exit.
const std::string& resultsPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/tx4-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    static std::string folder = dir != nullptr ? dir : "/tmp";
    std::atexit([] {
      ::unlink((folder + "/results.rslt").c_str());
      ::rmdir(folder.c_str());
    });
    return folder + "/results.rslt";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    tx4::setRecordSink([](std::string_view) {});
    omp_set_num_threads(1);
    return true;
  }();
  (void)ready;
  tx4::fuzz::runJobEvaluation(std::string_view(reinterpret_cast<const char*>(data), size), resultsPath());
  return 0;
}
