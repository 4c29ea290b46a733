// Declarations of the solve's kernels, for code that launches them from
// another translation unit (the device-driven loop launches them from device
// code). Every fixed-size variant is instantiated in SolveKernels.cu.
#pragma once

#include "gpu/kernels/GpuRecords.h"
#include "gpu/kernels/Portability.h"

namespace tx4::gpu {

TX4_KERNEL prepareSamplesCuda_K(Analysis* a);
TX4_KERNEL prepareMatrixCuda_K(Analysis* a, Matrix* m, double hsKLowerTerm, double hsKUpperTerm, double hsMuLowerTerm,
                               double hsMuUpperTerm, std::int32_t traceSample);
TX4_KERNEL initMatrixCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL initSolvesCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL prepareSampleSolvesCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL queueSampleSvdReqsCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL condenseSvdReqsCuda_K(Analysis* a, Matrix* m);
template <int N>
TX4_KERNEL processSvdReqsCuda_Fixed_K(Analysis* a, Matrix* m);
TX4_KERNEL processSvdReqsCuda_Alloc_K(Analysis* a, Matrix* m);
TX4_KERNEL sortSvdCacheCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL lookupSolveSvdsCuda_K(Analysis* a, Matrix* m);
template <int N>
TX4_KERNEL solveFractionsCuda_Fixed_K(Analysis* a, Matrix* m);
TX4_KERNEL solveFractionsCuda_Alloc_K(Analysis* a, Matrix* m);
TX4_KERNEL evaluateSolvesCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL raiseErrorCapsCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL computeConditionCuda_K(Analysis* a, Matrix* m);
TX4_KERNEL computeBestSumsCuda_K(Analysis* a, Matrix* m);

}  // namespace tx4::gpu

// Launches, with LAUNCH (TX4_LAUNCH or TX4_DEVICE_LAUNCH), the kernel of a
// variant from solveVariantFor: FIXED<variant> for a fixed work-vector size,
// ALLOC for 0 (vectors from the device heap). The arguments after ALLOC are
// those of LAUNCH after its kernel.
#define TX4_LAUNCH_SOLVE_VARIANT(LAUNCH, variant, FIXED, ALLOC, ...) \
  switch (variant) {                                                 \
    case 8: LAUNCH(FIXED<8>, __VA_ARGS__); break;                    \
    case 10: LAUNCH(FIXED<10>, __VA_ARGS__); break;                  \
    case 12: LAUNCH(FIXED<12>, __VA_ARGS__); break;                  \
    case 15: LAUNCH(FIXED<15>, __VA_ARGS__); break;                  \
    case 20: LAUNCH(FIXED<20>, __VA_ARGS__); break;                  \
    case 30: LAUNCH(FIXED<30>, __VA_ARGS__); break;                  \
    case 40: LAUNCH(FIXED<40>, __VA_ARGS__); break;                  \
    case 50: LAUNCH(FIXED<50>, __VA_ARGS__); break;                  \
    case 64: LAUNCH(FIXED<64>, __VA_ARGS__); break;                  \
    default: LAUNCH(ALLOC, __VA_ARGS__); break;                      \
  }
