// Settings of the OpenMP run-time that the parallel sample loops rely on.
//
// The sample loops switch the run-time's dynamic adjustment on, so the
// run-time may give a loop fewer threads when the machine is busy. With the
// LLVM run-time the team follows the current load of the machine, and threads
// that wait for work count as load while they spin: they are made to sleep as
// soon as a parallel region ends, so that the job's own idle threads never
// shrink its next team. With GNU libgomp (built with -DTX4_OPENMP_RUNTIME=gnu)
// there is nothing to set.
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

// Process start-up, on the main thread before any other thread exists:
// starts the run-time and creates the threads of the largest team that a
// parallel region asks for later (omp_get_max_threads()), which then sleep,
// so that no region needs a thread the process cannot create: the run-time
// ends the process by abort when one fails. Under a limit on the address
// space or on data the largest team is made smaller (omp_set_num_threads)
// where its threads' stacks would take more than half of what is left.
// Every thread allocates from the process's one malloc arena: the C library
// would reserve 64 MiB of address space for each thread's own, and an
// arena it cannot make slows every allocation of that thread down to a
// system call.
// Before the run-time starts: settings in the environment that it would end
// the process on are taken out, with a warning; where its load balance
// could not read /proc (few free descriptors, no procfs, pid 1 hidden) the
// dynamic teams are sized by the thread limit instead; the file of libomp's
// registration is made, with its blocks, and a process that can make none
// stops with 10016. The team is then also no larger than the threads the
// process can make at once (ulimit -u, a container's pids limit, stacks
// that do not fit the address space or the data limit), counted with the
// stacks the run-time will ask for.
void startOpenMpThreads();

// "llvm" or "gnu": the run-time the program was linked with.
const char* openMpRuntimeName();

}  // namespace tx4
