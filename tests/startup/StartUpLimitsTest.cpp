// The program started under limits and refusals that leave the OpenMP
// run-time less than it asks for: few processes (ulimit -u, a container's
// pids limit), few descriptors (ulimit -n), settings in the environment that
// the run-time cannot use, and no memory file or unnamed temporary for its
// registration. Every run completes with the results of an unlimited run or
// stops with its status and records; none ends by a signal, none leaves a
// file of its registration, and the job file goes only with status 0.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

constexpr int kLauncherCannot = 120;  // the launcher could not set up the limits

std::string exampleJob() {
  return test::readFile(fs::path(TX4_SOURCE_DIR) / "examples" / "synthetic-small.job");
}

// What a run leaves of the OpenMP run-time's registration: a file under the
// run-time's name for the pid, or a named registration file not yet unlinked.
std::vector<std::string> registrationFilesOf(int pid) {
  std::vector<std::string> names;
  const std::string runtimeName = "__KMP_REGISTERED_LIB_" + std::to_string(pid) + "_";
  const std::string fallbackName = ".tx4-openmp-registration-" + std::to_string(pid) + "-";
  for (const char* folder : {"/dev/shm", "/tmp"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename();
      if (name.rfind(runtimeName, 0) == 0 || name.rfind(fallbackName, 0) == 0) names.push_back(entry.path());
    }
  }
  return names;
}

// Two places for OMP_PLACES among the processors this process may run on
// ("{0},{1}" is none of them under a CPU set such as 6-7, where the
// run-time warns and, under the leak checker, fails at the end).
std::string twoPlacesOfThisProcess() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::string places;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) places += (n++ == 0 ? "{" : ",{") + std::to_string(cpu) + "}";
  return places.empty() ? "{0}" : places;
}

struct StartUp {
  std::string name;
  std::vector<std::string> limits;  // launcher options
  std::vector<test::EnvironmentVariable> environment;
  // Statuses besides 0 that the case may end with (low 8 bits).
  std::vector<int> stops;
  bool asPlainUser = false;  // a process limit binds only a user without privileges
  std::string warning;       // a record the run must write first; none: no setting is ignored
  std::string notHere;       // why this build cannot run the case, when it cannot
  // The first team the run-time reads from OMP_NUM_THREADS, as it shows it
  // (OMP_DISPLAY_ENV), when the case is about that.
  std::string runtimeTeam;
};

void PrintTo(const StartUp& c, std::ostream* os) { *os << c.name; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<StartUp> startUps() {
  std::vector<StartUp> cases;
  const std::vector<test::EnvironmentVariable> loadBalance{{"KMP_DYNAMIC_MODE", "load_balance"}};
  const std::vector<test::EnvironmentVariable> threadLimit{{"KMP_DYNAMIC_MODE", "thread_limit"}};
  // Fewer processes than the team: the team is what can be made.
  // (The leak check at the end of a sanitized run needs a thread of its own.)
  for (const int n : {1, 2, 3})
    for (auto mode : {loadBalance, threadLimit}) {
      if (kSanitized) mode.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
      cases.push_back({"ulimit -u " + std::to_string(n) + " " + mode[0].value, {"--nproc", std::to_string(n)}, mode, {},
                       true, "", "", ""});
    }
  // Few descriptors: the registration's file, the job file, the results
  // file; the load balance gives way to the thread limit.
  const std::vector<int> descriptorStops{10016 & 0xFF, 10001 & 0xFF, 10018 & 0xFF};
  const std::string sanitizerDescriptors =
      "the undefined-behaviour sanitizer's memory checks need descriptors the limit leaves none of";
  for (int n = 3; n <= 12; ++n)
    for (const auto& mode : {loadBalance, threadLimit})
      cases.push_back({"ulimit -n " + std::to_string(n) + " " + mode[0].value, {"--nofile", std::to_string(n)}, mode,
                       descriptorStops, false, "", kSanitized && (n == 5 || n == 6) ? sanitizerDescriptors : "", ""});
  // The same few free under a large limit, the others inherited.
  for (int n = 2; n <= 8; ++n)
    cases.push_back({"ulimit -n 1024 with " + std::to_string(n) + " free",
                     {"--nofile", "1024", "--free-descriptors", std::to_string(n)},
                     loadBalance,
                     descriptorStops,
                     false,
                     "",
                     kSanitized && n <= 3 ? sanitizerDescriptors : "",
                     ""});
  // /proc that the load balance cannot read: none, or the processes of
  // other users (pid 1 among them) hidden from an ordinary user.
  cases.push_back({"no procfs", {"--no-proc"}, loadBalance, {}, false, "",
                   kSanitized ? "the sanitizer's run-time ends the process where it cannot read /proc" : "", ""});
  cases.push_back({"procfs with hidepid=2", {"--hidepid"}, loadBalance, {}, true, "", "", ""});
  // A limit on data (the threads' stacks count): the team that fits.
  for (const int mib : {10, 20, 40, 80})
    cases.push_back({"ulimit -d " + std::to_string(mib) + " MiB",
                     {"--data", std::to_string(mib << 20)},
                     {},
                     {},
                     false,
                     "",
                     kSanitized ? "the address sanitizer's own mappings count as data" : "",
                     ""});
  // A first team beyond what the address space could ever hold: as many as
  // it can hold, without the run-time's records for all of them.
  for (const char* team : {"100000", "1000000,2"})
    cases.push_back({"OMP_NUM_THREADS=" + std::string(team) + " under ulimit -v 64 MiB",
                     {"--as", std::to_string(64 << 20)},
                     {{"OMP_NUM_THREADS", team}},
                     {},
                     false,
                     "",
                     kSanitized ? "the address sanitizer reserves more address space than the limit" : "",
                     ""});
  // Settings the run-time would end the process on.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"OMP_NUM_THREADS", ""},
           {"OMP_NUM_THREADS", " "},
           {"OMP_NUM_THREADS", "abc"},
           {"OMP_NUM_THREADS", "2,abc"},
           {"OMP_NUM_THREADS", "2 3"},
           {"OMP_NUM_THREADS", "-1"},
           {"OMP_NUM_THREADS", "99999999"},
           {"OMP_NUM_THREADS", "2147483647"},
           {"KMP_HOT_TEAMS_MAX_LEVEL", "99999999999"},
           {"KMP_HOT_TEAMS_MODE", "99999999999"},
           {"KMP_CPUINFO_FILE", "no-such-file"},
           {"KMP_CPUINFO_FILE", "/dev/null"},
           {"KMP_SPIN_BACKOFF_PARAMS", ""},
           {"KMP_SPIN_BACKOFF_PARAMS", " "},
           {"KMP_ADAPTIVE_LOCK_PROPS", ""},
           {"KMP_ALIGN_ALLOC", "1T"},
           {"KMP_ALIGN_ALLOC", "32k"},
           {"KMP_ALIGN_ALLOC", "100"},
           {"OMP_PLACES", "threads(2147483648)"},
           {"OMP_PLACES", "{0}:2147483648"},
           {"OMP_PLACES", "{0:2}:2:-2147483648"},
       })
    cases.push_back({name + "=\"" + value + "\"", {}, {{name, value}}, {}, false,
                     " *** TX4 Warning: OpenMP setting ignored: " + name + "=\"" + value + "\"", "", ""});
  // KMP_GTID_MODE read as 0 or 1: libomp faults at the end of a run whose
  // team had 2 threads, after the job file is gone.
  const auto gtidMode = [](const std::string& value) {
    return std::vector<test::EnvironmentVariable>{{"KMP_GTID_MODE", value}, {"OMP_NUM_THREADS", "2"}};
  };
  for (const std::string value : {"0", "", " ", "1", " 001 ", "abc", "2x", "-2"})
    cases.push_back({"KMP_GTID_MODE=\"" + value + "\" at a team of 2", {}, gtidMode(value), {}, false,
                     " *** TX4 Warning: OpenMP setting ignored: KMP_GTID_MODE=\"" + value + "\"", "", ""});
  // A setting given twice (a driver that builds the environment itself): the
  // run-time reads the last entry, which is the one judged and bounded.
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{{"2", "0"}, {"3", "1"}})
    cases.push_back({"KMP_GTID_MODE=\"" + first + "\" then \"" + second + "\" at a team of 2",
                     {"--add-env", "KMP_GTID_MODE=" + second}, gtidMode(first), {}, false,
                     " *** TX4 Warning: OpenMP setting ignored: KMP_GTID_MODE=\"" + second + "\"", "", ""});
  cases.push_back({"KMP_GTID_MODE=\"0\" then \"2\" at a team of 2", {"--add-env", "KMP_GTID_MODE=2"},
                   gtidMode("0"), {}, false, "", "", ""});
  cases.push_back({"OMP_NUM_THREADS=2 then 100000 under ulimit -v 64 MiB",
                   {"--as", std::to_string(64 << 20), "--add-env", "OMP_NUM_THREADS=100000"},
                   {{"OMP_NUM_THREADS", "2"}},
                   {},
                   false,
                   "",
                   kSanitized ? "the address sanitizer reserves more address space than the limit" : "",
                   ""});
  cases.push_back({"KMP_DYNAMIC_MODE=load_balance twice, no procfs",
                   {"--no-proc", "--add-env", "KMP_DYNAMIC_MODE=load_balance"},
                   loadBalance,
                   {},
                   false,
                   "",
                   kSanitized ? "the sanitizer's run-time ends the process where it cannot read /proc" : "",
                   ""});
  for (const std::string value : {"2", "3", " 02 ", "4", "99999999999999999999999"})
    cases.push_back(
        {"KMP_GTID_MODE=\"" + value + "\" kept at a team of 2", {}, gtidMode(value), {}, false, "", "", ""});
  // A value is shown on one line, its control characters, backslashes and
  // double quotes escaped.
  for (const auto& [value, shown] : std::vector<std::pair<std::string, std::string>>{
           {"2\n3", "2\\n3"}, {"\t2\r", "\\t2\\r"}, {"2\x01\x7f", "2\\x01\\x7F"}, {"a\"b\\c", "a\\\"b\\\\c"}})
    cases.push_back({"OMP_NUM_THREADS=\"" + shown + "\"", {}, {{"OMP_NUM_THREADS", value}}, {}, false,
                     " *** TX4 Warning: OpenMP setting ignored: OMP_NUM_THREADS=\"" + shown + "\"", "", ""});
  // Values the run-time reads: kept, with their meaning.
  for (const auto& [value, team] : std::vector<std::pair<std::string, std::string>>{
           {"2", "2"}, {" 2", "2"}, {"2 ", "2"}, {"2,", "2"}, {"\t2", "2"}, {"0", "1"}, {"2,,3", "2,2,3"},
           {"2,99999999", "2,99999999"}})
    cases.push_back({"OMP_NUM_THREADS=\"" + value + "\"", {}, {{"OMP_NUM_THREADS", value}, {"OMP_DISPLAY_ENV", "true"}},
                     {}, false, "", "", team});
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"KMP_ALIGN_ALLOC", "16k"},
           {"KMP_ALIGN_ALLOC", "3"},
           {"KMP_ALIGN_ALLOC", "abc"},
           {"KMP_SPIN_BACKOFF_PARAMS", "4096,100"},
           {"OMP_PLACES", "threads(4294967296)"},
       })
    cases.push_back({name + "=\"" + value + "\" kept", {}, {{name, value}}, {}, false, "", "", ""});
  cases.push_back({"OMP_PLACES=\"{a},{b}\" of the test's processors kept", {},
                   {{"OMP_PLACES", twoPlacesOfThisProcess()}}, {}, false, "", "", ""});
  // Stacks too large for any thread: a team of one.
  cases.push_back({"OMP_STACKSIZE=100000000000000", {}, {{"OMP_STACKSIZE", "100000000000000"}}, {}, false, "", "", ""});
  cases.push_back({"KMP_STACKOFFSET=1T", {}, {{"KMP_STACKOFFSET", "1T"}}, {}, false, "", "", ""});
  // No memory file and no unnamed temporary: a named file unlinked at once;
  // nowhere to write one either: the stop.
  cases.push_back(
      {"memory files and unnamed temporaries refused", {"--no-memfd", "--no-tmpfile"}, {}, {}, false, "", "", ""});
  // A file-size limit below the registration's size (the records and the
  // status are shorter).
  cases.push_back({"ulimit -f of 512 bytes", {"--fsize", "512"}, {}, {10016 & 0xFF}, false, "", "", ""});
  cases.push_back({"no file for the registration anywhere",
                   {"--no-memfd", "--no-tmpfile", "--read-only", "/dev/shm", "--read-only", "/tmp"},
                   {},
                   {10016 & 0xFF},
                   false,
                   "",
                   "",
                   ""});
  // Room for no page of the registration: the next place, else the stop.
  cases.push_back({"memory files refused, /dev/shm full", {"--no-memfd", "--full", "/dev/shm"}, {}, {}, false, "", "", ""});
  cases.push_back({"memory files and unnamed temporaries refused, /dev/shm full",
                   {"--no-memfd", "--no-tmpfile", "--full", "/dev/shm"},
                   {},
                   {},
                   false,
                   "",
                   "",
                   ""});
  cases.push_back({"memory files refused, /dev/shm read-only, /tmp full",
                   {"--no-memfd", "--read-only", "/dev/shm", "--full", "/tmp"},
                   {},
                   {10016 & 0xFF},
                   false,
                   "",
                   "",
                   ""});
  cases.push_back({"memory files refused, /dev/shm and /tmp full",
                   {"--no-memfd", "--full", "/dev/shm", "--full", "/tmp"},
                   {},
                   {10016 & 0xFF},
                   false,
                   "",
                   "",
                   ""});
  return cases;
}

// The results of the example job without limits, run once.
const std::string& unlimitedResults() {
  static const std::string results = [] {
    TempDir reference;
    reference.write("job.txt", exampleJob());
    const RunResult unlimited = test::runExecutable({"job.txt", "keep"}, reference.path(), RunOptions{});
    EXPECT_EQ(unlimited.exitStatus, 0) << unlimited.err;
    return test::readFile(reference.path() / "synthetic-small.rslt");
  }();
  return results;
}

class StartUpLimits : public ::testing::TestWithParam<StartUp> {};

TEST_P(StartUpLimits, ARunCompletesOrStopsWithItsStatusNeverByASignalAndLeavesNothing) {
  const StartUp& c = GetParam();
  if (!c.notHere.empty()) GTEST_SKIP() << c.notHere;
  const std::string& results = unlimitedResults();
  ASSERT_FALSE(results.empty());

  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  dir.write("job.txt", exampleJob());
  ::chmod((dir.path() / "job.txt").c_str(), 0666);
  std::vector<std::string> args = c.limits;
  if (c.asPlainUser && ::geteuid() == 0) {
    // A user of this test's own: the processes of other tests, which run
    // as the usual unprivileged user, count against that user's limit.
    args.insert(args.end(), {"--user", std::to_string(60000 + ::getpid() % 5000)});
  }
  args.insert(args.end(), {"--", TX4_EXECUTABLE, "job.txt"});
  RunOptions options;
  options.executable = TX4_LIMITS_LAUNCHER;
  options.environment = c.environment;
  // What another process with the same pid number left stays out of it.
  int pid = 0;
  std::vector<std::string> before;
  options.beforeStart = [&pid, &before](int child) {
    pid = child;
    before = registrationFilesOf(child);
  };
  const RunResult r = test::runExecutable(args, dir.path(), options);
  if (r.exitStatus == kLauncherCannot && r.err.rfind("tx4_test_limits: ", 0) == 0)
    GTEST_SKIP() << "cannot be set up here (" << (::geteuid() == 0 ? "as root" : "not root") << "): " << r.err;
  if (c.limits == std::vector<std::string>{"--nofile", "3"} && r.exitStatus == 127) {
    // The dynamic loader has no descriptor for the libraries: nothing ran.
    EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir.path() / "job.txt"));
    return;
  }
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(registrationFilesOf(pid), before);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind(".tx4-", 0), std::string::npos) << entry.path();
  const std::vector<std::string> out = r.outLines();
  if (!c.warning.empty()) {
    EXPECT_EQ(out.empty() ? "" : out.front(), c.warning);
  } else {
    EXPECT_EQ(r.out.find("OpenMP setting ignored"), std::string::npos) << r.out;
  }
  if (!c.runtimeTeam.empty()) {
    EXPECT_NE(r.err.find("OMP_NUM_THREADS='" + c.runtimeTeam + "'"), std::string::npos) << r.err;
  }
  if (r.exitStatus == 0) {
    EXPECT_FALSE(fs::exists(dir.path() / "job.txt"));
    EXPECT_EQ(test::readFile(dir.path() / "synthetic-small.rslt"), results);
    EXPECT_EQ(out.empty() ? "" : out.back(), " *FinishOk");
    return;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "job.txt"));
  ASSERT_NE(std::find(c.stops.begin(), c.stops.end(), r.exitStatus), c.stops.end())
      << "status " << r.exitStatus << "\n"
      << r.err;
  // Every stop ends standard error with its status line, the full code.
  const std::vector<std::string> err = test::lines(r.err);
  ASSERT_FALSE(err.empty()) << "a stop without its status line";
  const int full = std::atoi(err.back().c_str());
  EXPECT_EQ(std::to_string(full), err.back());
  EXPECT_EQ(full & 0xFF, r.exitStatus) << r.err;
  if (full == 10016) {
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(out[out.size() - 2].rfind(" *** TX4 Error: Internal failure: no file for the OpenMP run-time's registration: ", 0), 0u)
        << out[out.size() - 2];
    EXPECT_EQ(out.back(), " *JobFailed");
  }
}

std::string caseName(const ::testing::TestParamInfo<StartUp>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpLimits, ::testing::ValuesIn(startUps()), caseName);

}  // namespace
}  // namespace tx4
