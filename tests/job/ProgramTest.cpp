// The executable end to end: command line, batch header, batch loop, the end
// of the batch and the exit statuses. Each case runs the built program in a
// temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::runExecutable;
using test::TempDir;

std::string header(const std::string& body) {
  return "BATCH_SETTINGS_BEGIN\n" + body + "BATCH_SETTINGS_END\n";
}

// A small complete optimisation block: one log row, one mineral, one sample.
std::string block(int identifier) {
  return "OPTIMIZATION_BEGIN " + std::to_string(identifier) +
         "\nSETTINGS_BEGIN\nINPUT_SAMPLE_COUNT 1\nINPUT_USE_SAMPLE_RANGE 1 1\nMODEL_NUMS_LOG_AUTO_ROWS 1 0\n"
         "MODEL_NUM_MINERALS_COLUMNS 1\nMODEL_MINIMUM_VALUE 1\nMODEL_MAXIMUM_VALUE 1\nMODEL_INITIAL_VALUE 1\n"
         "SETTINGS_END\nDATA_BEGIN samples\n1 0 0 0 0 0 0 0 0 100 1 1 -1\n";
}

std::string batchOf(std::initializer_list<int> identifiers) {
  std::string text = header("FORMAT 348\nOPTIMIZATION_COUNT " + std::to_string(identifiers.size()) + "\n");
  for (int id : identifiers) text += block(id);
  return text;
}

int low8(int status) { return status & 0xFF; }

TEST(Program, TestModeEndsAtOnceWith348AndWritesNothing) {
  TempDir dir;
  auto r = runExecutable({"test"}, dir.path());
  EXPECT_EQ(r.exitStatus, low8(348));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "348\n");
}

TEST(Program, DiagnosticModesWithoutDeviceEndWithZero) {
  TempDir dir;
  auto cuda = runExecutable({"cuda"}, dir.path());
  EXPECT_EQ(cuda.exitStatus, 0);
  EXPECT_EQ(cuda.out, " ***CUDA_Devcount:            0\n");
  auto cudiag = runExecutable({"cudiag"}, dir.path());
  EXPECT_EQ(cudiag.exitStatus, 0);
  EXPECT_EQ(cudiag.out, " ***CUDA_Devcount:            0\n prepareAnyCuda Failed\n");
  EXPECT_EQ(runExecutable({}, dir.path(), "\n").exitStatus, 0);
  EXPECT_EQ(runExecutable({"custat"}, dir.path()).exitStatus, 0);
}

TEST(Program, ModeWordsMatchOnlyAsTheSingleExactArgument) {
  TempDir dir;
  for (auto args : {std::vector<std::string>{"Test"}, {"CUDA"}, {"test", "keep"}}) {
    auto r = runExecutable(args, dir.path());
    EXPECT_EQ(r.exitStatus, low8(10001)) << args[0];
    EXPECT_EQ(r.outLines().at(0), " *** TX4 Error: Open job input failed: " + args[0]);
  }
}

struct StopCase {
  const char* name;
  std::string job;
  int status;
  std::vector<std::string> records;
};

TEST(Program, BatchStopsWriteTheirRecordsAndKeepTheJobFile) {
  const std::vector<StopCase> cases = {
      {"no header", "FORMAT 348\n", 10002, {" *** TX4 Error: Unable to read batch: job.txt", " *JobFailed"}},
      {"format 346", header("FORMAT 346\nOPTIMIZATION_COUNT 1\n"), 10003,
       {" *** TX4 Error: Unsupported job format:          346", " *JobFailed"}},
      {"no format", header("OPTIMIZATION_COUNT 1\n"), 10003,
       {" *** TX4 Error: Unsupported job format:            0", " *JobFailed"}},
      {"count 0", header("FORMAT 348\nOPTIMIZATION_COUNT 0\n"), 10004,
       {" *** TX4 Error: Invalid optimization count:            0", " *JobFailed"}},
      {"count 100001", header("FORMAT 348\nOPTIMIZATION_COUNT 100001\n"), 10004,
       {" *** TX4 Error: Invalid optimization count:       100001", " *JobFailed"}},
      {"no block", header("FORMAT 348\nOPTIMIZATION_COUNT 1\n"), 10005,
       {" *** TX4 Error: Optimization missing from batch:            1", " *JobFailed"}},
      {"word identifier", header("FORMAT 348\nOPTIMIZATION_COUNT 1\n") + "OPTIMIZATION_BEGIN first\n", 10013,
       {" *** TX4 Error: Batch corrupt at optimization:            1", " *JobFailed"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto job = dir.write("job.txt", c.job);
    auto r = runExecutable({"job.txt"}, dir.path());
    EXPECT_EQ(r.exitStatus, low8(c.status)) << c.name;
    EXPECT_EQ(r.err, std::to_string(c.status) + "\n") << c.name;
    EXPECT_EQ(r.outLines(), c.records) << c.name;
    EXPECT_TRUE(fs::exists(job)) << c.name;
  }
}

TEST(Program, UnopenableJobPathsStopWith10001AndTouchNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  const std::string longPath(5000, 'a');
  for (const std::string& path : {std::string("missing.txt"), std::string("folder"), longPath}) {
    auto r = runExecutable({path}, dir.path());
    EXPECT_EQ(r.exitStatus, low8(10001));
    EXPECT_EQ(r.err, "10001\n");
    ASSERT_EQ(r.outLines().size(), 2u);
    EXPECT_EQ(r.outLines()[0], " *** TX4 Error: Open job input failed: " + path);
    EXPECT_EQ(r.outLines()[1], " *JobFailed");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing.txt"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
}

TEST(Program, EachOptimisationEchoesItsIdentifierInFileOrder) {
  TempDir dir;
  dir.write("job.txt", batchOf({7, 3}));
  auto r = runExecutable({"job.txt"}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  const std::vector<std::string> prepared = {" *JobIniOk", " *AllocSampsOk", " *SampDataOk", " *PrepOk",
                                             " *AnalyzeOk", " *FinishOk"};
  std::vector<std::string> expected;
  for (const char* id : {"           7", "           3"}) {
    expected.insert(expected.end(), {std::string(" *Optimization ") + id, " *ExeVersion          348",
                                     " *JobVersion          348"});
    expected.insert(expected.end(), prepared.begin(), prepared.end());
  }
  EXPECT_EQ(r.outLines(), expected);
}

TEST(Program, MissingThirdBlockStopsAfterTheFirstTwoRan) {
  TempDir dir;
  std::string text = batchOf({1, 2});
  text.replace(text.find("OPTIMIZATION_COUNT 2"), 20, "OPTIMIZATION_COUNT 3");
  auto job = dir.write("job.txt", text);
  auto r = runExecutable({"job.txt", "keep"}, dir.path());
  EXPECT_EQ(r.exitStatus, low8(10005));
  auto lines = r.outLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], " *** TX4 Error: Optimization missing from batch:            3");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " *FinishOk"), 2);
  EXPECT_TRUE(fs::exists(job));
}

TEST(Program, KeepAndWaitMatchOnlyInTheirPlaces) {
  struct Case {
    std::vector<std::string> extra;
    bool kept;
  } cases[] = {
      {{}, false}, {{"keep"}, true}, {{"Keep"}, false}, {{"wait"}, false}, {{"x", "wait"}, false},
      {{"keep", "wait"}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto job = dir.write("job.txt", batchOf({1}));
    std::vector<std::string> args = {"job.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = runExecutable(args, dir.path(), "\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(fs::exists(job), c.kept) << args.size();
  }
}

TEST(Program, JobPathIsUsedWithoutItsLeadingAndTrailingBlanks) {
  TempDir dir;
  auto job = dir.write("job.txt", batchOf({1}));
  auto r = runExecutable({"  job.txt "}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(fs::exists(job));
}

}  // namespace
}  // namespace tx4
