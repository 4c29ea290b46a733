/*
 * Runs a program in a forked child and gathers what it left behind, with helpers for scratch
 * folders, text splitting, file attributes and captured records. The longer run function does the
 * work: it gives the child files in a scratch folder as its standard streams, applies the asked
 * restrictions between fork and exec, waits with a deadline and then reads the files back. That
 * folder lives only as long as the call, so the result carries the texts themselves. Objects here
 * undo their effect when destroyed.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tx4::test {

namespace {

// This process's environment with the given variables added or replaced.
std::vector<std::string> childEnvironment(const std::vector<EnvironmentVariable>& changes) {
  // The "=" in the comparison keeps longer names apart: a change to PATH drops "PATH=/bin" but
  // keeps "PATHS=x". Changed entries go to the end, and a name given twice in the changes yields
  // two entries.
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& c : changes) replaced = replaced || entry.rfind(c.name + "=", 0) == 0;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& c : changes) entries.push_back(c.name + "=" + c.value);
  return entries;
}

}  // namespace

RecordCapture::RecordCapture() {
  // The sink holds this object's address, so the object must stay where it is until the destructor
  // puts the previous sink back. Nested captures must therefore end in reverse order.
  previous_ = setRecordSink([this](std::string_view line) { lines_.emplace_back(line); });
}

RecordCapture::~RecordCapture() { setRecordSink(std::move(previous_)); }

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("tx4test-" + std::to_string(rd()));
    // False means the name is already taken, so another number is tried; any other failure throws
    // at once.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // With an error code the removal reports failure without throwing, which a destructor must not
  // do. What cannot be removed stays behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& contents) const {
  auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out << contents;
  return file;
}

std::vector<std::string> RunResult::outLines() const { return lines(out); }

bool havePython() { return std::system("python3 -c \"import argparse\" >/dev/null 2>&1") == 0; }

// The arguments reach the shell as they are, so the caller quotes them. The result is a wait
// status, not an exit status: a tool that exits with 1 gives 256.
int runTool(const std::string& tool, const std::string& arguments) {
  const std::string command =
      "python3 \"" + (std::filesystem::path(TX4_SOURCE_DIR) / "tools" / tool).string() + "\" " + arguments;
  return std::system(command.c_str());
}

// A final line end adds no empty line, but empty lines between others are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult runExecutable(const std::vector<std::string>& args, const std::filesystem::path& dir,
                        const std::string& stdinText, const std::vector<EnvironmentVariable>& environment) {
  RunOptions options;
  options.stdinText = stdinText;
  options.environment = environment;
  return runExecutable(args, dir, options);
}

RunResult runExecutable(const std::vector<std::string>& args, const std::filesystem::path& dir,
                        const RunOptions& options) {
  TempDir io;
  // Built before the fork: the child only calls async-signal-safe functions.
  std::vector<std::string> envEntries = childEnvironment(options.environment);
  // These pointers lead into the strings of envEntries, which must not change or grow until the
  // exec.
  std::vector<char*> envp;
  for (auto& e : envEntries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::string exe = options.executable.empty() ? std::string(TX4_EXECUTABLE) : options.executable;
  argv.push_back(exe.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto inFile = io.write("stdin.txt", options.stdinText);
  const auto outFile = io.path() / "stdout.txt";
  const auto errFile = io.path() / "stderr.txt";
  int closedPipe[2] = {-1, -1};
  if (options.stdoutClosedByReader) {
    if (pipe2(closedPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // With the reading end closed before the fork, the program's first write to standard output
    // meets a pipe without a reader.
    close(closedPipe[0]);
  }
  int gate[2] = {-1, -1};
  if (options.beforeStart && pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : options.blockedSignals) sigaddset(&blocked, signal);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A blocked signal mask survives execve, so the program starts with these signals blocked.
    if (!options.blockedSignals.empty()) sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (gate[0] >= 0) {
      // Waits until the parent closes its end.
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
    }
    // The streams are opened before the user changes, so the new user needs no access to the
    // scratch folder.
    int in = options.stdinDescriptor >= 0 ? options.stdinDescriptor : open(inFile.c_str(), O_RDONLY);
    int out = options.stdoutClosedByReader ? closedPipe[1] : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(251);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.passDescriptor == 3) {
      // Copying a descriptor onto itself would leave its close-on-exec flag set, so the flag is
      // cleared directly.
      if (fcntl(3, F_SETFD, 0) != 0) _exit(251);
    } else if (options.passDescriptor >= 0 && dup2(options.passDescriptor, 3) != 3) {
      _exit(251);
    }
    if (options.addressSpaceLimit > 0) {
      const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit), static_cast<rlim_t>(options.addressSpaceLimit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(253);
    }
    if (options.user >= 0) {
      const auto id = static_cast<uid_t>(options.user);
      // Groups go first, because after setuid the child may no longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) _exit(254);
    }
    // Entered as the new user, so that user's permissions on the folder count. Statuses 250 to 254
    // tell which step of the set-up failed.
    if (chdir(dir.c_str()) != 0) _exit(250);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(252);
  }
  if (options.stdoutClosedByReader) close(closedPipe[1]);
  if (gate[0] >= 0) {
    close(gate[0]);
    // The child is held at its read until the parent closes the writing end, so this callback
    // finishes before the program starts.
    options.beforeStart(pid);
    close(gate[1]);
  }
  if (options.whileRunning) options.whileRunning(pid);
  int status = 0;
  RunResult r;
  // The clock starts only after both callbacks have returned; their time does not count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A timed-out run reports -1 and signal 0, so the kill made here is not mistaken for the
  // program's own end.
  r.exitStatus = !r.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = !r.timedOut && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = readFile(outFile);
  r.err = readFile(errFile);
  return r;
}

// The -1 for a caller without root means no change of user in the run options.
int unprivilegedUser() { return geteuid() == 0 ? 65534 : -1; }

bool setImmutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that only the immutable bit changes. A file left immutable
  // would also resist the removal of its scratch folder.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

bool dateBack(const std::filesystem::path& file) {
  // Access and modification time, in seconds since 1970: 10957 days, the start of 2000 in UTC.
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};
  return utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

int goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Already waited for, so the number names no process until the kernel hands it out again.
  return pid;
}

}  // namespace tx4::test
