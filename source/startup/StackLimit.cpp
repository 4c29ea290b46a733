#include "startup/StackLimit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include "startup/StartUpStop.h"

namespace tx4 {

namespace {

// What the process start left on the stack below its top (the executable's
// name, the environment, the arguments and the loader's frames) up to the
// caller's frame; 0 where the top cannot be told.
std::size_t stackUsedSoFar() {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  const long page = ::sysconf(_SC_PAGESIZE);
  if (name == nullptr || page <= 0) return 0;
  // The name is the last thing the kernel puts at the top of the stack.
  const auto end = reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1 + sizeof(void*);
  const auto top = (end + static_cast<std::uintptr_t>(page) - 1) / static_cast<std::uintptr_t>(page) *
                   static_cast<std::uintptr_t>(page);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < top ? top - here : 0;
}

}  // namespace

void checkStackLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::size_t need = stackUsedSoFar() + kStackNeedBytes;
  if (static_cast<std::size_t>(limit.rlim_cur) >= need) return;
  std::string what = "stack limit too small: ";
  what += std::to_string(limit.rlim_cur / 1024);
  what += " KiB (the run needs ";
  what += std::to_string(kStackNeedBytes / 1024);
  what += " KiB more than its arguments and environment)";
  stopAtStartUp(what);
}

}  // namespace tx4
