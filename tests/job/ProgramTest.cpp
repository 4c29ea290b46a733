// The executable end to end: command line, batch header, batch loop, the end
// of the batch and the exit statuses. Each case runs the built program in a
// temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "job/Program.h"
#include "job/ProgramRuns.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;
using test::runExecutable;
using test::TempDir;

// The body goes in as it stands, so each of its lines must bring its own line end; without the
// last one BATCH_SETTINGS_END would join the final setting.
std::string header(const std::string& body) {
  return "BATCH_SETTINGS_BEGIN\n" + body + "BATCH_SETTINGS_END\n";
}

// A small complete optimisation block: one log row, one mineral, one sample.
std::string block(int identifier) {
  // The number is used twice, in the opening line and in the name of the results file, so the
  // blocks of one batch write to different files: 7 gives result7.txt and 3 gives result3.txt.
  return "OPTIMIZATION_BEGIN " + std::to_string(identifier) +
         "\nSETTINGS_BEGIN\nINPUT_SAMPLE_COUNT 1\nINPUT_USE_SAMPLE_RANGE 1 1\nMODEL_NUMS_LOG_AUTO_ROWS 1 0\n"
         "MODEL_NUM_MINERALS_COLUMNS 1\nMODEL_MINIMUM_VALUE 1\nMODEL_MAXIMUM_VALUE 1\nMODEL_INITIAL_VALUE 1\n"
         "OUTPUT_RESULTS result" + std::to_string(identifier) + ".txt\n"
         "SETTINGS_END\nDATA_BEGIN samples\n1 0 0 0 0 0 0 0 0 100 1 1 -1\n";
}

// OPTIMIZATION_COUNT is taken from the list's length, so header and blocks agree; a case that
// needs them to differ edits the text afterwards. The numbers are written in the order given,
// neither sorted nor checked for repeats.
std::string batchOf(std::initializer_list<int> identifiers) {
  std::string text = header("FORMAT 348\nOPTIMIZATION_COUNT " + std::to_string(identifiers.size()) + "\n");
  for (int id : identifiers) text += block(id);
  return text;
}

// A parent process gets just the low eight bits of an exit status: 348 arrives as 92 and 10001 as
// 17. Different codes can thus look alike, which is why several cases also compare the full number
// on standard error.
int low8(int status) { return status & 0xFF; }

TEST(Program, TestModeEndsAtOnceWith348AndWritesNothing) {
  TempDir dir;
  auto r = runExecutable({"test"}, dir.path());
  EXPECT_EQ(r.exitStatus, low8(348));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "348\n");
}

// The floating-point mode belongs to the thread, so the entry point is called in a child process
// and the other cases keep their own mode. The threadsafe style starts that child by running the
// test binary anew.
TEST(ProgramDeathTest, EntryPointFlushesSubnormalsToZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    // Volatile makes the multiplication happen at run time; a product folded by the compiler would
    // not depend on the processor's mode.
    volatile double tiny = 1e-310;  // subnormal
    // Without this check the case could pass in a process that flushed subnormals from the start.
    // Status 2 tells that apart from status 1, where the entry point left the mode unchanged; both
    // fail the expected 0.
    if (tiny * 1.0 == 0.0) std::_Exit(2);  // already flushed before the entry point
    runProgram({"test"});
    // Subnormal operands read as 0 and subnormal results become 0.
    volatile double smallest = 2.2250738585072014e-308;
    // The two halves probe different things: the first multiplies a subnormal operand, the second
    // divides the smallest normal number by 4, whose quotient of about 5.6e-309 is subnormal.
    std::_Exit(tiny * 1.0 == 0.0 && smallest / 4.0 == 0.0 ? 0 : 1);
  };
  // The pattern is searched in the child's standard error, so the mode word must really have been
  // carried out and its number reported.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "348");
}

// The build without CUDA: no runtime (both version queries fail), no device.
TEST(Program, DiagnosticModesWithoutDeviceEndWithZero) {
  TempDir dir;
  auto cuda = runExecutable({"cuda"}, dir.path());
  EXPECT_EQ(cuda.exitStatus, 0);
  EXPECT_EQ(cuda.out, " ***CUDA_Devcount:            0\n");
  auto cudiag = runExecutable({"cudiag"}, dir.path());
  EXPECT_EQ(cudiag.exitStatus, 0);
  EXPECT_EQ(cudiag.out, " ***CUDA_Devcount:            0\n prepareAnyCuda Failed\n");
  const std::string selfTest =
      " \n====\nTesting CUDA\nRuntime version check failed: -1 -1\nNo CUDA devices found on system\n"
      "CUDA test failed: Code         9100\n";
  // The failed self-test ends the run: no wait for Enter, even with nothing
  // on standard input.
  for (const auto& args : {std::vector<std::string>{}, {"custat"}}) {
    // An empty argument list and the word custat must give the same output, so one expected text
    // serves both.
    auto r = runExecutable(args, dir.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, selfTest);
  }
}

TEST(Program, ModeWordsMatchOnlyAsTheSingleExactArgument) {
  TempDir dir;
  // Three ways to miss a mode word: a capital letter, all capitals, and a correct word followed by
  // a second argument. Each is then taken as a job path, and as the new folder holds no such file,
  // opening it fails with 10001.
  for (auto args : {std::vector<std::string>{"Test"}, {"CUDA"}, {"test", "keep"}}) {
    auto r = runExecutable(args, dir.path());
    EXPECT_EQ(r.exitStatus, low8(10001)) << args[0];
    EXPECT_EQ(r.outLines().at(0), " *** TX4 Error: Open job input failed: " + args[0]);
  }
}

// The records leave out the warning line even where told is set; the loop below builds it from
// told and puts it in its place.
struct StopCase {
  const char* name;
  std::string job;
  int status;
  std::vector<std::string> records;
  std::string told = {};  // what the run says to fix, before *JobFailed and on standard error
};

TEST(Program, BatchStopsWriteTheirRecordsAndKeepTheJobFile) {
  const std::vector<StopCase> cases = {
      {"no header", "FORMAT 348\n", 10002, {" *** TX4 Error: Unable to read batch: job.txt", " *JobFailed"},
       "No line begins with BATCH_SETTINGS_BEGIN (a line that holds a single word hides the line after it from "
       "this search)."},
      {"no header end", "BATCH_SETTINGS_BEGIN\nFORMAT 348\n", 10002,
       {" *** TX4 Error: Unable to read batch: job.txt", " *JobFailed"},
       "The job file ends before BATCH_SETTINGS_END (the header begins on line 1)."},
      {"a byte-order mark", "\xEF\xBB\xBF" + header("FORMAT 348\nOPTIMIZATION_COUNT 1\n"), 10002,
       {" *** TX4 Error: Unable to read batch: job.txt", " *JobFailed"},
       "No line begins with BATCH_SETTINGS_BEGIN: the file begins with a byte-order mark, which is read as a part "
       "of its first word. Save it without one."},
      {"a count that is no integer", header("FORMAT 348\nOPTIMIZATION_COUNT one\n"), 10002,
       {" *** TX4 Error: Unable to read batch: job.txt", " *JobFailed"},
       "Line 3: OPTIMIZATION_COUNT takes an integer, not \"one\"."},
      {"format 346", header("FORMAT 346\nOPTIMIZATION_COUNT 1\n"), 10003,
       {" *** TX4 Error: Unsupported job format:          346", " *JobFailed"}},
      {"no format", header("OPTIMIZATION_COUNT 1\n"), 10003,
       {" *** TX4 Error: Unsupported job format:            0", " *JobFailed"}},
      {"count 0", header("FORMAT 348\nOPTIMIZATION_COUNT 0\n"), 10004,
       {" *** TX4 Error: Invalid optimization count:            0", " *JobFailed"}},
      {"count 100001", header("FORMAT 348\nOPTIMIZATION_COUNT 100001\n"), 10004,
       {" *** TX4 Error: Invalid optimization count:       100001", " *JobFailed"}},
      {"no block", header("FORMAT 348\nOPTIMIZATION_COUNT 1\n"), 10005,
       {" *** TX4 Error: Optimization missing from batch:            1", " *JobFailed"},
       "The job file holds no further line that begins with OPTIMIZATION_BEGIN, for optimization 1 of the 1 that "
       "OPTIMIZATION_COUNT gives."},
      {"word identifier", header("FORMAT 348\nOPTIMIZATION_COUNT 1\n") + "OPTIMIZATION_BEGIN first\n", 10013,
       {" *** TX4 Error: Batch corrupt at optimization:            1", " *JobFailed"},
       "Line 5: OPTIMIZATION_BEGIN takes the optimization's number, an integer, not \"first\"."},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one job file from being seen by the next.
    TempDir dir;
    auto job = dir.write("job.txt", c.job);
    auto r = runExecutable({"job.txt"}, dir.path());
    EXPECT_EQ(r.exitStatus, low8(c.status)) << c.name;
    const std::string told = c.told.empty() ? "" : "*** TX4 Warning: " + c.told;
    // Standard error ends with the full code, such as 10002, although the exit status shows 18 for
    // it. The warning, where there is one, comes before the code.
    EXPECT_EQ(r.err, (told.empty() ? "" : told + "\n") + std::to_string(c.status) + "\n") << c.name;
    std::vector<std::string> records = c.records;
    // The warning goes before the last record, so *JobFailed stays at the end; this needs a
    // non-empty list. On standard output the line has a leading blank that standard error lacks.
    // For "no block" the two listed records become three.
    if (!told.empty()) records.insert(records.end() - 1, " " + told);
    EXPECT_EQ(r.outLines(), records) << c.name;
    EXPECT_TRUE(fs::exists(job)) << c.name;
  }
}

TEST(Program, UnopenableJobPathsStopWith10001AndTouchNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  // 4097 characters, of which the first 4096 name an existing file: the path
  // is refused and shown whole, never cut.
  const std::string longPath = "." + std::string(4088, '/') + "job.txt" + "x";
  // This is a valid job, so a path wrongly cut to 4096 characters would open and run it, and a
  // finished run without keep deletes its job file. The check that job.txt still exists would then
  // fail.
  dir.write("job.txt", batchOf({1}));
  // Each says why, with the usage; an option is taken for a path.
  struct Case {
    // The argument and the path shown differ in one case: three blanks are trimmed to nothing, so
    // the empty path is shown.
    std::string argument, shown, reason;
  } cases[] = {{"missing.txt", "missing.txt", "No such file or directory"},
               {"folder", "folder", "it is a folder, not a file"},
               {longPath, longPath, "the path is longer than 4096 characters"},
               {"   ", "", "No job file was named."},
               {"--help", "--help", "No such file or directory; the program takes no options"}};
  for (const auto& c : cases) {
    auto r = runExecutable({c.argument}, dir.path());
    EXPECT_EQ(r.exitStatus, low8(10001));
    EXPECT_EQ(r.err, test::openFailedError(c.shown, c.reason));
    EXPECT_EQ(r.outLines(), test::openFailedRecords(c.shown, c.reason));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "job.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing.txt"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
}

TEST(Program, EachOptimisationEchoesItsIdentifierInFileOrder) {
  TempDir dir;
  // The numbers neither start at 1 nor rise, so a program that echoed its own loop counter, or
  // sorted the blocks, would fail here.
  dir.write("job.txt", batchOf({7, 3}));
  auto r = runExecutable({"job.txt"}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  // The search's own records (one individual, its progress) are left out.
  const std::vector<std::string> prepared = {" *JobIniOk", " *AllocSampsOk", " *SampDataOk", " *PrepOk",
                                             " *JobDone",  " *AnalyzeOk",    " *FinishOk"};
  std::vector<std::string> expected;
  for (const char* id : {"           7", "           3"}) {
    // Each block adds these three records and the seven prepared ones, so the two blocks give
    // twenty, compared in order.
    expected.insert(expected.end(), {std::string(" *Optimization ") + id, " *ExeVersion          348",
                                     " *JobVersion          348"});
    expected.insert(expected.end(), prepared.begin(), prepared.end());
  }
  std::vector<std::string> batchRecords;
  for (const auto& line : r.outLines())
    if (!line.starts_with("*Individual ") && !line.starts_with(" *SamplePct ")) batchRecords.push_back(line);
  EXPECT_EQ(batchRecords, expected);
  EXPECT_TRUE(fs::exists(dir.path() / "result7.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "result3.txt"));
}

TEST(Program, MissingThirdBlockStopsAfterTheFirstTwoRan) {
  TempDir dir;
  std::string text = batchOf({1, 2});
  // The 20 characters replaced are exactly "OPTIMIZATION_COUNT 2", so the header promises a third
  // block that the text lacks. If batchOf stopped writing that line, find would give npos and
  // replace would throw.
  text.replace(text.find("OPTIMIZATION_COUNT 2"), 20, "OPTIMIZATION_COUNT 3");
  auto job = dir.write("job.txt", text);
  auto r = runExecutable({"job.txt", "keep"}, dir.path());
  EXPECT_EQ(r.exitStatus, low8(10005));
  auto lines = r.outLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 3], " *** TX4 Error: Optimization missing from batch:            3");
  EXPECT_EQ(lines[lines.size() - 2], " *** TX4 Warning: The job file holds no further line that begins with "
                                     "OPTIMIZATION_BEGIN, for optimization 3 of the 3 that OPTIMIZATION_COUNT gives.");
  // Two finished optimisations show that blocks are run as they are reached: the missing third is
  // noticed after the first two are done, not by a count beforehand.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " *FinishOk"), 2);
  EXPECT_TRUE(fs::exists(job));
}

TEST(Program, KeepAndWaitMatchOnlyInTheirPlaces) {
  struct Case {
    std::vector<std::string> extra;
    bool kept;
  } cases[] = {
      {{}, false}, {{"keep"}, true}, {{"Keep"}, false}, {{"wait"}, false}, {{"x", "wait"}, false},
      {{"keep", "wait"}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto job = dir.write("job.txt", batchOf({1}));
    std::vector<std::string> args = {"job.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The line end on standard input lets the case that waits for Enter finish; the others need no
    // input.
    auto r = runExecutable(args, dir.path(), "\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(fs::exists(job), c.kept) << args.size();
  }
}

// Runs the program with standard input on a pipe that stays open and empty.
// Once the batch has written "*FinishOk" the program either ends by itself or
// waits for Enter; in the second case a line end is sent. Reports whether it
// waited and its exit status.
struct WaitProbe {
  // The defaults describe a run that never got going, so a probe returned early, when no pipe can
  // be made, fails the caller's checks.
  bool finished = false;  // "*FinishOk" written
  bool waited = false;
  int exitStatus = -1;
};

// The folder must be an absolute path: the child changes into it before opening the output file,
// whose name is built from it.
WaitProbe probeWait(const std::vector<std::string>& args, const fs::path& dir) {
  // Output goes to a file rather than a pipe, so the parent can read it again and again while the
  // program runs, and the program cannot stall on a full pipe.
  const fs::path outFile = dir / "probe-stdout.txt";
  int input[2];
  if (pipe(input) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Statuses 250 to 252 mark a failed set-up in the child and reach the caller as the exit
    // status. _exit is used so that the copied process does not run the test program's exit
    // handlers or flush its buffers a second time.
    if (chdir(dir.c_str()) != 0) _exit(250);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (out < 0 || null < 0) _exit(251);
    dup2(input[0], 0);
    dup2(out, 1);
    dup2(null, 2);
    close(input[1]);
    std::string exe = TX4_EXECUTABLE;
    // execv wants pointers to writable characters, while args is constant. The copies own the text
    // and must stay alive, unchanged, until the call.
    std::vector<std::string> copies(args);
    std::vector<char*> argv = {exe.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(252);
  }
  close(input[0]);
  WaitProbe probe;
  int status = 0;
  // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. That success
  // also reaps the child, so this must not be called again after it returned true; ended guards
  // against that.
  const auto exited = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!ended && Clock::now() < limit) {
    ended = exited();
    if (!ended && test::readFile(outFile).find(" *FinishOk\n") != std::string::npos) {
      // Only the deletion of the job file and the end remain: a program that
      // does not wait ends well within this time.
      const auto grace = Clock::now() + std::chrono::seconds(2);
      while (!(ended = exited()) && Clock::now() < grace) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!ended) {
        // Still running two seconds after *FinishOk counts as waiting. The line end is sent after
        // this is recorded, so it cannot influence the answer.
        probe.waited = true;
        [[maybe_unused]] ssize_t n = write(input[1], "\n", 1);
        waitpid(pid, &status, 0);
        ended = true;
      }
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The writing end stays open until here: closed earlier, a read in the program would meet the
  // end of input instead of blocking, and a wait would go unseen.
  close(input[1]);
  if (!ended) {
    // Past the 60 seconds the child is killed and reaped, so none is left behind; the exit status
    // then comes out as -1.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  probe.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The file is read once more because a quick program can end between two looks, in which case
  // the loop stops without having searched for the record.
  probe.finished = test::readFile(outFile).find(" *FinishOk\n") != std::string::npos;
  return probe;
}

// The job path counts as the first argument. So wait in second place does nothing, any word may
// stand before it, and a fourth argument does not disturb it.
TEST(Program, WaitsForEnterOnlyWhenTheThirdArgumentIsWait) {
  struct Case {
    std::vector<std::string> extra;
    bool waits;
    bool kept;
  } cases[] = {
      {{}, false, false},           {{"wait"}, false, false},       {{"x", "wait"}, true, false},
      {{"keep", "wait"}, true, true}, {{"keep", "Wait"}, false, true}, {{"x", "wait", "y"}, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto job = dir.write("job.txt", batchOf({1}));
    std::vector<std::string> args = {"job.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const WaitProbe probe = probeWait(args, dir.path());
    SCOPED_TRACE(args.size() > 1 ? args[1] : "alone");
    EXPECT_TRUE(probe.finished);
    EXPECT_EQ(probe.waited, c.waits);
    EXPECT_EQ(probe.exitStatus, 0);
    EXPECT_EQ(fs::exists(job), c.kept);
  }
}

TEST(Program, TheWaitForEnterTakesOneLineOfStandardInputAndNoMore) {
  // What follows the line stays for whoever reads the input next, also
  // from a pipe, which cannot be wound back.
  TempDir dir;
  dir.write("job.txt", batchOf({1}));
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string text = "first\nsecond\n";
  // These 13 bytes fit in the pipe's buffer, so the write completes although nothing is reading
  // yet.
  ASSERT_EQ(write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // With the writing end closed, the read after the run gives 0 if the program took everything,
  // instead of blocking.
  close(input[1]);
  test::RunOptions options;
  options.stdinDescriptor = input[0];
  const auto r = runExecutable({"job.txt", "go", "wait"}, dir.path(), options);
  EXPECT_EQ(r.exitStatus, 0);
  char rest[64];
  // A program that read its input in blocks would have taken all 13 bytes; one that stops at the
  // first line end leaves the 7 of "second\n".
  const ssize_t n = read(input[0], rest, sizeof rest);
  EXPECT_EQ(std::string(rest, n > 0 ? static_cast<std::size_t>(n) : 0), "second\n");
  close(input[0]);
}

TEST(Program, ACarriageReturnEndsTheWaitForEnterAsALineFeedDoes) {
  // Enter in a terminal left in raw mode sends a carriage return alone. What
  // follows it stays in the input, a line feed after it too.
  struct Case {
    const char* input;
    bool terminal;
    std::string text, rest;
  } cases[] = {
      {"a raw terminal", true, "\rnext", "next"},
      {"a pipe", false, "abc\r\nnext", "\nnext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir dir;
    dir.write("job.txt", batchOf({1}));
    programruns::WaitInput input;
    ASSERT_TRUE(programruns::makeWaitInput(input, c.terminal, c.text));
    test::RunOptions options;
    options.stdinDescriptor = input.reading;
    // The writing end stays open in this case, so a program that accepted a line feed alone would
    // wait on "\rnext" without end; the limit turns that into a failure.
    options.timeoutSeconds = 20;
    const auto r = runExecutable({"job.txt", "go", "wait"}, dir.path(), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "job.txt"));
    char rest[64];
    // After a time-out the read is skipped, since it could block on an input that is empty but
    // still open.
    const ssize_t n = r.timedOut ? 0 : read(input.reading, rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? static_cast<std::size_t>(n) : 0), c.rest);
  }
}

TEST(Program, JobPathIsUsedWithoutItsLeadingAndTrailingBlanks) {
  TempDir dir;
  auto job = dir.write("job.txt", batchOf({1}));
  auto r = runExecutable({"  job.txt "}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(fs::exists(job));
  // The length limit applies to the trimmed path.
  job = dir.write("job.txt", batchOf({1}));
  // The argument has 6007 characters, well over the limit of 4096, but 7 once trimmed. The job had
  // to be written again because the first run deleted it.
  r = runExecutable({std::string(3000, ' ') + "job.txt" + std::string(3000, ' ')}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(fs::exists(job));
}

}  // namespace
}  // namespace tx4
