// The device runtime as the GPU host code sees it: a thin interface of the
// project's own, with three back ends chosen when a program is linked:
//   - CUDA (the toolkit's runtime, linked statically), in the `cuda` build;
//   - none, in the default build: no driver, no device;
//   - simulated, for tests only: devices, failures and kernels on the CPU.
// Every call returns an Error, 0 on success. As with the device runtime, a
// failed call also leaves its error as the "last error", which lastError()
// returns and clears (an error that has broken the device stays).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tx4::gpurt {

using Error = int;
inline constexpr Error kSuccess = 0;

// A stream handle; 0 is the default stream.
using Stream = std::uintptr_t;

// Device flag: the host thread sleeps while it waits for the device.
inline constexpr unsigned kScheduleBlockingSync = 4;

struct DeviceProperties {
  int major = 0;
  int minor = 0;
  std::uint64_t totalGlobalMemory = 0;
  int multiProcessorCount = 0;
  int maxThreadsPerMultiProcessor = 0;
  int maxThreadsPerBlock = 0;
};

// Versions as 1000 x major + 10 x minor. Outputs are left alone on failure.
Error driverVersion(int& version);
Error runtimeVersion(int& version);
Error deviceCount(int& count);
Error deviceProperties(DeviceProperties& properties, int device);
Error getDevice(int& device);
Error setDevice(int device);
// Free and total memory of the current device in bytes.
Error memoryInfo(std::uint64_t& freeBytes, std::uint64_t& totalBytes);
Error getDeviceFlags(unsigned& flags);
Error setDeviceFlags(unsigned flags);
// Stack bytes per thread of the current device. A launch from the host
// grows it as its kernel needs; a launch from device code cannot.
Error stackSize(std::size_t& bytes);
Error setStackSize(std::size_t bytes);

// Device memory of the current device. Freeing is not promised to wait for
// the device (the runtime's free "may" synchronise): the caller first waits
// for every copy, fill or kernel that may still touch the memory.
Error allocate(void** address, std::size_t bytes);
Error release(void* address);
// Stream-ordered: queued on `stream` behind the work queued there before and
// ahead of the work queued after, without waiting. Stream 0 is the legacy
// default stream, which the project's streams do not wait for: only a
// device-wide synchronisation orders its copies before a kernel on another
// stream.
// The source of a copy is read when the stream reaches it: the runtime
// promises no staging of pageable memory for an asynchronous copy, so the
// source must stay as it is until the stream has been synchronised.
Error copyHostToDeviceAsync(void* destination, const void* source, std::size_t bytes, Stream stream);
Error fillAsync(void* address, int byte, std::size_t bytes, Stream stream);
// Synchronous download, ordered on the default stream: it waits for the
// default stream's earlier work, not for the project's streams.
Error copyDeviceToHost(void* destination, const void* source, std::size_t bytes);

// Streams that do not wait for the default stream.
Error createStream(Stream& stream);
Error destroyStream(Stream stream);
Error synchronizeStream(Stream stream);
Error synchronizeDevice();

// The last error, cleared unless it is permanent.
Error lastError();
const char* errorText(Error error);

// Host memory for records and staging buffers (null on failure).
void* allocateHost(std::size_t bytes);
void releaseHost(void* address);

}  // namespace tx4::gpurt
