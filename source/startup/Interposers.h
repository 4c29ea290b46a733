// The process's own answers to C library functions (startup/Interposers.cpp,
// linked into every program): what the rest of the program asks of them.
#pragma once

extern "C" {

// Makes the file of the OpenMP run-time's first registration, with its
// blocks, before the run-time starts (nothing when a registration exists
// already). 0, or the error that leaves the run-time no file.
int tx4_prepare_openmp_registration();

// Between the two, a thread that the C library refuses to create is tried
// again for a tenth of a second, then `refused` is called with the error
// (it is meant to end the process). For the team that the OpenMP run-time
// makes at start-up, which it would end the process on by abort.
void tx4_begin_team_creation(void (*refused)(int error));
void tx4_end_team_creation();
}
