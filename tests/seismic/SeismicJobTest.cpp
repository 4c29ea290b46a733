// A job with seismic modelling on, from the sample lines to the penalties and
// the results: the synthetic well of examples/synthetic-seismic.job, whose
// recorded trace was forward-modelled from its true density and slowness
// (tools/synthetic_well.py --seismic). The tools centre every searched
// coefficient's limits on its true response and fix the others at it, so
// the middle of the limits is the true model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaluation/CandidateEvaluation.h"
#include "evaluation/EvaluationContext.h"
#include "evaluation/ResultsFile.h"
#include "evaluation/SeismicAdapter.h"
#include "job/Optimisation.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;

const fs::path kExample = fs::path(TX4_SOURCE_DIR) / "examples" / "synthetic-seismic.job";

// Rows of the example's model: RHOB, NPHI, PE, DT, GR, unit sum, over
// quartz, calcite, dolomite, clay, water; coefficient (row - 1) x 5 + column.
constexpr int kColumns = 5;
constexpr int kDensityRow = 1;
constexpr int kSlownessRow = 4;

std::vector<double> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> values;
  for (std::string w; in >> w;) values.push_back(std::stod(w));
  return values;
}

// The sample lines of a job, each split into its values.
std::vector<std::vector<double>> sampleLines(const std::string& text) {
  std::istringstream in(text.substr(text.find("\nDATA_BEGIN")));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);  // the DATA_BEGIN line
  std::vector<std::vector<double>> lines;
  while (std::getline(in, line) && line.rfind("-1 -1 -1 -1", 0) != 0) lines.push_back(words(line));
  return lines;
}

// The example prepared in-process, ready for candidate evaluations.
struct PreparedExample {
  std::string text = test::readFile(kExample);
  BatchContext batch{{}, "/nonexistent/synthetic-seismic.job", JobReader(text.substr(text.find("OPTIMIZATION_BEGIN"))),
                     {}};
  Optimisation opt;
  std::unique_ptr<EvaluationContext> ctx;

  PreparedExample() {
    test::RecordCapture quiet;
    PREPAREOPTIMIZATION(batch, opt);
    ctx = std::make_unique<EvaluationContext>(batch.settings, opt.arrays);
    ctx->seismic = makeSeismicServices(*ctx);
  }
  OptimisationSettings& settings() { return batch.settings; }
  JobArrays& arrays() { return opt.arrays; }

  std::vector<double> trueModel() {
    const ModelDefinition& m = settings().model;
    std::vector<double> v(static_cast<std::size_t>(m.NNCCOEFFS));
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.5 * (m.DDCPARMIN[k] + m.DDCPARMAX[k]);
    return v;
  }
  // Density and slowness responses running backwards: the denser the
  // mineral the lighter the model makes it, and the same for the slowness.
  std::vector<double> backwardModel() {
    std::vector<double> v = trueModel();
    for (int j = 0; j < kColumns; ++j) {
      double& density = v[(kDensityRow - 1) * kColumns + j];
      double& slowness = v[(kSlownessRow - 1) * kColumns + j];
      density = 4.0 - density;
      slowness = 250.0 - slowness;
    }
    return v;
  }
  double fitness(const std::vector<double>& model) {
    test::RecordCapture quiet;
    return EVALUATEMODEL(*ctx, static_cast<std::int32_t>(model.size()), model, 1, 1);
  }
  double correlation() { return correlateJobSeismic(settings(), arrays()).r; }
  void seismicPenaltiesInUse(bool inUse) {
    for (int entry : {14, 15}) settings().penalties.IICMTPNLTYUSE[entry - 1] = inUse ? 1 : 0;
  }
  // Values of both seismic penalties (each added per stored sample to the
  // metric sum) and their quality values (added to the penalty sum).
  double seismicPenaltyValues() {
    const PenaltyTable& p = settings().penalties;
    return p.DDCMTPNLTYVAL[13] + p.DDCMTPNLTYVAL[14];
  }
  double seismicPenaltyQualities() {
    const PenaltyTable& p = settings().penalties;
    return p.DDCMTPNLTYQUAL[13] + p.DDCMTPNLTYQUAL[14];
  }
};

TEST(SeismicJob, TheExampleRunsThroughTheProgramToItsResults) {
  test::TempDir dir;
  const fs::path job = dir.path() / kExample.filename();
  fs::copy_file(kExample, job);
  const test::RunResult run = test::runExecutable({job.filename().string(), "keep"}, dir.path());
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  const std::vector<std::string> out = run.outLines();
  for (const char* record : {" *PrepOk", " *JobDone", " *AnalyzeOk", " *FinishOk"})
    EXPECT_NE(std::find(out.begin(), out.end(), record), out.end()) << record;
  for (const std::string& line : out) EXPECT_EQ(line.find("Warning"), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(job));

  const std::string results = test::readFile(dir.path() / "synthetic-seismic.rslt");
  std::istringstream in(results);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), " *JobDone");
  const auto curves = std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("*ResultCurve ", 0) == 0; });
  EXPECT_EQ(curves, static_cast<std::ptrdiff_t>(sampleLines(test::readFile(kExample)).size()));
  const auto metrics = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("*ResultMetrics ", 0) == 0; });
  ASSERT_NE(metrics, lines.end());
  for (double v : words(metrics->substr(15))) EXPECT_TRUE(std::isfinite(v)) << *metrics;
}

using test::havePython;

int syntheticWell(const std::string& arguments) { return test::runTool("synthetic_well.py", arguments + " 2>/dev/null"); }

TEST(SeismicJob, TheExampleIsWhatTheToolWrites) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  test::TempDir dir;
  const fs::path job = dir.path() / kExample.filename();
  ASSERT_EQ(syntheticWell("-o \"" + job.string() + "\" --seismic --samples 400 --step 2"), 0);
  EXPECT_EQ(test::readFile(job), test::readFile(kExample));
  // The seismic modelling needs the density and the slowness.
  EXPECT_NE(syntheticWell("-o \"" + job.string() + "\" --seismic --curves RHOB,NPHI,GR --minerals quartz,water"), 0);
}

TEST(SeismicJob, TheSampleLinesGiveTheSeismicValuesAndTheTraceLayout) {
  PreparedExample example;
  ASSERT_TRUE(example.settings().seismic.SEISMIC_MODEL_AMPLITUDE);
  const auto lines = sampleLines(example.text);
  JobArrays& a = example.arrays();
  ASSERT_EQ(a.NNCSAMPLES, static_cast<std::int32_t>(lines.size()));
  for (std::size_t s = 1; s <= lines.size(); ++s) {
    EXPECT_EQ(a.DDCSEISDEPTH(s), lines[s - 1][6]) << s;
    EXPECT_EQ(a.DDCSEISTIME(s), lines[s - 1][7]) << s;
    EXPECT_EQ(a.DDCSEISINPUT(s), lines[s - 1][8]) << s;
  }
  // One well; its times rise from the first line to the last.
  const double dt = example.settings().kept.SEISMIC_SAMPLE_INTERVAL;
  const auto n = static_cast<std::int32_t>(lines.size());
  const auto ntime = static_cast<std::int32_t>(std::floor((lines.back()[7] - lines.front()[7]) / dt)) + 1;
  EXPECT_EQ(a.IICWELLINFO(1, 1), 1);
  EXPECT_EQ(a.IICWELLINFO(1, 2), n);
  EXPECT_EQ(a.IICWELLINFO(1, 3), n);
  EXPECT_EQ(a.IICWELLINFO(1, 4), ntime);
  EXPECT_EQ(a.NNCMAXTRACELEN, ntime);
}

TEST(SeismicJob, TheTrueModelReproducesTheRecordedTrace) {
  PreparedExample example;
  const double withPenalties = example.fitness(example.trueModel());
  EXPECT_GT(example.correlation(), 0.9);

  // The seismic inputs are the solved samples' modelled density and the
  // velocity of their modelled slowness (us/ft to ft/s), close to the logs.
  JobArrays& a = example.arrays();
  for (std::int32_t s = 1; s <= a.NNCSAMPLES; ++s) {
    const double density = a.DDCSEISMODELD(s, 1), velocity = a.DDCSEISMODELD(s, 2);
    EXPECT_NEAR(density, a.DDCSAMPDATA(kDensityRow, s), 0.1) << s;
    EXPECT_NEAR(1e6 / velocity, a.DDCSAMPDATA(kSlownessRow, s), 8.0) << s;
    EXPECT_EQ(a.DDCSEISMODELD(s, 3), 0.0) << s;  // no shear curve
  }

  example.seismicPenaltiesInUse(false);
  EXPECT_EQ(example.fitness(example.trueModel()), withPenalties);
}

TEST(SeismicJob, AModelThatCannotReproduceTheTraceIsPenalised) {
  PreparedExample example;
  const double trueFitness = example.fitness(example.trueModel());
  const double penalised = example.fitness(example.backwardModel());
  const double r = example.correlation();
  const PenaltyTable& p = example.settings().penalties;
  ASSERT_LT(r, p.DDCMTPNLTYTHRSH[13]);
  ASSERT_LT(r, p.DDCMTPNLTYTHRSH[14]);

  example.seismicPenaltiesInUse(false);
  const double unpenalised = example.fitness(example.backwardModel());
  const JobArrays& a = example.arrays();
  // Both penalties add their value per stored sample to the metric sum; the
  // model-level multiplier of this job stays 1.
  const double added = a.NNCSAMPLES * example.seismicPenaltyValues() / a.NNCMTRCSAMPLES;
  EXPECT_NEAR(unpenalised - penalised, added, 1e-6);
  EXPECT_LT(penalised, trueFitness);
}

// The "*ResultMetrics " values: score, mean error, mean penalty, mean metric,
// multiplier, condition number.
std::vector<double> resultMetrics(PreparedExample& example, const std::vector<double>& model) {
  test::TempDir dir;
  example.settings().control.OUTPUT_RESULTS = (dir.path() / "r.rslt").string();
  {
    test::RecordCapture quiet;
    WRITEJOBRESULTS(*example.ctx, static_cast<std::int32_t>(model.size()), model, 1);
  }
  std::istringstream in(test::readFile(dir.path() / "r.rslt"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("*ResultMetrics ", 0) == 0) return words(line.substr(15));
  return {};
}

TEST(SeismicJob, TheResultMetricsIncludeTheSeismicPenalties) {
  // The job's metric is the error alone (METRIC_BASE_ERROR_COEFF 1) and it
  // has no sample penalties: the metric and the error differ only by the
  // seismic penalties, which also make up the whole penalty.
  PreparedExample example;
  const double n = example.arrays().NNCSAMPLES;

  const std::vector<double> good = resultMetrics(example, example.trueModel());
  ASSERT_EQ(good.size(), 6u);
  EXPECT_NEAR(good[3], good[1], 1e-7);
  EXPECT_EQ(good[2], 0.0);
  // The writer leaves the synthetic of the model it wrote behind.
  EXPECT_GT(example.correlation(), 0.9);

  const std::vector<double> bad = resultMetrics(example, example.backwardModel());
  ASSERT_EQ(bad.size(), 6u);
  EXPECT_NEAR(bad[3] - bad[1], example.seismicPenaltyValues(), 1e-7);
  EXPECT_NEAR(bad[2], example.seismicPenaltyQualities() / n, 1e-7);
  EXPECT_LT(example.correlation(), 0.5);
}

}  // namespace
}  // namespace tx4
