// A sample's record does not depend on the samples solved before it: the same
// job with its samples in another order, or solved by teams of any size,
// gives every sample the same record, and a run's standard output and results
// file are the same bytes at every team size, progress records included.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::runExecutable;
using test::TempDir;

// Two samples of five minerals: density and neutron logs that leave
// minerals 2 and 4 out, three logs whose rows are 0, the hard unit sum and
// the hard bounds x >= 0, at the default column budget. Solved after t, s
// once met a combination of bounds that its own search refuses.
struct Sample {
  double density, neutron;
};
constexpr Sample kS{0.37768147532239565, -0.29739014400197733};
constexpr Sample kT{1.63963475431559, -1.0531846639913933};

std::string full(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// One optimisation of one evaluation (progress records on) of the fixed
// model over the samples, with results file name.rslt.
std::string jobText(const std::vector<Sample>& samples, const std::string& name) {
  const double density[5] = {3.224162337688476, 0, 1.8838412151934054, 0, 0};
  const double neutron[5] = {0, 0, 2.6345666956080382, 0, 3.154126627772969};
  std::string coefficients;
  for (const double v : density) coefficients += " " + full(v);
  for (const double v : neutron) coefficients += " " + full(v);
  for (int k = 0; k < 15; ++k) coefficients += " 0";
  for (int k = 0; k < 5; ++k) coefficients += " 1";
  for (int bound = 0; bound < 5; ++bound)
    for (int j = 0; j < 5; ++j) coefficients += j == bound ? " 1" : " 0";
  const std::string n = std::to_string(samples.size());
  std::string text = "BATCH_SETTINGS_BEGIN \nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END \n"
                     "OPTIMIZATION_BEGIN 1\nSETTINGS_BEGIN \nFORMAT 348\nCONTROL_WRITE_TO_STDOUT 1\n"
                     "CONTROL_USE_CUDA_DEVICE -1\nINPUT_SAMPLE_COUNT " + n + "\nINPUT_USE_SAMPLE_RANGE 1 " + n +
                     "\nINPUT_WELL_COUNT 1\nOUTPUT_RESULTS " + name + ".rslt\n"
                     "MODEL_NUMS_LOG_AUTO_ROWS 5 6\nMODEL_NUM_MINERALS_COLUMNS 5\n"
                     "MODEL_ROW_RELATION 0 0 0 0 0 0 1 1 1 1 1\nMODEL_ROW_IS_CURVE 1 1 1 1 1 0 0 0 0 0 0\n"
                     "MODEL_AUTOMATICALLY_ADDED 0 0 0 0 0 1 1 1 1 1 1\n"
                     "MODEL_LOG_TOLERANCE 0.05 0.05 1 1 1 0 0 0 0 0 0\nMODEL_MINERAL_SOLID 1 1 1 1 1\n"
                     "MODEL_MINIMUM_VALUE" + coefficients + "\nMODEL_MAXIMUM_VALUE" + coefficients +
                     "\nMODEL_INITIAL_VALUE" + coefficients +
                     "\nMETRIC_BASE_ERROR_COEFF 1\nG2_USE_REAL_GENES 1\nGA_POPULATION_SIZE 1\nGA_NUM_GENERATIONS 1\n"
                     "G2_RANDOM_NUMBER_ALGORITHM 3\nG2_RANDOM_NUMBER_SEED 7\nSETTINGS_END \n"
                     "DATA_BEGIN well - carried - - - sdepth stime samp depth RHOB NPHI PE DT GR metric "
                     "t1 t2 t3 t4 t5 unit b1 b2 b3 b4 b5\n";
  for (std::size_t k = 0; k < samples.size(); ++k)
    text += "1 0 " + std::to_string(k + 1) + " 0 0 0 0 0 0 " + std::to_string(1000 + k) + " " +
            full(samples[k].density) + " " + full(samples[k].neutron) + " 0 0 0 1 -1 -1 -1 -1 -1 1 0 0 0 0 0\n";
  return text + "-1 -1 -1 -1 /\n";
}

// 1,000 copies of s, then 1,000 of t; reversed, t first.
std::vector<Sample> sThenT(bool reversed) {
  std::vector<Sample> samples(2000, reversed ? kT : kS);
  std::fill(samples.begin() + 1000, samples.end(), reversed ? kS : kT);
  return samples;
}

// The "*ResultCurve " records of a results file, each without its first five
// fields (the sample's number, well, carried value and depth).
std::vector<std::string> sampleRecords(const std::string& results) {
  std::vector<std::string> records;
  for (const std::string& line : test::lines(results)) {
    if (line.rfind("*ResultCurve ", 0) != 0) continue;
    std::size_t at = std::string("*ResultCurve").size();
    for (int field = 0; field < 5 && at != std::string::npos; ++field) {
      at = line.find_first_not_of(' ', at);
      at = at == std::string::npos ? at : line.find(' ', at);
    }
    records.push_back(at == std::string::npos ? std::string() : line.substr(at));
  }
  return records;
}

TEST(SampleOrder, EverySampleGetsTheSameRecordWhicheverSamplesCameFirst) {
  TempDir dir;
  std::vector<std::string> records[2];
  for (const bool reversed : {false, true}) {
    const std::string name = reversed ? "ts" : "st";
    dir.write(name + ".job", jobText(sThenT(reversed), name));
    const test::RunResult r = runExecutable({name + ".job"}, dir.path(), "", {{"OMP_NUM_THREADS", "1"}});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    records[reversed] = sampleRecords(test::readFile(dir.path() / (name + ".rslt")));
    ASSERT_EQ(records[reversed].size(), 2000u);
  }
  // s alone: minerals 1 and 4 (the least-squares fit of both logs within
  // the bounds).
  EXPECT_EQ(records[0][0].substr(0, 60), "     0.10704784     0.00000000     0.00000000     0.89295216");
  for (std::size_t k = 0; k < 2000; ++k) {
    const bool s = k < 1000;
    SCOPED_TRACE(std::string(s ? "s" : "t") + " at " + std::to_string(k + 1));
    EXPECT_EQ(records[0][k], records[0][s ? 0 : 1000]);
    EXPECT_EQ(records[1][(k + 1000) % 2000], records[0][k]);
    if (HasFailure()) return;
  }
}

TEST(SampleOrder, SameBytesAtEveryTeamSizeProgressRecordsIncluded) {
  // Teams of the size asked for: the sample loops switch the run-time's
  // dynamic adjustment on, and the LLVM run-time's thread-limit mode sizes
  // the team by this process's threads and the processors alone, not by the
  // machine's load (at most one thread per processor). The runs go at once.
  TempDir dir;
  const std::string job = jobText(sThenT(false), "st");
  const std::vector<std::string> teams = {"1", "2", "3", "8", "8"};
  std::vector<test::RunResult> runs(teams.size());
  std::vector<std::thread> started;
  for (std::size_t k = 0; k < teams.size(); ++k) {
    const fs::path own = dir.path() / std::to_string(k);
    fs::create_directory(own);
    dir.write(std::to_string(k) + "/st.job", job);
    started.emplace_back([&, k, own] {
      runs[k] = runExecutable({"st.job"}, own, "", {{"OMP_NUM_THREADS", teams[k]}, {"KMP_DYNAMIC_MODE", "thread_limit"}});
    });
  }
  for (std::thread& t : started) t.join();
  const std::string first = test::readFile(dir.path() / "0" / "st.rslt");
  ASSERT_EQ(sampleRecords(first).size(), 2000u);
  // One progress record per percentage, in order.
  std::vector<std::string> progress;
  for (const std::string& line : test::lines(runs[0].out))
    if (line.rfind(" *SamplePct ", 0) == 0) progress.push_back(line);
  ASSERT_EQ(progress.size(), 100u);
  EXPECT_EQ(progress.back(), " *SamplePct          100");
  for (std::size_t k = 0; k < teams.size(); ++k) {
    SCOPED_TRACE("run " + std::to_string(k) + " at " + teams[k] + " threads");
    ASSERT_EQ(runs[k].exitStatus, 0) << runs[k].err;
    EXPECT_EQ(runs[k].out, runs[0].out);
    EXPECT_TRUE(test::readFile(dir.path() / std::to_string(k) / "st.rslt") == first) << "results differ";
  }
}

}  // namespace
}  // namespace tx4
