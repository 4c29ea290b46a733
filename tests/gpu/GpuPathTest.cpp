// Optimisations that ask for a device, run on the CPU and on the simulated
// GPU: the evaluation's GPU branch end to end, a failed device solve or
// upload handed over to the CPU, and the seismic inputs from the device's
// fractions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evaluation/CandidateEvaluation.h"
#include "evaluation/EvaluationContext.h"
#include "evaluation/GpuAdapter.h"
#include "evaluation/SeismicAdapter.h"
#include "gpu/DeviceJobs.h"
#include "gpu/SimulatedGpu.h"
#include "job/Optimisation.h"
#include "job/Program.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using gpusim::Call;

const fs::path kExamples = fs::path(TX4_SOURCE_DIR) / "examples";

// An example job with its results written to `results`, asking for device 0
// (in the batch header and the settings) when `device`.
std::string exampleJob(const std::string& example, bool device, const std::string& results) {
  std::string job = test::readFile(kExamples / (example + ".job"));
  const auto at = job.find("OUTPUT_RESULTS ");
  EXPECT_NE(at, std::string::npos);
  job.replace(at, job.find('\n', at) - at, "OUTPUT_RESULTS " + results);
  if (device) {
    job = test::deviceRequested(job);
  }
  return job;
}

bool isIndividual(const std::string& line) { return line.rfind("*Individual ", 0) == 0; }

// The two record sequences are equal; else the first difference is shown.
void expectSameLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  const auto [a, b] = std::mismatch(lines.begin(), lines.end(), expected.begin(), expected.end());
  if (a == lines.end() && b == expected.end()) return;
  ADD_FAILURE() << "records differ at line " << (a - lines.begin()) << " of " << lines.size() << " (expected "
                << expected.size() << "):\n  got:      " << (a == lines.end() ? "(end)" : *a)
                << "\n  expected: " << (b == expected.end() ? "(end)" : *b);
}

// ---------------------------------------------------------------------------
// One suite over both paths: G2 and classic-GA examples run end to end by
// the program (CPU) and by the simulated-GPU program with the device
// requested. Each run must show what the CPU run shows.

enum class Path { cpu, simulatedGpu };

struct Example {
  const char* name;
  int individuals;  // generations x population
};

class ExampleOnEachPath : public ::testing::TestWithParam<std::tuple<Path, Example>> {};

TEST_P(ExampleOnEachPath, RunsToTheCpuRunsRecordsAndResults) {
  const auto [path, example] = GetParam();
  test::TempDir dir;
  dir.write("cpu.job", exampleJob(example.name, false, "cpu.rslt"));
  const test::RunResult cpu = test::runExecutable({"cpu.job"}, dir.path());
  ASSERT_EQ(cpu.exitStatus, 0) << cpu.err;

  test::RunOptions options;
  if (path == Path::simulatedGpu) options.executable = TX4_SIMULATED_GPU_EXECUTABLE;
  dir.write("run.job", exampleJob(example.name, path == Path::simulatedGpu, "run.rslt"));
  const test::RunResult run = test::runExecutable({"run.job"}, dir.path(), options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_FALSE(fs::exists(dir.path() / "run.job"));

  const std::vector<std::string> lines = run.outLines(), reference = cpu.outLines();
  ASSERT_EQ(lines.size(), reference.size());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isIndividual), example.individuals);
  EXPECT_EQ(lines.back(), " *FinishOk");
  EXPECT_EQ(run.out.find("*** Cuda"), std::string::npos);
  EXPECT_EQ(run.out.find("*JobFailed"), std::string::npos);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isIndividual(reference[i])) {
      ASSERT_TRUE(isIndividual(lines[i])) << i;
      EXPECT_EQ(lines[i].substr(0, 28), reference[i].substr(0, 28));
      test::expectSameFigures(lines[i], reference[i], 1e-9);
    } else {
      EXPECT_EQ(lines[i], reference[i]) << i;
    }
  }
  // The result records are recomputed on the CPU for the best coefficients.
  const std::string results = test::readFile(dir.path() / "run.rslt");
  EXPECT_EQ(results, test::readFile(dir.path() / "cpu.rslt"));
  EXPECT_NE(results.find("*JobDone"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(GpuPath, ExampleOnEachPath,
                         ::testing::Combine(::testing::Values(Path::cpu, Path::simulatedGpu),
                                            ::testing::Values(Example{"synthetic-small", 50},
                                                              Example{"synthetic-classic-ga", 192},
                                                              Example{"synthetic-seismic", 50})),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param) == Path::cpu ? "Cpu_" : "Gpu_") +
                                              std::get<1>(info.param).name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// "custat" on the simulated device without a sample file: the whole report.
TEST(GpuPathBenchmark, CustatPassesOnTheSimulatedDevice) {
  test::TempDir dir;
  test::RunOptions options;
  options.executable = TX4_SIMULATED_GPU_EXECUTABLE;
  const test::RunResult run = test::runExecutable({"custat"}, dir.path(), options);
  EXPECT_EQ(run.exitStatus, 0);
  const std::vector<std::string> expected = {
      " ",
      "====",
      "Testing CUDA",
      "Runtime version 13000 OK",
      "1 CUDA devices found",
      "Device 0 compute capability 8060 OK: 8192 MB global",
      "Found  1 supported CUDA devices",
      " ",
      "====",
      "Running Cuda Diagnostics",
      "Device  0 OK:    8060, 28 SMs,   1536 Threads/SM,   3584 Cores; Memory:   7 GB free of    8 GB total",
      "Samples file Samps100000.txt not found.  Performance statistics will not be generated."};
  EXPECT_EQ(run.outLines(), expected);
}

// "custat" on the simulated device with a one-line sample file: the
// self-test passes, and the benchmark's children (this program, on job files
// that close when the samples run out) all end with status 0 and
// "*FinishOk". One sample keeps the 315 child runs short: a child's time goes
// into the simulated grids, which more samples lengthen without adding cover.
TEST(GpuPathBenchmark, CustatWritesTheStatisticsOfChildRunsThatFinish) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "315 simulated-device child runs take too long under the sanitizers";
#endif
  if (!test::havePython()) GTEST_SKIP() << "python3 not available";
  test::TempDir dir;
  const int kFileSamples = 1;
  ASSERT_EQ(test::runTool("perf_samples.py", "-o '" + (dir.path() / "Samps100000.txt").string() + "' --samples " +
                                                 std::to_string(kFileSamples)),
            0);
  test::RunOptions options;
  options.executable = TX4_SIMULATED_GPU_EXECUTABLE;
  options.timeoutSeconds = 900;
  const test::RunResult run = test::runExecutable({"custat"}, dir.path(), options);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::vector<std::string> out = run.outLines();
  EXPECT_NE(run.out.find("\nDevice  0 OK: "), std::string::npos);
  // 119 runs start 119 J, 112 K and 84 L children.
  EXPECT_EQ(std::count(out.begin(), out.end(), " *FinishOk"), 119 + 112 + 84);
  EXPECT_EQ(run.out.find("*JobFailed"), std::string::npos);
  EXPECT_EQ(run.out.find("*** TX4 Error"), std::string::npos);

  std::vector<fs::path> stats;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("CudaStats.v01.", 0) == 0) stats.push_back(entry.path());
    EXPECT_TRUE(name == "Samps100000.txt" || name.rfind("CudaStats.v01.", 0) == 0) << name << " left behind";
  }
  ASSERT_EQ(stats.size(), 1u);
  const std::vector<std::string> rows = test::lines(test::readFile(stats[0]));
  ASSERT_EQ(rows.size(), 120u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> f = test::fields(rows[i]);
    ASSERT_EQ(f.size(), 23u) << rows[i];
    EXPECT_EQ(f[0], std::to_string(i));
    // Every job holds the one sample the file has; a failed child would
    // show -1 as its elapsed time.
    for (int job = 0; job < 3; ++job) {
      const bool started = f[std::size_t(10 + job)] != "0";
      if (started) {
        EXPECT_EQ(f[std::size_t(10 + job)], std::to_string(kFileSamples)) << rows[i];
      }
      EXPECT_GE(std::stoll(f[std::size_t(19 + job)]), 0) << rows[i];
    }
  }
}

// ---------------------------------------------------------------------------
// In-process runs on the simulated device.

class GpuPathInProcess : public test::SimulatedGpu {
 protected:
  // Runs the job text through the program; its standard-output records.
  std::vector<std::string> run(const test::TempDir& dir, const std::string& name, const std::string& job) {
    const fs::path file = dir.write(name + ".job", job);
    test::RecordCapture capture;
    EXPECT_EQ(runProgram({file.string()}), 0);
    return capture.lines();
  }
};

TEST_F(GpuPathInProcess, EveryCandidateIsSolvedOnTheDevice) {
  test::TempDir dir;
  gpusim::configure(gpusim::oneGoodDevice());
  const auto lines = run(dir, "device", exampleJob("synthetic-small", true, (dir.path() / "d.rslt").string()));
  // One device solve per candidate (each starts with the matrix
  // preparation), and everything released at the end.
  const auto launches = gpusim::launches();
  const auto solves = std::count_if(launches.begin(), launches.end(),
                                    [](const gpusim::Launch& l) { return l.kernel == "initMatrixCuda_K"; });
  EXPECT_EQ(solves, std::count_if(lines.begin(), lines.end(), isIndividual));
  EXPECT_EQ(solves, 50);
  expectNothingLive();
}

// A device failure: the records the evaluation writes for it once, then the
// CPU run's records and results.
TEST_F(GpuPathInProcess, AFailedDeviceHandsTheOptimisationToTheCpu) {
  struct Case {
    const char* name;
    bool writeToStdout;
    std::function<void()> inject;
    std::vector<std::string> beforePrepOk;            // records before " *PrepOk"
    std::vector<std::string> beforeFirstIndividual;  // and before the first "*Individual "
  };
  // The device solve's own line, then the bridge's record.
  const std::string finishFailed = "*** finishKernel fail pre: simulated: injected failure";
  const std::string failed = " *** Cuda  T code      -222001";
  const std::string notReady = " *** Cuda  T code      -209002";
  const std::string error = " *** TX4 Error: Cuda not ready after solve.", jobFailed = " *JobFailed";
  const std::vector<Case> cases = {
      // The preparation launches one kernel; the fourth launch of the first
      // solve fails.
      {"solve fails", true, [] { gpusim::failCall(Call::launch, 5); }, {}, {finishFailed, failed, error, jobFailed}},
      {"solve fails, records off", false, [] { gpusim::failCall(Call::launch, 5); }, {}, {finishFailed, failed}},
      // The preparation copies the analysis record, the matrix record and the
      // analysis record again; the sample upload's first copy fails. The
      // later guarded steps of the preparation
      // say so (weight sets, rock-physics rows, three model steps), then the
      // first evaluation's skipped solve and its ready test.
      {"sample upload fails", true, [] { gpusim::failCall(Call::copyHostToDevice, 4); },
       std::vector<std::string>(5, notReady), {notReady, notReady, error, jobFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto job = [&](bool device, const std::string& results) {
      std::string text = exampleJob("synthetic-small", device, (dir.path() / results).string());
      if (!c.writeToStdout) text = test::replaceFirst(text, "CONTROL_WRITE_TO_STDOUT 1", "CONTROL_WRITE_TO_STDOUT 0");
      return text;
    };
    gpusim::configure(gpusim::noRuntime());
    std::vector<std::string> expected = run(dir, "cpu", job(false, "cpu.rslt"));
    gpusim::configure(gpusim::oneGoodDevice());
    c.inject();
    const std::vector<std::string> lines = run(dir, "device", job(true, "device.rslt"));

    // Without records the CPU run writes its three identifying records and
    // "*FinishOk"; the device's records go before "*FinishOk".
    auto at = c.writeToStdout ? std::find_if(expected.begin(), expected.end(), isIndividual) : expected.end() - 1;
    ASSERT_NE(at, expected.end());
    at = expected.insert(at, c.beforeFirstIndividual.begin(), c.beforeFirstIndividual.end());
    if (!c.beforePrepOk.empty()) {
      at = std::find(expected.begin(), expected.end(), " *PrepOk");
      ASSERT_NE(at, expected.end());
      expected.insert(at, c.beforePrepOk.begin(), c.beforePrepOk.end());
    }
    expectSameLines(lines, expected);
    EXPECT_EQ(test::readFile(dir.path() / "device.rslt"), test::readFile(dir.path() / "cpu.rslt"));
    expectNothingLive();
  }
}

// Two optimisations: the first loses the device at its first solve and runs
// on the CPU; the second prepares the device afresh and runs on it.
TEST_F(GpuPathInProcess, TheNextOptimisationPreparesTheDeviceAfresh) {
  test::TempDir dir;
  const std::string one = exampleJob("synthetic-small", true, (dir.path() / "r.rslt").string());
  const auto block = one.find("OPTIMIZATION_BEGIN");
  std::string two = test::replaceFirst(one, "OPTIMIZATION_COUNT 1", "OPTIMIZATION_COUNT 2");
  two += "\n" + test::replaceFirst(one.substr(block), "OPTIMIZATION_BEGIN 1", "OPTIMIZATION_BEGIN 2");

  gpusim::configure(gpusim::oneGoodDevice());
  const std::vector<std::string> alone = run(dir, "alone", one);
  gpusim::configure(gpusim::oneGoodDevice());
  gpusim::failCall(Call::launch, 5);
  const std::vector<std::string> lines = run(dir, "two", two);

  const auto second = std::find(lines.begin(), lines.end(), " *Optimization            2");
  ASSERT_NE(second, lines.end());
  EXPECT_EQ(std::count(lines.begin(), second, " *JobFailed"), 1);
  // The second optimisation's records are those of a run on a good device.
  const std::vector<std::string> secondLines(second + 1, lines.end());
  expectSameLines(secondLines, std::vector<std::string>(alone.begin() + 1, alone.end()));
  const auto launches = gpusim::launches();
  EXPECT_EQ(std::count_if(launches.begin(), launches.end(),
                          [](const gpusim::Launch& l) { return l.kernel == "prepareSamplesCuda_K"; }),
            2);
  expectNothingLive();
}

// ---------------------------------------------------------------------------
// Seismic modelling on the device path: the seismic inputs of every sample
// come from the device's fractions, as the CPU path forms them from its own.

struct PreparedSeismicExample {
  std::string text;
  BatchContext batch;
  Optimisation opt;
  std::unique_ptr<EvaluationContext> ctx;

  explicit PreparedSeismicExample(bool device)
      : text(exampleJob("synthetic-seismic", device, "/nonexistent/r.rslt")),
        batch{{}, "/nonexistent/synthetic-seismic.job", JobReader(text.substr(text.find("OPTIMIZATION_BEGIN"))), {}} {
    test::RecordCapture quiet;
    PREPAREOPTIMIZATION(batch, opt);
    ctx = std::make_unique<EvaluationContext>(batch.settings, opt.arrays);
    ctx->seismic = makeSeismicServices(*ctx);
    if (batch.settings.control.BBCCUDAINUSE) ctx->solveOnGpu = gpuCandidateSolve(batch.gpu, *ctx);
  }
  ~PreparedSeismicExample() { batch.gpu.RELEASEGPU(); }

  struct Outcome {
    double fitness, unpenalisedFitness, correlation;
    std::vector<double> modelD, output;
  };
  Outcome evaluate(const std::vector<double>& model) {
    test::RecordCapture quiet;
    PenaltyTable& p = batch.settings.penalties;
    const auto saved = p.IICMTPNLTYUSE;
    Outcome o;
    o.fitness = EVALUATEMODEL(*ctx, std::int32_t(model.size()), model, 1, 1);
    o.correlation = correlateJobSeismic(batch.settings, opt.arrays).r;
    o.modelD = opt.arrays.DDCSEISMODELD.vector();
    o.output = opt.arrays.DDCSEISOUTPUT.vector();
    p.IICMTPNLTYUSE[13] = p.IICMTPNLTYUSE[14] = 0;
    o.unpenalisedFitness = EVALUATEMODEL(*ctx, std::int32_t(model.size()), model, 1, 1);
    p.IICMTPNLTYUSE = saved;
    return o;
  }
  // The middle of the limits is the true model; the backward one turns the
  // density and slowness responses round, so that the trace cannot match.
  std::vector<double> model(bool backward) const {
    const ModelDefinition& m = batch.settings.model;
    std::vector<double> v(std::size_t(m.NNCCOEFFS));
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.5 * (m.DDCPARMIN[k] + m.DDCPARMAX[k]);
    if (backward)
      for (std::size_t j = 0; j < 5; ++j) {
        v[j] = 4.0 - v[j];                 // density row
        v[3 * 5 + j] = 250.0 - v[3 * 5 + j];  // slowness row
      }
    return v;
  }
};

void expectRelative(const std::vector<double>& device, const std::vector<double>& cpu, const char* what) {
  ASSERT_EQ(device.size(), cpu.size()) << what;
  for (std::size_t i = 0; i < cpu.size(); ++i)
    EXPECT_NEAR(device[i], cpu[i], 1e-9 * std::max(1.0, std::fabs(cpu[i]))) << what << " " << i;
}

TEST_F(GpuPathInProcess, SeismicInputsTracesAndPenaltiesAreTheCpuPaths) {
  gpusim::configure(gpusim::oneGoodDevice());
  PreparedSeismicExample cpu(false), device(true);
  ASSERT_FALSE(cpu.batch.settings.control.BBCCUDAINUSE);
  ASSERT_TRUE(device.batch.settings.control.BBCCUDAINUSE);
  ASSERT_TRUE(device.batch.settings.seismic.SEISMIC_MODEL_AMPLITUDE);
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward model" : "true model");
    const auto launchesBefore = gpusim::launches().size();
    const auto c = cpu.evaluate(cpu.model(backward));
    const auto d = device.evaluate(device.model(backward));
    EXPECT_GT(gpusim::launches().size(), launchesBefore) << "solved on the device";
    EXPECT_TRUE(device.batch.settings.control.BBCCUDAINUSE);
    EXPECT_GT(*std::max_element(d.modelD.begin(), d.modelD.end()), 1.0) << "densities and velocities, not zeros";
    expectRelative(d.modelD, c.modelD, "DDCSEISMODELD");
    expectRelative(d.output, c.output, "DDCSEISOUTPUT");
    EXPECT_NEAR(d.correlation, c.correlation, 1e-9);
    // The seismic penalty: what the two seismic entries take off the fitness.
    EXPECT_NEAR(d.unpenalisedFitness - d.fitness, c.unpenalisedFitness - c.fitness, 1e-6);
    if (backward) {
      EXPECT_GT(c.unpenalisedFitness - c.fitness, 1.0) << "the backward model is penalised";
    }
  }
}

}  // namespace
}  // namespace tx4
