// The device-driven solve of one model matrix: the host prepares the matrix,
// starts the device's controller and waits once for the whole chain of
// passes it runs.
#include <cstdint>

#include "gpu/GpuHost.h"
#include "gpu/kernels/DeviceLoop.h"

namespace tx4::gpu {

int GpuHost::solveMatrixDynCuda(int context, int slot, const double* modelMatrix, double hsKLowerTerm,
                                double hsKUpperTerm, double hsMuLowerTerm, double hsMuUpperTerm,
                                std::int32_t traceSample, double* statistics, double* meanFractions) {
  try {
    lastSolvePasses_ = 0;
    lastSolveStatus_ = SolveStatus{};
    const Analysis* hostAnalysis = entry_.hostAnalysis;
    if (meanFractions != nullptr && hostAnalysis != nullptr)
      for (int c = 0; c < hostAnalysis->columnCount; ++c) meanFractions[c] = -1.0;
    if (statistics != nullptr)
      for (int i = 0; i < 5; ++i) statistics[i] = -1.0;
    if (!prepared(context) || slot < 0 || slot >= kMatrixSlots || hostAnalysis == nullptr ||
        entry_.hostMatrices[slot] == nullptr || modelMatrix == nullptr)
      return -222006;
    const Analysis& a = *hostAnalysis;
    const Matrix& hm = *entry_.hostMatrices[slot];
    Analysis* da = entry_.deviceAnalysis;
    Matrix* dm = a.matrices[slot];
    const int d = entry_.device;
    const gpurt::Stream stream = entry_.matrixStreams[slot];

    if (ensureDevice(d) != 0) return -201001;
    const std::uint64_t matrixBytes = std::uint64_t(a.rowCount) * std::uint64_t(a.columnCount) * 8;
    if (const int c = copyToDevice(d, hm.modelMatrix, modelMatrix, matrixBytes, matrixBytes)) return c;
    launchPrepareMatrix(stream, da, dm, hsKLowerTerm, hsKUpperTerm, hsMuLowerTerm, hsMuUpperTerm, traceSample);
    if (const int c = finishKernel(&stream, d)) return c;
    // Marks the slot unfinished; the slot's initialisation on the device
    // replaces the mark, so a chain that never got that far is not taken for
    // a finished solve.
    const std::uint32_t unfinished = 0xFFFFFFFFu;
    if (const int c = copyToDevice(d, &hm.status->pendingCandidates, &unfinished, sizeof unfinished,
                                   sizeof unfinished))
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
