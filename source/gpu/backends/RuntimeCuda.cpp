// The runtime interface on the CUDA toolkit's runtime library.
#include <cuda_runtime_api.h>

#include <cstdlib>

#include "gpu/GpuRuntime.h"

namespace tx4::gpurt {

namespace {

// Carries out the runtime interface by forwarding to the CUDA runtime, whose error codes pass
// through unchanged as ints, with cudaSuccess equal to kSuccess. Stream handles travel as integers
// and are cast back here; 0 becomes the null handle, the default stream. Where types differ, a
// call fills locals first and writes the caller's outputs only on success.
cudaStream_t native(Stream stream) { return reinterpret_cast<cudaStream_t>(stream); }

}  // namespace

Error driverVersion(int& version) { return cudaDriverGetVersion(&version); }
Error runtimeVersion(int& version) { return cudaRuntimeGetVersion(&version); }
Error deviceCount(int& count) { return cudaGetDeviceCount(&count); }

Error deviceProperties(DeviceProperties& properties, int device) {
  cudaDeviceProp p{};
  const cudaError_t e = cudaGetDeviceProperties(&p, device);
  if (e != cudaSuccess) return e;
  properties.major = p.major;
  properties.minor = p.minor;
  properties.totalGlobalMemory = p.totalGlobalMem;
  properties.multiProcessorCount = p.multiProcessorCount;
  properties.maxThreadsPerMultiProcessor = p.maxThreadsPerMultiProcessor;
  properties.maxThreadsPerBlock = p.maxThreadsPerBlock;
  return kSuccess;
}

Error getDevice(int& device) { return cudaGetDevice(&device); }
Error setDevice(int device) { return cudaSetDevice(device); }

// The runtime writes size_t values, which need not be the same type as uint64_t, hence the locals.
Error memoryInfo(std::uint64_t& freeBytes, std::uint64_t& totalBytes) {
  std::size_t f = 0, t = 0;
  const cudaError_t e = cudaMemGetInfo(&f, &t);
  if (e == cudaSuccess) {
    freeBytes = f;
    totalBytes = t;
  }
  return e;
}

Error getDeviceFlags(unsigned& flags) { return cudaGetDeviceFlags(&flags); }
// The bits go to the runtime as they are, so kScheduleBlockingSync has to keep the value of
// cudaDeviceScheduleBlockingSync, 4.
Error setDeviceFlags(unsigned flags) { return cudaSetDeviceFlags(flags); }
Error stackSize(std::size_t& bytes) { return cudaDeviceGetLimit(&bytes, cudaLimitStackSize); }
Error setStackSize(std::size_t bytes) { return cudaDeviceSetLimit(cudaLimitStackSize, bytes); }
Error allocate(void** address, std::size_t bytes) { return cudaMalloc(address, bytes); }
Error release(void* address) { return cudaFree(address); }
// Success means the copy was accepted, not done; a later failure can surface in another call, such
// as the stream's synchronisation.
Error copyHostToDeviceAsync(void* destination, const void* source, std::size_t bytes, Stream stream) {
  return cudaMemcpyAsync(destination, source, bytes, cudaMemcpyHostToDevice, native(stream));
}
// Sets bytes, not words: a byte of 0xFF turns each 32-bit word into 0xFFFFFFFF.
Error fillAsync(void* address, int byte, std::size_t bytes, Stream stream) {
  return cudaMemsetAsync(address, byte, bytes, native(stream));
}
Error copyDeviceToHost(void* destination, const void* source, std::size_t bytes) {
  return cudaMemcpy(destination, source, bytes, cudaMemcpyDeviceToHost);
}

Error createStream(Stream& stream) {
  cudaStream_t s = nullptr;
  // The flag is what frees these streams from the default stream; without it, work on either would
  // implicitly wait for the other.
  const cudaError_t e = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  if (e == cudaSuccess) stream = reinterpret_cast<Stream>(s);
  return e;
}
Error destroyStream(Stream stream) { return cudaStreamDestroy(native(stream)); }
Error synchronizeStream(Stream stream) { return cudaStreamSynchronize(native(stream)); }
Error synchronizeDevice() { return cudaDeviceSynchronize(); }
Error lastError() { return cudaGetLastError(); }
const char* errorText(Error error) { return cudaGetErrorString(static_cast<cudaError_t>(error)); }
// Ordinary pageable memory with undefined contents, to be returned through releaseHost.
void* allocateHost(std::size_t bytes) { return std::malloc(bytes); }
void releaseHost(void* address) { std::free(address); }

}  // namespace tx4::gpurt
