// The example jobs in examples/ and the jobs the scripts in tools/ write:
// their batch header and settings section are read without a stop, the
// model they declare is a search within ordered limits by G2 or, for the
// jobs named so, by the classic genetic algorithm, and their sample section
// holds exactly the declared number of complete sample lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "job/BatchHeader.h"
#include "job/JobReader.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = TX4_SOURCE_DIR;

// What a job's text gives when it is read as far as its settings, plus its
// sample lines split into numbers.
struct ReadJob {
  bool headerRead = false;
  std::int32_t format = 0, gpuHint = 0, count = 0;
  bool settingsRead = false;
  int stop = 0;
  std::vector<std::string> records;
  OptimisationSettings settings;
  std::vector<std::vector<double>> samples;  // lines after DATA_BEGIN, before the terminator
};

bool parseNumbers(const std::string& line, std::vector<double>& values) {
  std::istringstream in(line);
  std::string word;
  values.clear();
  while (in >> word) {
    if (word == "/") break;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size()) return false;
    values.push_back(v);
  }
  return true;
}

ReadJob readJob(const std::string& text) {
  ReadJob job;
  job.settings.secondsClock = [] { return std::int64_t{1700000000}; };
  JobReader unit(text);
  test::RecordCapture capture;
  try {
    job.headerRead = READBATCHSETTINGS(unit, job.format, job.gpuHint, job.count);
    job.settingsRead = job.headerRead && READOPTIMIZATIONSETTINGS(unit, job.settings);
  } catch (const StopRequest& stop) {
    job.stop = stop.status;
  }
  job.records = capture.lines();

  // The sample lines start on the line after DATA_BEGIN (which carries text
  // after the keyword) and end at a line whose first four values are negative.
  std::istringstream lines(text);
  std::string line;
  bool inData = false;
  while (std::getline(lines, line)) {
    if (!inData) {
      inData = line.rfind("DATA_BEGIN ", 0) == 0;
      continue;
    }
    std::vector<double> values;
    if (!parseNumbers(line, values)) {
      ADD_FAILURE() << "not a sample line: " << line;
      break;
    }
    if (values.size() >= 4 && values[0] < 0 && values[1] < 0 && values[2] < 0 && values[3] < 0) break;
    job.samples.push_back(values);
  }
  return job;
}

enum class Optimiser { G2, ClassicGa };

// Examples for the classic genetic algorithm say so in their name.
Optimiser optimiserOf(const fs::path& job) {
  return job.filename().string().find("classic-ga") != std::string::npos ? Optimiser::ClassicGa : Optimiser::G2;
}

// The classic algorithm's settings: a reproducible run (a seed of its own;
// 0 would continue the stream of an earlier optimisation) that keeps its
// best individual and mutates, over a grid of at least two values for every
// searched coefficient. A fixed coefficient needs no grid.
void expectClassicGaSettings(const OptimisationSettings& s) {
  const auto& ga = s.ga;
  EXPECT_FALSE(s.g2.G2_USE_REAL_GENES);
  EXPECT_NE(ga.GA_RANDOM_NUMBER_SEED, 0);
  EXPECT_GT(ga.GA_USE_ELITISM, 0);
  EXPECT_GE(ga.GA_NUM_CHILDREN, 1);
  EXPECT_LE(ga.GA_NUM_CHILDREN, 2);
  for (const double p : {ga.GA_CROSSOVER_PROBABILITY, ga.GA_JUMP_PROBABILITY, ga.GA_CREEP_PROBABILITY}) {
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
  EXPECT_TRUE((ga.GA_USE_JUMP_MUTATION > 0 && ga.GA_JUMP_PROBABILITY > 1e-5) ||
              (ga.GA_USE_CREEP_MUTATION > 0 && ga.GA_CREEP_PROBABILITY > 1e-5))
      << "no mutation";
  const auto& m = s.model;
  for (int k = 0; k < m.NNCCOEFFS; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (m.DDCPARMAX[i] > m.DDCPARMIN[i]) {
      EXPECT_GE(m.NNCPOSIBL[i], 2) << "coefficient " << k + 1;
    }
  }
}

// The checks every example and every generated job must pass. Returns the
// number of missing log values.
int expectRunnableJob(const ReadJob& job, const std::string& name, Optimiser optimiser = Optimiser::G2) {
  SCOPED_TRACE(name);
  EXPECT_TRUE(job.headerRead);
  EXPECT_EQ(job.format, 348);
  EXPECT_EQ(job.count, 1);
  EXPECT_EQ(job.stop, 0);
  EXPECT_TRUE(job.settingsRead);
  EXPECT_TRUE(job.records.empty()) << job.records.front();
  if (!job.settingsRead) return 0;

  const auto& s = job.settings;
  const auto& m = s.model;
  if (optimiser == Optimiser::G2) {
    EXPECT_TRUE(s.g2.G2_USE_REAL_GENES);
    EXPECT_NE(s.g2.G2_RANDOM_NUMBER_SEED, 1700000000) << "the run must not take the clock as its seed";
  } else {
    expectClassicGaSettings(s);
  }
  EXPECT_GE(s.ga.GA_POPULATION_SIZE, 2);
  EXPECT_GE(s.ga.GA_NUM_GENERATIONS, 2);
  EXPECT_GT(s.metric.METRIC_BASE_ERROR_COEFF, 0.0);
  EXPECT_FALSE(s.control.OUTPUT_RESULTS.empty());
  EXPECT_FALSE(s.control.BBCCUDAINUSE);

  // Log rows and one unit-sum row over every mineral, fixed at 1.
  const int L = m.NNCLOGROWS, C = m.MODEL_NUM_MINERALS_COLUMNS;
  EXPECT_GE(L, 1);
  EXPECT_EQ(m.NNCAUTOROWS, 1);
  // Seismic modelling reads the density and slowness rows, which also give
  // the Reuss and Voigt rows of M.
  EXPECT_EQ(m.NNCSYNTHROWS, s.seismic.SEISMIC_MODEL_AMPLITUDE ? 2 : 0);
  EXPECT_EQ(m.NNCCOEFFS, (L + 1) * C);
  EXPECT_EQ(m.IICROWRELN[static_cast<std::size_t>(L)], 0);
  EXPECT_EQ(m.IICROWISAUTO[static_cast<std::size_t>(L)], 1);
  for (int r = 0; r <= L; ++r) EXPECT_GT(m.DDCMDLTOLS[static_cast<std::size_t>(r)], 1e-7) << "row " << r + 1;
  int free = 0;
  for (int k = 0; k < m.NNCCOEFFS; ++k) {
    const auto i = static_cast<std::size_t>(k);
    EXPECT_LE(m.DDCPARMIN[i], m.DDCPARMAX[i]) << "coefficient " << k + 1;
    EXPECT_GE(m.DDCPARINIT[i], m.DDCPARMIN[i]) << "coefficient " << k + 1;
    EXPECT_LE(m.DDCPARINIT[i], m.DDCPARMAX[i]) << "coefficient " << k + 1;
    if (k >= L * C) {
      EXPECT_EQ(m.DDCPARMIN[i], 1.0) << "unit-sum coefficient " << k + 1;
    }
    if (m.DDCPARMAX[i] > m.DDCPARMIN[i]) ++free;
  }
  EXPECT_GT(free, 0);
  // Every mineral column keeps at least as many fixed rows as there are
  // minerals (the unit-sum row included); otherwise other models reproduce
  // every sample exactly and the search cannot tell them from the true one.
  for (int j = 0; j < C; ++j) {
    int fixedRows = 0;
    for (int r = 0; r <= L; ++r) {
      const auto i = static_cast<std::size_t>(r * C + j);
      if (m.DDCPARMAX[i] == m.DDCPARMIN[i]) ++fixedRows;
    }
    EXPECT_GE(fixedRows, C) << "mineral column " << j + 1;
  }

  // Exactly the declared samples, each a complete line of one well.
  const std::size_t n = 11 + 2 * static_cast<std::size_t>(L) + 1;
  EXPECT_EQ(s.control.INPUT_USE_SAMPLE_RANGE[0], 1);
  EXPECT_EQ(s.control.INPUT_USE_SAMPLE_RANGE[1], s.control.INPUT_SAMPLE_COUNT);
  EXPECT_EQ(job.samples.size(), static_cast<std::size_t>(s.control.INPUT_SAMPLE_COUNT));
  EXPECT_EQ(s.kept.INPUT_WELL_COUNT, 1);
  int missing = 0;
  double lastDepth = -1e300;
  for (std::size_t j = 0; j < job.samples.size(); ++j) {
    const auto& v = job.samples[j];
    if (v.size() != n) {
      ADD_FAILURE() << "sample " << j + 1 << " has " << v.size() << " values, not " << n;
      continue;
    }
    EXPECT_EQ(v[0], 1.0);
    EXPECT_GT(v[9], lastDepth) << "sample " << j + 1;
    lastDepth = v[9];
    bool sampleMissing = false;
    for (std::size_t r = 0; r < static_cast<std::size_t>(L); ++r) {
      const double x = v[10 + r];
      EXPECT_TRUE(std::isfinite(x));
      if (x == -999.25) ++missing, sampleMissing = true;
    }
    // A sample with a missing log stays out of the metric, which it would
    // otherwise make not a number for every candidate.
    EXPECT_EQ(v[10 + static_cast<std::size_t>(L)], sampleMissing ? 0.0 : 1.0) << "metric flag";
    for (std::size_t r = 0; r < static_cast<std::size_t>(L); ++r) EXPECT_EQ(v[11 + L + r], -1.0);
    EXPECT_EQ(v[n - 1], 1.0) << "unit-sum value";
  }
  return missing;
}

TEST(ExampleJobs, EveryExampleParsesAsARunnableJobOfItsOptimiser) {
  int examples = 0, classic = 0;
  for (const auto& entry : fs::directory_iterator(kSource / "examples")) {
    if (entry.path().extension() != ".job") continue;
    ++examples;
    const Optimiser optimiser = optimiserOf(entry.path());
    if (optimiser == Optimiser::ClassicGa) ++classic;
    expectRunnableJob(readJob(test::readFile(entry.path())), entry.path().filename().string(), optimiser);
  }
  EXPECT_GE(examples, 3);
  EXPECT_GE(classic, 1);
}

TEST(ExampleJobs, TheRealWellKeepsItsLicenceBesideIt) {
  EXPECT_TRUE(fs::exists(kSource / "examples" / "42303347740000.job"));
  EXPECT_TRUE(fs::exists(kSource / "examples" / "42303347740000.LICENSE.txt"));
}

using test::havePython;
using test::runTool;

TEST(ExampleTools, SyntheticWellWritesTheRequestedJob) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  test::TempDir dir;
  const fs::path job = dir.path() / "bench.job";
  ASSERT_EQ(runTool("synthetic_well.py", "-o \"" + job.string() +
                                             "\" --samples 3000 --population 30 --generations 20 --seed 7 "
                                             "--curves RHOB,NPHI,DT --minerals quartz,calcite,water --missing 0.01"),
            0);
  const ReadJob read = readJob(test::readFile(job));
  const int missing = expectRunnableJob(read, "synthetic");
  EXPECT_EQ(read.settings.control.INPUT_SAMPLE_COUNT, 3000);
  EXPECT_EQ(read.settings.ga.GA_POPULATION_SIZE, 30);
  EXPECT_EQ(read.settings.ga.GA_NUM_GENERATIONS, 20);
  EXPECT_EQ(read.settings.g2.G2_RANDOM_NUMBER_SEED, 7);
  EXPECT_EQ(read.settings.model.NNCLOGROWS, 3);
  const std::string& results = read.settings.control.OUTPUT_RESULTS;  // padded with blanks
  EXPECT_EQ(results.substr(0, results.find_last_not_of(' ') + 1), "bench.rslt");
  // 1% of 9000 log values, give or take.
  EXPECT_GT(missing, 40);
  EXPECT_LT(missing, 160);
}

TEST(ExampleTools, SyntheticWellWritesAClassicGaJobOnRequest) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  test::TempDir dir;
  const fs::path job = dir.path() / "ga.job";
  ASSERT_EQ(runTool("synthetic_well.py", "-o \"" + job.string() +
                                             "\" --samples 50 --population 6 --generations 4 --seed 7 "
                                             "--classic-ga --value-count 16"),
            0);
  const ReadJob read = readJob(test::readFile(job));
  expectRunnableJob(read, "classic", Optimiser::ClassicGa);
  const auto& s = read.settings;
  EXPECT_EQ(s.ga.GA_POPULATION_SIZE, 6);
  EXPECT_EQ(s.ga.GA_NUM_GENERATIONS, 4);
  EXPECT_EQ(s.ga.GA_RANDOM_NUMBER_SEED, 7);
  // 16 values (15 steps, four bits) for every searched coefficient, one for
  // every fixed one.
  for (int k = 0; k < s.model.NNCCOEFFS; ++k) {
    const auto i = static_cast<std::size_t>(k);
    EXPECT_EQ(s.model.NNCPOSIBL[i], s.model.DDCPARMAX[i] > s.model.DDCPARMIN[i] ? 16 : 1) << k + 1;
  }

  // A grid of fewer than two values is refused.
  const fs::path bad = dir.path() / "bad.job";
  EXPECT_NE(runTool("synthetic_well.py", "-o \"" + bad.string() + "\" --classic-ga --value-count 1 2>/dev/null"), 0);
  EXPECT_FALSE(fs::exists(bad));
}

// A wrapped LAS 2.0 file: the neutron in percent, its own null value, the
// density under another mnemonic and one depth outside the range asked for.
const char* const kWrappedLas = R"(~VERSION INFORMATION
 VERS.                 2.0 :   CWLS LOG ASCII STANDARD - VERSION 2.0
 WRAP.                 YES :   Multiple lines per depth step
~WELL INFORMATION
 STRT.M            1000.0 :
 STOP.M            1001.5 :
 STEP.M               0.5 :
 NULL.            -9999.0 :   NULL VALUE
 WELL.        TEST WELL 1 :   WELL
~CURVE INFORMATION
 DEPT.M                   :   DEPTH
 ZDEN.G/C3                :   DENSITY
 NPHI.PU                  :   NEUTRON
 DT  .US/F                :   SONIC
~A  DEPTH
 1000.0
 2.45 25.0 80.0
 1000.5
 -9999.0 20.0 75.5
 1001.0
 2.50 -9999 70.0
 1001.5
 2.55 15.0 65.0
)";

TEST(ExampleTools, LasConverterKeepsNullsAndChoosesCurvesByMnemonic) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  test::TempDir dir;
  const fs::path las = dir.write("well.las", kWrappedLas);
  const fs::path job = dir.path() / "well.job";
  ASSERT_EQ(runTool("las_to_job.py", "\"" + las.string() + "\" -o \"" + job.string() +
                                         "\" --curves RHOB,NPHI,DT --minerals quartz,calcite,water --bottom 1001.0 "
                                         "--population 4 --generations 3"),
            0);
  const ReadJob read = readJob(test::readFile(job));
  EXPECT_EQ(expectRunnableJob(read, "converted"), 2);
  ASSERT_EQ(read.samples.size(), 3u);
  const std::vector<std::vector<double>> logs = {{2.45, 0.25, 80.0}, {-999.25, 0.20, 75.5}, {2.50, -999.25, 70.0}};
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(read.samples[j][9], 1000.0 + 0.5 * static_cast<double>(j));
    for (std::size_t r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(read.samples[j][10 + r], logs[j][r]) << j << " " << r;
  }

  // A curve the file does not have, or fewer curves than minerals, is an
  // error, not a job.
  const fs::path none = dir.path() / "none.job";
  for (const char* curves : {"RHOB,NPHI,PE --minerals quartz,calcite,water", "RHOB,NPHI,DT"}) {
    EXPECT_NE(runTool("las_to_job.py",
                      "\"" + las.string() + "\" -o \"" + none.string() + "\" --curves " + curves + " 2>/dev/null"),
              0)
        << curves;
    EXPECT_FALSE(fs::exists(none));
  }
}

}  // namespace
}  // namespace tx4
