#include "job/Program.h"

#include "job/Stop.h"

namespace tx4 {

int runProgram(const std::vector<std::string>& args) {
  try {
    if (args.size() == 1 && args[0] == "test") stopProgram(348);
    return 0;
  } catch (const StopRequest& stop) {
    return finishStop(stop.status);
  }
}

}  // namespace tx4
