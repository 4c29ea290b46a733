#include "startup/OpenMpTeam.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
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
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <omp.h>

#include "startup/Interposers.h"
#include "startup/OpenMpSettings.h"
#include "startup/StartUpStop.h"

#if defined(TX4_OPENMP_LLVM)
// The LLVM run-time's own entries: the time in milliseconds that a thread
// waits for more work, spinning, before it sleeps; the stack size of the
// threads it creates.
extern "C" void kmp_set_blocktime(int milliseconds);
extern "C" std::size_t kmp_get_stacksize_s(void);
#endif

namespace tx4 {

namespace {

// Bytes of address space a team thread takes besides its stack: the guard
// page, its thread-local storage and the run-time's records of it, with room
// to spare.
constexpr std::uint64_t kThreadOverheadBytes = 1 << 20;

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

std::uint64_t pageBytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

std::uint64_t roundUpToPages(std::uint64_t bytes) {
  const std::uint64_t page = pageBytes();
  return bytes > ~0ULL - page ? ~0ULL : (bytes + page - 1) / page * page;
}

// The stack the run-time asks for its team's thread number `worker` (1 for
// the first thread besides the calling one), at least: libomp adds twice its
// stack offset (KMP_STACKOFFSET, 64 bytes by default) for every number of
// its own before the thread's, and its own numbers start after those kept
// for its helper threads (at most 16).
std::uint64_t workerStackBytes(int worker) {
  std::uint64_t stack = std::max<std::uint64_t>(threadStackBytes(), PTHREAD_STACK_MIN);
#if defined(TX4_OPENMP_LLVM)
  constexpr std::uint64_t kHelperNumbers = 16;
  std::uint64_t offset = 64;
  if (const char* set = std::getenv("KMP_STACKOFFSET")) runtimeSize(set, 1, offset);
  const std::uint64_t number = kHelperNumbers + static_cast<std::uint64_t>(worker);
  const std::uint64_t extra = offset > ~0ULL / 2 / number ? ~0ULL : offset * 2 * number;
  stack = stack > ~0ULL - extra ? ~0ULL : stack + extra;
#else
  (void)worker;
#endif
  return stack;
}

// What the C library maps for a thread with that stack: the stack in whole
// pages and a guard page below it.
std::uint64_t threadMappingBytes(std::uint64_t stack) {
  const std::uint64_t pages = roundUpToPages(stack);
  return pages > ~0ULL - pageBytes() ? ~0ULL : pages + pageBytes();
}

// The address space the process maps now and the part of it that counts
// as data (writable private mappings, with the stack); 0 when unknown.
struct Mapped {
  std::uint64_t all = 0;
  std::uint64_t data = 0;
};
Mapped mappedBytes() {
  unsigned long long size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &library, &data) != 6)
      size = data = 0;
    std::fclose(statm);
  }
  return {size * pageBytes(), data * pageBytes()};
}

// What a limit on the address space (ulimit -v) or on data (ulimit -d)
// leaves the process, the smaller of the two; ~0 when neither is set.
std::uint64_t bytesLeftUnderMemoryLimits() {
  const Mapped used = mappedBytes();
  std::uint64_t least = ~0ULL;
  for (const auto& [resource, usedBytes] : {std::pair<int, std::uint64_t>{RLIMIT_AS, used.all}, {RLIMIT_DATA, used.data}}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    least = std::min<std::uint64_t>(least, limit.rlim_cur > usedBytes ? limit.rlim_cur - usedBytes : 0);
  }
  return least;
}

// The team whose threads' mappings take at most half of what the memory
// limits leave, at most `team`: the rest is the job's.
int teamWithinMemoryLimits(int team) {
  const std::uint64_t left = bytesLeftUnderMemoryLimits();
  if (left == ~0ULL) return team;
  const std::uint64_t perWorker = threadMappingBytes(workerStackBytes(team)) + kThreadOverheadBytes;
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(team), left / 2 / perWorker + 1));
}

// Threads made to learn how many more this process can have at once (a
// limit on the user's processes, a container's limit on its tasks, stacks
// that do not fit): each holds on until all are counted. Their stacks are
// mapped here as the C library would map the run-time's (the same size, a
// guard page below), and unmapped once the threads are gone: a stack the
// C library had made would stay in its cache, held against the limits, and
// be too small for the run-time's next thread.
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

struct ProbeStack {
  void* base = nullptr;
  std::size_t bytes = 0;
};

// A stack for the probe of worker `worker`, mapped as the C library maps a
// thread's; false where the process cannot have it.
bool mapProbeStack(int worker, ProbeStack& stack) {
  const std::uint64_t bytes = threadMappingBytes(workerStackBytes(worker));
  if (bytes > static_cast<std::uint64_t>(SIZE_MAX / 2)) return false;
  void* base = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  const std::size_t guard = static_cast<std::size_t>(pageBytes());
  if (::mprotect(static_cast<char*>(base) + guard, bytes - guard, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(base, bytes);
    return false;
  }
  stack = {base, static_cast<std::size_t>(bytes)};
  return true;
}

// The team that the process can make now, at most `team`: the calling
// thread and as many more as could be made with the run-time's stacks.
// Each probe is waited for until the system has let it go, so that its
// place counts as free again when the run-time makes its threads.
int teamThatCanBeMade(int team) {
  if (team < 2) return team;
  ThreadProbe probe;
  probe.ids.reserve(static_cast<std::size_t>(team));
  std::vector<pthread_t> made;
  std::vector<ProbeStack> stacks;
  made.reserve(static_cast<std::size_t>(team));
  stacks.reserve(static_cast<std::size_t>(team));
  probe.hold.lock();
  for (int worker = 1; worker < team; ++worker) {
    ProbeStack stack;
    if (!mapProbeStack(worker, stack)) break;
    stacks.push_back(stack);
    const std::size_t guard = static_cast<std::size_t>(pageBytes());
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) break;
    ::pthread_attr_setstack(&attributes, static_cast<char*>(stack.base) + guard, stack.bytes - guard);
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, &ThreadProbe::run, &probe);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) break;
    made.push_back(thread);
  }
  probe.hold.unlock();
  for (pthread_t thread : made) ::pthread_join(thread, nullptr);
  const pid_t process = ::getpid();
  for (pid_t id : probe.ids)
    while (::syscall(SYS_tgkill, process, id, 0) == 0) ::sched_yield();
  for (const ProbeStack& stack : stacks) ::munmap(stack.base, stack.bytes);
  return static_cast<int>(made.size()) + 1;
}
void refusedTeamThread(int error) {
  stopAtStartUp(std::string("no thread for the OpenMP team: ") + std::strerror(error));
}

#if defined(TX4_OPENMP_LLVM)
// Free descriptors below which the dynamic team is sized by the thread
// limit: the load balance reads /proc with three descriptors at the start of
// every sample loop, and the run-time ends the process by abort when it
// reads nothing there.
constexpr int kLoadBalanceDescriptors = 32;

// Whether the process has `wanted` descriptors free, whatever its limit:
// counted by taking them (and giving them back).
bool hasFreeDescriptors(int wanted) {
  int taken[kLoadBalanceDescriptors];
  int n = 0;
  int source = -1;
  for (int fd = 0; fd < 3 && source < 0; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) source = fd;
  if (source < 0) {
    if ((source = ::open("/", O_PATH | O_CLOEXEC)) < 0) return false;
    taken[n++] = source;
  }
  while (n < wanted && n < kLoadBalanceDescriptors) {
    const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken[n++] = fd;
  }
  const bool enough = n >= wanted;
  for (int i = 0; i < n; ++i) ::close(taken[i]);
  return enough;
}

// Whether libomp's load balance finds in /proc what it needs, which ends
// the process by abort where it does not: the processes listed with pid 1
// first (not so with hidepid=2 for an ordinary user), the task folder of
// pid 1, and this thread among the running ones (not so where /proc is not
// this pid namespace's procfs, or none at all).
bool loadBalanceCanRead() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool initFirst = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    initFirst = std::strcmp(entry->d_name, "1") == 0 && entry->d_type == DT_DIR;
    break;
  }
  ::closedir(proc);
  if (!initFirst) return false;
  DIR* initTasks = ::opendir("/proc/1/task");
  if (initTasks == nullptr) return false;
  ::closedir(initTasks);
  char self[64];
  const ssize_t n = ::readlink("/proc/thread-self", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%s/stat", self);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  const char* end = std::strstr(stat, ") ");
  return end != nullptr && end[2] == 'R';
}
#endif

// The load balance, libomp's default way of sizing the dynamic teams, is
// replaced by the thread limit where it would end the process: with few
// free descriptors, or where /proc does not show it what it needs.
void sizeDynamicTeamsByThreadLimitWhereLoadBalanceFails() {
#if defined(TX4_OPENMP_LLVM)
  if (!hasFreeDescriptors(kLoadBalanceDescriptors) || !loadBalanceCanRead())
    ::setenv("KMP_DYNAMIC_MODE", "thread_limit", 1);
#endif
}
#if defined(TX4_OPENMP_LLVM)
// The most threads this process could ever have at once: within the
// system's limits on threads and pids, and no more than whose smallest
// stacks fit what a limit on the address space or on data leaves.
std::uint64_t mostThreadsEver() {
  std::uint64_t most = kMostThreads;
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    unsigned long long n = 0;
    if (std::FILE* file = std::fopen(path, "r")) {
      if (std::fscanf(file, "%llu", &n) == 1 && n > 0) most = std::min<std::uint64_t>(most, n);
      std::fclose(file);
    }
  }
  most = std::min(most, bytesLeftUnderMemoryLimits() / threadMappingBytes(PTHREAD_STACK_MIN));
  return std::max<std::uint64_t>(most, 1);
}

// A first team in OMP_NUM_THREADS larger than the threads the process could
// ever have means as many as it can have: it is lowered to that bound
// before libomp reads it. libomp makes its records for the whole first team
// at start-up (about 1 KiB a thread) and ends the process where they do not
// fit a limit on memory; the team made is the same.
void boundFirstTeam() {
  const char* set = std::getenv("OMP_NUM_THREADS");
  if (set == nullptr) return;
  std::string value = set;
  const std::size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos || value[start] < '0' || value[start] > '9') return;
  std::size_t end = start;
  while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
  const std::int32_t team = runtimeInt(std::string_view(value).substr(start, end - start));
  const std::uint64_t most = mostThreadsEver();
  if (team <= 0 || static_cast<std::uint64_t>(team) <= most) return;
  value.replace(start, end - start, std::to_string(most));
  ::setenv("OMP_NUM_THREADS", value.c_str(), 1);
}
#endif

}  // namespace

void startOpenMpThreads() {
  ::mallopt(M_ARENA_MAX, 1);
  ignoreUnusableOpenMpSettings();
#if defined(TX4_OPENMP_LLVM)
  boundFirstTeam();
#endif
  sizeDynamicTeamsByThreadLimitWhereLoadBalanceFails();
#if defined(TX4_OPENMP_LLVM)
  if (const int error = tx4_prepare_openmp_registration())
    stopAtStartUp(std::string("no file for the OpenMP run-time's registration: ") + std::strerror(error));
#endif
  const int largest = std::max(1, omp_get_max_threads());
  const int team = teamThatCanBeMade(teamWithinMemoryLimits(largest));
  if (team < largest) omp_set_num_threads(team);
  if (team < 2) return;
  const int saved = omp_get_dynamic();
  omp_set_dynamic(0);
#if defined(TX4_OPENMP_LLVM)
  // The threads sleep as soon as they run out of work.
  kmp_set_blocktime(0);
#endif
  // A region with no work would be compiled away.
  std::atomic<int> started{0};
  tx4_begin_team_creation(&refusedTeamThread);
#pragma omp parallel num_threads(team)
  started.fetch_add(1, std::memory_order_relaxed);
  tx4_end_team_creation();
  omp_set_dynamic(saved);
}

}  // namespace tx4
