// The one-word diagnostic modes: the GPU device report and the check that a
// GPU context can be prepared.
#pragma once

namespace tx4 {

// " ***CUDA_Devcount: " with the usable device count, then one
// "***CUDA_Device: " line of twelve integers per device.
void PRINTCUDADEVICES();
// Prepares a context for a small job on any usable device and writes
// "prepareAnyCuda OK" or "prepareAnyCuda Failed".
void checkGpuPreparation();

}  // namespace tx4
