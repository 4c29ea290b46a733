// The program's entry: command line, diagnostic modes and the batch loop.
#pragma once

#include <string>
#include <vector>

namespace tx4 {

// Runs the program on the arguments after the program name and returns the
// exit status. Stops raised on the main thread end here; the status line has
// then been written to standard error.
// Exceptions that escape are stops too: out of memory ends with 10015,
// anything else with 10016, each with its records.
int runProgram(const std::vector<std::string>& args);

// Process-wide set-up of the executable, before runProgram: an exception
// that nothing can catch ends the process with its status and records, and
// the process's start-up runs (startup/StartUp.h).
void prepareProcess();

}  // namespace tx4
