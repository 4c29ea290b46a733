// The process's start-up: what the program does once, on the main thread,
// before it reads its command line and before any other thread exists.
//
//   streams        a standard stream the parent closed is opened on the null
//                  device;
//   StackLimit     a stack limit below the run's need stops the run first;
//   signals        a closed standard output and a file-size limit make writes
//                  fail instead of ending the process; the terminating
//                  signals (core/TerminatingSignals.h) are handled, and taken
//                  whatever mask the process inherited;
//   OpenMpTeam     the OpenMP run-time's settings, its registration file
//                  (Interposers.h) and the team of the whole run.
#pragma once

namespace tx4 {

// Runs the start-up above, in that order; stops the process with 10016 (and
// its records) where it leaves no way to run.
void startProcess();

}  // namespace tx4
