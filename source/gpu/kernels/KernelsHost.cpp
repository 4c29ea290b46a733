// The kernel text compiled by the host compiler, for the simulated device
// (and, unreachable, in the build without CUDA).
#include "gpu/kernels/PreparationKernels.cu"
#include "gpu/kernels/SolveKernels.cu"
#include "gpu/kernels/DeviceLoopKernels.cu"
