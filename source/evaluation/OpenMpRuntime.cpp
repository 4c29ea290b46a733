#include "evaluation/OpenMpRuntime.h"

#if defined(TX4_OPENMP_LLVM)
// The LLVM run-time's own entry: the time in milliseconds that a thread
// waits for more work, spinning, before it sleeps.
extern "C" void kmp_set_blocktime(int milliseconds);
#endif

namespace tx4 {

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
