// An evaluation that cannot get its work arrays stops the run with 10015 and
// its records, the job file in place: an optimisation never reports success
// for candidates it could not evaluate. Under a real limit on the address
// space a run either completes as it does without the limit or stops so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/JobArrays.h"
#include "job/Program.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

int low8(int status) { return status & 0xFF; }

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

bool startsWith(const std::string& line, std::string_view tag) { return line.rfind(tag, 0) == 0; }

// Writes dir/name.job, a synthetic well whose results go to name.rslt.
void writeSyntheticJob(const TempDir& dir, const std::string& name, const std::string& options) {
  const std::string arguments = "-o " + quoted(dir.path() / (name + ".job")) + " " + options + " > /dev/null";
  ASSERT_EQ(test::runTool("synthetic_well.py", arguments), 0) << arguments;
}

// Text with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> records(const std::vector<std::string>& out, std::string_view tag) {
  std::vector<std::string> found;
  for (const std::string& line : out)
    if (startsWith(line, tag)) found.push_back(line);
  return found;
}

// The "*Individual " records that hold a not-a-number: candidates that were
// never evaluated.
std::size_t unevaluated(const std::vector<std::string>& out) {
  const std::vector<std::string> individuals = records(out, "*Individual ");
  return static_cast<std::size_t>(std::count_if(individuals.begin(), individuals.end(), [](const std::string& line) {
    return line.find("NaN") != std::string::npos;
  }));
}

// Runs the program's entry point, as its main does, in a child of this
// process in dir, the evaluation's work arrays refused from the
// `refuseFrom`-th evaluation of the run on.
RunResult runRefusingEvaluations(const TempDir& dir, const std::vector<std::string>& args, int refuseFrom) {
  const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) std::_Exit(250);
    if (::chdir(dir.path().c_str()) != 0) std::_Exit(250);
    int evaluations = 0;
    setAllocationRefusal([&evaluations, refuseFrom](std::string_view routine) {
      return routine == "SOLVEMODELCPU" && ++evaluations >= refuseFrom;
    });
    prepareProcess();
    std::_Exit(runProgram(args));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r;
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = test::readFile(out);
  r.err = test::readFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// The job of dir/name.job as a batch of two optimisations, the second the
// same as the first with its results in second.rslt.
void doubleTheBatch(const TempDir& dir, const std::string& name) {
  const std::string job = test::readFile(dir.path() / (name + ".job"));
  const std::size_t block = job.find("OPTIMIZATION_BEGIN 1\n");
  ASSERT_NE(block, std::string::npos);
  std::string second = replaced(job.substr(block), "OPTIMIZATION_BEGIN 1\n", "OPTIMIZATION_BEGIN 2\n");
  second = replaced(second, "OUTPUT_RESULTS " + name + ".rslt\n", "OUTPUT_RESULTS second.rslt\n");
  dir.write(name + ".job", replaced(job, "OPTIMIZATION_COUNT 1\n", "OPTIMIZATION_COUNT 2\n") + second);
}

TEST(EvaluationMemory, RefusedWorkArraysStopTheRunWithItsRecordsAndKeepTheJobFile) {
  if (!test::havePython()) GTEST_SKIP() << "python3 not available";
  // Three candidates a generation, two generations: six evaluations an
  // optimisation.
  TempDir source;
  const std::string well = "--samples 40 --population 3 --generations 2";
  writeSyntheticJob(source, "g2", well);
  writeSyntheticJob(source, "classic", well + " --classic-ga --value-count 8");
  struct Case {
    const char* name;
    const char* optimiser;  // the job made above
    bool twoOptimisations;
    int refuseFrom;  // the first evaluation of the run refused, from 1
    std::vector<std::string> written, absent;
  };
  const std::vector<Case> cases = {
      {"G2, the first evaluation", "g2", false, 1, {}, {"well.rslt"}},
      {"G2, the second generation", "g2", false, 4, {}, {"well.rslt"}},
      {"G2, the last evaluation", "g2", false, 6, {}, {"well.rslt"}},
      {"classic GA, the first evaluation", "classic", false, 1, {}, {"well.rslt"}},
      {"classic GA, the second generation", "classic", false, 5, {}, {"well.rslt"}},
      {"the second optimisation of a batch", "g2", true, 8, {"well.rslt"}, {"second.rslt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string job = test::readFile(source.path() / (std::string(c.optimiser) + ".job"));
    const std::string results = std::string("OUTPUT_RESULTS ") + c.optimiser + ".rslt\n";
    dir.write("well.job", replaced(job, results, "OUTPUT_RESULTS well.rslt\n"));
    if (c.twoOptimisations) doubleTheBatch(dir, "well");
    const RunResult r = runRefusingEvaluations(dir, {"well.job"}, c.refuseFrom);
    const std::vector<std::string> out = r.outLines();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, low8(10015));
    EXPECT_EQ(r.err, "10015\n");
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], " *** TX4 Error: Out of memory.");
    EXPECT_EQ(out.back(), " *JobFailed");
    // Every candidate before the refusal was evaluated, none after it.
    EXPECT_EQ(records(out, "*Individual ").size(), static_cast<std::size_t>(c.refuseFrom - 1));
    EXPECT_EQ(unevaluated(out), 0u);
    EXPECT_EQ(records(out, " *FinishOk").size(), c.written.size());
    EXPECT_TRUE(fs::exists(dir.path() / "well.job"));
    for (const std::string& name : c.written) {
      const std::vector<std::string> written = test::lines(test::readFile(dir.path() / name));
      EXPECT_TRUE(!written.empty() && written.back() == " *JobDone") << name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  }
}

// The job text with its sample lines written `times` times over.
std::string withSamplesRepeated(const std::string& job, int samples, int times) {
  const std::string n = std::to_string(samples), total = std::to_string(samples * times);
  std::string head = replaced(job, "INPUT_SAMPLE_COUNT " + n + "\n", "INPUT_SAMPLE_COUNT " + total + "\n");
  head = replaced(head, "INPUT_USE_SAMPLE_RANGE 1 " + n + "\n", "INPUT_USE_SAMPLE_RANGE 1 " + total + "\n");
  const std::size_t dataLine = head.find("\nDATA_BEGIN");
  const std::size_t first = head.find('\n', dataLine + 1) + 1;
  // The sample lines end where the line of the end marker begins.
  const std::size_t end = head.rfind('\n', head.size() - 2) + 1;
  const std::string sampleLines = head.substr(first, end - first);
  EXPECT_EQ(test::lines(sampleLines).size(), static_cast<std::size_t>(samples));
  std::string text = head.substr(0, first);
  text.reserve(head.size() + sampleLines.size() * static_cast<std::size_t>(times));
  for (int k = 0; k < times; ++k) text += sampleLines;
  return text + head.substr(end);
}

// A well of 100,000 samples on one thread: its evaluation's arrays (some
// 8 MB) are more than the results writer holds beyond the job's, so there
// are limits under which the job's arrays fit and an evaluation's do not.
// The limit rises from where the job's own arrays do not fit to the first
// run that completes; every run completes as the run without a limit does
// (the same records and results) or stops with its status and records.
TEST(EvaluationMemory, UnderAnAddressSpaceLimitARunCompletesAsWithoutOrStopsWithItsRecords) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here allows";
#else
  if (!test::havePython()) GTEST_SKIP() << "python3 not available";
  TempDir source;
  writeSyntheticJob(source, "well", "--samples 1000 --population 1 --generations 1");
  const std::string job = withSamplesRepeated(test::readFile(source.path() / "well.job"), 1000, 100);
  RunOptions options;
  options.environment = {{"OMP_NUM_THREADS", "1"}, {"KMP_DYNAMIC_MODE", "thread_limit"}};

  TempDir reference;
  reference.write("well.job", job);
  const RunResult unlimited = test::runExecutable({"well.job"}, reference.path(), options);
  ASSERT_EQ(unlimited.exitStatus, 0) << unlimited.err;
  const std::string results = test::readFile(reference.path() / "well.rslt");
  ASSERT_EQ(unevaluated(unlimited.outLines()), 0u);

  const long long MiB = 1 << 20;
  bool completed = false, stoppedAfterPreparation = false;
  for (long long limit = 12 * MiB; limit <= 96 * MiB && !completed; limit += 2 * MiB) {
    SCOPED_TRACE(std::to_string(limit / MiB) + " MiB");
    TempDir dir;
    const fs::path path = dir.write("well.job", job);
    options.addressSpaceLimit = limit;
    const RunResult r = test::runExecutable({"well.job"}, dir.path(), options);
    const std::vector<std::string> out = r.outLines();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(unevaluated(out), 0u);
    if (r.exitStatus == 0) {
      completed = true;
      EXPECT_EQ(r.out, unlimited.out);
      EXPECT_EQ(test::readFile(dir.path() / "well.rslt"), results);
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir.path() / "well.rslt"));
    ASSERT_GE(out.size(), 2u) << r.err;
    EXPECT_EQ(out.back(), " *JobFailed");
    if (r.exitStatus == low8(10008)) {
      EXPECT_EQ(r.err, "10008\n");
      continue;
    }
    EXPECT_EQ(r.exitStatus, low8(10015)) << r.err;
    EXPECT_EQ(r.err, "10015\n");
    EXPECT_EQ(out[out.size() - 2], " *** TX4 Error: Out of memory.");
    if (!records(out, " *PrepOk").empty()) stoppedAfterPreparation = true;
  }
  EXPECT_TRUE(completed);
  // The sweep went through the limits where the job's arrays fit and the
  // run's later ones did not.
  EXPECT_TRUE(stoppedAfterPreparation);
#endif
}

}  // namespace
}  // namespace tx4
