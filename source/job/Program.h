// The program's entry: command line, diagnostic modes and the batch loop.
#pragma once

#include <string>
#include <vector>

namespace tx4 {

// Runs the program on the arguments after the program name and returns the
// exit status. Stops raised on the main thread end here; the status line has
// then been written to standard error.
int runProgram(const std::vector<std::string>& args);

}  // namespace tx4
