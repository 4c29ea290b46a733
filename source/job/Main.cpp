/*
 * Prepares the process, then runs the program on its arguments without argv[0].
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "job/Program.h"

int main(int argc, char** argv) {
  tx4::prepareProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tx4::runProgram(args);
}
