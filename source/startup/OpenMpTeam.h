// The OpenMP team of the whole run, made at start-up.
#pragma once

namespace tx4 {

// On the main thread before any other thread exists: starts the run-time
// and creates the threads of the largest team that a parallel region asks
// for later (omp_get_max_threads()), which then sleep, so that no region
// needs a thread the process cannot create: the run-time ends the process
// by abort when one fails. Under a limit on the address space or on data
// the largest team is made smaller (omp_set_num_threads) where its threads'
// stacks would take more than half of what is left.
// Every thread allocates from the process's one malloc arena: the C library
// would reserve 64 MiB of address space for each thread's own, and an
// arena it cannot make slows every allocation of that thread down to a
// system call.
// Before the run-time starts: settings in the environment that it would end
// the process on are taken out, with a warning (OpenMpSettings.h); where its
// load balance could not read /proc (few free descriptors, no procfs, pid 1
// hidden) the dynamic teams are sized by the thread limit instead; the file
// of libomp's registration is made, with its blocks (Interposers.h), and a
// process that can make none stops with 10016. The team is then also no
// larger than the threads the process can make at once (ulimit -u, a
// container's pids limit, stacks that do not fit the address space or the
// data limit), counted with the stacks the run-time will ask for; a thread
// refused even so while the team is made stops the run with 10016.
void startOpenMpThreads();

}  // namespace tx4
