// The few device facilities the kernels use, written once for two compilers.
//
// nvcc compiles the kernel text as CUDA: the names below map one to one onto
// the device's built-in indices, atomics, heap, printf and launches. The host
// compiler compiles the same text as ordinary C++ for the simulated device:
// a kernel is a plain function that the simulator calls once per logical
// thread, after setting the thread's position; atomics act on the same plain
// memory through std::atomic_ref, with the device's semantics.
//
// Deliberately absent: barriers, shared memory and warp operations. The
// simulator runs the threads of a block one after another, which is only
// sound while no thread waits for another; a kernel that needs one of them
// fails to compile for the simulator instead of being simulated wrongly.
#pragma once

#include <cstdint>
#include <cstdio>

#if defined(__CUDACC__)

#define TX4_KERNEL __global__ void
#define TX4_DEVICE __device__
#define TX4_HOST_DEVICE __host__ __device__
// A kernel array access i of an array of n elements (checked by the simulator).
#define TX4_INDEX(i, n) (i)

// Launches `kernel` on `blocks` x `threads` threads in `stream` (0: the
// default stream). Launch errors are left for the runtime's last error.
#define TX4_LAUNCH(kernel, blocks, threads, stream, ...) \
  kernel<<<(blocks), (threads), 0, reinterpret_cast<cudaStream_t>(stream)>>>(__VA_ARGS__)

namespace tx4::gx {

__device__ inline unsigned blockIndex() { return blockIdx.x; }
__device__ inline unsigned threadIndex() { return threadIdx.x; }
__device__ inline unsigned blockSize() { return blockDim.x; }
__device__ inline unsigned gridBlocks() { return gridDim.x; }

__device__ inline std::uint32_t atomicAddU32(std::uint32_t* p, std::uint32_t v) { return atomicAdd(p, v); }
__device__ inline std::uint32_t atomicSubU32(std::uint32_t* p, std::uint32_t v) { return atomicSub(p, v); }
__device__ inline std::uint64_t atomicAddU64(std::uint64_t* p, std::uint64_t v) {
  return atomicAdd(reinterpret_cast<unsigned long long*>(p), static_cast<unsigned long long>(v));
}
__device__ inline std::uint32_t atomicMaxU32(std::uint32_t* p, std::uint32_t v) { return atomicMax(p, v); }
__device__ inline std::uint32_t atomicMinU32(std::uint32_t* p, std::uint32_t v) { return atomicMin(p, v); }
__device__ inline std::uint32_t atomicOrU32(std::uint32_t* p, std::uint32_t v) { return atomicOr(p, v); }
__device__ inline std::uint32_t atomicLoadU32(std::uint32_t* p) { return *static_cast<volatile std::uint32_t*>(p); }
// A bounded claim: adds 1 when the value is below `bound` and returns the
// value before. The value never passes `bound` and never wraps, however many
// claims are in flight, so nothing has to be given back.
__device__ inline std::uint32_t atomicIncBelow(std::uint32_t* p, std::uint32_t bound) {
  std::uint32_t old = *static_cast<volatile std::uint32_t*>(p);
  while (old < bound) {
    const std::uint32_t seen = atomicCAS(p, old, old + 1u);
    if (seen == old) break;
    old = seen;
  }
  return old;
}
__device__ inline std::int32_t atomicCasI32(std::int32_t* p, std::int32_t expected, std::int32_t desired) {
  return atomicCAS(p, expected, desired);
}
__device__ inline std::uint64_t atomicCasU64(std::uint64_t* p, std::uint64_t expected, std::uint64_t desired) {
  return atomicCAS(reinterpret_cast<unsigned long long*>(p), static_cast<unsigned long long>(expected),
                   static_cast<unsigned long long>(desired));
}
template <class T>
__device__ inline void storeVolatile(T* p, T v) { *static_cast<volatile T*>(p) = v; }
template <class T>
__device__ inline T loadVolatile(const T* p) { return *static_cast<const volatile T*>(p); }
// Fences around a lock built from atomics: acquire after taking it, so the
// holder sees what earlier holders wrote; release before giving it back (or
// before publishing a count), so the next holder sees what this one wrote.
__device__ inline void fenceAcquire() { __threadfence(); }
__device__ inline void fenceRelease() { __threadfence(); }

__device__ inline void* deviceMalloc(std::uint64_t bytes) { return malloc(bytes); }
__device__ inline void deviceFree(void* p) { free(p); }

}  // namespace tx4::gx

#define TX4_PRINTF(...) printf(__VA_ARGS__)

// Launches from device code: into a device stream (0: the grid's default
// stream), or as a tail launch that starts after the launching grid and all
// the work it launched have completed.
#define TX4_DEVICE_LAUNCH(kernel, blocks, threads, stream, ...) \
  kernel<<<(blocks), (threads), 0, reinterpret_cast<cudaStream_t>(stream)>>>(__VA_ARGS__)
#define TX4_TAIL_LAUNCH(kernel, blocks, threads, ...) \
  kernel<<<(blocks), (threads), 0, cudaStreamTailLaunch>>>(__VA_ARGS__)

namespace tx4::gx {

using DeviceStream = std::uintptr_t;

__device__ inline int createDeviceStream(DeviceStream& stream) {
  cudaStream_t s = nullptr;
  const cudaError_t e = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  stream = reinterpret_cast<DeviceStream>(s);
  return static_cast<int>(e);
}
__device__ inline int destroyDeviceStream(DeviceStream stream) {
  return static_cast<int>(cudaStreamDestroy(reinterpret_cast<cudaStream_t>(stream)));
}
// The calling thread's last device-side launch error, cleared.
__device__ inline int deviceLastError() { return static_cast<int>(cudaGetLastError()); }

}  // namespace tx4::gx

// The largest block `kernel` can be launched with on the current device
// (its registers against the multiprocessor's register file) and the stack
// each of its threads needs, into `threads` and `stack`; 0, or the runtime's
// error for loading it.
#define TX4_KERNEL_LIMITS(kernel, threads, stack)                                   \
  [&] {                                                                             \
    cudaFuncAttributes tx4Attributes;                                               \
    const cudaError_t tx4Error = cudaFuncGetAttributes(&tx4Attributes, kernel);     \
    if (tx4Error == cudaSuccess) {                                                  \
      (threads) = static_cast<unsigned>(tx4Attributes.maxThreadsPerBlock);          \
      (stack) = static_cast<std::uint64_t>(tx4Attributes.localSizeBytes);           \
    }                                                                               \
    return static_cast<int>(tx4Error);                                              \
  }()

#else  // the host compiler: the simulated device

#include <atomic>
#include <cstdarg>
#include <functional>

#define TX4_KERNEL void
#define TX4_DEVICE
#define TX4_HOST_DEVICE

namespace tx4::gx {

// Position of the logical thread the simulator is running.
struct ThreadPosition {
  unsigned block = 0, thread = 0, blockSize = 1, gridBlocks = 1;
};

// Provided by the back end that runs grids on the host.
const ThreadPosition& hostThreadPosition();
// Runs body(closure) once per thread of a blocks x threads grid in `stream`,
// or records a launch error as the device's runtime would.
void hostLaunch(const char* kernel, unsigned blocks, unsigned threads, std::uintptr_t stream,
                void (*body)(void* closure), void* closure);
// An array index outside its array: reports it and ends the process.
[[noreturn]] void hostIndexFault(const char* file, int line, long long index, long long size);
void* hostDeviceMalloc(std::uint64_t bytes);
void hostDeviceFree(void* p);
void hostPrint(const char* text);
// The simulated device's limits of the kernel named `kernel` (see
// TX4_KERNEL_LIMITS).
int hostKernelLimits(const char* kernel, unsigned& threads, std::uint64_t& stack);
// A point where the interleaving scheduler may switch to another logical
// thread (every atomic and volatile access and every fence); nothing in the
// other schedulers.
void hostSwitchPoint();
using DeviceStream = std::uintptr_t;
// A launch from device code, run after the launching grid: into a device
// stream (in launch order, each with its own descendants), or as a tail
// launch (after the grid and everything it launched).
void hostDeviceLaunch(const char* kernel, unsigned blocks, unsigned threads, DeviceStream stream, bool tail,
                      std::function<void()> body);
int createDeviceStream(DeviceStream& stream);
int destroyDeviceStream(DeviceStream stream);
int deviceLastError();

inline unsigned blockIndex() { return hostThreadPosition().block; }
inline unsigned threadIndex() { return hostThreadPosition().thread; }
inline unsigned blockSize() { return hostThreadPosition().blockSize; }
inline unsigned gridBlocks() { return hostThreadPosition().gridBlocks; }

template <class T>
inline std::atomic_ref<T> ref(T* p) { return std::atomic_ref<T>(*p); }

inline std::uint32_t atomicAddU32(std::uint32_t* p, std::uint32_t v) {
  hostSwitchPoint();
  return ref(p).fetch_add(v);
}
inline std::uint32_t atomicSubU32(std::uint32_t* p, std::uint32_t v) {
  hostSwitchPoint();
  return ref(p).fetch_sub(v);
}
inline std::uint64_t atomicAddU64(std::uint64_t* p, std::uint64_t v) {
  hostSwitchPoint();
  return ref(p).fetch_add(v);
}
inline std::uint32_t atomicMaxU32(std::uint32_t* p, std::uint32_t v) {
  hostSwitchPoint();
  auto a = ref(p);
  std::uint32_t old = a.load();
  while (old < v && !a.compare_exchange_weak(old, v)) {
  }
  return old;
}
inline std::uint32_t atomicMinU32(std::uint32_t* p, std::uint32_t v) {
  hostSwitchPoint();
  auto a = ref(p);
  std::uint32_t old = a.load();
  while (old > v && !a.compare_exchange_weak(old, v)) {
  }
  return old;
}
inline std::uint32_t atomicOrU32(std::uint32_t* p, std::uint32_t v) {
  hostSwitchPoint();
  return ref(p).fetch_or(v);
}
inline std::uint32_t atomicLoadU32(std::uint32_t* p) {
  hostSwitchPoint();
  return ref(p).load();
}
// A bounded claim: adds 1 when the value is below `bound`, returns the value
// before. The read and each compare-and-swap are switch points, as they are
// separate steps on the device, so claims that lose a race and retry happen.
inline std::uint32_t atomicIncBelow(std::uint32_t* p, std::uint32_t bound) {
  hostSwitchPoint();
  auto a = ref(p);
  std::uint32_t old = a.load();
  while (old < bound) {
    hostSwitchPoint();
    if (a.compare_exchange_strong(old, old + 1u)) break;
  }
  return old;
}
inline std::int32_t atomicCasI32(std::int32_t* p, std::int32_t expected, std::int32_t desired) {
  hostSwitchPoint();
  ref(p).compare_exchange_strong(expected, desired);
  return expected;
}
inline std::uint64_t atomicCasU64(std::uint64_t* p, std::uint64_t expected, std::uint64_t desired) {
  hostSwitchPoint();
  ref(p).compare_exchange_strong(expected, desired);
  return expected;
}
template <class T>
inline void storeVolatile(T* p, T v) {
  hostSwitchPoint();
  ref(p).store(v, std::memory_order_relaxed);
}
template <class T>
inline T loadVolatile(T* p) {
  hostSwitchPoint();
  return ref(p).load(std::memory_order_relaxed);
}
// The lock fences; switch points too, so the interleaving can run another
// thread between the holder's accesses and its fences.
inline void fenceAcquire() {
  hostSwitchPoint();
  std::atomic_thread_fence(std::memory_order_acquire);
}
inline void fenceRelease() {
  hostSwitchPoint();
  std::atomic_thread_fence(std::memory_order_release);
}

inline void* deviceMalloc(std::uint64_t bytes) { return hostDeviceMalloc(bytes); }
inline void deviceFree(void* p) { hostDeviceFree(p); }

[[gnu::format(printf, 1, 2)]] inline void print(const char* format, ...) {
  char text[512];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  hostPrint(text);
}

}  // namespace tx4::gx

#define TX4_PRINTF(...) ::tx4::gx::print(__VA_ARGS__)

#if defined(TX4_KERNEL_INDEX_CHECKS)
#define TX4_INDEX(i, n)                                                                                   \
  ([](long long tx4I, long long tx4N, int tx4Line) {                                                      \
    if (tx4I < 0 || tx4I >= tx4N) ::tx4::gx::hostIndexFault(__FILE__, tx4Line, tx4I, tx4N);               \
    return tx4I;                                                                                          \
  }(static_cast<long long>(i), static_cast<long long>(n), __LINE__))
#else
#define TX4_INDEX(i, n) (i)
#endif

#define TX4_KERNEL_LIMITS(kernel, threads, stack) ::tx4::gx::hostKernelLimits(#kernel, (threads), (stack))

#define TX4_DEVICE_LAUNCH(kernel, blocks, threads, stream, ...) \
  ::tx4::gx::hostDeviceLaunch(#kernel, (blocks), (threads), (stream), false, [=] { kernel(__VA_ARGS__); })
#define TX4_TAIL_LAUNCH(kernel, blocks, threads, ...) \
  ::tx4::gx::hostDeviceLaunch(#kernel, (blocks), (threads), 0, true, [=] { kernel(__VA_ARGS__); })

#define TX4_LAUNCH(kernel, blocks, threads, stream, ...)                                                  \
  do {                                                                                                    \
    auto tx4Body = [&] { kernel(__VA_ARGS__); };                                                          \
    ::tx4::gx::hostLaunch(#kernel, (blocks), (threads), (stream),                                         \
                          [](void* c) { (*static_cast<decltype(tx4Body)*>(c))(); }, &tx4Body);            \
  } while (0)

#endif

namespace tx4::gx {

// Global index of the calling thread and the number of threads of the grid,
// for grid-stride loops.
TX4_DEVICE inline unsigned globalThread() { return blockIndex() * blockSize() + threadIndex(); }
TX4_DEVICE inline unsigned gridThreads() { return gridBlocks() * blockSize(); }

// True when x is neither an infinity nor a not-a-number: the exponent bits
// are not all ones. A bit test, so no compiler option can change it.
TX4_HOST_DEVICE inline bool isFiniteBits(double x) {
#if defined(__CUDA_ARCH__)
  const auto bits = static_cast<std::uint64_t>(__double_as_longlong(x));
#else
  std::uint64_t bits = 0;
  __builtin_memcpy(&bits, &x, sizeof bits);
#endif
  return (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

}  // namespace tx4::gx
