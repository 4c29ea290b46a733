// Put in front of the program (LD_PRELOAD) by tests, steered by its
// environment:
// - TX4_TEST_NO_ANONYMOUS_FILES: opening an anonymous file (O_TMPFILE) fails
//   with EOPNOTSUPP, as on a file system that has none (FUSE, NFS);
// - TX4_TEST_PAUSE_AT "fdatasync" or "renameat": the results writer is held
//   for good in that call (renameat: only of a temporary name ".tx4-..."),
//   after one byte has been written to the descriptor TX4_TEST_PAUSE_FD, so
//   that a test can act on a writer in the middle of its work;
// - TX4_TEST_HOLD, a comma-separated list of "openat" (the creation of a
//   named temporary file ".tx4-...", held before it is made), "unlinkat"
//   (the removal of a temporary name, held before it is made) and "unlink" (a
//   removal by unlink, the job file's, held after it is made): the call
//   writes one byte to TX4_TEST_PAUSE_FD and goes on once it reads one back
//   from it (a socket), so that a test can send a signal there. Only
//   the first of each is held;
// - TX4_TEST_MAPPING_LOG, a file: each file given blocks by posix_fallocate
//   adds "blocks <device> <inode>" to it, and each shared mapping of 1,024
//   bytes of a file (the OpenMP run-time's registration) adds "mapped
//   <device> <inode> <blocks allocated then>".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the call `call` when TX4_TEST_HOLD lists it, until the test lets it
// go on. Async-signal-safe as far as getenv is (a signal's handler removes
// temporary names).
void holdIfAskedAt(const char* call, std::atomic<bool>& done) {
  if (done.exchange(true)) return;
  const char* list = std::getenv("TX4_TEST_HOLD");
  const char* fd = std::getenv("TX4_TEST_PAUSE_FD");
  if (list == nullptr || fd == nullptr) return;
  const std::size_t length = std::strlen(call);
  for (const char* at = list; *at != '\0';) {
    const char* end = std::strchr(at, ',');
    if (end == nullptr) end = at + std::strlen(at);
    if (static_cast<std::size_t>(end - at) == length && std::strncmp(at, call, length) == 0) {
      const int socket = std::atoi(fd);
      char byte = call[0];
      [[maybe_unused]] ssize_t n = ::write(socket, &byte, 1);
      while (::read(socket, &byte, 1) < 0 && errno == EINTR) {
      }
      return;
    }
    at = *end == ',' ? end + 1 : end;
  }
}

bool noAnonymousFiles() { return std::getenv("TX4_TEST_NO_ANONYMOUS_FILES") != nullptr; }

bool isAnonymous(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || isAnonymous(flags); }

void pauseIfAskedAt(const char* call) {
  const char* at = std::getenv("TX4_TEST_PAUSE_AT");
  if (at == nullptr || std::strcmp(at, call) != 0) return;
  if (const char* fd = std::getenv("TX4_TEST_PAUSE_FD")) {
    [[maybe_unused]] ssize_t n = ::write(std::atoi(fd), "p", 1);
  }
  for (;;) ::pause();
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenAt = int (*)(int, const char*, int, ...);

// Looked up when the shim is loaded: a signal's handler calls unlinkat.
const auto realUnlinkat = next<int (*)(int, const char*, int)>("unlinkat");

// The mode argument of an open call, which it passes only with these flags.
mode_t modeOf(int flags, va_list args) { return takesMode(flags) ? va_arg(args, mode_t) : 0; }

// An open call at `directory` (AT_FDCWD for open itself), refused for an
// anonymous file when the test asks for that, else the C library's `name`.
int openVia(const char* name, OpenAt& real, int directory, const char* path, int flags, mode_t mode) {
  if (isAnonymous(flags) && noAnonymousFiles()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_CREAT) != 0 && std::strncmp(path, ".tx4-", 5) == 0) {
    static std::atomic<bool> done{false};
    holdIfAskedAt("openat", done);
  }
  if (real == nullptr) real = next<OpenAt>(name);
  return real(directory, path, flags, mode);
}

// A line about the file of `fd` in TX4_TEST_MAPPING_LOG, when it is set.
void logFile(const char* what, int fd) {
  const char* log = std::getenv("TX4_TEST_MAPPING_LOG");
  struct stat file {};
  if (log == nullptr || ::fstat(fd, &file) != 0) return;
  char line[128];
  const int n = what[0] == 'm' ? std::snprintf(line, sizeof line, "%s %llu %llu %llu\n", what,
                                               static_cast<unsigned long long>(file.st_dev),
                                               static_cast<unsigned long long>(file.st_ino),
                                               static_cast<unsigned long long>(file.st_blocks))
                               : std::snprintf(line, sizeof line, "%s %llu %llu\n", what,
                                               static_cast<unsigned long long>(file.st_dev),
                                               static_cast<unsigned long long>(file.st_ino));
  const int out = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  [[maybe_unused]] ssize_t written = ::write(out, line, static_cast<std::size_t>(n));
  ::close(out);
}

using Allocate = int (*)(int, off_t, off_t);
using Map = void* (*)(void*, std::size_t, int, int, int, off_t);

int allocateVia(const char* name, int fd, off_t offset, off_t length) {
  const int result = next<Allocate>(name)(fd, offset, length);
  if (result == 0) logFile("blocks", fd);
  return result;
}

void* mapVia(const char* name, void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if (fd >= 0 && (flags & MAP_SHARED) != 0 && length == 1024) logFile("mapped", fd);
  return next<Map>(name)(address, length, protection, flags, fd, offset);
}

}  // namespace

extern "C" {

int posix_fallocate(int fd, off_t offset, off_t length) { return allocateVia("posix_fallocate", fd, offset, length); }

int posix_fallocate64(int fd, off_t offset, off_t length) {
  return allocateVia("posix_fallocate64", fd, offset, length);
}

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  return mapVia("mmap", address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  return mapVia("mmap64", address, length, protection, flags, fd, offset);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  static OpenAt real = nullptr;
  return openVia("openat", real, directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  static OpenAt real = nullptr;
  return openVia("openat64", real, directory, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  static OpenAt real = nullptr;
  return openVia("openat", real, AT_FDCWD, path, flags, mode);
}

int fdatasync(int fd) {
  pauseIfAskedAt("fdatasync");
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  if (std::strncmp(from, ".tx4-", 5) == 0) pauseIfAskedAt("renameat");
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(fromDirectory, from, toDirectory, to);
}

int unlinkat(int directory, const char* path, int flags) {
  if (std::strncmp(path, ".tx4-", 5) == 0) {
    static std::atomic<bool> done{false};
    holdIfAskedAt("unlinkat", done);
  }
  return realUnlinkat(directory, path, flags);
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  const int result = real(path);
  const int error = errno;
  static std::atomic<bool> done{false};
  holdIfAskedAt("unlink", done);
  errno = error;
  return result;
}

}  // extern "C"
