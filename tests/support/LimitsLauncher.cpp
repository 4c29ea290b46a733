// Runs a program under the limits and refusals that tests ask for, as a
// scheduler, a container or a sandbox would start it:
//   tx4_test_limits [options] -- program arguments...
//   --nofile N      limit on open descriptors (ulimit -n)
//   --nproc N       limit on the user's processes and threads (ulimit -u)
//   --fsize N       limit on the size of a written file, in bytes
//   --data N        limit on the data segment, in bytes (ulimit -d)
//   --as N          limit on the address space, in bytes (ulimit -v)
//   --free-descriptors N
//                   descriptors other than 0, 1 and 2 left open (inherited)
//                   so that only N (1 or more) are free under the
//                   descriptor limit
//   --user UID      run as this user and its group (needs root); the
//                   process limit binds only a user without privileges
//   --no-memfd      memfd_create refused (EPERM), as by a seccomp profile
//   --no-tmpfile    unnamed temporaries (open with O_TMPFILE) refused
//                   (EOPNOTSUPP)
//   --read-only DIR DIR mounted read-only in a mount namespace of the
//                   program's own (needs root); repeatable
//   --full DIR      DIR replaced by a file system with no room left, in
//                   that namespace (needs root); repeatable
//   --no-proc       /proc replaced by an empty folder, in that namespace
//   --hidepid       /proc mounted again with hidepid=2, in that namespace
//                   (with --user: the processes of other users are hidden,
//                   pid 1 among them)
//   --add-env NAME=VALUE
//                   one more entry at the end of the program's environment,
//                   kept beside an entry of the same name (as a driver that
//                   builds the environment itself may leave it); repeatable
// Every descriptor but 0, 1 and 2 (and those of --free-descriptors) is closed
// before the program starts. The launcher ends with 120 when it cannot set
// up what was asked, before the program runs.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void cannot(const char* what) {
  std::fprintf(stderr, "tx4_test_limits: %s: %s\n", what, std::strerror(errno));
  std::_Exit(120);
}

bool setLimit(int resource, const char* value) {
  const rlim_t n = std::strtoull(value, nullptr, 10);
  const rlimit limit{n, n};
  return ::setrlimit(resource, &limit) == 0;
}

constexpr std::uint32_t kTmpFileBit = 020000000;  // __O_TMPFILE

// A filter that answers the refused calls with an error and lets every
// other call through.
bool refuseCalls(bool memfd, bool tmpfile) {
  std::vector<sock_filter> f;
  const auto add = [&f](sock_filter s) { f.push_back(s); };
  const auto errorReturn = [](int error) {
    return sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error));
  };
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  if (memfd) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1));
    add(errorReturn(EPERM));
  }
  if (tmpfile) {
    // open(path, flags): flags in the second argument; openat(dir, path,
    // flags): in the third; openat2 passes them in memory: refused whole.
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1));
    add(errorReturn(ENOSYS));
    for (const auto& [call, argument] : {std::pair<long, int>{SYS_open, 1}, {SYS_openat, 2}}) {
      add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 3));
      add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(argument))));
      add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpFileBit, 0, 1));
      add(errorReturn(EOPNOTSUPP));
      add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
  }
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct Mounts {
  std::vector<const char*> readOnly;
  std::vector<const char*> full;
  bool noProc = false;
  bool hidePid = false;
  bool any() const { return !readOnly.empty() || !full.empty() || noProc || hidePid; }
};

// A file system of one page, filled.
bool mountFull(const char* folder) {
  if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=1777") != 0) return false;
  const std::string fill = std::string(folder) + "/.fill";
  const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char page[4096] = {};
  while (::write(fd, page, sizeof page) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

bool mountAsked(const Mounts& m) {
  if (!m.any()) return true;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* folder : m.readOnly)
    if (::mount(folder, folder, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return false;
  for (const char* folder : m.full)
    if (!mountFull(folder)) return false;
  if (m.hidePid && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) return false;
  if (m.noProc && ::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) return false;
  return true;
}

// Descriptors taken until the limit is reached, then `free` given back.
bool leaveFree(long free) {
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE || static_cast<long>(taken.size()) < free) return false;
  for (long i = 0; i < free; ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* nofile = nullptr;
  const char* nproc = nullptr;
  const char* fsize = nullptr;
  const char* data = nullptr;
  const char* addressSpace = nullptr;
  long freeDescriptors = -1;
  long user = -1;
  bool noMemfd = false, noTmpfile = false;
  Mounts mounts;
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--nofile" && hasValue) nofile = argv[++i];
    else if (option == "--nproc" && hasValue) nproc = argv[++i];
    else if (option == "--fsize" && hasValue) fsize = argv[++i];
    else if (option == "--user" && hasValue) user = std::strtol(argv[++i], nullptr, 10);
    else if (option == "--data" && hasValue) data = argv[++i];
    else if (option == "--as" && hasValue) addressSpace = argv[++i];
    else if (option == "--free-descriptors" && hasValue) freeDescriptors = std::strtol(argv[++i], nullptr, 10);
    else if (option == "--read-only" && hasValue) mounts.readOnly.push_back(argv[++i]);
    else if (option == "--full" && hasValue) mounts.full.push_back(argv[++i]);
    else if (option == "--no-proc") mounts.noProc = true;
    else if (option == "--hidepid") mounts.hidePid = true;
    else if (option == "--no-memfd") noMemfd = true;
    else if (option == "--no-tmpfile") noTmpfile = true;
    else if (option == "--add-env" && hasValue) environment.push_back(argv[++i]);
    else {
      errno = EINVAL;
      cannot(argv[i]);
    }
  }
  if (i + 1 >= argc) {
    errno = EINVAL;
    cannot("no program");
  }
  // Opened before the mounts, which may hide the folder it is in (/tmp);
  // closed when it starts.
  const int program = ::open(argv[i + 1], O_PATH | O_CLOEXEC);
  if (program < 0) cannot(argv[i + 1]);
  if (!mountAsked(mounts)) cannot("mount");
  if (user >= 0) {
    const auto id = static_cast<uid_t>(user);
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(id)) != 0) cannot("group");
  }
  if (nproc != nullptr && !setLimit(RLIMIT_NPROC, nproc)) cannot("process limit");
  if (fsize != nullptr && !setLimit(RLIMIT_FSIZE, fsize)) cannot("file-size limit");
  if (data != nullptr && !setLimit(RLIMIT_DATA, data)) cannot("data limit");
  if (addressSpace != nullptr && !setLimit(RLIMIT_AS, addressSpace)) cannot("address-space limit");
  if (user >= 0 && ::setuid(static_cast<uid_t>(user)) != 0) cannot("user");
  if ((noMemfd || noTmpfile) && !refuseCalls(noMemfd, noTmpfile)) cannot("seccomp filter");
  if (program > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(program - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(program + 1), ~0u, 0u);
  // Last: the launcher itself needs no descriptor beyond this point.
  if (nofile != nullptr && !setLimit(RLIMIT_NOFILE, nofile)) cannot("descriptor limit");
  // The program's own descriptor is one more free once it runs.
  if (freeDescriptors >= 1 && !leaveFree(freeDescriptors - 1)) cannot("descriptors");
  environment.push_back(nullptr);
  ::syscall(SYS_execveat, program, "", argv + i + 1, environment.data(), AT_EMPTY_PATH);
  cannot(argv[i + 1]);
}
