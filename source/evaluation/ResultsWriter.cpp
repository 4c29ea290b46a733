#include "evaluation/ResultsWriter.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <string>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Output.h"
#include "core/ResultsTemporary.h"
#include "core/Stop.h"
#include "core/TerminatingSignals.h"

namespace tx4 {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr std::string_view kTemporaryPrefix = ".tx4-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// A temporary file is removed by another run only when it has not changed
// for this long, by the clock of its file system: a writer between creating
// its file and locking it, or one whose lock the other run cannot see (a
// file system that keeps locks per machine), is never taken for a gone one.
constexpr std::time_t kStaleAfterSeconds = 24 * 60 * 60;

std::atomic<std::int32_t> lostCount{0};

// A file or folder by its device and inode.
using FileKey = std::pair<dev_t, ino_t>;

// The folders whose temporary files this run has cleaned up, and the file
// (the job file) that no cleanup removes whatever its name.
std::mutex cleanupMutex;
std::set<FileKey> cleanedFolders;
FileKey keptFile{0, 0};
bool haveKeptFile = false;

// True while `name` in `directory` is the file `key` (not a link to it).
bool nameIsFile(int directory, const std::string& name, FileKey key) {
  struct stat named {};
  return ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == key.first &&
         named.st_ino == key.second;
}

// True while `name` in `directory` is the file open as `fd`.
bool nameIsFile(int directory, const std::string& name, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && nameIsFile(directory, name, FileKey{opened.st_dev, opened.st_ino});
}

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

// The path by which the open file `fd` can be given a name.
std::string procPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the anonymous file `fd`, open as `procPath`, the name `name` in
// `directory`. Allocates nothing.
int linkAnonymous(int fd, const std::string& procPath, int directory, const std::string& name) {
  if (::linkat(AT_FDCWD, procPath.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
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
// same pid. Pid 1 and this process's own pid prove nothing: every pid
// namespace has a pid 1 (a container's main process) that lives as long as
// it does, and the own pid may be another namespace's process's. Such a
// writer counts as gone; its lock and its file's age tell.
bool writerGone(pid_t pid, std::time_t changed) {
  if (pid == 1 || pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const ProcessState state = processState(pid);
  // The start is known to the second only.
  return state.ended || (state.startSecond >= 0 && state.startSecond > static_cast<long long>(changed) + 1);
}

// What a cleanup leaves alone whatever the names say, and the time it
// measures the age of files against.
struct Cleanup {
  std::string target;  // the name the results go to
  FileKey own{0, 0};   // the file this writer writes
  FileKey kept{0, 0};  // the job file, when haveKept
  bool haveKept = false;
  std::time_t now = 0;  // the file system's clock: when the own file was made
};

// Removes `name` from `directory` when it is a temporary file whose writer
// is gone, which has not changed for kStaleAfterSeconds and whose lock
// nobody holds.
void removeIfStale(int directory, const char* name, pid_t pid, const Cleanup& cleanup) {
  struct stat st {};
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  const FileKey key{st.st_dev, st.st_ino};
  if (key == cleanup.own || (cleanup.haveKept && key == cleanup.kept)) return;
  if (st.st_mtime > cleanup.now - kStaleAfterSeconds || !writerGone(pid, st.st_mtime)) return;
  const int fd = ::openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  // Still the file looked at, unchanged, and nobody's: a live writer holds
  // its lock from before its file had this name until the name is gone.
  struct stat locked {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && locked.st_dev == st.st_dev &&
      locked.st_ino == st.st_ino && locked.st_size == st.st_size && locked.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      locked.st_mtim.tv_nsec == st.st_mtim.tv_nsec && nameIsFile(directory, name, key))
    ::unlinkat(directory, name, 0);
  ::close(fd);
}

// Removes the temporary files that writers killed before they could remove
// them left in `directory`, once per folder in a run. The results name and
// the job file are the user's; this process's own writers' files are locked.
void removeStaleTemporaries(int directory, Cleanup cleanup) {
  struct stat folder {};
  if (::fstat(directory, &folder) != 0) return;
  {
    const std::lock_guard<std::mutex> lock(cleanupMutex);
    if (!cleanedFolders.insert({folder.st_dev, folder.st_ino}).second) return;
    cleanup.kept = keptFile;
    cleanup.haveKept = haveKeptFile;
  }
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const pid_t pid = temporaryNamePid(entry->d_name);
    if (pid != 0 && entry->d_name != cleanup.target)
      removeIfStale(directory, entry->d_name, pid, cleanup);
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

  int fd = -1;
  error = EOPNOTSUPP;
  if (anonymousTemporary && anonymousFilesUsable()) {
    mode_ = Mode::Anonymous;
    fd = ::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) error = errno;
  }
  if (fd < 0 && doesNotSupportAnonymousFiles(error)) {
    mode_ = Mode::NamedTemporary;
    fd = openNamedTemporary(error);
  }
  // A directory that takes no new file leaves an old file as it is: it
  // could only be truncated and rewritten in place, and lost if that failed.
  if (fd < 0) return -1;
  error = 0;
  // Held until the file is closed: the sign that its writer still lives. (A
  // named temporary file holds it from before it had its name.)
  if (mode_ == Mode::Anonymous) ::flock(fd, LOCK_EX | LOCK_NB);
  struct stat own {};
  if (::fstat(fd, &own) == 0) {
    device_ = own.st_dev;
    inode_ = own.st_ino;
  }
  // A replacement keeps the permissions of the file it replaces, so that a
  // private results file stays private.
  if (exists) ::fchmod(fd, st.st_mode & 0777);
  removeStaleTemporaries(directory_, Cleanup{base_, {device_, inode_}, {0, 0}, false, own.st_mtime});
  return fd;
}

int ResultsWriter::openNamedTemporary(int& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Made before the naming, which allocates nothing; the name it replaces
    // is freed after it.
    std::string name = temporaryName();
    ResultsTemporaryNaming naming;
    temporary_.swap(name);
    const int fd =
        ::openat(directory_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      if (error != EEXIST) break;
      continue;
    }
    // Locked at once. A lock that someone already holds on the new file is a
    // cleanup's that is about to remove it: another name is taken. (Where
    // the file system has no locks, the file's age keeps it.)
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
      struct stat own {};
      if (::fstat(fd, &own) == 0) naming.publish(directory_, temporary_.c_str(), own.st_dev, own.st_ino);
      return fd;
    }
    error = EEXIST;
    if (nameIsFile(directory_, temporary_, fd)) ::unlinkat(directory_, temporary_.c_str(), 0);
    ::close(fd);
  }
  temporary_.clear();
  return -1;
}

ResultsWriter::~ResultsWriter() { discard(); }

void ResultsWriter::fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  discard();
}

void ResultsWriter::discard() {
  // The temporary name goes while the file is still open and locked, and
  // only while it is this writer's file.
  if (!temporary_.empty()) {
    withdrawResultsTemporary();
    if (nameIsFile(directory_, temporary_, FileKey{device_, inode_})) ::unlinkat(directory_, temporary_.c_str(), 0);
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

  // A run whose end a signal has claimed names nothing more: the signal's
  // handler, which may be removing the temporary name on another thread,
  // ends it with the old results in place.
  if (terminatingSignalEnding()) waitForTheEndBySignal();
  // A free name takes the anonymous file at once; an old file is replaced
  // through a temporary name.
  const std::string procPath = mode_ == Mode::Anonymous ? procPathOf(fd) : std::string();
  if (mode_ == Mode::Anonymous && (targetExisted_ || linkAnonymous(fd, procPath, directory_, base_) != 0)) {
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Made before the naming, which allocates nothing.
      std::string name = temporaryName();
      ResultsTemporaryNaming naming;
      if (linkAnonymous(fd, procPath, directory_, name) == 0) {
        temporary_.swap(name);
        naming.publish(directory_, temporary_.c_str(), device_, inode_);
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
    // Only the file written here takes the results name: a temporary name
    // that no longer names it (removed by someone else, or since taken by
    // another file) leaves the old results as they are.
    if (!nameIsFile(directory_, temporary_, FileKey{device_, inode_})) {
      fail(ENOENT);
      return false;
    }
    if (::renameat(directory_, temporary_.c_str(), directory_, base_.c_str()) != 0) {
      fail(errno);
      return false;
    }
    withdrawResultsTemporary();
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

void startTemporaryCleanup() {
  const std::lock_guard<std::mutex> lock(cleanupMutex);
  cleanedFolders.clear();
  haveKeptFile = false;
}

void keepFromTemporaryCleanup(dev_t device, ino_t inode) {
  const std::lock_guard<std::mutex> lock(cleanupMutex);
  keptFile = {device, inode};
  haveKeptFile = true;
}

}  // namespace tx4
