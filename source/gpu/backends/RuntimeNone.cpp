// The runtime of a build without CUDA: there is no driver (both version
// queries fail), the device count is 0, and every device operation fails.
#include <cstdlib>

#include "gpu/GpuRuntime.h"
#include "gpu/kernels/Portability.h"

namespace tx4::gpurt {

namespace {

constexpr Error kNotAvailable = 1;

Error unavailable() { return kNotAvailable; }

}  // namespace

Error driverVersion(int&) { return unavailable(); }
Error runtimeVersion(int&) { return unavailable(); }
Error deviceCount(int& count) {
  count = 0;
  return kSuccess;
}
Error deviceProperties(DeviceProperties&, int) { return unavailable(); }
Error getDevice(int&) { return unavailable(); }
Error setDevice(int) { return unavailable(); }
Error memoryInfo(std::uint64_t&, std::uint64_t&) { return unavailable(); }
Error getDeviceFlags(unsigned&) { return unavailable(); }
Error setDeviceFlags(unsigned) { return unavailable(); }
Error stackSize(std::size_t&) { return unavailable(); }
Error setStackSize(std::size_t) { return unavailable(); }
Error allocate(void**, std::size_t) { return unavailable(); }
Error release(void*) { return unavailable(); }
Error copyHostToDeviceAsync(void*, const void*, std::size_t, Stream) { return unavailable(); }
Error fillAsync(void*, int, std::size_t, Stream) { return unavailable(); }
Error copyDeviceToHost(void*, const void*, std::size_t) { return unavailable(); }
Error createStream(Stream&) { return unavailable(); }
Error destroyStream(Stream) { return unavailable(); }
Error synchronizeStream(Stream) { return unavailable(); }
Error synchronizeDevice() { return unavailable(); }
// Nothing ever runs, so no error is ever pending.
Error lastError() { return kSuccess; }
const char* errorText(Error error) { return error == kSuccess ? "no error" : "no CUDA support in this build"; }
void* allocateHost(std::size_t bytes) { return std::malloc(bytes); }
void releaseHost(void* address) { std::free(address); }

}  // namespace tx4::gpurt

// The kernels compiled by the host compiler reach these only through a
// launch, and no launch is possible without a device.
namespace tx4::gx {

const ThreadPosition& hostThreadPosition() {
  static const ThreadPosition none;
  return none;
}
void hostLaunch(const char*, unsigned, unsigned, std::uintptr_t, void (*)(void*), void*) {}
void hostIndexFault(const char*, int, long long, long long) { std::abort(); }
void* hostDeviceMalloc(std::uint64_t) { return nullptr; }
void hostDeviceFree(void*) {}
void hostPrint(const char*) {}
int hostKernelLimits(const char*, unsigned&, std::uint64_t&) { return 1; }
void hostSwitchPoint() {}
void hostDeviceLaunch(const char*, unsigned, unsigned, DeviceStream, bool, std::function<void()>) {}
int createDeviceStream(DeviceStream&) { return 1; }
int destroyDeviceStream(DeviceStream) { return 1; }
int deviceLastError() { return 1; }

}  // namespace tx4::gx
