// The device-driven solve of one model matrix: the host prepares the matrix,
// starts the device's controller and waits once for the whole chain of
// passes it runs.
#include <cstdint>

#include "gpu/GpuHost.h"
#include "gpu/kernels/DeviceLoop.h"

namespace tx4::gpu {

namespace {

// Marks a slot unfinished; the slot's initialisation on the device replaces
// the mark, so a chain that never got that far is not taken for a finished
// solve. A constant, because the copy reads it when the stream gets there.
constexpr std::uint32_t kUnfinished = 0xFFFFFFFFu;

}  // namespace

int GpuHost::solveMatrixDynCuda(int context, int slot, const double* modelMatrix, double hsKLowerTerm,
                                double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm,
                                std::int32_t traceSample, double* statistics, double* meanFractions) {
  try {
    // The sixth statistic (penalised samples) is not preset here.
    if (const int c = beginSolve(context, slot, modelMatrix, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm, hsMuUpperTerm,
                                 traceSample, statistics, 5, meanFractions))
      return c;
    const Matrix& hm = *entry_.hostMatrices[slot];
    Analysis* da = entry_.deviceAnalysis;
    Matrix* dm = entry_.hostAnalysis->matrices[slot];
    const int d = entry_.device;
    const gpurt::Stream stream = entry_.matrixStreams[slot];
    if (const int c = finishKernel(&stream, d)) return c;
    // On the controller's stream: a mark landing after the controller has
    // initialised the slot would stand for candidates that never end.
    if (const int c = copyToDevice(d, &hm.status->pendingCandidates, &kUnfinished, sizeof kUnfinished,
                                   sizeof kUnfinished, stream))
      return c;
    launchSolveMatrixDyn(stream, da, dm, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm, hsMuUpperTerm);
    if (const int c = finishKernel(&stream, d)) return c;
    // The status tells whether the chain initialised the slot and took every
    // candidate, and whether any sample got a result.
    SolveStatus status{};
    if (const int c = copyFromDevice(d, &status, hm.status, sizeof status, sizeof status)) return c;
    lastSolveStatus_ = status;
    if (status.pendingCandidates != 0) return -222007;
    return downloadSolveResults(slot, status, statistics, meanFractions);
  } catch (...) {
    return -222999;
  }
}

}  // namespace tx4::gpu
