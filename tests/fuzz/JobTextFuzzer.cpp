// libFuzzer target: arbitrary job text up to the end of preparation. Stops
// are expected outcomes; crashes, hangs and sanitizer reports are findings.
#include <cstddef>
#include <cstdint>

#include "fuzz/JobTextHarness.h"
#include "core/Output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    tx4::setRecordSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  tx4::fuzz::runJobText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
