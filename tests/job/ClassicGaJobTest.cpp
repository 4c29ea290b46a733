// A job with bit-string genes through the built program: the classic genetic
// algorithm evaluates every individual of every generation, writes the
// results file after the last one, and gives the same run for the same seed
// whatever the number of threads the sample loop gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::runExecutable;
using test::TempDir;

const fs::path kExample = fs::path(TX4_SOURCE_DIR) / "examples" / "synthetic-classic-ga.job";
const std::string kJob = "synthetic-classic-ga.job";
const std::string kResults = "synthetic-classic-ga.rslt";

// The line of the job text that starts with a settings keyword, and the
// first integer after the keyword.
std::size_t settingLine(const std::string& text, const std::string& keyword) {
  const std::size_t at = text.find("\n" + keyword + " ");
  return at == std::string::npos ? at : at + 1;
}

int settingOf(const std::string& text, const std::string& keyword) {
  const std::size_t at = settingLine(text, keyword);
  if (at == std::string::npos) {
    ADD_FAILURE() << keyword << " not in the job";
    return 0;
  }
  return std::stoi(text.substr(at + keyword.size()));
}

// One "*Individual " record: generation, individual and score.
struct Individual {
  int generation = 0, individual = 0;
  double score = 0.0;
};

std::vector<Individual> individualsOf(const test::RunResult& run) {
  std::vector<Individual> out;
  for (const std::string& line : run.outLines()) {
    if (!line.starts_with("*Individual ")) continue;
    std::istringstream in(line.substr(12));
    Individual i;
    std::string score;  // read as text: a score can be NaN
    in >> i.generation >> i.individual >> score;
    i.score = std::strtod(score.c_str(), nullptr);
    out.push_back(i);
  }
  return out;
}

// Standard output without the progress records, whose order may vary with
// the thread count.
std::string withoutProgress(const test::RunResult& run) {
  std::string out;
  for (const std::string& line : run.outLines())
    if (!line.starts_with(" *SamplePct ")) out += line + "\n";
  return out;
}

struct ExampleRun {
  test::RunResult run;
  std::string results;
  bool jobKept = false;
};

// Runs the example (with `edit` applied to its text) in a fresh directory.
ExampleRun runExample(const std::vector<std::string>& extraArgs = {},
                      const std::vector<test::EnvironmentVariable>& environment = {},
                      const std::function<std::string(std::string)>& edit = nullptr) {
  TempDir dir;
  std::string text = test::readFile(kExample);
  if (edit) text = edit(text);
  dir.write(kJob, text);
  std::vector<std::string> args = {kJob};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ExampleRun r;
  r.run = runExecutable(args, dir.path(), "", environment);
  r.results = test::readFile(dir.path() / kResults);
  r.jobKept = fs::exists(dir.path() / kJob);
  return r;
}

TEST(ClassicGaJob, EvaluatesEveryIndividualAndEndsWithTheResults) {
  const std::string text = test::readFile(kExample);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(settingOf(text, "G2_USE_REAL_GENES"), 0);
  const int P = settingOf(text, "GA_POPULATION_SIZE");
  const int G = settingOf(text, "GA_NUM_GENERATIONS");
  ASSERT_GE(P, 2);
  ASSERT_GE(G, 2);

  const ExampleRun r = runExample();
  ASSERT_EQ(r.run.exitStatus, 0) << r.run.err;
  EXPECT_EQ(r.run.err, test::kJobFileDeleted);
  EXPECT_FALSE(r.jobKept) << "the job file is deleted without keep";

  // Individuals 1..P of generations 1..G, once each, in that order.
  const std::vector<Individual> individuals = individualsOf(r.run);
  ASSERT_EQ(individuals.size(), static_cast<std::size_t>(P) * static_cast<std::size_t>(G));
  for (std::size_t i = 0; i < individuals.size(); ++i) {
    EXPECT_EQ(individuals[i].generation, static_cast<int>(i) / P + 1) << "record " << i + 1;
    EXPECT_EQ(individuals[i].individual, static_cast<int>(i) % P + 1) << "record " << i + 1;
    EXPECT_TRUE(std::isfinite(individuals[i].score)) << "record " << i + 1;
  }

  // The results once, after the last generation, then the end of the batch.
  ASSERT_FALSE(r.results.empty());
  EXPECT_TRUE(r.results.ends_with("\n *JobDone\n"))
      << r.results.substr(r.results.size() - std::min<std::size_t>(200, r.results.size()));
  const std::vector<std::string> lines = r.run.outLines();
  std::vector<std::string> tail;
  for (const std::string& line : lines)
    if (!line.starts_with("*Individual ") && !line.starts_with(" *SamplePct ")) tail.push_back(line);
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
            (std::vector<std::string>{" *JobDone", " *AnalyzeOk", " *FinishOk"}));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), " *JobDone"), 1);

  // With elitism the best individual of a generation is carried into the
  // next and scores the same there, so the best score never falls.
  std::map<int, double> best;
  for (const Individual& i : individuals) {
    auto [it, added] = best.emplace(i.generation, i.score);
    if (!added) it->second = std::max(it->second, i.score);
  }
  for (int g = 2; g <= G; ++g) EXPECT_GE(best[g], best[g - 1]) << "generation " << g;
  EXPECT_GE(best[G], best[1]);

  const ExampleRun kept = runExample({"keep"});
  EXPECT_EQ(kept.run.exitStatus, 0);
  EXPECT_TRUE(kept.jobKept);
}

TEST(ClassicGaJob, SameSeedGivesTheSameRunWhateverTheThreadCount) {
  const ExampleRun first = runExample();
  ASSERT_EQ(first.run.exitStatus, 0) << first.run.err;
  ASSERT_FALSE(first.results.empty());
  const std::string records = withoutProgress(first.run);

  for (const char* threads : {"", "1", "3"}) {
    SCOPED_TRACE(threads);
    std::vector<test::EnvironmentVariable> environment;
    if (*threads != '\0') environment.push_back({"OMP_NUM_THREADS", threads});
    const ExampleRun again = runExample({"keep"}, environment);
    ASSERT_EQ(again.run.exitStatus, 0) << again.run.err;
    EXPECT_TRUE(again.results == first.results) << "results files differ";
    EXPECT_TRUE(withoutProgress(again.run) == records) << "records differ";
  }

  // Another seed searches differently: the run follows the seed, not a
  // fixed stream.
  const ExampleRun other = runExample({}, {}, [](std::string text) {
    const std::size_t at = settingLine(text, "GA_RANDOM_NUMBER_SEED");
    if (at != std::string::npos) text.replace(at, text.find('\n', at) - at, "GA_RANDOM_NUMBER_SEED 977 0");
    return text;
  });
  ASSERT_EQ(other.run.exitStatus, 0) << other.run.err;
  EXPECT_NE(withoutProgress(other.run), records);
}

std::string repeated(int count, const std::string& value) {
  std::string out;
  for (int i = 0; i < count; ++i) out += " " + value;
  return out;
}

// The largest population over 2400 coefficients of 31 bits each: its two
// generations need hundreds of terabytes. The run stops with the classic
// algorithm's allocation failure instead of ending abnormally, keeps the
// job file and writes no results.
TEST(ClassicGaJob, PopulationTooLargeForMemoryStopsWith10011) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer a failed allocation ends the process instead of throwing";
#endif
  const int logs = 39, columns = 60, coefficients = (logs + 1) * columns;
  const std::string job =
      "BATCH_SETTINGS_BEGIN \nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END \nOPTIMIZATION_BEGIN 1\n"
      "SETTINGS_BEGIN \nFORMAT 348\nINPUT_SAMPLE_COUNT 1\nINPUT_USE_SAMPLE_RANGE 1 1\nOUTPUT_RESULTS big.rslt\n"
      "MODEL_NUMS_LOG_AUTO_ROWS " + std::to_string(logs) + " 1\nMODEL_NUM_MINERALS_COLUMNS " +
      std::to_string(columns) + "\nMODEL_ROW_RELATION" + repeated(logs + 1, "0") + "\nMODEL_LOG_TOLERANCE" +
      repeated(logs + 1, "0.1") + "\nMODEL_MINIMUM_VALUE" + repeated(coefficients, "0") +
      "\nMODEL_MAXIMUM_VALUE" + repeated(coefficients, "1") + "\nMODEL_INITIAL_VALUE" +
      repeated(coefficients, "0.5") + "\nMODEL_VALUE_COUNT" + repeated(coefficients, "2147483647") +
      "\nG2_USE_REAL_GENES 0\nGA_POPULATION_SIZE 2147483647\nGA_NUM_GENERATIONS 2\nGA_RANDOM_NUMBER_SEED 5 0\n"
      "SETTINGS_END \nDATA_BEGIN samples\n1 0 1 0 0 0 0 0 0 100" + repeated(logs, "0.5") + " 1" +
      repeated(logs, "-1") + " 1\n-1 -1 -1 -1 /\n";
  TempDir dir;
  dir.write("big.job", job);
  const auto r = runExecutable({"big.job", "keep"}, dir.path());
  EXPECT_EQ(r.exitStatus, 10011 & 0xFF) << r.err;
  EXPECT_EQ(r.err, "10011\n");
  const std::vector<std::string> lines = r.outLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], " *PrepOk");
  EXPECT_EQ(lines[lines.size() - 2], " *** TX4 Error: Discrete allocation failed.");
  EXPECT_EQ(lines.back(), " *JobFailed");
  EXPECT_TRUE(fs::exists(dir.path() / "big.job"));
  EXPECT_FALSE(fs::exists(dir.path() / "big.rslt"));
}

}  // namespace
}  // namespace tx4
