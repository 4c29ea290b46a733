#include "evaluation/OpenMpRuntime.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include <omp.h>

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

}  // namespace

void startOpenMpThreads() {
  ::mallopt(M_ARENA_MAX, 1);
  const int largest = std::max(1, omp_get_max_threads());
  const int team = teamWithinAddressSpace(largest);
  if (team < largest) omp_set_num_threads(team);
  if (team < 2) return;
  const int saved = omp_get_dynamic();
  omp_set_dynamic(0);
  letIdleThreadsSleep();
  // A region with no work would be compiled away.
  std::atomic<int> started{0};
#pragma omp parallel num_threads(team)
  started.fetch_add(1, std::memory_order_relaxed);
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
