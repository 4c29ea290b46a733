// Declarations of the solve's kernels, for code that launches them from
// another translation unit (the device-driven loop launches them from device
// code). Every fixed-size variant is instantiated in SolveKernels.cu.
#pragma once

#include "gpu/kernels/GpuRecords.h"
#include "gpu/kernels/Portability.h"

namespace tx4::gpu {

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
