/*
 * Writes two GPU diagnostics as output records; the device report asks for the count first, as it
 * sizes the buffer for the details.
 */
#include "job/DiagnosticModes.h"

#include <cstdint>
#include <vector>

#include "gpu/GpuBridge.h"
#include "core/Output.h"

namespace tx4 {

void PRINTCUDADEVICES() {
  const std::int32_t count = COUNTUSABLEGPUS();
  FreeRecord("***CUDA_Devcount: ").integer(count).emit();
  if (count <= 0) return;
  std::vector<std::int32_t> info(static_cast<std::size_t>(count) * 12);
  GETGPUDEVICEINFO(count, info);
  for (std::int32_t j = 0; j < count; ++j) {
    Line line;
    line.a("***CUDA_Device: ", 16);
    // Device j's integers start at j * 12, so field 3 of device 2 is info[27].
    for (int field = 0; field < 12; ++field) line.i(info[static_cast<std::size_t>(j) * 12 + field], 12);
    line.emit();
  }
}

void checkGpuPreparation() {
  writeRecord(PREPAREGPUANYDEVICE(100, 1, 18, 6) ? "prepareAnyCuda OK" : "prepareAnyCuda Failed");
}

}  // namespace tx4
