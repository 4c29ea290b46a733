// The main thread's stack under a stack limit (ulimit -s).
//
// The main thread's stack grows up to the limit, and a run whose stack
// would outgrow it ends by SIGSEGV wherever that happens (the OpenMP
// run-time's start, a sample loop). The need is known: what the process
// start used (arguments, environment) and kStackNeedBytes for the run, which
// is more than one and a half times the deepest the program has been seen
// to go (under 40 KiB with the start's own).
#pragma once

#include <cstddef>

namespace tx4 {

inline constexpr std::size_t kStackNeedBytes = 64 * 1024;

// Called first on the main thread: under a stack limit below the need, the
// run stops with 10016 ("*** TX4 Error: Internal failure: stack limit
// too small: " with the limit and kStackNeedBytes, then "*JobFailed")
// before anything else is done.
void checkStackLimit();

}  // namespace tx4
