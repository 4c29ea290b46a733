// Every input the fuzzer once found a fault with runs here again, under the
// same harness, in every build (the sanitizer build turns a relapse into a
// failure).
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "fuzz/JobEvaluationHarness.h"
#include "fuzz/JobTextHarness.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

std::vector<std::filesystem::path> replayedInputs() {
  std::vector<std::filesystem::path> inputs;
  for (const char* folder : {"/tests/fuzz/regressions", "/tests/fuzz/seeds"})
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TX4_SOURCE_DIR) + folder))
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') inputs.push_back(entry.path());
  return inputs;
}

TEST(FuzzRegressions, FormerFindingsAndSeedsRunToAStopOrTheEndOfPreparation) {
  test::RecordCapture quiet;
  for (const auto& input : replayedInputs()) {
    SCOPED_TRACE(input.string());
    fuzz::runJobText(test::readFile(input));
  }
}

TEST(FuzzRegressions, FormerFindingsAndSeedsRunThroughOneEvaluationAndTheResultsWriter) {
  test::RecordCapture quiet;
  test::TempDir dir;
  const std::string results = (dir.path() / "results.rslt").string();
  for (const auto& input : replayedInputs()) {
    SCOPED_TRACE(input.string());
    std::filesystem::remove(results);
    fuzz::runJobEvaluation(test::readFile(input), results);
    // Every seed is a sound job: the fuzzer starts from inputs that reach the writer.
    if (input.parent_path().filename() == "seeds") {
      const std::vector<std::string> written = test::lines(test::readFile(results));
      ASSERT_FALSE(written.empty());
      EXPECT_EQ(written.back(), " *JobDone");
    }
  }
}

}  // namespace
}  // namespace tx4
