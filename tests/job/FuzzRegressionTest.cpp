// Every input the fuzzer once found a fault with runs here again, under the
// same harness, in every build (the sanitizer build turns a relapse into a
// failure).
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/JobTextHarness.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

TEST(FuzzRegressions, FormerFindingsAndSeedsRunToAStopOrTheEndOfPreparation) {
  test::RecordCapture quiet;
  for (const char* folder : {"/tests/fuzz/regressions", "/tests/fuzz/seeds"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TX4_SOURCE_DIR) + folder)) {
      SCOPED_TRACE(entry.path().string());
      fuzz::runJobText(test::readFile(entry.path()));
    }
  }
}

}  // namespace
}  // namespace tx4
