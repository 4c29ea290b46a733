// Tolvanexium4K-simulated-gpu: the program on the simulated device back end
// with one good device (compute capability 8.6, 8 GiB) whose copies land
// only when the stream ordering them gets there, for end-to-end runs of GPU
// jobs, "custat" and the benchmark on machines without a GPU. A test
// program only: it is never installed, and the program itself never
// contains the simulator.
#include <string>
#include <vector>

#include "gpu/sim/SimulatedDevice.h"
#include "job/Program.h"

int main(int argc, char** argv) {
  tx4::prepareProcess();
  tx4::gpusim::configure(tx4::gpusim::oneGoodDevice());
  tx4::gpusim::setCopyTiming(tx4::gpusim::CopyTiming::whenReached);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tx4::runProgram(args);
}
