// Settings of the OpenMP run-time that the parallel sample loops rely on.
//
// The sample loops switch the run-time's dynamic adjustment on, so the
// run-time may give a loop fewer threads when the machine is busy. With the
// LLVM run-time the team follows the current load of the machine, and threads
// that wait for work count as load while they spin: they are made to sleep as
// soon as a parallel region ends, so that the job's own idle threads never
// shrink its next team. With GNU libgomp (built with -DTX4_OPENMP_RUNTIME=gnu)
// there is nothing to set. The threads themselves are made at the process's
// start (startup/OpenMpTeam.h).
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace tx4 {

// The flush-to-zero and denormals-are-zero modes of the thread that makes
// the object; apply() gives them to a worker, so that every worker computes
// with the same ones whichever sample it takes.
struct DenormalModes {
#if defined(__x86_64__) || defined(__i386__)
  unsigned flushZero = _MM_GET_FLUSH_ZERO_MODE();
  unsigned denormalsZero = _MM_GET_DENORMALS_ZERO_MODE();
  void apply() const {
    _MM_SET_FLUSH_ZERO_MODE(flushZero);
    _MM_SET_DENORMALS_ZERO_MODE(denormalsZero);
  }
#else
  void apply() const {}
#endif
};

// Threads of the calling thread's teams sleep at once when they run out of
// work (LLVM run-time); no effect with libgomp. Call before a parallel region.
void letIdleThreadsSleep();

// "llvm" or "gnu": the run-time the program was linked with.
const char* openMpRuntimeName();

}  // namespace tx4
