// A simulated device platform for tests: the runtime interface's third back
// end. Tests select it by linking it; the program never contains it.
//
// It models what the GPU host code relies on: driver and runtime versions,
// devices with their properties and memory, the current device and its
// flags, device memory (filled with a poison byte when allocated, every copy
// range-checked), streams, the last error (cleared when read, unless it is
// permanent), copies and fills that land when the stream ordering them gets
// there (in the late timing), kernel launches (configuration checked against
// the device and the kernel's own limits, logged, and run on the CPU by one
// of four schedulers), the per-thread stack (grown by launches from the
// host, fixed for launches from device code), launches from device code
// (each child grid after its launching grid, in launch order, with its own
// descendants; tail grids after the grid and everything it launched), and
// failures injected at any call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/GpuRuntime.h"

namespace tx4::gpusim {

// Errors of the simulated runtime (its own numbers and texts).
enum SimError : gpurt::Error {
  kInvalidValue = 1,
  kOutOfMemory = 2,
  kInvalidConfiguration = 9,
  kNoDriver = 35,
  kNoDevice = 100,
  kInvalidDevice = 101,
  kNoKernelImage = 209,
  kInvalidHandle = 400,
  kIllegalAddress = 700,        // a write into freed memory
  kLaunchOutOfResources = 701,  // a block above the kernel's limit, or a stack too small
  kLaunchFailure = 719,
  kInjected = 999,
};

struct Device {
  int major = 8;
  int minor = 6;
  std::uint64_t totalMemory = std::uint64_t(8) << 30;
  std::uint64_t reservedMemory = std::uint64_t(200) << 20;  // held by others
  int multiProcessors = 28;
  int threadsPerMultiProcessor = 1536;
  int threadsPerBlock = 1024;
  bool propertiesFail = false;
  bool setDeviceFails = false;
  bool memoryInfoFails = false;
  bool flagsFail = false;
  bool kernelImage = true;  // this build's kernels load on it
  unsigned flags = 0;
  // Stack bytes per thread: the runtime's default until set, grown by
  // launches from the host to what their kernel needs.
  std::size_t stackSize = 1024;
  // Largest blocks of named kernels where this device differs from the
  // kernel limit table (another register file); a kernel's limit is never
  // above threadsPerBlock.
  std::map<std::string, unsigned> kernelThreadLimits;
};

struct Platform {
  std::optional<int> driverVersion;   // empty: the query fails
  std::optional<int> runtimeVersion;  // empty: the query fails
  // The runtime is present but the driver is not: every call but the two
  // version queries fails with a permanent kNoDriver.
  bool driverMissing = false;
  std::vector<Device> devices;
};

// Scenarios: no runtime at all (what the build without CUDA answers), no
// driver (what the CUDA 13 runtime answers on these machines), one good
// device of compute capability 8.6.
Platform noRuntime();
Platform noDriver();
Platform oneGoodDevice();

// Calls that failures can be injected into. `fill` and `copyHostToDevice`
// are the stream-ordered fill and copy.
enum class Call {
  driverVersion,
  runtimeVersion,
  deviceCount,
  deviceProperties,
  getDevice,
  setDevice,
  memoryInfo,
  getDeviceFlags,
  setDeviceFlags,
  allocate,
  release,
  fill,
  copyHostToDevice,
  copyDeviceToHost,
  createStream,
  destroyStream,
  synchronizeStream,
  synchronizeDevice,
  launch,
  allocateHost,
  deviceMalloc,
  stackSize,
  setStackSize,
  count
};

enum class Scheduler {
  sequential,   // blocks in order, threads in order
  reversed,     // last block first, last thread first
  pool,         // whole blocks spread over several host threads
  interleaved,  // one logical thread at a time, switching at every atomic and fence
};

// Replaces the platform and forgets every allocation, stream, error,
// injection, count, logged launch and queued copy; the scheduler and the
// copy timing return to their initial settings. The initial platform is
// noRuntime().
void configure(const Platform& platform);
// `threads`: host threads of the pool, or logical threads alive at once in
// the interleaving scheduler, which starts them in an order drawn from
// `seed` and, at every atomic or volatile access, hands the run to one of
// them drawn from the same stream: the same seed gives the same run.
void setScheduler(Scheduler scheduler, int threads = 4, std::uint64_t seed = 1);

// When host-to-device copies and fills reach device memory.
//   - atCall (the initial timing): at the call, whatever stream orders them.
//   - whenReached: when the stream that orders them gets there, as on a
//     device whose copy engines run behind the host. A stream's queue lands
//     when the stream is synchronised or a kernel is launched into it; the
//     default stream's (anything ordered on stream 0) also before a
//     download, which runs on that stream; every queue at a device-wide
//     synchronisation and when its stream is destroyed. A kernel on one
//     stream never sees what is queued on another, so a copy ordered on the
//     wrong stream is read stale. A copy reads its source only when it
//     lands. Freeing memory waits for nothing: a free while a copy or fill
//     into the memory is still queued is a fault (the write is dropped, the
//     next synchronisation reports kIllegalAddress for good, and
//     freesWithPendingWrites counts it).
enum class CopyTiming { atCall, whenReached };
void setCopyTiming(CopyTiming timing);

// The nth call (1-based, counted from now) of `call` fails with `error`,
// which becomes the last error (permanent when `sticky`).
void failCall(Call call, int nth, gpurt::Error error = kInjected, bool sticky = false);
// The nth call of `call` throws.
void throwAt(Call call, int nth);
// The nth launch of a kernel whose name contains `kernel` runs, and then the
// device breaks: the next synchronisation reports kLaunchFailure for good.
void faultKernel(const std::string& kernel, int nth);

// The nth launch from device code of a kernel whose name contains `kernel`
// fails: it runs nothing and becomes the launching thread's device error.
void failDeviceLaunch(const std::string& kernel, int nth);
// The nth device-side stream creation (counted from now) fails.
void failDeviceStreamCreation(int nth);

struct Launch {
  std::string kernel;
  unsigned blocks = 0;
  unsigned threads = 0;
  gpurt::Stream stream = 0;
  int device = -1;
  bool ran = false;
  bool fromDevice = false;  // a child or tail launch
};

std::vector<Launch> launches();
int calls(Call call);
std::size_t liveAllocations();
std::size_t liveStreams();
std::size_t liveHostAllocations();
// Frees of device memory that a queued copy or fill was still to write.
std::size_t freesWithPendingWrites();
unsigned deviceFlags(int device);
std::size_t deviceStackSize(int device);
int currentDevice();

// The byte freshly allocated device memory is filled with.
inline constexpr unsigned char kPoison = 0xA5;

}  // namespace tx4::gpusim
