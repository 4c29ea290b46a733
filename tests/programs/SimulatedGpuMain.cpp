// Tolvanexium4K-simulated-gpu: the program on the simulated device back end
// with one good device (compute capability 8.6, 8 GiB) whose copies land
// only when the stream ordering them gets there, for end-to-end runs of GPU
// jobs, "custat" and the benchmark on machines without a GPU. A test
// program only: it is never installed, and the program itself never
// contains the simulator.
//
// With TX4_SIMULATED_GPU_SOLVE_COUNT set to a file name, the run writes to
// that file, at its end, the number of model solves the device ran (one per
// candidate model whose samples it solved), which tools/gpu_differential.py
// reads to tell the jobs that reached the device from those kept on the CPU,
// and on a second line the number of candidates whose figures were the
// device's (the others of those solves went to the CPU).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "evaluation/GpuAdapter.h"
#include "gpu/sim/SimulatedDevice.h"
#include "job/Program.h"

namespace {

const char* solveCountFile = nullptr;

// Every device solve begins with one preparation of the candidate's matrix.
void writeSolveCount() {
  long solves = 0;
  for (const tx4::gpusim::Launch& l : tx4::gpusim::launches())
    if (l.ran && !l.fromDevice && l.kernel.find("prepareMatrixCuda_K") != std::string::npos) ++solves;
  if (std::FILE* f = std::fopen(solveCountFile, "w")) {
    std::fprintf(f, "%ld\n%lld\n", solves, static_cast<long long>(tx4::gpuCandidatesAnswered()));
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tx4::prepareProcess();
  tx4::gpusim::configure(tx4::gpusim::oneGoodDevice());
  tx4::gpusim::setCopyTiming(tx4::gpusim::CopyTiming::whenReached);
  // Registered after the simulator's state exists, so that it runs before
  // that state goes, also on an exit from inside the program.
  solveCountFile = std::getenv("TX4_SIMULATED_GPU_SOLVE_COUNT");
  if (solveCountFile != nullptr && *solveCountFile != '\0') std::atexit(writeSolveCount);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tx4::runProgram(args);
}
