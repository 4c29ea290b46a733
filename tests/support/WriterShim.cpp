// Put in front of the program (LD_PRELOAD) by tests, steered by its
// environment:
// - TX4_TEST_NO_ANONYMOUS_FILES: opening an anonymous file (O_TMPFILE) fails
//   with EOPNOTSUPP, as on a file system that has none (FUSE, NFS);
// - TX4_TEST_PAUSE_AT "fdatasync" or "renameat": the results writer is held
//   for good in that call (renameat: only of a temporary name ".tx4-..."),
//   after one byte has been written to the descriptor TX4_TEST_PAUSE_FD, so
//   that a test can act on a writer in the middle of its work.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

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

// The mode argument of an open call, which it passes only with these flags.
mode_t modeOf(int flags, va_list args) { return takesMode(flags) ? va_arg(args, mode_t) : 0; }

// An open call at `directory` (AT_FDCWD for open itself), refused for an
// anonymous file when the test asks for that, else the C library's `name`.
int openVia(const char* name, OpenAt& real, int directory, const char* path, int flags, mode_t mode) {
  if (isAnonymous(flags) && noAnonymousFiles()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (real == nullptr) real = next<OpenAt>(name);
  return real(directory, path, flags, mode);
}

}  // namespace

extern "C" {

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

}  // extern "C"
