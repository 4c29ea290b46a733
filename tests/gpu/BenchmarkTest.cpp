// The GPU benchmark in-process, in a temporary working directory, with a stub
// for the child program: a shell script that logs its arguments, keeps a copy
// of its job file, prints one line and exits. And its child jobs run by the
// real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gpu/Benchmark.h"
#include "job/JobReader.h"
#include "job/SettingsReader.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::fields;
using test::lines;
using test::readFile;

// The four files of each of the three jobs. The benchmark deletes them when it ends, also when it
// stops early.
constexpr const char* kTwelveFiles[] = {"J.job", "J.diag", "J.prog", "J.rslt", "K.job", "K.diag",
                                        "K.prog", "K.rslt", "L.job", "L.diag", "L.prog", "L.rslt"};
// The statistics header as the file format gives it.
constexpr const char* kHeader =
    "     Run Dev Compute  Driver SMs Thrds Cores TotalMB  FreeMB Jobs  Samps1  Samps2  Samps3 Blks1 Blks2 Blks3 "
    " Bsz1  Bsz2  Bsz3       Elap1       Elap2       Elap3     ElapTot";
// Field widths of a statistics row.
constexpr int kRowWidths[] = {8, 4, 8, 8, 4, 6, 6, 8, 8, 5, 8, 8, 8, 6, 6, 6, 6, 6, 6, 12, 12, 12, 12};
// Indexes into the result of rowFields. The numbered entries are the first of three columns, one
// each for J, K and L, so Samps1 + 2 is L's sample count and Blks1 follows at 13.
enum Column { RunNo, Dev, Compute, Driver, SMs, Thrds, Cores, TotalMB, FreeMB, Jobs, Samps1, Blks1 = 13, Bsz1 = 16, Elap1 = 19, ElapTot = 22 };

// The sample file's lines as written; the job files carry them cut to 300
// characters without trailing blanks.
std::vector<std::string> sampleFileLines(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    std::string line = "1 0 " + std::to_string(i) + " 0 0 0 0 0 0 " + std::to_string(1000 + i);
    if (i == 2) line += "    ";
    // The line is 22 characters long before this, so the 7 lands after character 312. Cutting at
    // 300 leaves only blanks behind the data.
    if (i == 3) line += std::string(290, ' ') + "7 8 9";  // the tail lies beyond 300 characters
    out.push_back(line);
  }
  return out;
}

std::string asJobLine(std::string line) {
  if (line.size() > 300) line.resize(300);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Splits by width and not by blanks, so neighbouring columns that fill their width still separate.
// std::stoll skips the leading blanks and throws on an empty field, so a short row fails the test;
// the length check catches a long one.
std::vector<std::int64_t> rowFields(const std::string& row) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  for (int w : kRowWidths) {
    out.push_back(std::stoll(row.substr(at, static_cast<std::size_t>(w))));
    at += static_cast<std::size_t>(w);
  }
  EXPECT_EQ(at, row.size());
  return out;
}

// The runs of one device in order: the sample counts of jobs J, K and L when
// the sample file holds `available` lines.
std::vector<std::array<std::int64_t, 3>> expectedRuns(std::int64_t available) {
  // The indexes never decrease from J to K to L, so the counts never increase. J stops before the
  // final 0 and so always has samples. This gives 36 + 28 + 21 + 15 + 10 + 6 + 3 = 119 runs. With
  // 150 lines available, 100000 down to 500 all become 150, while 100 and 0 stay.
  const std::int64_t counts[8] = {100000, 50000, 10000, 5000, 1000, 500, 100, 0};
  std::vector<std::array<std::int64_t, 3>> runs;
  for (int J = 0; J < 7; ++J)
    for (int K = J; K < 8; ++K)
      for (int L = K; L < 8; ++L)
        runs.push_back({std::min(counts[J], available), std::min(counts[K], available), std::min(counts[L], available)});
  return runs;
}

// DEVINFO columns: ordinal, major, minor, compute code, driver, runtime,
// multiprocessors, threads per multiprocessor, threads per block, cores,
// total MiB, free MiB.
std::vector<std::int32_t> deviceTable(int count) {
  std::vector<std::int32_t> info;
  for (int d = 0; d < count; ++d) {
    // Shifts several columns by device, so a statistics row filled from the wrong device does not
    // match.
    const std::int32_t base = 10 * d;
    for (std::int32_t v : {d, 8, 6, 8060, 12080 + d, 12000, 84 + base, 1536, 1024, 10752 + base, 24576 + base, 23000 + base})
      info.push_back(v);
  }
  return info;
}

// A working directory of its own for one test, with the sample file and the
// stub child program.
class Benchmark : public ::testing::Test {
 protected:
  // The benchmark works with bare file names, so the process has to be inside the temporary
  // directory before it runs.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("seen");
    fs::create_directory("stub dir");
    // The blank and the apostrophe in this path make the tests fail if the benchmark does not
    // quote the program name properly for the shell.
    stub_ = (dir_.path() / "stub dir" / "child's program").string();
    // The marker files echo-lines and fail-K, looked up in the working directory, switch on the
    // printed line and the exit status 3 for K. The shell's process id in the copy's name keeps
    // the job files of different runs apart.
    dir_.write("stub dir/child's program",
               "#!/bin/sh\n"
               "if [ -f echo-lines ]; then echo \"child $1\"; fi\n"
               "echo \"$(pwd) $*\" >> calls.log\n"
               "cp \"$1\" \"seen/$1.$$\"\n"
               "if [ \"$1\" = K.job ] && [ -f fail-K ]; then exit 3; fi\n"
               "exit 0\n");
    fs::permissions(stub_, fs::perms::owner_all);
    writeSamples(150);
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time dir_ goes away.
  void TearDown() override { fs::current_path(previous_); }

  // Replaces the whole sample file under the name the benchmark reads, so a test can call it again
  // for another length.
  void writeSamples(int count) {
    std::string text;
    for (const auto& line : sampleFileLines(count)) text += line + "\n";
    dir_.write("Samps100000.txt", text);
  }
  // The fixed clock decides the name of the statistics file, so pass the same seconds here and to
  // statsLines.
  BenchmarkHooks hooks(std::int64_t seconds = 1700000000) const {
    BenchmarkHooks h;
    h.executable = stub_;
    h.secondsSince1970 = [seconds] { return seconds; };
    return h;
  }
  std::vector<std::string> statsLines(std::int64_t seconds = 1700000000) const {
    return lines(readFile(dir_.path() / ("CudaStats.v01." + std::to_string(seconds) + ".txt")));
  }
  // The stub creates the log on its first start, so a missing log means that no child ran.
  std::vector<std::string> calls() const {
    return fs::exists("calls.log") ? lines(readFile("calls.log")) : std::vector<std::string>{};
  }
  static void expectTwelveFilesGone() {
    for (const char* name : kTwelveFiles) EXPECT_FALSE(fs::exists(name)) << name;
  }

  test::TempDir dir_;
  fs::path previous_;
  std::string stub_;
};

// Device 1 is marked as not passing and gets no rows. Run numbers carry on across devices, so
// device 2 starts at run 120.
TEST_F(Benchmark, RowsForEveryPassingDeviceInRunOrder) {
  const auto info = deviceTable(3);
  const bool ok[3] = {true, false, true};
  // Files the children would leave behind, there before the benchmark.
  dir_.write("J.rslt", "old");
  dir_.write("L.prog", "old");
  test::RecordCapture capture;
  RUNCUDAPERFORMANCE(3, info, ok, hooks());

  const auto stats = statsLines();
  // One header line and 119 rows for each of the two passing devices.
  ASSERT_EQ(stats.size(), 1u + 2 * 119);
  EXPECT_EQ(stats[0], kHeader);
  EXPECT_EQ(stats[0].size(), 173u);

  const auto runs = expectedRuns(150);
  ASSERT_EQ(runs.size(), 119u);
  EXPECT_EQ(runs.front(), (std::array<std::int64_t, 3>{150, 150, 150}));
  std::vector<std::string> expectedConsole = {" ", "====", "Running Cuda Performance Tests"};
  for (std::size_t r = 0; r < 238; ++r) {
    SCOPED_TRACE("row " + std::to_string(r + 1));
    const auto f = rowFields(stats[r + 1]);
    const int device = r < 119 ? 0 : 2;
    const auto& run = runs[r % 119];
    EXPECT_EQ(f[RunNo], static_cast<std::int64_t>(r + 1));
    const std::vector<std::int64_t> deviceColumns(f.begin() + Dev, f.begin() + Jobs);
    // DEVINFO has 12 entries per device. Columns 1, 2, 5 and 8 (major, minor, runtime and threads
    // per block) do not appear in a statistics row.
    const std::vector<std::int64_t> fromTable = {info[12 * device + 0],  info[12 * device + 3], info[12 * device + 4],
                                                 info[12 * device + 6],  info[12 * device + 7], info[12 * device + 9],
                                                 info[12 * device + 10], info[12 * device + 11]};
    EXPECT_EQ(deviceColumns, fromTable);
    // A job with no samples is not started and not counted: samples 150, 100, 0 give 2.
    EXPECT_EQ(f[Jobs], (run[0] > 0) + (run[1] > 0) + (run[2] > 0));
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(f[Samps1 + j], run[j]);
      EXPECT_EQ(f[Blks1 + j], 256);
      EXPECT_EQ(f[Bsz1 + j], 48);
      // Holds for jobs that were not started as well, since -1 is kept for a started child that
      // failed.
      EXPECT_GE(f[Elap1 + j], 0);
      EXPECT_GE(f[ElapTot], f[Elap1 + j]);
    }
    expectedConsole.push_back(" ----");
    expectedConsole.push_back(" Run " + formatI(static_cast<std::int64_t>(r + 1), 12) + formatI(run[0], 12) +
                              formatI(run[1], 12) + formatI(run[2], 12));
  }
  EXPECT_EQ(capture.lines(), expectedConsole);

  // Every run starts J; K and L when their count is above 0. Each child is
  // this directory's "<program> <job> keep".
  std::map<std::string, int> starts;
  for (const auto& call : calls()) {
    const auto words = fields(call);
    // The log line is split at blanks, so three words also rely on a temporary directory path
    // without blanks.
    ASSERT_EQ(words.size(), 3u) << call;
    EXPECT_EQ(fs::path(words[0]), dir_.path());
    EXPECT_EQ(words[2], "keep");
    ++starts[words[1]];
  }
  // K has no samples in 7 of the 119 runs, one for each J. L has none in 8 + 7 + 6 + 5 + 4 + 3 + 2
  // = 35 of them. That leaves 112 and 84 starts per device.
  EXPECT_EQ(starts, (std::map<std::string, int>{{"J.job", 2 * 119}, {"K.job", 2 * 112}, {"L.job", 2 * 84}}));

  // Each job file a child got: its own output names, the device of its run,
  // the first n lines of the sample file (n its sample count) and the
  // closing line.
  const auto samples = sampleFileLines(150);
  std::set<std::string> devicesSeen;
  std::set<std::int64_t> countsSeen;
  for (const auto& entry : fs::directory_iterator("seen")) {
    SCOPED_TRACE(entry.path().string());
    const std::string letter = entry.path().filename().string().substr(0, 1);
    const auto job = lines(readFile(entry.path()));
    const auto dataAt = std::find(job.begin(), job.end(), "DATA_BEGIN ");
    ASSERT_NE(dataAt, job.end());
    // Stays -1 if the job has no INPUT_SAMPLE_COUNT, and the length check below then fails.
    std::int64_t count = -1;
    for (auto line = job.begin(); line != dataAt; ++line) {
      const auto words = fields(*line);
      if (words.empty()) continue;
      if (words[0] == "INPUT_SAMPLE_COUNT") count = std::stoll(words[1]);
      if (words[0] == "CONTROL_USE_CUDA_DEVICE") devicesSeen.insert(words[1]);
      if (words[0] == "OUTPUT_RESULTS") {
        EXPECT_EQ(words[1], letter + ".rslt");
      }
    }
    countsSeen.insert(count);
    // The DATA_BEGIN line, the samples and the closing line: 150 samples make 152 lines from
    // DATA_BEGIN on.
    ASSERT_EQ(job.end() - dataAt, count + 2);
    for (std::int64_t i = 0; i < count; ++i) EXPECT_EQ(dataAt[1 + i], asJobLine(samples[static_cast<std::size_t>(i)]));
    EXPECT_EQ(job.back(), gpu::kPerfClosingLine);
  }
  EXPECT_EQ(devicesSeen, (std::set<std::string>{"0", "2"}));
  // With 150 lines in the file, every count from 500 up is cut to 150. A count of 0 never reaches
  // a child, so it must not turn up here.
  EXPECT_EQ(countsSeen, (std::set<std::int64_t>{100, 150}));
  expectTwelveFilesGone();
}

// Commas become blanks before splitting, so the count covers values and not separators. The 34
// values match the 34 fields of a sample line made by the project's tool.
TEST_F(Benchmark, ClosingLineIsTheThirtyFourValuesOfTheEnd) {
  const std::string closing = gpu::kPerfClosingLine;
  EXPECT_EQ(closing.size(), 239u);
  EXPECT_EQ(closing.back(), ' ');
  std::string values = closing;
  std::replace(values.begin(), values.end(), ',', ' ');
  const auto words = fields(values);
  EXPECT_EQ(words.size(), 34u);
  EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](const std::string& w) { return w == "-1"; }));
}

// The clock value 77 makes the benchmark choose a name that is already taken. It must leave that
// file as it is and start nothing, yet still delete old job files. The heading is printed all the
// same.
TEST_F(Benchmark, ExistingStatisticsFileMeansNoRowsAndNoChildren) {
  dir_.write("CudaStats.v01.77.txt", "someone else's\n");
  for (const char* name : kTwelveFiles) dir_.write(name, "old");
  test::RecordCapture capture;
  const auto info = deviceTable(1);
  const bool ok[1] = {true};
  RUNCUDAPERFORMANCE(1, info, ok, hooks(77));
  EXPECT_EQ(readFile("CudaStats.v01.77.txt"), "someone else's\n");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{" ", "====", "Running Cuda Performance Tests"}));
  expectTwelveFilesGone();
  EXPECT_TRUE(fs::exists("Samps100000.txt"));
}

// The first run gives samples to all three jobs, so L.job is needed at once. That no child was
// called shows that a run's job files are all written before its first child starts. The
// statistics file keeps its header and gets no row.
TEST_F(Benchmark, JobFileThatCannotBeWrittenEndsTheBenchmark) {
  fs::create_directories("L.job/inside");  // a directory where the job file goes
  const auto info = deviceTable(1);
  const bool ok[1] = {true};
  test::RecordCapture capture;
  RUNCUDAPERFORMANCE(1, info, ok, hooks());
  EXPECT_EQ(statsLines(), std::vector<std::string>{kHeader});
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists("J.job"));
  EXPECT_FALSE(fs::exists("K.job"));
  EXPECT_TRUE(fs::exists("L.job/inside")) << "only files are deleted";
}

// Standard output as one file: the parent's lines and the children's.
class StdoutToFile {
 public:
  // Redirects descriptor 1 and not just the stdio stream, because child processes inherit the
  // descriptor. They share its file offset too, so lines of parent and children follow one another
  // instead of overwriting.
  explicit StdoutToFile(const fs::path& file) {
    // Text still buffered belongs to the old output and would otherwise end up in the file.
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Has to come before descriptor 1 is restored, or the parent's last lines would miss the file.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The stub makes each K child exit with status 3. Its time must read -1 while J and L of the same
// run keep theirs and later runs go on.
TEST_F(Benchmark, FailedChildTimesNothingAndParentLinesComeFirst) {
  dir_.write("fail-K", "");
  dir_.write("echo-lines", "");
  writeSamples(120);
  const auto info = deviceTable(1);
  const bool ok[1] = {true};
  {
    // The inner block ends the redirection, so console.txt is complete before it is read.
    StdoutToFile out(dir_.path() / "console.txt");
    RUNCUDAPERFORMANCE(1, info, ok, hooks());
  }
  const auto stats = statsLines();
  ASSERT_EQ(stats.size(), 120u);
  // Multisets, because the order in which the children of one run print is not part of the check.
  std::vector<std::multiset<std::string>> jobsPerRun;
  for (std::size_t r = 1; r < stats.size(); ++r) {
    const auto f = rowFields(stats[r]);
    std::multiset<std::string> started;
    for (int j = 0; j < 3; ++j)
      if (f[Samps1 + j] > 0) started.insert(std::string("child ") + "JKL"[j] + ".job");
    jobsPerRun.push_back(started);
    // Checks both directions: -1 whenever K was started, and something else when K had no samples.
    EXPECT_EQ(f[Elap1 + 1] == -1, f[Samps1 + 1] > 0) << stats[r];
    EXPECT_GE(f[Elap1], 0);
    EXPECT_GE(f[Elap1 + 2], 0);
  }

  // Every run's children write after that run's own two lines.
  const auto console = lines(readFile(dir_.path() / "console.txt"));
  ASSERT_GE(console.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(console.begin(), console.begin() + 3),
            (std::vector<std::string>{" ", "====", "Running Cuda Performance Tests"}));
  std::vector<std::multiset<std::string>> childLinesPerRun;
  for (std::size_t i = 3; i < console.size(); ++i) {
    // This line opens a new run, and its " Run " line is skipped along with it. Whatever follows
    // up to the next " ----" is taken as child output of that run.
    if (console[i] == " ----") {
      ASSERT_LT(i + 1, console.size());
      EXPECT_EQ(console[i + 1].rfind(" Run ", 0), 0u);
      childLinesPerRun.emplace_back();
      ++i;
    } else {
      // Fails if a child's line reaches the file before the parent's, as would happen if the
      // parent left its lines in the stdio buffer while children run.
      ASSERT_FALSE(childLinesPerRun.empty()) << "a child's line before any run: " << console[i];
      childLinesPerRun.back().insert(console[i]);
    }
  }
  EXPECT_EQ(childLinesPerRun, jobsPerRun);
  expectTwelveFilesGone();
}

// Asking for more lines than the file holds gives the lines there are: 100000 wanted from 40 gives
// 40. The job is then written with the held count, so its header and its data agree. A missing
// file gives no value at all.
TEST_F(Benchmark, SampleFileEndingEarlyStillGivesCompleteJobs) {
  writeSamples(40);
  struct Case {
    std::int32_t wanted;
    std::size_t held;
  };
  for (const Case& c : {Case{30, 30}, Case{40, 40}, Case{100000, 40}}) {
    SCOPED_TRACE(c.wanted);
    const auto samples = gpu::readPerfTestSamples(c.wanted);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), c.held);
    std::FILE* job = std::fopen("J.job", "w");
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(gpu::WRITEPERFTESTJOB(job, 0, 'J', static_cast<std::int32_t>(c.held)));
    EXPECT_TRUE(gpu::COPYPERFTESTSAMPLES(job, *samples));
    ASSERT_EQ(std::fclose(job), 0);
    const auto text = lines(readFile("J.job"));
    const auto data = std::find(text.begin(), text.end(), "DATA_BEGIN ");
    ASSERT_EQ(text.end() - data, static_cast<std::ptrdiff_t>(c.held + 2));
    EXPECT_EQ(data[1], asJobLine(sampleFileLines(1)[0]));
    EXPECT_EQ(text.back(), gpu::kPerfClosingLine);
  }
  fs::remove("Samps100000.txt");
  EXPECT_FALSE(gpu::readPerfTestSamples(100).has_value());
}

// The settings of a child job as the program's own settings reader takes
// them: the benchmark's model and optimiser settings.
TEST_F(Benchmark, ChildJobCarriesTheBenchmarkSettings) {
  const auto samples = gpu::readPerfTestSamples(100);
  ASSERT_TRUE(samples.has_value());
  std::FILE* job = std::fopen("K.job", "w");
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(gpu::WRITEPERFTESTJOB(job, 3, 'K', 100));
  ASSERT_TRUE(gpu::COPYPERFTESTSAMPLES(job, *samples));
  ASSERT_EQ(std::fclose(job), 0);
  const std::string text = readFile("K.job");
  EXPECT_EQ(text.rfind("BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\nOPTIMIZATION_BEGIN 1\n", 0),
            0u);

  OptimisationSettings s;
  s.secondsClock = [] { return std::int64_t{1}; };
  JobReader unit(text);
  test::RecordCapture capture;
  ASSERT_TRUE(READOPTIMIZATIONSETTINGS(unit, s));

  const ControlSettings& c = s.control;
  EXPECT_FALSE(c.CONTROL_LISTEN_ON_STDIN);
  EXPECT_FALSE(c.CONTROL_WRITE_TO_STDOUT);
  EXPECT_EQ(c.CONTROL_USE_CUDA_DEVICE, 3);
  EXPECT_TRUE(c.BBCCUDAINUSE);
  EXPECT_EQ(c.INPUT_SAMPLE_COUNT, 100);
  EXPECT_EQ(c.INPUT_USE_SAMPLE_RANGE, (std::array<std::int32_t, 2>{1, 100}));
  EXPECT_EQ(trimBlanks(c.OUTPUT_DIAGNOSTICS), "K.diag");
  EXPECT_EQ(trimBlanks(c.OUTPUT_PROGRESS), "K.prog");
  EXPECT_EQ(trimBlanks(c.OUTPUT_RESULTS), "K.rslt");
  EXPECT_EQ(s.kept.INPUT_WELL_COUNT, 51);

  const ModelDefinition& m = s.model;
  EXPECT_EQ(m.NNCLOGROWS, 7);
  EXPECT_EQ(m.NNCAUTOROWS, 9);
  EXPECT_EQ(m.NNCMDLROWS, 16) << "no synthetic rows: no bound penalty is in use";
  EXPECT_EQ(m.MODEL_NUM_MINERALS_COLUMNS, 7);
  // 16 rows of 7 minerals.
  EXPECT_EQ(m.NNCCOEFFS, 112);
  // One entry per model row. Rows 1 to 6 are curves, row 7 is a log row without a curve, and rows
  // 8 to 16 are the nine automatic ones.
  const std::vector<std::int32_t> relation = {0, 0, 0, 0, 0, 0, -1, 0, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<double> tolerance = {0.01, 1.0,  2.0,  0.006, 0.01, 0.2,  0.01, 0.01,
                                         0.01, 0.01, 0.01, 0.01,  0.01, 0.01, 0.01, 0.00005};
  for (int r = 0; r < 16; ++r) {
    SCOPED_TRACE("row " + std::to_string(r + 1));
    EXPECT_EQ(m.IICROWRELN[r], relation[r]);
    EXPECT_EQ(m.IICROWISCRV[r], r < 6 ? 1 : 0);
    EXPECT_EQ(m.IICROWISAUTO[r], r < 7 ? 0 : 1);
    EXPECT_DOUBLE_EQ(m.DDCMDLTOLS[r], tolerance[r]);
  }
  EXPECT_TRUE(std::all_of(m.IICSPCLCRVS.begin(), m.IICSPCLCRVS.end(), [](std::int32_t k) { return k == 0; }));
  EXPECT_EQ(std::vector<std::int32_t>(m.IICSOLIDS.begin(), m.IICSOLIDS.begin() + 7),
            (std::vector<std::int32_t>{1, 1, 1, 1, 1, 0, 0}));

  // Coefficient tables, row after row; rows 7 to 16 are shared.
  const double maximum[6][7] = {{0.0, 0.1, 0.0, 0.0, 0.0, 0.0, 10.0},          {180.0, 120.0, 51.0, 57.0, 65.0, 257.0, 221.0},
                                {800.0, 400.0, 50.0, 20.0, 30.0, 0.0, 0.0},    {0.55, 0.4, 0.05, 0.01, 0.0, 1.0, 1.0},
                                {1.35, 2.8, 3.2, 3.0, 2.68, 1.0, 1.2},         {0.3, 9.5, 11.0, 15.5, 6.0, 0.2, 1.1}};
  const double minimum[6][7] = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 7.5},           {100.0, 70.0, 37.0, 41.0, 47.0, 183.0, 159.0},
                                {400.0, 150.0, 30.0, 5.0, 8.0, 0.0, 0.0},      {0.35, 0.3, 0.0, -0.01, -0.05, 0.4, 0.7},
                                {1.1, 2.6, 2.4, 2.3, 2.6, 0.7, 0.8},           {0.15, 6.5, 7.0, 12.0, 4.0, 0.0, 0.9}};
  // Each initial value is the midpoint of its range, such as (7.5 + 10.0) / 2 = 8.75 in row 1.
  const double initial[6][7] = {{0.0, 0.05, 0.0, 0.0, 0.0, 0.0, 8.75},         {140.0, 95.0, 44.0, 49.0, 56.0, 220.0, 190.0},
                                {600.0, 275.0, 40.0, 12.5, 19.0, 0.0, 0.0},    {0.45, 0.35, 0.025, 0.0, -0.025, 0.7, 0.85},
                                {1.225, 2.7, 2.8, 2.65, 2.64, 0.85, 1.0},      {0.225, 8.0, 9.0, 13.75, 5.0, 0.1, 1.0}};
  // Row 7 has ones for the last two minerals, row 8 has ones throughout, and rows 9 to 15 form an
  // identity matrix, with row 9 for mineral 1. Minimum, maximum and initial value are all equal
  // here, so these coefficients are fixed.
  auto shared = [](int row, int col) {  // rows 7..16, 1-based row, 0-based column
    if (row == 7) return col >= 5 ? 1.0 : 0.0;
    if (row == 8) return 1.0;
    if (row <= 15) return col == row - 9 ? 1.0 : 0.0;
    return col == 5 ? -0.0001 : (col == 6 ? 0.9999 : 0.0);
  };
  for (int row = 1; row <= 16; ++row) {
    for (int col = 0; col < 7; ++col) {
      SCOPED_TRACE("coefficient " + std::to_string(row) + "," + std::to_string(col + 1));
      // The tables are stored row after row: row 2, first column is entry 7.
      const std::size_t k = static_cast<std::size_t>((row - 1) * 7 + col);
      const bool own = row <= 6;
      EXPECT_DOUBLE_EQ(m.DDCPARMAX[k], own ? maximum[row - 1][col] : shared(row, col));
      EXPECT_DOUBLE_EQ(m.DDCPARMIN[k], own ? minimum[row - 1][col] : shared(row, col));
      EXPECT_DOUBLE_EQ(m.DDCPARINIT[k], own ? initial[row - 1][col] : shared(row, col));
      // A coefficient with a real range gets 1024 possible values, and one whose minimum equals
      // its maximum gets 1. In rows 1 to 6 that applies to five columns of row 1 and the last two
      // of row 3.
      std::int32_t values = row <= 6 ? 1024 : 1;
      if (row == 1 && col != 1 && col != 6) values = 1;
      if (row == 3 && col >= 5) values = 1;
      EXPECT_EQ(m.NNCPOSIBL[k], values);
      EXPECT_EQ(m.linkTarget(row, col + 1, 1), 0);
      EXPECT_EQ(m.linkTarget(row, col + 1, 2), 0);
      EXPECT_EQ(m.linkFactor(row, col + 1), 0.0);
    }
  }
  EXPECT_EQ(s.statics.STATIC_NUM_COLS, 0);

  const GaSettings& ga = s.ga;
  EXPECT_EQ(ga.GA_NUM_GENERATIONS, 10);
  EXPECT_EQ(ga.GA_POPULATION_SIZE, 10);
  EXPECT_EQ(ga.GA_NUM_CHILDREN, 2);
  EXPECT_EQ(ga.GA_USE_MICROGA, 1);
  EXPECT_EQ(ga.GA_USE_ELITISM, 1);
  EXPECT_EQ(ga.GA_USE_NICHING, 0);
  EXPECT_EQ(ga.GA_CROSSOVER, 0);
  EXPECT_EQ(ga.GA_CROSSOVER_PROBABILITY, 0.5);
  EXPECT_EQ(ga.GA_USE_JUMP_MUTATION, 1);
  EXPECT_EQ(ga.GA_JUMP_PROBABILITY, 0.02);
  EXPECT_EQ(ga.GA_USE_CREEP_MUTATION, 1);
  EXPECT_EQ(ga.GA_CREEP_PROBABILITY, 0.05);
  EXPECT_EQ(ga.GA_RANDOM_NUMBER_SEED, -16791);
  EXPECT_EQ(s.kept.GA_REINTRODUCE_INITIAL_MATRIX, 0);

  const MetricSettings& me = s.metric;
  EXPECT_EQ(me.METRIC_COMPUTE_VERSION, 0);
  EXPECT_FALSE(me.METRIC_INTERPOLATE_PENALTIES);
  EXPECT_EQ(me.METRIC_BONUS_WITHIN_1_TOL, 1);
  EXPECT_EQ(me.METRIC_BASE_ERROR_COEFF, 1.0);
  EXPECT_EQ(me.METRIC_BASE_TIMES_PENALTY_COEFF, 10.0);
  EXPECT_EQ(me.METRIC_PENALTY_COEFF, 10.0);
  EXPECT_EQ(me.METRIC_FLAG_PENALTY_COEFF, 1.0);
  EXPECT_EQ(me.METRIC_FLAG_NO_PENALTY_COEFF, 0.0);

  // Entries 1 to 25: use flag, threshold, value, quality.
  const double penalties[25][4] = {
      {1, -0.01, 1.0, 0.0}, {1, -0.1, 9.0, 1.0}, {1, 0.45, 1.0, 0.0}, {1, 0.55, 9.0, 1.0}, {0, 0.0, 0.0, 1.0},
      {0, 0.0, 0.0, 1.0},   {0, 0.0, 0.0, 1.0},  {1, 0.1, 10.0, 0.0}, {1, 1.0, 90.0, 1.0}, {1, 5.0, 1.01, 0.0},
      {1, 1.0, 1.05, 0.0},  {1, 6.0, 1.01, 0.0}, {1, 10.0, 1.05, 0.0}, {0, 0.6, 0.0, 0.0}, {0, 0.45, 0.0, 1.0},
      {0, 0.0, 0.0, 1.0},   {0, 0.0, 0.0, 1.0},  {0, 0.0, 0.0, 1.0},  {0, 0.0, 0.0, 1.0},  {0, 0.0, 0.0, 1.0},
      {0, 0.0, 0.0, 1.0},   {0, 0.0, 0.0, 1.0},  {0, 0.0, 0.0, 1.0},  {0, 0.0, 0.0, 1.0},  {0, 0.0, 0.0, 1.0}};
  for (int e = 0; e < 25; ++e) {
    SCOPED_TRACE("penalty " + std::to_string(e + 1));
    EXPECT_EQ(s.penalties.IICMTPNLTYUSE[e], static_cast<std::int32_t>(penalties[e][0]));
    EXPECT_EQ(s.penalties.DDCMTPNLTYTHRSH[e], penalties[e][1]);
    EXPECT_EQ(s.penalties.DDCMTPNLTYVAL[e], penalties[e][2]);
    EXPECT_EQ(s.penalties.DDCMTPNLTYQUAL[e], penalties[e][3]);
  }

  EXPECT_FALSE(s.seismic.SEISMIC_MODEL_AMPLITUDE);
  EXPECT_EQ(s.kept.SEISMIC_WAVELET_SIZE, 0);
  EXPECT_EQ(s.kept.SEISMIC_SAMPLE_INTERVAL, 0.001);
  EXPECT_EQ(s.kept.SEISMIC_LOG_SMOOTHING_WINDOW, 23);
  EXPECT_EQ(s.kept.SEISMIC_TRACE_OFFSET, 0.0);

  const G2Settings& g2 = s.g2;
  EXPECT_TRUE(g2.G2_USE_REAL_GENES);
  EXPECT_EQ(g2.G2_RANDOM_NUMBER_ALGORITHM, 3);
  EXPECT_EQ(g2.G2_RANDOM_NUMBER_SEED, -16791);
  EXPECT_EQ(g2.G2_AVG_CENTRALITY, 1);
  EXPECT_EQ(g2.G2_RANDOM_FIRST_GENERS, 3);
  EXPECT_EQ(g2.G2_INITIALIZATION_TYPE, 1);
  EXPECT_EQ(g2.G2_REINITIALIZATION_TYPE, 1);
  EXPECT_EQ(g2.G2_SAME_PARM_MAX_REL_DIFF, 0.03);
  EXPECT_EQ(g2.G2_CONV_POP_MIN_SAME_PARM, 0.97);
  EXPECT_EQ(g2.G2_MIN_KEEP_INDIVS, 2);
  EXPECT_EQ(g2.G2_MIN_USE_INDIVS, 8);
  EXPECT_EQ(g2.G2_AVG_KEEP_INDIVS, 0.1);
  EXPECT_EQ(g2.G2_AVG_USE_INDIVS, 0.5);
  EXPECT_EQ(g2.G2_TWO_CHILD_PROB, 0.8);
  EXPECT_EQ(g2.G2_SINGLE_XOVER_LIKELY, 20.0);
  EXPECT_EQ(g2.G2_SINGLE_XOVER_AVG_FIRST, 0.5);
  EXPECT_EQ(g2.G2_MULTIPLE_XOVER_LIKELY, 0.0);
  EXPECT_EQ(g2.G2_MULTIPLE_XOVER_AVG_PTS, 4.0);
  EXPECT_EQ(g2.G2_UNIFORM_XOVER_LIKELY, 0.0);
  EXPECT_EQ(g2.G2_UNIFORM_XOVER_AVG_FIRST, 0.5);
  EXPECT_EQ(g2.G2_UNIFORM_XOVER_MIX_PROB, 0.05);
  EXPECT_EQ(g2.G2_MIXING_COMBO_LIKELY, 0.0);
  EXPECT_EQ(g2.G2_MIXING_COMBO_AVG_FIRST, 0.5);
  EXPECT_EQ(g2.G2_AVERAGE_COMBO_LIKELY, 0.0);
  EXPECT_EQ(g2.G2_AVERAGE_COMBO_AVG_FIRST, 0.5);
  EXPECT_EQ(g2.G2_COMMON_VALUE_COMBO_LIKELY, 0.0);
  EXPECT_EQ(g2.G2_COMMON_VALUE_REL_DIFF_LIM, 0.1);
  EXPECT_EQ(g2.G2_COPY_PARENT_LIKELY, 0.0);
  EXPECT_EQ(g2.G2_RANDOMIZE_INDIV_LIKELY, 1.0);
  // The sum of the likelihoods above: 20 for the single crossover, 1 for the randomised individual
  // and 0 for the others.
  EXPECT_EQ(g2.DDCG2LIKESUM, 21.0);

  EXPECT_EQ(s.solver.SOLVER_CONSTRAINT_LOOPS, 3.0);
  EXPECT_EQ(s.solver.SOLVER_MIN_NONZERO_COLS, 3);
  EXPECT_FALSE(s.solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE);
  EXPECT_TRUE(s.solver.SOLVER_ACCEPT_FIRST_VALID);
  // Reading the generated job must not produce any message.
  EXPECT_TRUE(capture.lines().empty());
}

// The child jobs run by the program itself, on a sample file made by the
// project's tool: every child ends with status 0 and "*FinishOk", keeps its
// job file and writes its results file.
TEST_F(Benchmark, ProgramRunsTheChildJobs) {
  if (!test::havePython()) GTEST_SKIP() << "python3 is needed for tools/perf_samples.py";
  // Overwrites the fixture's sample file, whose ten-field lines serve only the stub.
  ASSERT_EQ(test::runTool("perf_samples.py", "-o '" + (dir_.path() / "Samps100000.txt").string() +
                                                 "' --samples 60 --well-size 25"),
            0);
  const auto written = lines(readFile("Samps100000.txt"));
  ASSERT_EQ(written.size(), 60u);
  for (const auto& line : written) ASSERT_EQ(fields(line).size(), 34u) << line;

  // 50 of 60 lines, and a job that wants more lines than the file holds.
  for (const std::int32_t wanted : {50, 100}) {
    SCOPED_TRACE(wanted);
    const auto samples = gpu::readPerfTestSamples(wanted);
    ASSERT_TRUE(samples.has_value());
    std::FILE* job = std::fopen("J.job", "w");
    ASSERT_NE(job, nullptr);
    // Uses the number of lines held, not wanted: a request for 100 writes a job for 60 samples.
    ASSERT_TRUE(gpu::WRITEPERFTESTJOB(job, 0, 'J', static_cast<std::int32_t>(samples->size())));
    ASSERT_TRUE(gpu::COPYPERFTESTSAMPLES(job, *samples));
    ASSERT_EQ(std::fclose(job), 0);
    // Clears the result of the previous pass, so the check below is about this run.
    fs::remove("J.rslt");
    // The keep argument is what lets J.job survive the run, as checked below.
    const auto run = test::runExecutable({"J.job", "keep"}, dir_.path());
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    const auto out = run.outLines();
    EXPECT_NE(std::find(out.begin(), out.end(), " *FinishOk"), out.end()) << run.out;
    EXPECT_TRUE(fs::exists("J.job"));
    EXPECT_TRUE(fs::exists("J.rslt"));
  }
}

// The whole benchmark with the program itself as the child: every child
// ends with status 0 (no -1 in the rows) and "*FinishOk".
TEST_F(Benchmark, WholeBenchmarkRunsTheProgram) {
  if (!test::havePython()) GTEST_SKIP() << "python3 is needed for tools/perf_samples.py";
  ASSERT_EQ(test::runTool("perf_samples.py", "-o '" + (dir_.path() / "Samps100000.txt").string() + "' --samples 24"),
            0);
  const auto info = deviceTable(1);
  const bool ok[1] = {true};
  BenchmarkHooks program = hooks();
  program.executable = TX4_EXECUTABLE;
  {
    StdoutToFile out(dir_.path() / "console.txt");
    RUNCUDAPERFORMANCE(1, info, ok, program);
  }
  const auto stats = statsLines();
  ASSERT_EQ(stats.size(), 120u);
  for (std::size_t r = 1; r < stats.size(); ++r) {
    const auto f = rowFields(stats[r]);
    for (int j = 0; j < 3; ++j) EXPECT_GE(f[Elap1 + j], 0) << stats[r];
  }
  const auto console = lines(readFile(dir_.path() / "console.txt"));
  // One line for each child started on a single device: 119 for J, 112 for K and 84 for L.
  EXPECT_EQ(std::count(console.begin(), console.end(), " *FinishOk"), 119 + 112 + 84);
  expectTwelveFilesGone();
}

}  // namespace
}  // namespace tx4
