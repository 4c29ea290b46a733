// The stop of a start-up that leaves no way to run.
#pragma once

#include <string_view>

namespace tx4 {

// Stops the process with 10016: the record "*** TX4 Error: Internal
// failure: " followed by `what`, then "*JobFailed" and the status line.
// Calls nothing of the OpenMP run-time, which may not have started or may be
// making its threads.
[[noreturn]] void stopAtStartUp(std::string_view what);

}  // namespace tx4
