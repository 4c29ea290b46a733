#include "evaluation/OpenMpRuntime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include <omp.h>

#include "core/Output.h"
#include "core/Stop.h"

#if defined(TX4_OPENMP_LLVM)
// The LLVM run-time's own entries: the time in milliseconds that a thread
// waits for more work, spinning, before it sleeps; the stack size of the
// threads it creates.
extern "C" void kmp_set_blocktime(int milliseconds);
extern "C" std::size_t kmp_get_stacksize_s(void);
// core/OpenMpRegistration.cpp: the file of the run-time's registration, made
// before the run-time starts; 0 or the error that leaves it none.
extern "C" int tx4_prepare_openmp_registration();
#endif

namespace tx4 {

namespace {

// Bytes of address space a team thread takes besides its stack: the guard
// page, its thread-local storage and the run-time's records of it, with room
// to spare.
constexpr std::uint64_t kThreadOverheadBytes = 1 << 20;

#if !defined(TX4_OPENMP_LLVM)
// libgomp's stack size setting as it reads it: a whole number and a unit
// (B, K, M or G; K when none), OMP_STACKSIZE before GOMP_STACKSIZE; 0 when
// neither is set or valid.
std::uint64_t gnuStackSetting() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || errno != 0) continue;
    while (*end == ' ' || *end == '\t') ++end;
    int shift = 10;
    switch (*end | 0x20) {
      case 'b': shift = 0; ++end; break;
      case 'k': ++end; break;
      case 'm': shift = 20; ++end; break;
      case 'g': shift = 30; ++end; break;
      default: break;
    }
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || n > (~0ULL >> shift)) continue;
    return static_cast<std::uint64_t>(n) << shift;
  }
  return 0;
}
#endif

std::uint64_t threadStackBytes() {
#if defined(TX4_OPENMP_LLVM)
  return kmp_get_stacksize_s();
#else
  if (const std::uint64_t set = gnuStackSetting()) return set;
  std::size_t size = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
#endif
}

// The address space the process maps now; 0 when unknown.
std::uint64_t mappedBytes() {
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The team that fits the address-space limit, at most `team`.
int teamWithinAddressSpace(int team) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return team;
  const std::uint64_t used = mappedBytes();
  const std::uint64_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
  const std::uint64_t workers = left / 2 / (threadStackBytes() + kThreadOverheadBytes);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(team), workers + 1));
}

// Threads made to learn how many more this process can have at once (a
// limit on the user's processes, a container's limit on its tasks, stacks
// that do not fit): each holds on until all are counted.
struct ThreadProbe {
  std::mutex hold;
  std::vector<pid_t> ids;
  std::mutex idsLock;
  static void* run(void* self) {
    auto& probe = *static_cast<ThreadProbe*>(self);
    {
      const std::lock_guard<std::mutex> guard(probe.idsLock);
      probe.ids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    const std::lock_guard<std::mutex> wait(probe.hold);
    return nullptr;
  }
};

// The team that the process can make now, at most `team`: the calling
// thread and as many more as could be made with the run-time's stack size.
// Each probe is waited for until the system has let it go, so that its
// place counts as free again when the run-time makes its threads.
int teamThatCanBeMade(int team) {
  if (team < 2) return team;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return 1;
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(threadStackBytes(), PTHREAD_STACK_MIN));
  ThreadProbe probe;
  probe.ids.reserve(static_cast<std::size_t>(team));
  std::vector<pthread_t> made;
  made.reserve(static_cast<std::size_t>(team));
  probe.hold.lock();
  for (int i = 1; i < team; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, &ThreadProbe::run, &probe) != 0) break;
    made.push_back(thread);
  }
  probe.hold.unlock();
  for (pthread_t thread : made) ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
  const pid_t process = ::getpid();
  for (pid_t id : probe.ids)
    while (::syscall(SYS_tgkill, process, id, 0) == 0) ::sched_yield();
  return static_cast<int>(made.size()) + 1;
}

// The records of a start-up that leaves no way to run, then the stop.
// Nothing here calls into the run-time, which may not have started or may
// be making its threads.
[[noreturn]] void stopAtStartUp(std::string_view what, int error) {
  constexpr int kInternalFailure = 10016;
  claimStop(kInternalFailure);
  FreeRecord("*** TX4 Error: Internal failure: ").text(what).text(std::strerror(error)).emit();
  writeJobFailed();
  std::_Exit(finishStop(kInternalFailure));
}

#if defined(TX4_OPENMP_LLVM)
// Free descriptors below which the dynamic team is sized by the thread
// limit: the load balance reads /proc with three descriptors at the start of
// every sample loop, and the run-time ends the process by abort when it
// reads nothing there.
constexpr int kLoadBalanceDescriptors = 32;

int freeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= 1024) return 1024;
  const int n = static_cast<int>(limit.rlim_cur);
  int free = n;
  for (int fd = 0; fd < n; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) --free;
  return free;
}
#endif

void sizeDynamicTeamsByThreadLimitWhenFewDescriptors() {
#if defined(TX4_OPENMP_LLVM)
  if (freeDescriptors() < kLoadBalanceDescriptors) ::setenv("KMP_DYNAMIC_MODE", "thread_limit", 1);
#endif
}

bool isNumberList(std::string_view value, long long largest) {
  bool any = false;
  long long n = 0;
  for (const char c : value) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      if (n > largest) return false;
      any = true;
    } else if (c == ',' && any && n > 0) {
      any = false;
      n = 0;
    } else {
      return false;
    }
  }
  return any && n > 0;
}

bool isSmallCount(std::string_view value) {
  return !value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string_view::npos;
}

// Settings the run-time would end the process on, by abort, at start-up.
// A processor description in place of the machine's own (KMP_CPUINFO_FILE)
// ends it whenever it is not one, and never describes this machine better.
struct RuntimeSetting {
  const char* name;
  bool (*usable)(std::string_view value);
};
constexpr long long kMostThreads = 1000000;
const RuntimeSetting kCheckedSettings[] = {
    {"OMP_NUM_THREADS", [](std::string_view v) { return isNumberList(v, kMostThreads); }},
    {"KMP_HOT_TEAMS_MODE", isSmallCount},
    {"KMP_HOT_TEAMS_MAX_LEVEL", isSmallCount},
    {"KMP_CPUINFO_FILE", [](std::string_view) { return false; }},
};

// Each unusable setting is taken out of the environment before the run-time
// reads it, which then uses its default, and a warning says so. libgomp has
// read its settings before the program starts: the team it would have
// without the setting is set again.
void ignoreUnusableSettings() {
#if !defined(TX4_OPENMP_LLVM)
  const char* threads = std::getenv("OMP_NUM_THREADS");
  if (threads != nullptr && !isNumberList(threads, kMostThreads)) omp_set_num_threads(omp_get_num_procs());
#endif
  for (const RuntimeSetting& s : kCheckedSettings) {
    const char* value = std::getenv(s.name);
    if (value == nullptr || s.usable(value)) continue;
    const std::string line =
        FreeRecord("*** TX4 Warning: OpenMP setting ignored: ").text(s.name).text("=\"").text(value).text("\"").str();
    writeStdoutLine(line);
    writeStderrLine(line.substr(1));
    ::unsetenv(s.name);
  }
}

// While the run-time makes the team's threads at start-up.
std::atomic<bool> makingTeam{false};

}  // namespace

}  // namespace tx4

// Thread creation as the C library does it, except for the team that the
// run-time makes at start-up, which it cannot do without: another process
// of the same user (or container) may take the places the team was sized
// to between the count and the making. A refusal then is tried again for a
// moment, since what holds the place may be another run's count, and ends
// the run with its status and records instead of the run-time's abort.
//
// A sanitizer's run-time has its own thread creation, which registers each
// thread with it; where it is linked into the program (clang's), this
// definition takes the place of its weak one, and the next definition in
// the search order is the C library's, so its own is called by name.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = __interceptor_pthread_create != nullptr
                               ? &__interceptor_pthread_create
                               : reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return ENOSYS;
  int error = next(thread, attributes, start, argument);
  if (error == 0 || !tx4::makingTeam.load()) return error;
  for (int attempt = 0; attempt < 100 && error == EAGAIN; ++attempt) {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
    error = next(thread, attributes, start, argument);
  }
  if (error != 0) tx4::stopAtStartUp("no thread for the OpenMP team: ", error);
  return 0;
}

namespace tx4 {

void startOpenMpThreads() {
  ::mallopt(M_ARENA_MAX, 1);
  ignoreUnusableSettings();
  sizeDynamicTeamsByThreadLimitWhenFewDescriptors();
#if defined(TX4_OPENMP_LLVM)
  if (const int error = tx4_prepare_openmp_registration())
    stopAtStartUp("no file for the OpenMP run-time's registration: ", error);
#endif
  const int largest = std::max(1, omp_get_max_threads());
  const int team = teamThatCanBeMade(teamWithinAddressSpace(largest));
  if (team < largest) omp_set_num_threads(team);
  if (team < 2) return;
  const int saved = omp_get_dynamic();
  omp_set_dynamic(0);
  letIdleThreadsSleep();
  // A region with no work would be compiled away.
  std::atomic<int> started{0};
  makingTeam.store(true);
#pragma omp parallel num_threads(team)
  started.fetch_add(1, std::memory_order_relaxed);
  makingTeam.store(false);
  omp_set_dynamic(saved);
}

void letIdleThreadsSleep() {
#if defined(TX4_OPENMP_LLVM)
  kmp_set_blocktime(0);
#endif
}

const char* openMpRuntimeName() {
#if defined(TX4_OPENMP_LLVM)
  return "llvm";
#else
  return "gnu";
#endif
}

}  // namespace tx4
