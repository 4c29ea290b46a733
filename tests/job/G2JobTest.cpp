// G2 jobs through the built program: a synthetic well written by
// tools/synthetic_well.py runs from the job file to the results file, the
// same job gives the same results at any thread count, also when the solver
// enforces several hard rows of a sample on a busy machine, and a search
// started from wrong responses moves back toward the responses the well was
// made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::runExecutable;
using test::TempDir;

const fs::path kSource = TX4_SOURCE_DIR;
const std::string kCurves = "RHOB,NPHI,PE,DT,GR";
const std::string kMinerals = "quartz,calcite,dolomite,clay,water";
constexpr int L = 5;   // log rows
constexpr int nC = 5;  // mineral columns
constexpr int R = 6;   // log rows and the unit-sum row

using test::havePython;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// Writes dir/name.job (results dir/name.rslt) and, with truth, the true
// fractions to dir/name.csv.
void writeSyntheticJob(const TempDir& dir, const std::string& name, const std::string& options, bool truth = false) {
  std::string arguments = "-o " + quoted(dir.path() / (name + ".job")) + " --curves " + kCurves + " --minerals " +
                          kMinerals + " " + options;
  if (truth) arguments += " --truth " + quoted(dir.path() / (name + ".csv"));
  ASSERT_EQ(test::runTool("synthetic_well.py", arguments), 0) << arguments;
}

// The numbers of text, which must hold nothing else.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    EXPECT_EQ(end, word.c_str() + word.size()) << "not a number: " << word;
    values.push_back(v);
  }
  return values;
}

using test::lines;

bool startsWith(const std::string& line, const std::string& tag) { return line.rfind(tag, 0) == 0; }

// The values after tag of every line that starts with it.
std::vector<std::vector<double>> tagged(const std::string& text, const std::string& tag) {
  std::vector<std::vector<double>> rows;
  for (const auto& line : lines(text))
    if (startsWith(line, tag)) rows.push_back(numbers(line.substr(tag.size())));
  return rows;
}

// The values of a settings keyword in the job text.
std::vector<double> setting(const std::string& job, const std::string& keyword) {
  const auto rows = tagged(job, keyword + " ");
  EXPECT_EQ(rows.size(), 1u) << keyword;
  return rows.empty() ? std::vector<double>{} : rows.front();
}

// The "*ResultCoeff " block as one vector, row by row.
std::vector<double> resultCoefficients(const std::string& results) {
  std::vector<double> all;
  for (const auto& row : tagged(results, "*ResultCoeff ")) {
    EXPECT_EQ(row.size(), static_cast<std::size_t>(nC));
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

// The penalised mean metric behind a score: the score is
// 0.66741 x (9.305351369446624 - log10 a) within the clamps of a, and the
// fitness 2e9 - a.
double meanMetricOfScore(double score) { return std::pow(10.0, 9.305351369446624 - score / 0.66741); }

struct OneRoadCase {
  int samples, population, generations;  // population 0: the setting left out
};

// Text with its first line that starts with prefix removed.
std::string withoutLine(std::string text, const std::string& prefix) {
  const std::size_t at = text.find("\n" + prefix);
  if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
  return text;
}

TEST(G2Job, RunsFromTheJobFileToTheResultsFileAndDeletesTheJob) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  // Without a population size G2 runs one individual per generation.
  for (const OneRoadCase c : {OneRoadCase{40, 5, 3}, OneRoadCase{25, 2, 4}, OneRoadCase{20, 0, 2}}) {
    SCOPED_TRACE(std::to_string(c.population) + " x " + std::to_string(c.generations));
    TempDir dir;
    writeSyntheticJob(dir, "well",
                      "--samples " + std::to_string(c.samples) + " --population " +
                          std::to_string(std::max(c.population, 1)) + " --generations " +
                          std::to_string(c.generations) + " --seed 4242 --missing 0.02");
    if (c.population == 0) {
      const std::string text = test::readFile(dir.path() / "well.job");
      const std::string edited = withoutLine(text, "GA_POPULATION_SIZE ");
      ASSERT_NE(edited, text);
      dir.write("well.job", edited);
    }
    const int population = std::max(c.population, 1);
    const auto r = runExecutable({"well.job"}, dir.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, test::kJobFileDeleted);
    EXPECT_FALSE(fs::exists(dir.path() / "well.job"));

    // The status records, one "*Individual " per individual of each
    // generation in order, then the end of the optimisation.
    const auto out = r.outLines();
    const std::vector<std::pair<std::string, double>> head = {
        {" *Optimization ", 1}, {" *ExeVersion ", 348}, {" *JobVersion ", 348}, {" *JobIniOk", -1},
        {" *AllocSampsOk", -1}, {" *SampDataOk", -1},   {" *PrepOk", -1}};
    const std::vector<std::string> tail = {" *JobDone", " *AnalyzeOk", " *FinishOk"};
    const std::size_t individuals = static_cast<std::size_t>(population) * static_cast<std::size_t>(c.generations);
    ASSERT_EQ(out.size(), head.size() + individuals + tail.size()) << r.out;
    for (std::size_t k = 0; k < head.size(); ++k) {
      ASSERT_TRUE(startsWith(out[k], head[k].first)) << out[k];
      const auto rest = numbers(out[k].substr(head[k].first.size()));
      if (head[k].second < 0)
        EXPECT_TRUE(rest.empty()) << out[k];
      else
        EXPECT_EQ(rest, std::vector<double>{head[k].second}) << out[k];
    }
    std::size_t k = head.size();
    for (int g = 1; g <= c.generations; ++g) {
      for (int i = 1; i <= population; ++i, ++k) {
        ASSERT_TRUE(startsWith(out[k], "*Individual ")) << out[k];
        const auto v = numbers(out[k].substr(12));
        ASSERT_EQ(v.size(), static_cast<std::size_t>(2 + 5 + nC + L * nC)) << out[k];
        EXPECT_EQ(v[0], g) << out[k];
        EXPECT_EQ(v[1], i) << out[k];
        // Samples with a missing log are out of the metric, so every value
        // is a number.
        for (double x : v) EXPECT_TRUE(std::isfinite(x)) << out[k];
        EXPECT_GT(v[2], 0.0);
        EXPECT_LT(v[2], 10.0);
      }
    }
    for (const auto& t : tail) EXPECT_EQ(out[k++], t);

    // The results file: coefficients, one curve record per sample in order,
    // and "*JobDone" last.
    const std::string results = test::readFile(dir.path() / "well.rslt");
    const auto rl = lines(results);
    ASSERT_FALSE(rl.empty());
    EXPECT_EQ(rl.back(), " *JobDone");
    EXPECT_EQ(results.back(), '\n');
    EXPECT_EQ(resultCoefficients(results).size(), static_cast<std::size_t>(R * nC));
    EXPECT_EQ(tagged(results, "*ResultCurveStart "), (std::vector<std::vector<double>>{{R, nC}}));
    const auto curves = tagged(results, "*ResultCurve ");
    ASSERT_EQ(curves.size(), static_cast<std::size_t>(c.samples));
    for (std::size_t j = 0; j < curves.size(); ++j) {
      ASSERT_EQ(curves[j].size(), static_cast<std::size_t>(20 + nC + 2 * R));
      EXPECT_EQ(curves[j][0], static_cast<double>(j + 1));
      EXPECT_EQ(curves[j][4], 5000.0 + 0.5 * static_cast<double>(j)) << "depth";
    }
    EXPECT_EQ(tagged(results, "*ResultRowErrors ").size(), 1u);
  }
}

TEST(G2Job, KeepLeavesTheJobFileAndTheResultsDoNotDependOnTheThreadCount) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  TempDir dir;
  // Enough samples for every thread to get a share of the sample loop.
  writeSyntheticJob(dir, "well", "--samples 1500 --population 4 --generations 3 --seed 99 --missing 0.01");
  const fs::path job = dir.path() / "well.job", results = dir.path() / "well.rslt";
  const std::string jobText = test::readFile(job);

  std::string firstOut, firstResults;
  for (const char* threads : {"1", "3", "3", "2"}) {
    SCOPED_TRACE(std::string("OMP_NUM_THREADS ") + threads);
    fs::remove(results);
    const auto r = runExecutable({"well.job", "keep"}, dir.path(), "", {{"OMP_NUM_THREADS", threads}});
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_EQ(test::readFile(job), jobText);
    ASSERT_TRUE(fs::exists(results));
    const std::string text = test::readFile(results);
    if (firstResults.empty()) {
      firstOut = r.out;
      firstResults = text;
      EXPECT_EQ(tagged(text, "*ResultCurve ").size(), 1500u);
      continue;
    }
    // Byte for byte, the "*Individual " records as well as the file.
    EXPECT_EQ(r.out, firstOut);
    EXPECT_TRUE(text == firstResults) << "results differ";
  }
}

TEST(G2Job, HardBoundsGiveTheSameBytesAtAnyTeamSizeOnABusyMachine) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  // Noisy logs break several bounds x >= 0 of a sample at once, and the
  // sample loops' threads meet the same combination of bounds from different
  // combinations first. Five runs at once keep the machine busy for each
  // other: three at a fixed team (the LLVM run-time's thread-limit mode gives
  // them their teams however busy the machine is; libgomp ignores it), two
  // with the default team, which the run-time's dynamic adjustment sizes by
  // the load.
  TempDir dir;
  writeSyntheticJob(dir, "well", "--samples 4000 --population 6 --generations 2 --seed 1 --noise 8 --hard-bounds");
  const std::string job = test::readFile(dir.path() / "well.job");
  const std::vector<std::vector<test::EnvironmentVariable>> teams = {
      {{"OMP_NUM_THREADS", "1"}, {"KMP_DYNAMIC_MODE", "thread_limit"}},
      {{"OMP_NUM_THREADS", "3"}, {"KMP_DYNAMIC_MODE", "thread_limit"}},
      {{"OMP_NUM_THREADS", "8"}, {"KMP_DYNAMIC_MODE", "thread_limit"}},
      {},
      {}};
  std::vector<test::RunResult> runs(teams.size());
  std::vector<std::thread> started;
  for (std::size_t k = 0; k < teams.size(); ++k) {
    const fs::path own = dir.path() / std::to_string(k);
    fs::create_directory(own);
    dir.write(std::to_string(k) + "/well.job", job);
    started.emplace_back([&, k, own] { runs[k] = runExecutable({"well.job"}, own, "", teams[k]); });
  }
  for (std::thread& t : started) t.join();
  const std::string first = test::readFile(dir.path() / "0" / "well.rslt");
  ASSERT_EQ(tagged(first, "*ResultCurve ").size(), 4000u);
  for (std::size_t k = 0; k < teams.size(); ++k) {
    SCOPED_TRACE("run " + std::to_string(k));
    ASSERT_EQ(runs[k].exitStatus, 0) << runs[k].err;
    // Byte for byte, the "*Individual " records as well as the file.
    EXPECT_EQ(runs[k].out, runs[0].out);
    EXPECT_TRUE(test::readFile(dir.path() / std::to_string(k) / "well.rslt") == first) << "results differ";
  }
}

TEST(G2Job, EveryOptimisationOfABatchStartsAfresh) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  TempDir dir;
  writeSyntheticJob(dir, "well", "--samples 60 --population 6 --generations 3 --seed 515 --missing 0.02");
  ASSERT_EQ(runExecutable({"well.job", "keep"}, dir.path()).exitStatus, 0);
  const std::string single = test::readFile(dir.path() / "well.rslt");

  // The same optimisation twice in one batch, the second with a results file
  // of its own: both give the results of the job run alone.
  const std::string text = test::readFile(dir.path() / "well.job");
  const std::size_t block = text.find("OPTIMIZATION_BEGIN 1\n");
  ASSERT_NE(block, std::string::npos);
  std::string header = text.substr(0, block), first = text.substr(block), second = first;
  const std::size_t count = header.find("OPTIMIZATION_COUNT 1\n");
  ASSERT_NE(count, std::string::npos);
  header.replace(count, 21, "OPTIMIZATION_COUNT 2\n");
  second.replace(0, 20, "OPTIMIZATION_BEGIN 2");
  const std::size_t results = second.find("OUTPUT_RESULTS well.rslt\n");
  ASSERT_NE(results, std::string::npos);
  second.replace(results, 24, "OUTPUT_RESULTS other.rslt");
  dir.write("batch.job", header + first + second);
  fs::remove(dir.path() / "well.rslt");
  const auto r = runExecutable({"batch.job"}, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_TRUE(test::readFile(dir.path() / "well.rslt") == single);
  EXPECT_TRUE(test::readFile(dir.path() / "other.rslt") == single);
  EXPECT_EQ(tagged(r.out, "*Individual ").size(), 2u * 6u * 3u);
  EXPECT_FALSE(fs::exists(dir.path() / "batch.job"));
}

// The true responses of the curves and minerals, row by row, then the
// unit-sum row, from the table the synthetic well was made with.
std::vector<double> trueCoefficients(const TempDir& dir) {
  const fs::path file = dir.path() / "responses.txt";
  const std::string command =
      "python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); import tx4job; "
      "print(' '.join(repr(tx4job.RESPONSES[c][m]) for c in sys.argv[2].split(',') for m in sys.argv[3].split(',')))\" " +
      quoted(kSource / "tools") + " " + kCurves + " " + kMinerals + " > " + quoted(file);
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<double> truth = numbers(test::readFile(file));
  truth.insert(truth.end(), nC, 1.0);
  return truth;
}

// Mean over the samples of the summed absolute differences between the
// solved fractions of the results and the true fractions of the CSV file.
double meanFractionError(const std::string& results, const std::string& truthCsv) {
  const auto curves = tagged(results, "*ResultCurve ");
  auto truthLines = lines(truthCsv);
  EXPECT_EQ(truthLines.size(), curves.size() + 1);
  if (truthLines.size() != curves.size() + 1 || curves.empty()) return NAN;
  double error = 0.0;
  for (std::size_t j = 0; j < curves.size(); ++j) {
    std::string row = truthLines[j + 1];
    for (char& ch : row)
      if (ch == ',') ch = ' ';
    const auto t = numbers(row);  // depth, then the fractions
    EXPECT_NEAR(curves[j][4], t[0], 1e-6) << "depth of sample " << j + 1;
    for (int m = 0; m < nC; ++m) error += std::fabs(curves[j][5 + m] - t[1 + m]);
  }
  return error / static_cast<double>(curves.size());
}

TEST(G2Job, SearchFromWrongResponsesMovesBackTowardTheTrueOnes) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  TempDir dir;
  const int population = 16, generations = 12;
  // Little noise, so that the misfit of a wrong model stands out; no missing
  // values, so that every sample counts and the summary metrics are numbers.
  // A search this short can stay in a side valley for some seeds (the true
  // model still scores best there); this seed's well and run do not.
  const std::string well = "--samples 200 --seed 1 --missing 0 --noise 0.1";
  writeSyntheticJob(dir, "search",
                    well + " --population " + std::to_string(population) + " --generations " +
                        std::to_string(generations),
                    true);
  // The same well with a single individual in a single generation: the
  // starting model itself.
  writeSyntheticJob(dir, "start", well + " --population 1 --generations 1", true);
  const std::string job = test::readFile(dir.path() / "search.job");
  const auto lower = setting(job, "MODEL_MINIMUM_VALUE");
  const auto upper = setting(job, "MODEL_MAXIMUM_VALUE");
  const auto initial = setting(job, "MODEL_INITIAL_VALUE");
  const auto truth = trueCoefficients(dir);
  const std::size_t N = static_cast<std::size_t>(R * nC);
  ASSERT_EQ(lower.size(), N);
  ASSERT_EQ(upper.size(), N);
  ASSERT_EQ(initial.size(), N);
  ASSERT_EQ(truth.size(), N);

  // Few threads: the samples are few, and the results do not depend on it.
  const std::vector<test::EnvironmentVariable> threads = {{"OMP_NUM_THREADS", "2"}};
  const auto search = runExecutable({"search.job"}, dir.path(), "", threads);
  ASSERT_EQ(search.exitStatus, 0) << search.out;
  const auto start = runExecutable({"start.job"}, dir.path(), "", threads);
  ASSERT_EQ(start.exitStatus, 0) << start.out;
  const std::string results = test::readFile(dir.path() / "search.rslt");
  const std::string startResults = test::readFile(dir.path() / "start.rslt");

  // The best of the last generation clearly beats the best of the first,
  // which holds uniform individuals besides the starting model.
  std::vector<double> bestScore(generations + 1, -1.0);
  for (const auto& v : tagged(search.out, "*Individual ")) {
    ASSERT_GE(v.size(), 3u);
    const int g = static_cast<int>(v[0]);
    ASSERT_TRUE(g >= 1 && g <= generations);
    bestScore[g] = std::max(bestScore[g], v[2]);
  }
  const double firstMetric = meanMetricOfScore(bestScore[1]);
  const double lastMetric = meanMetricOfScore(bestScore[generations]);
  EXPECT_LT(lastMetric, 0.8 * firstMetric) << "first " << bestScore[1] << ", last " << bestScore[generations];

  // The searched responses move toward the true ones and stay within their
  // limits; the fixed ones stay put. Distances in shares of each range.
  const auto found = resultCoefficients(results);
  ASSERT_EQ(found.size(), N);
  ASSERT_EQ(resultCoefficients(startResults), initial) << "the one-individual run keeps the starting model";
  double startDistance = 0.0, foundDistance = 0.0;
  int searched = 0;
  for (std::size_t k = 0; k < N; ++k) {
    const double range = upper[k] - lower[k];
    if (range <= 0.0) {
      EXPECT_NEAR(found[k], initial[k], 5e-6) << "fixed coefficient " << k + 1;
      continue;
    }
    ++searched;
    EXPECT_GE(found[k], lower[k] - 5e-6) << "coefficient " << k + 1;
    EXPECT_LE(found[k], upper[k] + 5e-6) << "coefficient " << k + 1;
    startDistance += std::fabs(initial[k] - truth[k]) / range;
    foundDistance += std::fabs(found[k] - truth[k]) / range;
  }
  ASSERT_GT(searched, 0);
  EXPECT_GT(startDistance, 0.2 * searched) << "the job must start away from the truth";
  EXPECT_LT(foundDistance, 0.5 * startDistance);

  // Every solved fraction lies within [0, 1], and the fractions of a sample
  // sum to one (the model's unit-sum row); all summary values are numbers.
  const auto curves = tagged(results, "*ResultCurve ");
  ASSERT_EQ(curves.size(), 200u);
  for (std::size_t j = 0; j < curves.size(); ++j) {
    double sum = 0.0;
    for (int m = 0; m < nC; ++m) {
      const double f = curves[j][5 + m];
      EXPECT_GE(f, -1e-6) << "sample " << j + 1;
      EXPECT_LE(f, 1.0 + 1e-6) << "sample " << j + 1;
      sum += f;
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << "sample " << j + 1;
  }
  const auto metrics = tagged(results, "*ResultMetrics ");
  ASSERT_EQ(metrics.size(), 1u);
  for (double v : metrics.front()) EXPECT_TRUE(std::isfinite(v)) << v;

  // The recovered model also tells the true fractions far better than the
  // starting one.
  const double foundError = meanFractionError(results, test::readFile(dir.path() / "search.csv"));
  const double startError = meanFractionError(startResults, test::readFile(dir.path() / "start.csv"));
  EXPECT_LT(foundError, 0.5 * startError) << "found " << foundError << ", start " << startError;
}

}  // namespace
}  // namespace tx4
