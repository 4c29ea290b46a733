// Compiled by nvcc only (a test of the cuda build): every facility of the
// portability header used from device code, so that its CUDA branch is known
// to compile and device-link, launches from device code and tail launches
// included. The simulator's tests run the same kinds of kernels on the CPU.
#include "gpu/kernels/Portability.h"

namespace tx4::check {

struct Counters {
  std::uint32_t u32[4];
  std::uint64_t u64[2];
  std::int32_t lock;
  double values[4];
};

TX4_KERNEL leafKernel(Counters* c, int pass) {
  gx::atomicAddU32(&c->u32[0], 1u);
  if (pass > 0 && gx::globalThread() == 0) TX4_TAIL_LAUNCH(leafKernel, 1u, 1u, c, pass - 1);
}

TX4_KERNEL everythingKernel(Counters* c) {
  const unsigned t = gx::globalThread(), n = gx::gridThreads();
  gx::atomicAddU32(&c->u32[0], 1u);
  gx::atomicSubU32(&c->u32[1], 1u);
  gx::atomicMaxU32(&c->u32[2], t);
  gx::atomicIncBelow(&c->u32[3], n);
  gx::atomicAddU64(&c->u64[0], 1ull);
  gx::atomicCasU64(&c->u64[1], 0ull, 1ull);
  if (gx::atomicCasI32(&c->lock, 0, 1) == 0) {
    gx::fenceAcquire();
    gx::fenceRelease();
    gx::storeVolatile(&c->lock, 0);
  }
  const double v = c->values[TX4_INDEX(t % 4, 4)];
  if (!gx::isFiniteBits(v) && gx::loadVolatile(&c->lock) == 0) TX4_PRINTF("thread %u of %u\n", t, n);
  if (t != 0) return;
  void* scratch = gx::deviceMalloc(64);
  gx::deviceFree(scratch);
  gx::DeviceStream s = 0;
  if (gx::createDeviceStream(s) != 0) return;
  TX4_DEVICE_LAUNCH(leafKernel, 2u, 32u, s, c, 0);
  if (gx::deviceLastError() != 0) TX4_PRINTF("launch failed\n");
  gx::destroyDeviceStream(s);
  TX4_TAIL_LAUNCH(leafKernel, 1u, 1u, c, 3);
}

void launchEverything(std::uintptr_t stream, Counters* c) { TX4_LAUNCH(everythingKernel, 2u, 64u, stream, c); }
int limitsError() {
  unsigned threads = 0;
  std::uint64_t stack = 0;
  return TX4_KERNEL_LIMITS(everythingKernel, threads, stack);
}

}  // namespace tx4::check
