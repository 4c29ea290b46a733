#include "evaluation/ResultsWriter.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Output.h"
#include "core/Stop.h"

namespace tx4 {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr std::string_view kTemporaryPrefix = ".tx4-";
constexpr std::string_view kTemporarySuffix = ".tmp";

std::atomic<std::int32_t> lostCount{0};

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from `path` to the name they end at, which need not
// exist. `exists` tells whether it does; `st` then describes it. On failure
// errno tells why.
bool followLinks(std::string& path, struct stat& st, bool& exists) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (::lstat(path.c_str(), &st) != 0) {
      exists = false;
      return errno == ENOENT;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return true;
    }
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    target.resize(static_cast<std::size_t>(n));
    path = target.front() == '/' ? target : directoryOf(path) + "/" + target;
  }
  errno = ELOOP;
  return false;
}

// Anonymous files can be given a name through /proc, or directly by a
// process with the right to do so.
bool anonymousFilesUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
  return usable;
}

// Gives the anonymous file `fd` the name `name` in `directory`.
int linkAnonymous(int fd, int directory, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return ::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH);
}

// A temporary name of fixed length, unique within the process.
std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  return std::string(kTemporaryPrefix) + std::to_string(static_cast<long>(::getpid())) + "-" +
         std::to_string(counter++) + std::string(kTemporarySuffix);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pid of a temporary name ".tx4-<pid>-<n>.tmp", or 0 when `name` is none.
pid_t temporaryNamePid(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  name.remove_suffix(kTemporarySuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !allDigits(name.substr(0, dash)) || !allDigits(name.substr(dash + 1))) return 0;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  return ec == std::errc() && end == name.data() + dash && pid > 0 ? pid : 0;
}

// The whole contents of a small file of /proc, or "" when it cannot be read.
std::string readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// What /proc tells of a process: whether it has ended (a zombie not yet
// waited for) and the wall-clock second at which it started (-1 unknown).
struct ProcessState {
  bool ended = false;
  long long startSecond = -1;
};

ProcessState processState(pid_t pid) {
  static const long long bootSecond = [] {
    const std::string stat = readProcFile("/proc/stat");
    const std::size_t at = stat.find("\nbtime ");
    long long value = -1;
    if (at != std::string::npos) std::from_chars(stat.data() + at + 7, stat.data() + stat.size(), value);
    return value;
  }();
  ProcessState state;
  // Fields 3 on follow the last ')', after the command name, which may hold
  // anything: the state is field 3, the start time (in ticks since the
  // boot) field 22.
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos || at + 2 >= stat.size()) return state;
  state.ended = stat[at + 2] == 'Z' || stat[at + 2] == 'X';
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (at == std::string::npos || bootSecond < 0 || ticks <= 0) return state;
  unsigned long long started = 0;
  const auto [end, ec] = std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), started);
  if (ec == std::errc())
    state.startSecond = bootSecond + static_cast<long long>(started / static_cast<unsigned long long>(ticks));
  return state;
}

// True when the process that wrote a temporary file last changed at
// `changed` no longer runs: no process has its pid, the one that has it has
// ended, or it started after that change and so is a later one under the
// same pid.
bool writerGone(pid_t pid, std::time_t changed) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const ProcessState state = processState(pid);
  // The start is known to the second only.
  return state.ended || (state.startSecond >= 0 && state.startSecond > static_cast<long long>(changed) + 1);
}

// Removes `name` from `directory` when it is a temporary file whose writer
// is gone and whose lock nobody holds.
void removeIfStale(int directory, const char* name, pid_t pid) {
  struct stat st {};
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (!writerGone(pid, st.st_mtime)) return;
  const int fd = ::openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == st.st_dev && named.st_ino == st.st_ino)
    ::unlinkat(directory, name, 0);
  ::close(fd);
}

// Removes the temporary files that writers killed before they could remove
// them left in `directory`. Names of this process are its own writers'.
void removeStaleTemporaries(int directory) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(entries)) {
    const pid_t pid = temporaryNamePid(entry->d_name);
    if (pid != 0 && pid != self) removeIfStale(directory, entry->d_name, pid);
  }
  ::closedir(entries);
}

bool doesNotSupportAnonymousFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Opens an existing non-regular file for writing without waiting for a
// reader, then lets writes wait as usual.
int openDirect(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

ResultsWriter::ResultsWriter(const std::string& name, bool anonymousTemporary) {
  int error = 0;
  const int fd = openTarget(name, anonymousTemporary, error);
  if (fd >= 0) {
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
      error = errno;
      ::close(fd);
    }
  }
  if (file_ == nullptr) {
    fail(error);
    return;
  }
  registerOpenResultsFile(file_);
}

int ResultsWriter::openTarget(const std::string& name, bool anonymousTemporary, int& error) {
  const auto refuse = [&error](int reason) {
    error = reason;
    return -1;
  };
  if (name.empty()) return refuse(ENOENT);
  std::string path = name;
  struct stat st {};
  bool exists = false;
  if (!followLinks(path, st, exists)) return refuse(errno);

  if (exists && !S_ISREG(st.st_mode)) {
    mode_ = Mode::Direct;
    const int fd = openDirect(path);
    if (fd < 0) error = errno;
    return fd;
  }
  directory_ = ::open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) return refuse(errno);
  base_ = baseOf(path);
  if (base_.empty() || base_ == "." || base_ == "..") return refuse(EISDIR);
  targetExisted_ = exists;
  // A file the user may not write is never replaced. (Asked, not opened: a
  // program watching the file sees nothing until the end.)
  if (exists && ::faccessat(directory_, base_.c_str(), W_OK, AT_EACCESS) != 0) return refuse(errno);
  removeStaleTemporaries(directory_);

  int fd = -1;
  error = EOPNOTSUPP;
  if (anonymousTemporary && anonymousFilesUsable()) {
    mode_ = Mode::Anonymous;
    fd = ::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) error = errno;
  }
  if (fd < 0 && doesNotSupportAnonymousFiles(error)) {
    mode_ = Mode::NamedTemporary;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temporary_ = temporaryName();
      fd = ::openat(directory_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) error = errno;
      if (fd < 0 && error != EEXIST) break;
    }
    if (fd < 0) temporary_.clear();
  }
  // A directory that takes no new file leaves an old file as it is: it
  // could only be truncated and rewritten in place, and lost if that failed.
  if (fd < 0) return -1;
  error = 0;
  // Held until the file is closed: the sign that its writer still lives.
  ::flock(fd, LOCK_EX | LOCK_NB);
  // A replacement keeps the permissions of the file it replaces, so that a
  // private results file stays private.
  if (exists) ::fchmod(fd, st.st_mode & 0777);
  return fd;
}

ResultsWriter::~ResultsWriter() { discard(); }

void ResultsWriter::fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  discard();
}

void ResultsWriter::discard() {
  // The temporary name goes while the file is still open and locked.
  if (!temporary_.empty()) {
    ::unlinkat(directory_, temporary_.c_str(), 0);
    temporary_.clear();
  }
  if (file_ != nullptr) {
    unregisterOpenResultsFile(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  if (directory_ >= 0) {
    ::close(directory_);
    directory_ = -1;
  }
}

void ResultsWriter::line(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fputc('\n', file_) == EOF) {
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  }
}

bool ResultsWriter::commit() {
  if (file_ == nullptr) return false;
  const int fd = ::fileno(file_);
  errno = 0;
  if (error_ != 0 || std::fflush(file_) != 0 || std::ferror(file_)) {
    fail(errno);
    return false;
  }
  if (mode_ != Mode::Direct && ::fdatasync(fd) != 0 && errno != EINVAL) {
    fail(errno);
    return false;
  }

  // A free name takes the anonymous file at once; an old file is replaced
  // through a temporary name.
  if (mode_ == Mode::Anonymous && (targetExisted_ || linkAnonymous(fd, directory_, base_) != 0)) {
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporaryName();
      if (linkAnonymous(fd, directory_, name) == 0) {
        temporary_ = std::move(name);
        break;
      }
      error = errno;
      if (error != EEXIST) break;
    }
    if (temporary_.empty()) {
      fail(error);
      return false;
    }
  }
  if (!temporary_.empty()) {
    if (::renameat(directory_, temporary_.c_str(), directory_, base_.c_str()) != 0) {
      fail(errno);
      return false;
    }
    temporary_.clear();
  }

  unregisterOpenResultsFile(file_);
  const bool closed = std::fclose(file_) == 0;
  const int closeError = errno;
  file_ = nullptr;
  discard();
  // A file that is already under its name and fails only to close (a
  // device) counts as not written.
  if (!closed && error_ == 0) error_ = closeError != 0 ? closeError : EIO;
  return closed;
}

void reportLostResultsFile(std::string_view what, const std::string& name, int error, bool record) {
  lostCount.fetch_add(1);
  if (record) FreeRecord("*** TX4 Warning: ").text(what).text(name).emit();
  std::string line = "*** TX4 Warning: ";
  line.append(what).append(name).append(": ").append(std::strerror(error != 0 ? error : EIO));
  writeStderrLine(line);
}

std::int32_t lostResultsFiles() { return lostCount.load(); }

void clearLostResultsFiles() { lostCount.store(0); }

}  // namespace tx4
