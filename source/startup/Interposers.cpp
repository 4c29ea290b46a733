// The C library's functions that this process answers itself, before the
// library: every program of the project links this object (and only it
// defines such functions). Two are answered:
// - shm_open and shm_unlink, for the OpenMP run-time's registration;
// - pthread_create, for the team that the run-time makes at start-up.
//
// The LLVM OpenMP run-time's registration, kept inside the process.
//
// When it starts, libomp registers itself under the name
// "/__KMP_REGISTERED_LIB_<pid>_<uid>" with shm_open, to find a second copy of
// itself in the same process, and removes the name when the process exits
// through its destructors. In /dev/shm that name is shared by every process
// with the same pid number: a run in another pid namespace that shares
// /dev/shm (a container, a sandbox) reads the other run's registration, or
// an empty file that one is still writing, and the run-time ends the process
// by abort or faults on it; and a process that ends with _Exit (every stop
// from a worker thread) leaves its file behind for the next run with its pid.
//
// The run-time's names are served from anonymous files of the process
// itself, which the run-time opens, sizes, maps and unlinks as it would in
// /dev/shm, so it still finds a second copy of itself in the process. Nothing
// of it is shared with another process or outlives this one. Every other
// name goes to the C library.
//
// Where neither a memory file nor an unnamed temporary can be made (a
// sandbox that refuses both), the file is a named one in /dev/shm or /tmp,
// unlinked as soon as it is made, with every signal held in between. Every
// file is given its blocks before the run-time has it: the run-time writes
// through a mapping, where a page the file system cannot supply (a full
// tmpfs) ends the process by SIGBUS; a place that cannot supply them is
// passed over for the next. tx4_prepare_openmp_registration makes the first
// file before the run-time starts, so that a process that can make none
// stops with its status instead of the run-time ending it.
//
// The team's threads: see tx4_begin_team_creation below.
#include "startup/Interposers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr char kRuntimePrefix[] = "/__KMP_REGISTERED_LIB_";

bool isRuntimeName(const char* name) {
  return name != nullptr && std::strncmp(name, kRuntimePrefix, sizeof kRuntimePrefix - 1) == 0;
}

// A name and the memory file that holds it (a process has one name per copy
// of the run-time and per pid it had while the run-time started; a child
// made by fork inherits its parent's).
struct Registration {
  char name[64];
  int fd = -1;
};
Registration registrations[16];
std::mutex registrationLock;
// The file made ahead for the first registration, -1 when none is waiting.
int spareFile = -1;

constexpr const char* kFolders[] = {"/dev/shm", "/tmp"};

// The size the run-time gives its registration file.
constexpr off_t kRegistrationBytes = 1024;

// A file made under a name and unlinked at once; no signal can end the
// process between the two.
int unlinkedTemporary(const char* folder) {
  char path[96];
  std::snprintf(path, sizeof path, "%s/.tx4-openmp-registration-%d-XXXXXX", folder, static_cast<int>(::getpid()));
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd >= 0) ::unlink(path);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return fd;
}

// A file with its blocks and no name in any folder, gone with the last
// descriptor: a memory file, or where those are not allowed or have no
// room, an unnamed temporary, or else a named one unlinked at once; in
// /dev/shm, then /tmp. A file whose blocks cannot be had (no space, a
// file-size limit below its size) is closed and the next place tried. -1
// with errno of the first refusal of blocks, else of the last refusal.
int anonymousFile() {
  int blocksError = 0;
  const auto withBlocks = [&blocksError](int made) {
    if (made < 0) return -1;
    const int error = ::posix_fallocate(made, 0, kRegistrationBytes);
    if (error == 0) return made;
    ::close(made);
    if (blocksError == 0) blocksError = error;
    errno = error;
    return -1;
  };
  int fd = withBlocks(::memfd_create("tx4-openmp-registration", MFD_CLOEXEC));
  for (const char* folder : kFolders)
    if (fd < 0) fd = withBlocks(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  for (const char* folder : kFolders)
    if (fd < 0) fd = withBlocks(unlinkedTemporary(folder));
  if (fd < 0 && blocksError != 0) errno = blocksError;
  return fd;
}

// A file for a new registration and a second descriptor of it (the one
// kept): false, with errno, when either cannot be had.
bool newFile(int& fd, int& kept) {
  fd = spareFile >= 0 ? spareFile : anonymousFile();
  spareFile = -1;
  if (fd < 0) return false;
  kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept >= 0) return true;
  const int error = errno;
  ::close(fd);
  errno = error;
  return false;
}

Registration* find(const char* name) {
  for (Registration& r : registrations)
    if (r.fd >= 0 && std::strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

int failWith(int error) {
  errno = error;
  return -1;
}

int openRegistration(const char* name, int flags) {
  const std::lock_guard<std::mutex> guard(registrationLock);
  if (Registration* r = find(name)) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return failWith(EEXIST);
    return ::fcntl(r->fd, F_DUPFD_CLOEXEC, 0);
  }
  if (!(flags & O_CREAT)) return failWith(ENOENT);
  if (std::strlen(name) >= sizeof Registration::name) return failWith(ENAMETOOLONG);
  Registration* slot = nullptr;
  for (Registration& r : registrations)
    if (r.fd < 0) slot = &r;
  if (slot == nullptr) return failWith(ENFILE);
  int fd = -1, kept = -1;
  if (!newFile(fd, kept)) return -1;
  std::strcpy(slot->name, name);
  slot->fd = kept;
  return fd;
}

int unlinkRegistration(const char* name) {
  const std::lock_guard<std::mutex> guard(registrationLock);
  Registration* r = find(name);
  if (r == nullptr) return failWith(ENOENT);
  ::close(r->fd);
  r->fd = -1;
  return 0;
}

template <typename Function>
Function libraryFunction(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

// Makes the file of the run-time's first registration before the run-time
// starts (nothing when a registration exists already) and checks that the
// run-time's own descriptor of it can be had too. 0, or the error that
// leaves the run-time no file.
extern "C" int tx4_prepare_openmp_registration() {
  const std::lock_guard<std::mutex> guard(registrationLock);
  if (spareFile >= 0) return 0;
  for (const Registration& r : registrations)
    if (r.fd >= 0) return 0;
  int fd = -1, probe = -1;
  if (!newFile(fd, probe)) return errno;
  ::close(probe);
  spareFile = fd;
  return 0;
}

extern "C" int shm_open(const char* name, int flags, mode_t mode) {
  if (isRuntimeName(name)) return openRegistration(name, flags);
  static const auto next = libraryFunction<int (*)(const char*, int, mode_t)>("shm_open");
  return next != nullptr ? next(name, flags, mode) : failWith(ENOSYS);
}

extern "C" int shm_unlink(const char* name) {
  if (isRuntimeName(name)) return unlinkRegistration(name);
  static const auto next = libraryFunction<int (*)(const char*)>("shm_unlink");
  return next != nullptr ? next(name) : failWith(ENOSYS);
}

// Thread creation as the C library does it, except for the team that the
// OpenMP run-time makes at start-up, which it cannot do without: another
// process of the same user (or container) may take the places the team was
// sized to between the count and the making. A refusal then is tried again
// for a moment, since what holds the place may be another run's count, and
// then handed to the caller's stop instead of the run-time's abort.
//
// A sanitizer's run-time has its own thread creation, which registers each
// thread with it; where it is linked into the program (clang's), this
// definition takes the place of its weak one, and the next definition in
// the search order is the C library's, so its own is called by name.
namespace {
std::atomic<void (*)(int)> teamCreationRefused{nullptr};
}  // namespace

extern "C" void tx4_begin_team_creation(void (*refused)(int error)) { teamCreationRefused.store(refused); }

extern "C" void tx4_end_team_creation() { teamCreationRefused.store(nullptr); }

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = __interceptor_pthread_create != nullptr ? &__interceptor_pthread_create
                                                                   : libraryFunction<Create>("pthread_create");
  if (next == nullptr) return ENOSYS;
  int error = next(thread, attributes, start, argument);
  const auto refused = teamCreationRefused.load();
  if (error == 0 || refused == nullptr) return error;
  for (int attempt = 0; attempt < 100 && error == EAGAIN; ++attempt) {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
    error = next(thread, attributes, start, argument);
  }
  if (error != 0) refused(error);
  return error;
}
