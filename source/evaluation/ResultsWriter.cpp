#include "evaluation/ResultsWriter.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Stop.h"

namespace tx4 {

namespace {

constexpr int kMaxLinkHops = 40;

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
// exist. `exists` tells whether it does; `st` then describes it.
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
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    path = target.front() == '/' ? target : directoryOf(path) + "/" + target;
  }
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
  return ".tx4-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(counter++) + ".tmp";
}

bool refusesNewFiles(int error) { return error == EACCES || error == EPERM || error == EROFS; }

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
  if (name.empty()) return;
  std::string path = name;
  struct stat st {};
  bool exists = false;
  if (!followLinks(path, st, exists)) return;

  int fd = -1;
  if (exists && !S_ISREG(st.st_mode)) {
    mode_ = Mode::Direct;
    fd = openDirect(path);
  } else {
    base_ = baseOf(path);
    if (base_.empty() || base_ == "." || base_ == "..") return;
    directory_ = ::open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) return;
    targetExisted_ = exists;
    if (exists) {
      // A file the user may not write is never replaced. (Asked, not
      // opened: a program watching the file sees nothing until the end.)
      if (::faccessat(directory_, base_.c_str(), W_OK, AT_EACCESS) != 0) {
        discard();
        return;
      }
    }
    int error = EOPNOTSUPP;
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
    // A replacement keeps the permissions of the file it replaces, so that
    // a private results file stays private.
    if (fd >= 0 && exists) ::fchmod(fd, st.st_mode & 0777);
    if (fd < 0 && exists && refusesNewFiles(error)) {
      // The directory takes no new file, but the file itself may be written.
      mode_ = Mode::Direct;
      fd = ::openat(directory_, base_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd >= 0) file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    if (fd >= 0) ::close(fd);
    discard();
    return;
  }
  registerOpenResultsFile(file_);
}

ResultsWriter::~ResultsWriter() { discard(); }

void ResultsWriter::discard() {
  if (file_ != nullptr) {
    unregisterOpenResultsFile(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) {
    ::unlinkat(directory_, temporary_.c_str(), 0);
    temporary_.clear();
  }
  if (directory_ >= 0) {
    ::close(directory_);
    directory_ = -1;
  }
}

void ResultsWriter::line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
}

bool ResultsWriter::commit() {
  if (file_ == nullptr) return false;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  const int fd = ::fileno(file_);
  if (ok && mode_ != Mode::Direct && ::fdatasync(fd) != 0 && errno != EINVAL) ok = false;

  // A free name takes the anonymous file at once; an old file is replaced
  // through a temporary name.
  if (ok && mode_ == Mode::Anonymous && (targetExisted_ || linkAnonymous(fd, directory_, base_) != 0)) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporaryName();
      if (linkAnonymous(fd, directory_, name) == 0) {
        temporary_ = std::move(name);
        break;
      }
      if (errno != EEXIST) break;
    }
    ok = !temporary_.empty();
  }
  if (ok && !temporary_.empty()) {
    ok = ::renameat(directory_, temporary_.c_str(), directory_, base_.c_str()) == 0;
    if (ok) temporary_.clear();
  }

  unregisterOpenResultsFile(file_);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  discard();
  return ok && closed;
}

}  // namespace tx4
