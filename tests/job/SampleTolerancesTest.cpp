// A sample is solved with its own tolerances: whatever samples come before
// it, its record in the results file is the one it gets alone, and the
// evaluation's mean fractions are the mean of the results file's fractions.
// A missing tolerance (-999.25) stands for the row's model tolerance in the
// solve, in the evaluation and in the results file alike.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kCases = fs::path(TX4_SOURCE_DIR) / "tests" / "job" / "tolerance-cases";

// A job of one optimisation split at its sample lines.
struct SplitJob {
  std::vector<std::string> head;     // up to and with the DATA_BEGIN line
  std::vector<std::string> samples;  // one line each
};

SplitJob split(const std::string& text) {
  SplitJob job;
  bool data = false;
  for (const std::string& line : test::lines(text)) {
    if (!data) {
      job.head.push_back(line);
      data = line.rfind("DATA_BEGIN", 0) == 0;
    } else if (line.rfind("-1 -1 -1 -1", 0) == 0) {
      break;
    } else if (line.find_first_not_of(' ') != std::string::npos) {
      job.samples.push_back(line);
    }
  }
  return job;
}

// The job with these sample lines, its results going to r.rslt.
std::string withSamples(const SplitJob& job, const std::vector<std::string>& samples) {
  const std::string n = std::to_string(samples.size());
  std::string text;
  for (const std::string& line : job.head) {
    if (line.rfind("INPUT_SAMPLE_COUNT", 0) == 0)
      text += "INPUT_SAMPLE_COUNT " + n;
    else if (line.rfind("INPUT_USE_SAMPLE_RANGE", 0) == 0)
      text += "INPUT_USE_SAMPLE_RANGE 1 " + n;
    else if (line.rfind("OUTPUT_RESULTS", 0) == 0)
      text += "OUTPUT_RESULTS r.rslt";
    else
      text += line;
    text += "\n";
  }
  for (const std::string& line : samples) text += line + "\n";
  return text + "-1 -1 -1 -1 /\n";
}

struct JobRun {
  std::vector<std::vector<std::string>> curves;  // the fields of each "*ResultCurve " record
  std::vector<double> meanFractions;             // of the last "*Individual " record
  std::string out, results;
};

JobRun run(const TempDir& dir, const std::string& text, const std::string& threads = "1") {
  dir.write("j.job", text);
  fs::remove(dir.path() / "r.rslt");
  const test::RunResult r = test::runExecutable(
      {"j.job", "keep"}, dir.path(), "", {{"OMP_NUM_THREADS", threads}, {"KMP_DYNAMIC_MODE", "thread_limit"}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  JobRun result;
  result.out = r.out;
  result.results = test::readFile(dir.path() / "r.rslt");
  std::size_t nC = 0;
  for (const std::string& line : test::lines(result.results)) {
    const std::vector<std::string> f = test::fields(line);
    if (line.rfind("*ResultCurveStart", 0) == 0 && f.size() >= 3) nC = std::stoul(f[2]);
    if (line.rfind("*ResultCurve ", 0) == 0) result.curves.emplace_back(f.begin() + 1, f.end());
  }
  for (const std::string& line : test::lines(r.out)) {
    const std::vector<std::string> f = test::fields(line);
    if (line.rfind("*Individual ", 0) != 0 || f.size() < 8 + nC) continue;
    result.meanFractions.clear();
    for (std::size_t j = 0; j < nC; ++j) result.meanFractions.push_back(std::stod(f[8 + j]));
  }
  return result;
}

// Two printed values agree within one unit of the last printed digit (a
// zero's sign does not count).
bool withinPrint(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::size_t point = a.find('.');
  const int decimals = point == std::string::npos ? 0 : static_cast<int>(a.size() - point - 1);
  return std::fabs(std::stod(a) - std::stod(b)) <= 1.0001 * std::pow(10.0, -decimals);
}

// Every sample's record (from its fractions on) is the one it gets alone,
// and the evaluation's mean fractions are the mean of the counted samples'
// fractions in the results file.
void expectOwnRecords(const TempDir& dir, const SplitJob& job, const std::vector<std::string>& samples,
                      const std::string& threads = "1") {
  const JobRun whole = run(dir, withSamples(job, samples), threads);
  ASSERT_EQ(whole.curves.size(), samples.size());
  const std::size_t nC = whole.meanFractions.size();
  ASSERT_GT(nC, 0u);
  std::vector<double> sums(nC, 0.0);
  int counted = 0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    SCOPED_TRACE("sample " + std::to_string(k + 1) + ": " + samples[k]);
    const JobRun alone = run(dir, withSamples(job, {samples[k]}));
    ASSERT_EQ(alone.curves.size(), 1u);
    const std::vector<std::string>& mine = whole.curves[k];
    const std::vector<std::string>& own = alone.curves[0];
    ASSERT_EQ(mine.size(), own.size());
    for (std::size_t f = 5; f < mine.size(); ++f)
      EXPECT_TRUE(withinPrint(mine[f], own[f])) << "field " << f + 1 << ": " << mine[f] << " alone " << own[f];
    if (std::stod(mine[3]) == 1.0) {
      ++counted;
      for (std::size_t j = 0; j < nC; ++j) sums[j] += std::stod(mine[5 + j]);
    }
  }
  // Each printed fraction is within 5e-9 of its value, the printed mean
  // within 5e-9 of the mean.
  for (std::size_t j = 0; j < nC; ++j)
    EXPECT_NEAR(whole.meanFractions[j], sums[j] / counted, 1.0001e-8) << "mineral " << j + 1;
}

TEST(SampleTolerances, EverySampleOfTheReportedJobsGetsItsRecordAlone) {
  TempDir dir;
  for (const char* name : {"near-multiple-tolerances-2e-6.job", "missing-tolerance-after-another-sample.job",
                           "exact-multiple-tolerances.job"}) {
    SCOPED_TRACE(name);
    const SplitJob job = split(test::readFile(kCases / name));
    ASSERT_EQ(job.samples.size(), 2u);
    expectOwnRecords(dir, job, job.samples);
    expectOwnRecords(dir, job, {job.samples[1], job.samples[0]});
  }
}

std::string full(double v) {
  if (std::isnan(v)) return "-999.25";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// A sample line of the three-mineral model of the reported jobs (three
// logs, a hard unit sum and hard bounds; model tolerances 0.02 3 0.05).
std::string sampleLine(int k, const std::vector<double>& logs, const std::vector<double>& tolerances) {
  std::string line = "1 0 " + std::to_string(k) + " 0 0 0 0 0 0 " + std::to_string(1000 + k);
  for (const double v : logs) line += " " + full(v);
  line += " 1";
  for (const double t : tolerances) line += " " + full(t);
  return line + " 1 0 0 0";
}

// At every tolerance scale: a near multiple (which today's absolute margin
// took for a multiple below about 1e-2), an exact multiple, and a missing
// tolerance in each position, each after samples whose tolerances differ.
// Every sample gets its record alone, in this order and in reverse; the
// missing tolerance is the model's, as written out.
TEST(SampleTolerances, ScalesNearAndExactMultiplesAndMissingValues) {
  TempDir dir;
  const SplitJob job = split(test::readFile(kCases / "near-multiple-tolerances-2e-6.job"));
  const double nan = std::nan("");
  const std::vector<double> model = {0.02, 3, 0.05};
  const std::vector<std::vector<double>> logs = {{2.45, 75, 0.25}, {2.4, 80, 0.3}, {2.5, 70, 0.2}, {2.42, 77, 0.28}};
  for (const double scale : {1e-6, 1e-4, 1e-2, 1.0}) {
    SCOPED_TRACE("scale " + full(scale));
    const std::vector<double> a = {2.09 * scale, 2.91 * scale, 4 * scale};
    const std::vector<double> b = {2 * scale, 3 * scale, 4 * scale};
    std::vector<std::string> samples = {
        sampleLine(1, logs[0], a),
        sampleLine(2, logs[1], b),
        sampleLine(3, logs[2], {3 * a[0], 3 * a[1], 3 * a[2]}),
        sampleLine(4, logs[3], {b[0] * (1 + 1e-9), b[1], b[2]}),
    };
    for (int missing = 0; missing < 3; ++missing) {
      std::vector<double> t = b, written = b;
      t[static_cast<std::size_t>(missing)] = nan;
      written[static_cast<std::size_t>(missing)] = model[static_cast<std::size_t>(missing)];
      samples.push_back(sampleLine(5 + missing, logs[1], t));
      samples.push_back(sampleLine(8 + missing, logs[1], written));
    }
    expectOwnRecords(dir, job, samples);
    expectOwnRecords(dir, job, std::vector<std::string>(samples.rbegin(), samples.rend()), "4");
    // The missing tolerance solves as the model's tolerance written out.
    const JobRun whole = run(dir, withSamples(job, samples));
    ASSERT_EQ(whole.curves.size(), samples.size());
    for (std::size_t missing = 0; missing < 3; ++missing)
      for (std::size_t j = 5; j < 8; ++j)
        EXPECT_EQ(whole.curves[4 + 2 * missing][j], whole.curves[5 + 2 * missing][j]) << "missing " << missing + 1;
  }
}

// Vectors that agree in two rows, with one tolerance near the largest
// double (their products overflow), and a third row far apart: each, after
// the other, gets its record alone.
TEST(SampleTolerances, TolerancesWhoseProductsOverflow) {
  TempDir dir;
  const SplitJob job = split(test::readFile(kCases / "near-multiple-tolerances-2e-6.job"));
  const std::vector<std::string> pair = {sampleLine(1, {2.5369, 52.3044, -0.0056}, {3.7e138, 31.2, 3.1e-6}),
                                         sampleLine(2, {2.5631, 54.7266, 0.0707}, {3.7e138, 31.2, 5.2e173})};
  expectOwnRecords(dir, job, pair);
  expectOwnRecords(dir, job, {pair[1], pair[0]});
}

// Tolerances far above the rows' coefficients: an exact multiple 1e8 times
// those of another sample, so that the rows weigh so little that a singular
// value falls below the solver's absolute cut-off, which the other scale
// keeps. Each, after the other, gets its record alone.
TEST(SampleTolerances, ExactMultiplesFarApartInScale) {
  TempDir dir;
  const SplitJob job = split(test::readFile(kCases / "near-multiple-tolerances-2e-6.job"));
  const std::vector<std::string> pair = {sampleLine(1, {2.1314, 87.8336, 0.2352}, {0.0025, 0.0142, 2.3e-6}),
                                         sampleLine(2, {2.418, 66.8494, 0.1473}, {250000, 1420000, 230})};
  expectOwnRecords(dir, job, pair);
  expectOwnRecords(dir, job, {pair[1], pair[0]});
}

// k units in the last place above v (below for negative k).
double ulps(double v, int k) {
  for (; k > 0; --k) v = std::nextafter(v, HUGE_VAL);
  for (; k < 0; ++k) v = std::nextafter(v, -HUGE_VAL);
  return v;
}

std::vector<double> nudged(std::vector<double> t, const std::vector<int>& k) {
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = ulps(t[i], k[i]);
  return t;
}

std::vector<double> times(std::vector<double> t, double f) {
  for (double& v : t) v *= f;
  return t;
}

// A sample of the four-mineral model of the 1-ulp fixture: four logs, four
// tolerances and the five automatic rows' values.
struct FixtureSample {
  std::vector<double> logs, tolerances;
};

std::string fixtureLine(int k, const FixtureSample& s) {
  std::string line = "1 0 " + std::to_string(k) + " 0 0 0 0 0 0 " + std::to_string(1000 + 2 * k);
  for (const double v : s.logs) line += " " + full(v);
  line += " 1";
  for (const double t : s.tolerances) line += " " + full(t);
  return line + " 1 0 0 0 0";
}

// Tolerance vectors in every relation that the sharing rule must tell
// apart, on a model where several row combinations fit every log exactly
// and rounding picks one, so that a weight 1 unit in the last place away
// can change a sample's fractions completely (the fixture's second sample
// moves by 0.5 after its first). Each case's samples, in their natural,
// reversed and a shuffled order, at 1 and 3 threads, each get the record
// they get alone, bit for bit as printed; the evaluation's mean fractions
// are those of the records.
TEST(SampleTolerances, EveryTableCaseGivesEachSampleItsRecordAloneInAnyOrder) {
  TempDir dir;
  const SplitJob job = split(test::readFile(kCases / "tolerances-1-ulp-apart-after-another.job"));
  ASSERT_EQ(job.samples.size(), 2u);
  const std::vector<double> t = {0.4447795838444159, 0.09302347502939706, 0.015149561408224155,
                                 0.005909386236051332};
  const std::vector<double> model = {0.14960980895571913, 0.0357750816929028, 0.03952672742084443,
                                     0.013738605300703624};
  const std::vector<double> a = {0.9775390625, 0.9130859375, 0.2998046875, 1.0185546875};
  const std::vector<double> b = {0.52734375, 1.62109375, 0.2685546875, 0.9404296875};
  const std::vector<double> c = {0.6, 1.2, 0.28, 0.97};
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<FixtureSample> samples;
  };
  const std::vector<Case> cases = {
      {"copies", {{a, t}, {b, t}, {c, t}, {b, t}}},
      {"1 to 7 ulp nudges",
       {{a, t},
        {b, nudged(t, {-3, -1, -3, 0})},
        {b, nudged(t, {1, 0, 0, 0})},
        {b, nudged(t, {0, 2, 0, 0})},
        {c, nudged(t, {0, 0, 3, 0})},
        {b, nudged(t, {0, 0, 0, 4})},
        {b, nudged(t, {5, 0, 0, 0})},
        {c, nudged(t, {0, -6, 0, 0})},
        {b, nudged(t, {7, 7, 7, 7})}}},
      {"a chain 4 ulp apart", {{a, t}, {b, nudged(t, {4, 4, 4, 0})}, {c, nudged(t, {8, 8, 8, 0})}, {b, t}}},
      {"near multiples",
       {{a, t}, {b, times(t, 1 + 1e-9)}, {b, times(t, 1 + 2e-6)}, {c, nudged(times(t, 1 - 1e-12), {0, 0, 0, 1})}}},
      {"exact multiples", {{a, t}, {b, times(t, 2)}, {b, times(t, 3)}, {c, times(t, 0.5)}, {b, times(t, 1e8)}}},
      {"missing values and the model's tolerances",
       {{a, t},
        {b, {t[0], nan, t[2], t[3]}},
        {b, {t[0], model[1], t[2], t[3]}},
        {b, {t[0], ulps(model[1], 1), t[2], t[3]}},
        {b, model},
        {b, nudged(model, {1, 0, 0, 0})},
        {c, {-1, -1, nan, -1}},
        {b, {-1, t[1], t[2], t[3]}}}},
  };
  std::map<std::string, std::vector<std::string>> alone;  // by sample line
  const auto recordAlone = [&](const std::string& line) -> const std::vector<std::string>& {
    auto it = alone.find(line);
    if (it == alone.end()) {
      const JobRun run1 = run(dir, withSamples(job, {line}));
      it = alone.emplace(line, run1.curves.empty() ? std::vector<std::string>{} : run1.curves[0]).first;
    }
    return it->second;
  };
  std::mt19937 shuffler(40);
  for (const Case& c0 : cases) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < c0.samples.size(); ++k)
      lines.push_back(fixtureLine(static_cast<int>(k) + 1, c0.samples[k]));
    std::vector<std::string> reversed(lines.rbegin(), lines.rend()), shuffled = lines;
    std::shuffle(shuffled.begin(), shuffled.end(), shuffler);
    for (const auto& [order, samples, threads] :
         std::vector<std::tuple<const char*, std::vector<std::string>, const char*>>{
             {"natural", lines, "1"}, {"reversed", reversed, "3"}, {"shuffled", shuffled, "1"}}) {
      SCOPED_TRACE(std::string(c0.name) + ", " + order + " order, " + threads + " threads");
      const JobRun whole = run(dir, withSamples(job, samples), threads);
      ASSERT_EQ(whole.curves.size(), samples.size());
      const std::size_t nC = whole.meanFractions.size();
      ASSERT_EQ(nC, 4u);
      std::vector<double> sums(nC, 0.0);
      for (std::size_t k = 0; k < samples.size(); ++k) {
        const std::vector<std::string>& own = recordAlone(samples[k]);
        const std::vector<std::string>& mine = whole.curves[k];
        ASSERT_EQ(mine.size(), own.size()) << samples[k];
        for (std::size_t f = 5; f < mine.size(); ++f)
          EXPECT_EQ(mine[f], own[f]) << "sample " << k + 1 << " (" << samples[k] << "), field " << f + 1;
        for (std::size_t j = 0; j < nC; ++j) sums[j] += std::stod(mine[5 + j]);
      }
      for (std::size_t j = 0; j < nC; ++j)
        EXPECT_NEAR(whole.meanFractions[j], sums[j] / static_cast<double>(samples.size()), 1.0001e-8)
            << "mineral " << j + 1;
    }
  }
}

}  // namespace
}  // namespace tx4
