/*
 * Times the program against itself on each usable device by running up to three child processes at
 * once on generated jobs. RUNCUDAPERFORMANCE drives a PerfBenchmark, which walks through
 * combinations of sample counts, writes the files J.job, K.job and L.job, starts the children
 * through the shell and adds one row per run to a statistics file. A job file is made in two steps
 * on one stream: WRITEPERFTESTJOB writes the settings and opens the data section, then
 * COPYPERFTESTSAMPLES adds the samples and the closing line. Job files and child outputs share
 * fixed names in the working directory, so two benchmarks must not run there together.
 */
#include "gpu/Benchmark.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <chrono>
#include <fstream>
#include <iostream>

#include "core/Output.h"
#include "gpu/DeviceChecks.h"

// Handed to posix_spawn so that the children inherit this process's environment, including the
// PATH needed when ownExecutable falls back to a bare name.
extern char** environ;

namespace tx4 {
namespace gpu {
namespace {

constexpr int kMaxSampleLineLength = 300;
// Both values are only reported here: runJobs prints each of them three times per row, once for
// each job.
constexpr std::int32_t kBlocks = 256;
constexpr std::int32_t kBlockSize = 48;

// Model rows 1 to 6 of the coefficient tables, seven columns each.
constexpr const char* kMaximumRows[6] = {
    "0.0 0.1 0.0 0.0 0.0 0.0 10.0",           "180.0 120.0 51.0 57.0 65.0 257.0 221.0",
    "800.0 400.0 50.0 20.0 30.0 0.0 0.0",     "0.55 0.4 0.05 0.01 0.0 1.0 1.0",
    "1.35 2.8 3.2 3.0 2.68 1.0 1.2",          "0.3 9.5 11.0 15.5 6.0 0.2 1.1"};
constexpr const char* kMinimumRows[6] = {
    "0.0 0.0 0.0 0.0 0.0 0.0 7.5",            "100.0 70.0 37.0 41.0 47.0 183.0 159.0",
    "400.0 150.0 30.0 5.0 8.0 0.0 0.0",       "0.35 0.3 0.0 -0.01 -0.05 0.4 0.7",
    "1.1 2.6 2.4 2.3 2.6 0.7 0.8",            "0.15 6.5 7.0 12.0 4.0 0.0 0.9"};
// Each entry is the midpoint of its minimum and maximum, for example (7.5 + 10.0) / 2 = 8.75 in
// row 1, column 7. A changed bound needs its initial value changed too if that is to hold.
constexpr const char* kInitialRows[6] = {
    "0.0 0.05 0.0 0.0 0.0 0.0 8.75",          "140.0 95.0 44.0 49.0 56.0 220.0 190.0",
    "600.0 275.0 40.0 12.5 19.0 0.0 0.0",     "0.45 0.35 0.025 0.0 -0.025 0.7 0.85",
    "1.225 2.7 2.8 2.65 2.64 0.85 1.0",       "0.225 8.0 9.0 13.75 5.0 0.1 1.0"};
// Rows 7 to 16, the same in all three tables: the liquid row, the closure
// row, the seven fraction rows and the last row.
constexpr const char* kCommonRows[10] = {
    "0.0 0.0 0.0 0.0 0.0 1.0 1.0",  "1.0 1.0 1.0 1.0 1.0 1.0 1.0",  "1.0 0.0 0.0 0.0 0.0 0.0 0.0",
    "0.0 1.0 0.0 0.0 0.0 0.0 0.0",  "0.0 0.0 1.0 0.0 0.0 0.0 0.0",  "0.0 0.0 0.0 1.0 0.0 0.0 0.0",
    "0.0 0.0 0.0 0.0 1.0 0.0 0.0",  "0.0 0.0 0.0 0.0 0.0 1.0 0.0",  "0.0 0.0 0.0 0.0 0.0 0.0 1.0",
    "0.0 0.0 0.0 0.0 0.0 -0.0001 0.9999"};

// The penalty table, entries 1 to 25: use flag, threshold, value, quality.
constexpr std::array<std::pair<const char*, const char*>, 25> kPenalties = {{
    {"PENALTY_SAMPLE_FRACTION_MILD", "1  -0.01  1.0  0.0"},
    {"PENALTY_SAMPLE_FRACTION_SEVERE", "1  -0.1  9.0  1.0"},
    {"PENALTY_SAMPLE_LIQUID_MILD", "1  0.45  1.0  0.0"},
    {"PENALTY_SAMPLE_LIQUID_SEVERE", "1  0.55  9.0  1.0"},
    {"PENALTY_SAMPLE_REUSS_M_LOWER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_VOIGT_M_UPPER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_SOLIDS_M_UPPER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_INEQ_MILD", "1  0.1  10.0  0.0"},
    {"PENALTY_SAMPLE_INEQ_SEVERE", "1  1.0  90.0  1.0"},
    {"PENALTY_MODEL_COEFF_MILD", "1  5.0  1.01  0.0"},
    {"PENALTY_MODEL_COEFF_SEVERE", "1  1.0  1.05  0.0"},
    {"PENALTY_MODEL_MATRIX_MILD", "1  6.0  1.01  0.0"},
    {"PENALTY_MODEL_MATRIX_SEVERE", "1  10.0  1.05  0.0"},
    {"PENALTY_SEISMIC_SEIS_CORR_MILD", "0  0.6  0.0  0.0"},
    {"PENALTY_SEISMIC_SEIS_CORR_SEVERE", "0  0.45  0.0  1.0"},
    {"PENALTY_SAMPLE_HS_K_LOWER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_HS_K_UPPER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_HS_MU_LOWER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_HS_MU_UPPER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_HS_M_LOWER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_HS_M_UPPER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_REUSS_K_LOWER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_VOIGT_K_UPPER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_REUSS_MU_LOWER", "0  0.0  0.0  1.0"},
    {"PENALTY_SAMPLE_VOIGT_MU_UPPER", "0  0.0  0.0  1.0"},
}};

// Settings after the model, in the order of their groups: before the
// penalty table and after it.
constexpr std::array<std::pair<const char*, const char*>, 23> kBeforePenalties = {{
    {"STATIC_NUM_COLS", "0"},
    {"GA_NUM_GENERATIONS", "10"},
    {"GA_POPULATION_SIZE", "10"},
    {"GA_NUM_CHILDREN", "2"},
    {"GA_USE_MICROGA", "1"},
    {"GA_USE_ELITISM", "1"},
    {"GA_USE_NICHING", "0"},
    {"GA_CROSSOVER", "0"},
    {"GA_CROSSOVER_PROBABILITY", "0.5"},
    {"GA_USE_JUMP_MUTATION", "1"},
    {"GA_JUMP_PROBABILITY", "0.02"},
    {"GA_USE_CREEP_MUTATION", "1"},
    {"GA_CREEP_PROBABILITY", "0.05"},
    {"GA_RANDOM_NUMBER_SEED", "-16791 713219 2893398"},
    {"GA_REINTRODUCE_INITIAL_MATRIX", "0"},
    {"METRIC_COMPUTE_VERSION", "0"},
    {"METRIC_INTERPOLATE_PENALTIES", "0"},
    {"METRIC_BONUS_WITHIN_1_TOL", "1"},
    {"METRIC_BASE_ERROR_COEFF", "1.0"},
    {"METRIC_BASE*PENALTY_COEFF", "10.0"},
    {"METRIC_PENALTY_COEFF", "10.0"},
    {"METRIC_FLAG_PENALTY_COEFF", "1.0"},
    {"METRIC_FLAG_NO_PENALTY_COEFF", "0.0"},
}};

constexpr std::array<std::pair<const char*, const char*>, 38> kAfterPenalties = {{
    {"SEISMIC_MODEL_AMPLITUDE", "0"},
    {"SEISMIC_WAVELET_SIZE", "0"},
    {"SEISMIC_SAMPLE_INTERVAL", "0.001"},
    {"SEISMIC_LOG_SMOOTHING_WINDOW", "23"},
    {"SEISMIC_TRACE_OFFSET", "0.0"},
    {"G2_USE_REAL_GENES", "1"},
    {"G2_RANDOM_NUMBER_ALGORITHM", "3"},
    {"G2_RANDOM_NUMBER_SEED", "-16791"},
    {"G2_AVG_CENTRALITY", "1"},
    {"G2_RANDOM_FIRST_GENERS", "3"},
    {"G2_INITIALIZATION_TYPE", "1"},
    {"G2_REINITIALIZATION_TYPE", "1"},
    {"G2_SAME_PARM_MAX_REL_DIFF", "0.03"},
    {"G2_CONV_POP_MIN_SAME_PARM", "0.97"},
    {"G2_MIN_KEEP_INDIVS", "2"},
    {"G2_MIN_USE_INDIVS", "8"},
    {"G2_AVG_KEEP_INDIVS", "0.1"},
    {"G2_AVG_USE_INDIVS", "0.5"},
    {"G2_TWO_CHILD_PROB", "0.8"},
    {"G2_SINGLE_XOVER_LIKELY", "20.0"},
    {"G2_SINGLE_XOVER_AVG_FIRST", "0.5"},
    {"G2_MULTIPLE_XOVER_LIKELY", "0.0"},
    {"G2_MULTIPLE_XOVER_AVG_PTS", "4.0"},
    {"G2_UNIFORM_XOVER_LIKELY", "0.0"},
    {"G2_UNIFORM_XOVER_AVG_FIRST", "0.5"},
    {"G2_UNIFORM_XOVER_MIX_PROB", "0.05"},
    {"G2_MIXING_COMBO_LIKELY", "0.0"},
    {"G2_MIXING_COMBO_AVG_FIRST", "0.5"},
    {"G2_AVERAGE_COMBO_LIKELY", "0.0"},
    {"G2_AVERAGE_COMBO_AVG_FIRST", "0.5"},
    {"G2_COMMON_VALUE_COMBO_LIKELY", "0.0"},
    {"G2_COMMON_VALUE_REL_DIFF_LIM", "0.1"},
    {"G2_COPY_PARENT_LIKELY", "0.0"},
    {"G2_RANDOMIZE_INDIV_LIKELY", "1.0"},
    {"SOLVER_CONSTRAINT_LOOPS", "3.0"},
    {"SOLVER_MIN_NONZERO_COLS", "3"},
    {"SOLVER_DOUBLE_TRUNCATE&SCALE", "0"},
    {"SOLVER_ACCEPT_FIRST_VALID", "1"},
}};

// Writes lines to a stream it does not own and remembers the first failure, so a long chain of
// calls needs one check of ok() at the end.
class JobWriter {
 public:
  explicit JobWriter(std::FILE* f) : f_(f) {}
  JobWriter& line(const std::string& text) {
    // After a failure nothing more is written. Output is buffered, so a full disk may show up only
    // when the stream is closed, which prepareJob checks as well.
    if (ok_) ok_ = std::fputs(text.c_str(), f_) >= 0 && std::fputc('\n', f_) != EOF;
    return *this;
  }
  JobWriter& keyword(const char* name, const std::string& values) {
    return line(std::string(name) + " " + values);
  }
  // A table of 16 model rows, seven values each: row 1 on the keyword's
  // line, the others on the lines after it.
  JobWriter& table(const char* name, const std::string (&rows)[16]) {
    keyword(name, rows[0]);
    for (int r = 1; r < 16; ++r) line("    " + rows[r]);
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  std::FILE* f_;
  bool ok_ = true;
};

std::string repeated(const char* value, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += value;
  }
  return text;
}

// All 16 rows are overwritten, which lets WRITEPERFTESTJOB reuse one array for table after table.
void fillTable(std::string (&rows)[16], const char* const (&first)[6]) {
  for (int r = 0; r < 6; ++r) rows[r] = first[r];
  for (int r = 0; r < 10; ++r) rows[6 + r] = kCommonRows[r];
}

void fillUniform(std::string (&rows)[16], const char* value) {
  for (auto& row : rows) row = repeated(value, 7);
}

// The steady clock cannot jump when the system time is adjusted, so differences between two
// readings are valid durations. Its absolute value means nothing, hence the separate wallSeconds
// for the file name.
std::int64_t microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// This program's file; the program's name (found through PATH) only when the
// system cannot tell.
std::string ownExecutable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // A result that fills the whole buffer may have been cut off, so it is treated like a failure.
  // readlink adds no terminator, and the length it returns sets the size of the string.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "Tolvanexium4K";
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// The text as one word of the command interpreter.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

int runThroughShell(const std::string& commandLine) {
  const char* argv[] = {"sh", "-c", commandLine.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno. The cast only satisfies its
  // signature.
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child is still running; waiting again avoids losing
  // its exit status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit code and is reported as -1, so that 0 stands for success
  // alone.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Results are ignored on purpose, since many of the named files may not exist.
void removeFiles(std::initializer_list<const char*> names) {
  for (const char* name : names) std::remove(name);
}

// The device's fields as the statistics rows show them.
struct DeviceColumns {
  std::int32_t ordinal, computeCode, driverVersion, multiprocessors, threadsPerMultiprocessor, cores, totalMB, freeMB;
};

DeviceColumns deviceColumns(std::span<const std::int32_t> info, std::size_t device) {
  // The table is flat, with kDeviceInfoFields values per device and fields counted from 0. No
  // bounds are checked here; PerfBenchmark::run makes sure the device's block is complete before
  // it gets this far.
  auto field = [&](int f) { return info[device * kDeviceInfoFields + static_cast<std::size_t>(f)]; };
  return {field(0), field(3), field(4), field(6), field(7), field(9), field(10), field(11)};
}

}  // namespace

// Returns at most n lines. A file that cannot be opened or read gives no value, while an empty
// file gives an empty list; a file with fewer lines is not an error.
std::optional<std::vector<std::string>> readPerfTestSamples(std::int32_t n) {
  std::ifstream in(kPerfSamplesFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> samples;
  std::string text;
  while (static_cast<std::int32_t>(samples.size()) < n && std::getline(in, text)) {
    // The cut to 300 characters comes before the trimming, so blanks exposed at the cut are
    // removed too. A blank line becomes an empty string and still counts as a sample.
    if (text.size() > kMaxSampleLineLength) text.resize(kMaxSampleLineLength);
    const auto end = text.find_last_not_of(" \r");
    text.resize(end == std::string::npos ? 0 : end + 1);
    samples.push_back(text);
  }
  // Reaching the end of the file does not set the bad state; only a real read error discards the
  // lines collected so far.
  if (in.bad()) return std::nullopt;
  return samples;
}

bool WRITEPERFTESTJOB(std::FILE* job, std::int32_t ordinal, char letter, std::int32_t sampleCount) {
  // The count appears both as the number of samples and as the end of the sample range, so it must
  // equal the number of lines that COPYPERFTESTSAMPLES writes afterwards.
  const std::string count = std::to_string(sampleCount);
  const std::string name(1, letter);
  JobWriter w(job);
  w.line("BATCH_SETTINGS_BEGIN").line("FORMAT 348").line("OPTIMIZATION_COUNT 1").line("BATCH_SETTINGS_END");
  w.line("OPTIMIZATION_BEGIN 1").line("SETTINGS_BEGIN").line("FORMAT 348");
  w.keyword("CONTROL_LISTEN_ON_STDIN", "0")
      .keyword("CONTROL_WRITE_TO_STDOUT", "0")
      .keyword("CONTROL_USE_CUDA_DEVICE", std::to_string(ordinal))
      .keyword("INPUT_SAMPLE_COUNT", count)
      .keyword("INPUT_WELL_COUNT", "51")
      .keyword("INPUT_USE_SAMPLE_RANGE", "1 " + count)
      .keyword("OUTPUT_DIAGNOSTICS", name + ".diag")
      .keyword("OUTPUT_PROGRESS", name + ".prog")
      .keyword("OUTPUT_RESULTS", name + ".rslt")
      .keyword("MODEL_NUMS_LOG_AUTO_ROWS", "7  9")
      .keyword("MODEL_NUM_MINERALS_COLUMNS", "7")
      .keyword("MODEL_ROW_RELATION", "0 0 0 0 0 0 -1 0 1 1 1 1 1 1 1 1")
      .keyword("MODEL_ROW_IS_CURVE", "1 1 1 1 1 1 0 0 0 0 0 0 0 0 0 0")
      .keyword("MODEL_AUTOMATICALLY_ADDED", "0 0 0 0 0 0 0 1 1 1 1 1 1 1 1 1")
      .keyword("MODEL_LOG_TOLERANCE",
               "0.01 1.0 2.0 0.006 0.01 0.2 0.01 0.01 0.01 0.01 0.01 0.01 0.01 0.01 0.01 0.00005")
      .keyword("MODEL_SPECIAL_LOG", repeated("0", 16))
      .keyword("MODEL_MINERAL_SOLID", "1 1 1 1 1 0 0");
  std::string rows[16];
  fillTable(rows, kMaximumRows);
  w.table("MODEL_MAXIMUM_VALUE", rows);
  fillTable(rows, kMinimumRows);
  w.table("MODEL_MINIMUM_VALUE", rows);
  fillTable(rows, kInitialRows);
  w.table("MODEL_INITIAL_VALUE", rows);
  // A coefficient gets 1024 values where its minimum and maximum differ and 1 where they are
  // equal. Rows 7 to 16 are the same in both tables, so they get 1.
  for (int r = 0; r < 16; ++r) rows[r] = repeated(r < 6 ? "1024" : "1", 7);
  // Row 1 varies only in columns 2 and 7, and row 3 is fixed at 0 in columns 6 and 7. These two
  // lines must follow any change to the limits.
  rows[0] = "1 1024 1 1 1 1 1024";
  rows[2] = "1024 1024 1024 1024 1024 1 1";
  w.table("MODEL_VALUE_COUNT", rows);
  // The same all-zero rows serve both link tables, and the factors are then filled with 0.0.
  fillUniform(rows, "0");
  w.table("MODEL_LINKTO_ROW", rows);
  w.table("MODEL_LINKTO_COLUMN", rows);
  fillUniform(rows, "0.0");
  w.table("MODEL_LINKTO_FACTOR", rows);
  for (const auto& [keyword, values] : kBeforePenalties) w.keyword(keyword, values);
  for (const auto& [keyword, values] : kPenalties) w.keyword(keyword, values);
  for (const auto& [keyword, values] : kAfterPenalties) w.keyword(keyword, values);
  // The data section is left open here; the job is complete only after COPYPERFTESTSAMPLES has run
  // on the same stream.
  w.line("SETTINGS_END").line("DATA_BEGIN ");
  return w.ok();
}

bool COPYPERFTESTSAMPLES(std::FILE* job, const std::vector<std::string>& samples) {
  JobWriter w(job);
  for (const std::string& sample : samples) w.line(sample);
  w.line(kPerfClosingLine);
  return w.ok();
}

}  // namespace gpu

namespace {

using gpu::kPerfSampleCounts;

// One benchmark: the statistics file, the run counter and the child
// commands; the job files live in the working directory.
class PerfBenchmark {
 public:
  // Keeps a view of the device table, not a copy, so the table must outlive the object. Each hook
  // left empty is replaced by the real implementation.
  PerfBenchmark(std::span<const std::int32_t> info, const BenchmarkHooks& hooks) : info_(info) {
    runCommand_ = hooks.runCommand ? hooks.runCommand : gpu::runThroughShell;
    secondsNow_ = hooks.secondsSince1970 ? hooks.secondsSince1970 : gpu::wallSeconds;
    // Quoting keeps a path with blanks as one word when the shell splits the command line.
    const std::string exe = gpu::shellQuoted(hooks.executable.empty() ? gpu::ownExecutable() : hooks.executable);
    for (int j = 0; j < 3; ++j) JOBCMD_[j] = exe + " " + kLetters[j] + ".job keep";
  }
  // Closes the statistics file on every way out, including the early returns of run and an
  // exception from a job.
  ~PerfBenchmark() {
    if (stats_ != nullptr) std::fclose(stats_);
  }

  void run(std::int32_t count, std::span<const bool> ok) {
    const std::string name = "CudaStats.v01." + std::to_string(secondsNow_()) + ".txt";
    // The x mode refuses to open an existing file, so a second benchmark started within the same
    // second ends without overwriting the earlier statistics.
    stats_ = std::fopen(name.c_str(), "wx");
    if (stats_ == nullptr) return;
    if (std::fprintf(stats_, "%s\n", gpu::kPerfStatsHeader) < 0) return;
    for (std::int32_t i = 0; i < count; ++i) {
      const auto device = static_cast<std::size_t>(i);
      // A device that the tables do not hold is left out like a failed one.
      if (device >= ok.size() || (device + 1) * gpu::kDeviceInfoFields > info_.size() || !ok[device]) continue;
      // False means that a job file could not be created or closed, and it ends the whole
      // benchmark, not just this device.
      if (!runDevice(device)) return;
    }
  }

 private:
  static constexpr char kLetters[3] = {'J', 'K', 'L'};

  // Writes the job file of job j; its sample count, 0 when the job cannot
  // run. False when the file cannot be created or closed.
  bool prepareJob(int j, std::int32_t ordinal, std::int32_t wanted, std::int32_t& JOBSZ) {
    // The size is cleared first, so every path that does not produce a complete job leaves 0,
    // which runJobs takes as "do not start this child".
    JOBSZ = 0;
    if (wanted <= 0) return true;
    const std::string name = std::string(1, kLetters[j]) + ".job";
    std::FILE* job = std::fopen(name.c_str(), "w");
    if (job == nullptr) return false;
    const auto samples = gpu::readPerfTestSamples(wanted);
    // The job is written for the samples actually held: if 1000 are wanted and the file has 400,
    // both the settings and JOBSZ say 400. Unreadable or empty samples leave JOBSZ at 0 but still
    // return true, so the benchmark goes on.
    const std::int32_t held = samples ? static_cast<std::int32_t>(samples->size()) : wanted;
    if (gpu::WRITEPERFTESTJOB(job, ordinal, kLetters[j], held) && samples && !samples->empty() &&
        gpu::COPYPERFTESTSAMPLES(job, *samples))
      JOBSZ = held;
    return std::fclose(job) == 0;
  }

  bool runDevice(std::size_t device) {
    const gpu::DeviceColumns dev = gpu::deviceColumns(info_, device);
    std::int32_t n[3] = {0, 0, 0};
    // K starts at J and L at K, so each combination of counts is visited once regardless of order.
    // J stops before the last index, which leaves out the triple (7, 7, 7) and gives at most 36 +
    // 28 + 21 + 15 + 10 + 6 + 3 = 119 runs per device.
    for (int J = 0; J < 7; ++J) {
      if (!prepareJob(0, dev.ordinal, kPerfSampleCounts[J], n[0])) return false;
      for (int K = J; K < 8; ++K) {
        // Each job file is rewritten only when its own count changes; the J and K files are reused
        // by all the runs of the loops inside theirs.
        if (!prepareJob(1, dev.ordinal, kPerfSampleCounts[K], n[1])) return false;
        for (int L = K; L < 8; ++L) {
          if (!prepareJob(2, dev.ordinal, kPerfSampleCounts[L], n[2])) return false;
          if (n[0] + n[1] + n[2] > 0) runJobs(dev, n);
        }
      }
    }
    return true;
  }

  void runJobs(const gpu::DeviceColumns& dev, const std::int32_t (&JOBSZ)[3]) {
    // Outputs of the previous run use the same names and are removed before the children start.
    gpu::removeFiles({"J.diag", "J.prog", "J.rslt", "K.diag", "K.prog", "K.rslt", "L.diag", "L.prog", "L.rslt"});
    // Entries 0 to 2 hold the times of the jobs and entry 3 those of the whole parallel step.
    std::int64_t MUBASE[4] = {0, 0, 0, 0};
    std::int64_t MUEND[4] = {0, 0, 0, 0};
    int status[3] = {0, 0, 0};
    // The number runs on across devices, so it identifies a row within the statistics file.
    ++run_;
    writeRecord("----");
    FreeRecord("Run ").integer(run_).integer(JOBSZ[0]).integer(JOBSZ[1]).integer(JOBSZ[2]).emit();
    // The children write to the same standard output: nothing of ours may
    // be left waiting in a buffer behind their lines.
    std::cout.flush();
    flushStdout();
    MUBASE[3] = gpu::microseconds();
    RUNPERFJOBSPARALLEL(JOBSZ, MUBASE, MUEND, status);
    MUEND[3] = gpu::microseconds();

    Line row;
    row.i(run_, 8).i(dev.ordinal, 4).i(dev.computeCode, 8).i(dev.driverVersion, 8).i(dev.multiprocessors, 4);
    row.i(dev.threadsPerMultiprocessor, 6).i(dev.cores, 6).i(dev.totalMB, 8).i(dev.freeMB, 8);
    // Counts the jobs that were really started: sizes 0, 400 and 1000 give 2.
    row.i((JOBSZ[0] > 0) + (JOBSZ[1] > 0) + (JOBSZ[2] > 0), 5);
    for (int j = 0; j < 3; ++j) row.i(JOBSZ[j], 8);
    for (int j = 0; j < 3; ++j) row.i(gpu::kBlocks, 6);
    for (int j = 0; j < 3; ++j) row.i(gpu::kBlockSize, 6);
    // A child that failed timed nothing worth keeping.
    for (int j = 0; j < 3; ++j) row.i(status[j] == 0 ? MUEND[j] - MUBASE[j] : -1, 12);
    row.i(MUEND[3] - MUBASE[3], 12);
    std::fprintf(stats_, "%s\n", row.str().c_str());
  }

  // RUNPERFJOBSPARALLEL: the three children at once, one per thread.
  void RUNPERFJOBSPARALLEL(const std::int32_t (&JOBSZ)[3], std::int64_t (&MUBASE)[4], std::int64_t (&MUEND)[4],
                           int (&status)[3]) {
#pragma omp parallel for num_threads(3) schedule(static)
    // Three threads and three iterations give one job to each thread, and each writes only the
    // entries of its own j, so no locking is needed. A runCommand hook is called concurrently and
    // must not throw, because an exception may not leave an OpenMP region.
    for (int j = 0; j < 3; ++j) {
      MUBASE[j] = gpu::microseconds();
      if (JOBSZ[j] > 0) status[j] = runCommand_(JOBCMD_[j]);
      MUEND[j] = gpu::microseconds();
    }
  }

  std::span<const std::int32_t> info_;
  std::function<int(const std::string&)> runCommand_;
  std::function<std::int64_t()> secondsNow_;
  std::string JOBCMD_[3];
  std::FILE* stats_ = nullptr;
  std::int64_t run_ = 0;
};

}  // namespace

void RUNCUDAPERFORMANCE(std::int32_t count, std::span<const std::int32_t> DEVINFO, std::span<const bool> DEVOK,
                        const BenchmarkHooks& hooks) {
  writeStdoutLine(" ");
  writeStdoutLine("====");
  writeStdoutLine("Running Cuda Performance Tests");
  try {
    PerfBenchmark benchmark(DEVINFO, hooks);
    benchmark.run(count, DEVOK);
  } catch (const std::exception&) {
    // Out of memory for a job's samples: the rows so far stay, the clean-up
    // still runs. The statistics file was closed on the way out.
  }
  // Reached after a normal end, an early return from run and a caught exception alike. The
  // statistics file is not in the list and is kept.
  gpu::removeFiles({"J.job", "J.diag", "J.prog", "J.rslt", "K.job", "K.diag", "K.prog", "K.rslt", "L.job", "L.diag",
                    "L.prog", "L.rslt"});
}

}  // namespace tx4
