/*
 * Simulates a GPU runtime on the host: device memory comes from the heap, streams are handles with
 * optional queues of delayed writes, and kernels are host functions called once per logical
 * thread. One process-wide State holds the platform, allocations, call counts and injected
 * failures; enter() is where a runtime call is counted and may be made to fail. A host launch
 * lands its stream's writes, checks limits, then goes through executeGrid() and runGrid() to the
 * chosen scheduler, and grids launched by the kernel run after it. Host errors wait in `last` for
 * lastError(), while a kernel fault waits in pendingFault for a synchronisation. configure()
 * replaces the whole State, so failures and scheduler settings have to be set after it.
 */
#include "gpu/sim/SimulatedDevice.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <sys/mman.h>
#include <ucontext.h>

#include "gpu/kernels/Portability.h"
#include "core/Output.h"

namespace tx4::gpusim {

namespace {

// Value in the allocation map, whose key is the base address. `bytes` is the size asked for, so an
// empty allocation adds 0 to liveBytes() although one byte is reserved for it.
struct Allocation {
  std::size_t bytes = 0;
  int device = 0;
};

// A planned failure of one runtime call. It stays in the list after firing, but the call count has
// then moved past `atCall`, so it does not fire again.
struct Injection {
  Call call;
  int atCall;  // absolute call number
  gpurt::Error error;
  bool sticky;
  bool throws;
};

// Used both for faults of host launches and for refused device launches. `kernel` is matched as a
// substring, so a name without its template argument counts the launches of all its variants
// together; the fault fires when `seen` reaches `nth`.
struct KernelFault {
  std::string kernel;
  int nth;
  int seen = 0;
};

// A copy or fill waiting for its stream; a copy reads `source` when it lands.
struct QueuedWrite {
  void* destination = nullptr;
  const void* source = nullptr;
  std::size_t bytes = 0;
  int fillByte = -1;  // a fill when not negative
};

// The simulated platform: one per process, like the runtime it stands for.
struct State {
  Platform platform = noRuntime();
  int current = 0;
  gpurt::Error last = gpurt::kSuccess;
  // Freezes `last`: fail() no longer overwrites it and lastError() no longer clears it.
  // configure() is what resets the flag.
  bool lastSticky = false;
  gpurt::Error pendingFault = gpurt::kSuccess;  // reported by the next synchronisation
  // Ordered by base address, which insideAllocation() needs to find the block at or below a
  // pointer.
  std::map<std::uintptr_t, Allocation> allocations;
  std::map<gpurt::Stream, int> streams;
  std::set<void*> hostAllocations;
  // Starts above 0 because handle 0 means the default stream, which is never in `streams`.
  gpurt::Stream nextStream = 0x1000;
  // Indexed by Call. enter() increments before it compares, so call numbers start at 1.
  int counts[int(Call::count)] = {};
  std::vector<Injection> injections;
  std::vector<KernelFault> kernelFaults;
  std::vector<KernelFault> deviceLaunchFaults;
  int deviceStreamsCreated = 0;
  int deviceStreamFailAt = 0;  // absolute creation number, 0 = none
  std::vector<Launch> launches;
  Scheduler scheduler = Scheduler::sequential;
  // Host threads for the pool scheduler, but the number of fibers for the interleaved one.
  int poolThreads = 4;
  std::uint64_t seed = 1;
  std::uint64_t launchesRun = 0;  // varies the interleaving from grid to grid
  std::string printBuffer;
  CopyTiming copyTiming = CopyTiming::atCall;
  std::map<gpurt::Stream, std::vector<QueuedWrite>> queuedWrites;  // by stream, 0 = the default stream
  std::size_t freesWithPendingWrites = 0;
};

State& state() {
  static State s;
  return s;
}

// Serialises kernel-side hooks where they change shared state, since pool workers can call them at
// the same time. The mutex is not recursive: code holding it must not call another hook that takes
// it.
std::mutex& hookLock() {
  static std::mutex m;
  return m;
}

// Records the error and hands it back, so callers can write `return fail(...)`. After a sticky
// error a new one still reaches its caller but is not recorded.
gpurt::Error fail(gpurt::Error error, bool sticky = false) {
  State& s = state();
  if (!s.lastSticky) {
    s.last = error;
    s.lastSticky = sticky;
  }
  return error;
}

// Counts the call and applies an injected failure or a missing driver.
gpurt::Error enter(Call call) {
  State& s = state();
  // Counted before any check, so failed calls use up a number too.
  const int n = ++s.counts[int(call)];
  // Injections are looked at before the sticky error and the missing driver, so a planned one
  // takes effect even on a platform that already fails. The first match in the list wins.
  for (const Injection& i : s.injections) {
    if (i.call != call || i.atCall != n) continue;
    if (i.throws) throw std::runtime_error("simulated exception");
    return fail(i.error, i.sticky);
  }
  if (s.lastSticky) return s.last;
  if (s.platform.driverMissing) return fail(kNoDriver, true);
  return gpurt::kSuccess;
}

bool validDevice(int d) { return d >= 0 && d < int(state().platform.devices.size()); }

// A kernel's own launch limits on a device.
struct KernelLimit {
  // Largest number of threads per block the kernel may be launched with.
  unsigned threads;
  // Stack bytes the kernel needs; 0 asks for nothing.
  std::size_t stack;
};

// A kernel's limits by its name as written at the launch, with any
// namespace qualification dropped.
KernelLimit kernelLimit(const Device& d, std::string_view kernel) {
  // The backward search starts at the template bracket, so qualifiers inside the arguments
  // survive: "gpu::f<x::N>" becomes "f<x::N>". Without a bracket, find() gives npos and rfind()
  // searches the whole name.
  const auto colons = kernel.rfind("::", kernel.find('<'));
  if (colons != std::string_view::npos) kernel.remove_prefix(colons + 2);
  struct Entry {
    std::string_view kernel;
    unsigned threads;
    std::size_t stack;
  };
  // Each entry of the .def file becomes a row, its kernel turned into text by the preprocessor.
  // The comparison below is exact, so the spelling there has to match the one at the launch.
  static constexpr Entry table[] = {
#define TX4_KERNEL_LIMIT(kernel, threads, stack) {#kernel, threads, stack},
#include "gpu/sim/KernelLimits.def"
#undef TX4_KERNEL_LIMIT
  };
  // A negative device limit becomes 0 here instead of wrapping to a huge unsigned value.
  const unsigned deviceThreads = unsigned(std::max(d.threadsPerBlock, 0));
  // A kernel without a row gets the device's thread limit and no stack requirement.
  KernelLimit limit{deviceThreads, 0};
  for (const Entry& e : table)
    if (e.kernel == kernel) limit = KernelLimit{std::min(e.threads, deviceThreads), e.stack};
  // A per-device entry replaces the table's thread limit, upwards too, but never past the device's
  // own, and leaves the stack need alone. With 128 in the table, 256 in the entry and 1024 on the
  // device, the result is 256.
  if (d.kernelThreadLimits.empty()) return limit;
  if (const auto it = d.kernelThreadLimits.find(std::string(kernel)); it != d.kernelThreadLimits.end())
    limit.threads = std::min(it->second, deviceThreads);
  return limit;
}

Device* currentDeviceRecord() {
  State& s = state();
  return validDevice(s.current) ? &s.platform.devices[std::size_t(s.current)] : nullptr;
}

// Summed afresh from the map, so allocate() and release() have no running total to keep in step.
std::uint64_t liveBytes(int device) {
  std::uint64_t bytes = 0;
  for (const auto& [base, a] : state().allocations)
    if (a.device == device) bytes += a.bytes;
  return bytes;
}

// True when [p, p + n) lies inside one allocation.
bool insideAllocation(const void* p, std::size_t n) {
  const auto& all = state().allocations;
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  // upper_bound() finds the first base above the address; the entry before it is the one block
  // that could contain it. If there is no entry before it, the address lies below every allocation
  // or the map is empty.
  auto it = all.upper_bound(address);
  if (it == all.begin()) return false;
  --it;
  // A range may end exactly at the block's end: for 256 bytes at 0x1000, 16 bytes from 0x10F0 pass
  // and 17 do not. The last test rejects a size so large that address + n wraps around.
  return address >= it->first && address + n <= it->first + it->second.bytes && address + n >= address;
}

void apply(const QueuedWrite& w) {
  if (w.fillByte >= 0) std::memset(w.destination, w.fillByte, w.bytes);
  else std::memcpy(w.destination, w.source, w.bytes);
}

// Lands the copies and fills queued on `stream`, in their order.
void landWrites(gpurt::Stream stream) {
  auto& queues = state().queuedWrites;
  const auto it = queues.find(stream);
  if (it == queues.end()) return;
  // The queue is moved out and its map entry erased before anything is applied; landAllWrites()
  // relies on that erasure to end its loop.
  const std::vector<QueuedWrite> queue = std::move(it->second);
  queues.erase(it);
  for (const QueuedWrite& w : queue) apply(w);
}

// Order holds within a stream but not between streams: the queues land by ascending handle, the
// default stream first.
void landAllWrites() {
  while (!state().queuedWrites.empty()) landWrites(state().queuedWrites.begin()->first);
}

// Drops the queued writes into [base, base + bytes); true when there was one.
bool dropWritesInto(std::uintptr_t base, std::size_t bytes) {
  bool dropped = false;
  for (auto& [stream, queue] : state().queuedWrites) {
    const auto before = queue.size();
    std::erase_if(queue, [&](const QueuedWrite& w) {
      const auto start = reinterpret_cast<std::uintptr_t>(w.destination);
      // Overlap of two half-open ranges. A write to [100, 200) does not touch a block at [200,
      // 300), because 200 < 200 is false.
      return start < base + bytes && base < start + w.bytes;
    });
    dropped = dropped || queue.size() != before;
  }
  return dropped;
}

// Lands `w` now or queues it on `stream`, as the copy timing says.
void landOrQueue(QueuedWrite w, gpurt::Stream stream) {
  // With immediate timing the stream plays no part, and the source is read before the call
  // returns.
  if (state().copyTiming == CopyTiming::atCall) {
    apply(w);
    return;
  }
  state().queuedWrites[stream].push_back(w);
}

bool knownStream(gpurt::Stream stream) { return stream == 0 || state().streams.count(stream) != 0; }

// A grid launched from device code, waiting for its launching grid.
struct DeviceGrid {
  std::string kernel;
  unsigned blocks = 0;
  unsigned threads = 0;
  gx::DeviceStream stream = 0;
  // Owned by the record, because the grid starts only after the launching grid has finished.
  std::function<void()> body;
};

// What the threads of one grid launched: children (in launch order) and
// tail launches.
struct GridRun {
  // Guards both vectors, since pool workers of one grid may launch at the same time.
  std::mutex lock;
  std::vector<DeviceGrid> children;
  std::vector<DeviceGrid> tails;
};

// Thread-local so that each pool worker has its own. Fibers share one host thread, so the
// Interleaver saves and restores this at each switch.
thread_local gx::ThreadPosition position;
// Null outside a grid, which makes hostDeviceLaunch() refuse the launch.
thread_local GridRun* currentRun = nullptr;
thread_local int deviceError = 0;  // of the logical thread being run

// Runs each logical thread to its end before starting the next, so a thread that waits for a later
// one in its block would never finish. Reversed, 4 threads run as 3, 2, 1, 0. The error is cleared
// each time, so none leaks from one logical thread to the next.
void runBlock(unsigned block, unsigned blocks, unsigned threads, bool reversed, void (*body)(void*), void* closure) {
  for (unsigned k = 0; k < threads; ++k) {
    position = gx::ThreadPosition{block, reversed ? threads - 1 - k : k, threads, blocks};
    deviceError = 0;
    body(closure);
  }
}

// Runs the logical threads of a grid as cooperative fibers on the calling
// thread: only one runs at a time, and every switch point hands the run to a
// live fiber drawn from a seeded stream, so contention paths (lock attempts,
// claims that find no room, stale reads) are reached reproducibly. Each fiber
// takes the next logical thread (in an order drawn from the same stream) when
// its current one ends. With many fibers, many threads are between an atomic
// and their next step at once, as on a device with thousands in flight.
class Interleaver {
 public:
  Interleaver(unsigned blocks, unsigned threads, int fibers, std::uint64_t seed, void (*body)(void*), void* closure)
      : blocks_(blocks), threads_(threads), body_(body), closure_(closure), random_(seed) {
    // Lists each (block, thread) pair once, then shuffles with the generator that later picks
    // fibers, so one seed fixes both the order and the switches.
    for (unsigned b = 0; b < blocks; ++b)
      for (unsigned t = 0; t < threads; ++t) order_.push_back({b, t});
    std::shuffle(order_.begin(), order_.end(), random_);
    // No more fibers than logical threads: a fiber without a thread ends at once.
    const std::size_t n = std::min(std::size_t(std::max(1, fibers)), std::max<std::size_t>(1, order_.size()));
    // The size must not change after this: run() stores pointers into these elements in the
    // contexts.
    fibers_.resize(n);
    for (std::size_t w = 0; w < n; ++w) {
      fibers_[w].stack = takeStack();
      live_.push_back(int(w));
    }
  }
  // By now run() has returned and no fiber is executing on its stack, so the stacks can go back to
  // the pool.
  ~Interleaver() {
    for (Fiber& f : fibers_) stacks().push_back(std::move(f.stack));
  }

  void run() {
    Interleaver* outer = active_;
    active_ = this;
    for (Fiber& f : fibers_) {
      // makecontext() needs a context that getcontext() has filled in, and its stack and link set
      // beforehand.
      getcontext(&f.context);
      f.context.uc_stack.ss_sp = f.stack.get();
      f.context.uc_stack.ss_size = kStackBytes;
      // When start() returns, control goes to main_, the point saved by the swapcontext() below.
      f.context.uc_link = &main_;
      // start() is given no arguments and finds this object through active_, which therefore has
      // to be set first.
      makecontext(&f.context, &Interleaver::start, 0);
    }
    current_ = pick();
    // Comes back once the last fiber has run out of logical threads.
    swapcontext(&main_, &fibers_[std::size_t(current_)].context);
    // Puts back the earlier value, null when no grid encloses this one, so later switch points do
    // nothing.
    active_ = outer;
  }

  // Hands the host thread to a randomly drawn fiber, possibly the current one, in which case it
  // simply goes on. Under the other schedulers active_ is null and the call has no effect.
  static void switchPoint() {
    Interleaver* self = active_;
    if (self == nullptr || self->current_ < 0) return;
    const int next = self->pick();
    if (next == self->current_) return;
    const int previous = self->current_;
    // position and deviceError are host-thread variables that a context switch does not carry, so
    // they are saved for the old fiber and loaded for the new one before the swap.
    self->fibers_[std::size_t(previous)].position = position;
    self->fibers_[std::size_t(previous)].deviceError = deviceError;
    self->current_ = next;
    position = self->fibers_[std::size_t(next)].position;
    deviceError = self->fibers_[std::size_t(next)].deviceError;
    // Returns when some other fiber draws this one again.
    swapcontext(&self->fibers_[std::size_t(previous)].context, &self->fibers_[std::size_t(next)].context);
  }

 private:
  // A fiber's stack, mapped with an inaccessible page below it, so that an
  // overflow faults instead of writing over another fiber's stack. Small,
  // because AddressSanitizer clears a stack's shadow at every switch to it.
  static constexpr std::size_t kStackBytes = 64 * 1024;
  // Has to be a multiple of the system's page size, because mprotect() works on whole pages.
  static constexpr std::size_t kGuardBytes = 4096;
  // A Stack points just above its guard, so unmapping has to step back to the start of the
  // mapping.
  struct Unmap {
    void operator()(char* p) const { munmap(p - kGuardBytes, kGuardBytes + kStackBytes); }
  };
  using Stack = std::unique_ptr<char, Unmap>;

  // The position and error here are current only while the fiber is switched out; those of the
  // running fiber are in the thread-local variables.
  struct Fiber {
    ucontext_t context{};
    Stack stack;
    gx::ThreadPosition position;
    int deviceError = 0;
  };

  // Fiber stacks are kept for the next grid of this host thread; only the
  // pages a fiber uses are ever touched.
  static std::vector<Stack>& stacks() {
    static thread_local std::vector<Stack> pool;
    return pool;
  }
  static Stack takeStack() {
    std::vector<Stack>& pool = stacks();
    if (pool.empty()) {
      void* p = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (mprotect(p, kGuardBytes, PROT_NONE) != 0) {
        // No Stack owns the mapping yet, so it has to be unmapped by hand before the throw.
        munmap(p, kGuardBytes + kStackBytes);
        throw std::bad_alloc();
      }
      return Stack(static_cast<char*>(p) + kGuardBytes);
    }
    Stack s = std::move(pool.back());
    pool.pop_back();
    return s;
  }

  // A live fiber drawn from the stream; -1 when none is left.
  int pick() {
    if (live_.empty()) return -1;
    return live_[std::size_t(random_() % live_.size())];
  }

  // Body of each fiber: takes logical threads from order_ until none is left, then removes itself
  // and passes control on. next_ needs no lock, as only one fiber runs at a time.
  static void start() {
    Interleaver* self = active_;
    while (self->next_ < self->order_.size()) {
      // The index advances before the body runs, because a switch inside the body can bring
      // another fiber to this line, which must get a different thread.
      const auto [block, thread] = self->order_[self->next_++];
      position = gx::ThreadPosition{block, thread, self->threads_, self->blocks_};
      deviceError = 0;
      self->body_(self->closure_);
    }
    // Removes this fiber by copying the last entry over its own: with {0, 1, 2} live, fiber 0
    // leaves {2, 1}. This has to precede pick(), which could otherwise draw a finished fiber.
    const int me = self->current_;
    std::vector<int>& live = self->live_;
    *std::find(live.begin(), live.end(), me) = live.back();
    live.pop_back();
    const int next = self->pick();
    self->current_ = next;
    if (next >= 0) {
      position = self->fibers_[std::size_t(next)].position;
      deviceError = self->fibers_[std::size_t(next)].deviceError;
      // Does not save this context and does not return, since a finished fiber is never resumed.
      setcontext(&self->fibers_[std::size_t(next)].context);
    }
    // The last fiber returns to run() through uc_link.
  }

  static thread_local Interleaver* active_;
  unsigned blocks_, threads_;
  void (*body_)(void*);
  void* closure_;
  std::mt19937_64 random_;
  std::vector<Fiber> fibers_;
  std::vector<int> live_;  // fibers whose threads have not all ended
  // (block, thread) pairs in the order in which fibers take them up.
  std::vector<std::pair<unsigned, unsigned>> order_;
  std::size_t next_ = 0;
  // Index of the running fiber; -1 before the first starts and after the last ends.
  int current_ = -1;
  ucontext_t main_{};
};

thread_local Interleaver* Interleaver::active_ = nullptr;

// Runs the blocks under the chosen scheduler, with `run` collecting what their threads launch. It
// returns after the last logical thread has ended, so `run` is then complete and no longer written
// to.
void runGrid(unsigned blocks, unsigned threads, void (*body)(void*), void* closure, GridRun* run) {
  State& s = state();
  GridRun* const outer = currentRun;
  currentRun = run;
  switch (s.scheduler) {
    case Scheduler::sequential:
      for (unsigned b = 0; b < blocks; ++b) runBlock(b, blocks, threads, false, body, closure);
      break;
    case Scheduler::reversed:
      // Tests before decrementing, so 3 blocks run as 2, 1, 0 and the unsigned counter ends the
      // loop without being used at a wrapped value.
      for (unsigned b = blocks; b-- > 0;) runBlock(b, blocks, threads, true, body, closure);
      break;
    case Scheduler::pool: {
      std::atomic<unsigned> next{0};
      // At least one worker and no more than there are blocks: 4 pool threads and 2 blocks give 2
      // workers.
      const int workers = std::max(1, std::min<int>(s.poolThreads, int(blocks)));
      std::vector<std::thread> pool;
      for (int w = 0; w < workers; ++w)
        pool.emplace_back([&] {
          // currentRun is thread-local and starts as null in a new thread; without this, launches
          // from the kernel would be refused.
          currentRun = run;
          // Each worker draws the next free block from the shared counter and runs it whole, so
          // blocks overlap in time but the threads within one do not.
          for (unsigned b = next++; b < blocks; b = next++) runBlock(b, blocks, threads, false, body, closure);
        });
      // The workers refer to `next` and the other locals by reference, so they must end before
      // this scope does.
      for (std::thread& t : pool) t.join();
      break;
    }
    case Scheduler::interleaved:
      // Adding the grid count gives each grid its own interleaving while a rerun with the same
      // seed repeats it: seed 1 gives 1000003 for the first grid and 1000005 for the third.
      Interleaver(blocks, threads, s.poolThreads, s.seed * 1000003u + s.launchesRun, body, closure).run();
      break;
  }
  ++s.launchesRun;
  currentRun = outer;
  position = gx::ThreadPosition{};
}

// Runs a grid and then what it launched: each child in launch order (with
// its own descendants and tails), then the tail launches in order.
void executeGrid(unsigned blocks, unsigned threads, void (*body)(void*), void* closure);

// The launch is logged when the grid starts, so the log follows execution order and not the order
// of the launch calls. The closure is a pointer to g.body, so `g` must stay in place until the
// grid ends.
void executeDeviceGrid(DeviceGrid& g) {
  state().launches.push_back(Launch{g.kernel, g.blocks, g.threads, g.stream, state().current, true, true});
  executeGrid(g.blocks, g.threads, [](void* c) { (*static_cast<std::function<void()>*>(c))(); }, &g.body);
}

void executeGrid(unsigned blocks, unsigned threads, void (*body)(void*), void* closure) {
  GridRun run;
  runGrid(blocks, threads, body, closure, &run);
  // Depth first: if a grid launches A and B and a tail T, and A launches A1, the order is A, A1,
  // B, T. The vectors cannot grow during these loops, as each child collects into its own GridRun.
  for (DeviceGrid& child : run.children) executeDeviceGrid(child);
  for (DeviceGrid& tail : run.tails) executeDeviceGrid(tail);
}

}  // namespace

Platform noRuntime() { return Platform{}; }

// A driver version of 0 is still a set value, so driverVersion() succeeds and reports 0, whereas
// calls through enter() fail with kNoDriver.
Platform noDriver() {
  Platform p;
  p.driverVersion = 0;
  p.runtimeVersion = 13000;
  p.driverMissing = true;
  return p;
}

Platform oneGoodDevice() {
  Platform p;
  p.driverVersion = 13000;
  p.runtimeVersion = 13000;
  p.devices.push_back(Device{});
  return p;
}

// The maps hold raw addresses, so the memory is freed by hand before the state is replaced, with
// the alignment allocate() used. Addresses and streams handed out earlier become invalid, and
// queued writes are discarded without landing.
void configure(const Platform& platform) {
  State& s = state();
  for (const auto& [base, a] : s.allocations) ::operator delete(reinterpret_cast<void*>(base), std::align_val_t(256));
  for (void* p : s.hostAllocations) std::free(p);
  s = State{};
  s.platform = platform;
}

void setCopyTiming(CopyTiming timing) {
  // Writes queued under the old timing land first, so that later immediate ones cannot overtake
  // them.
  landAllWrites();
  state().copyTiming = timing;
}

void setScheduler(Scheduler scheduler, int threads, std::uint64_t seed) {
  state().scheduler = scheduler;
  state().poolThreads = threads;
  state().seed = seed;
  // The count is part of the interleaver's seed, so resetting it makes the same seed reproduce the
  // same run.
  state().launchesRun = 0;
}

// `nth` counts from now: after 3 calls of this kind, nth = 1 hits the fourth. enter() compares
// against the absolute number stored here.
void failCall(Call call, int nth, gpurt::Error error, bool sticky) {
  State& s = state();
  s.injections.push_back(Injection{call, s.counts[int(call)] + nth, error, sticky, false});
}

void throwAt(Call call, int nth) {
  State& s = state();
  s.injections.push_back(Injection{call, s.counts[int(call)] + nth, gpurt::kSuccess, false, true});
}

// The matching launch still runs; its failure shows at the next synchronisation. Only launches
// from the host are counted.
void faultKernel(const std::string& kernel, int nth) { state().kernelFaults.push_back(KernelFault{kernel, nth}); }

// The refused launch is not run, and the launching thread sees the error through
// deviceLastError().
void failDeviceLaunch(const std::string& kernel, int nth) {
  state().deviceLaunchFaults.push_back(KernelFault{kernel, nth});
}

void failDeviceStreamCreation(int nth) { state().deviceStreamFailAt = state().deviceStreamsCreated + nth; }

std::vector<Launch> launches() { return state().launches; }
int calls(Call call) { return state().counts[int(call)]; }
std::size_t liveAllocations() { return state().allocations.size(); }
std::size_t liveStreams() { return state().streams.size(); }
std::size_t liveHostAllocations() { return state().hostAllocations.size(); }
std::size_t freesWithPendingWrites() { return state().freesWithPendingWrites; }
unsigned deviceFlags(int device) { return state().platform.devices.at(std::size_t(device)).flags; }
std::size_t deviceStackSize(int device) { return state().platform.devices.at(std::size_t(device)).stackSize; }
int currentDevice() { return state().current; }

}  // namespace tx4::gpusim

namespace tx4::gpurt {

using namespace tx4::gpusim;

// Bypasses enter(), so the version can be read without a driver or after a sticky error;
// injections for this call have no effect.
Error driverVersion(int& version) {
  State& s = state();
  ++s.counts[int(Call::driverVersion)];
  if (!s.platform.driverVersion) return fail(kInvalidValue);
  version = *s.platform.driverVersion;
  return kSuccess;
}

Error runtimeVersion(int& version) {
  State& s = state();
  ++s.counts[int(Call::runtimeVersion)];
  if (!s.platform.runtimeVersion) return fail(kInvalidValue);
  version = *s.platform.runtimeVersion;
  return kSuccess;
}

Error deviceCount(int& count) {
  // Used as a condition, an Error is true for any failure, because kSuccess converts to false.
  if (const Error e = enter(Call::deviceCount)) return e;
  count = int(state().platform.devices.size());
  return kSuccess;
}

Error deviceProperties(DeviceProperties& properties, int device) {
  if (const Error e = enter(Call::deviceProperties)) return e;
  if (!validDevice(device)) return fail(kInvalidDevice);
  const Device& d = state().platform.devices[std::size_t(device)];
  if (d.propertiesFail) return fail(kInjected);
  properties = DeviceProperties{d.major, d.minor, d.totalMemory, d.multiProcessors, d.threadsPerMultiProcessor,
                                d.threadsPerBlock};
  return kSuccess;
}

Error getDevice(int& device) {
  if (const Error e = enter(Call::getDevice)) return e;
  if (state().platform.devices.empty()) return fail(kNoDevice);
  device = state().current;
  return kSuccess;
}

Error setDevice(int device) {
  if (const Error e = enter(Call::setDevice)) return e;
  if (!validDevice(device)) return fail(kInvalidDevice);
  if (state().platform.devices[std::size_t(device)].setDeviceFails) return fail(kInjected);
  state().current = device;
  return kSuccess;
}

Error memoryInfo(std::uint64_t& freeBytes, std::uint64_t& totalBytes) {
  if (const Error e = enter(Call::memoryInfo)) return e;
  const Device* d = currentDeviceRecord();
  if (d == nullptr) return fail(kNoDevice);
  if (d->memoryInfoFails) return fail(kInjected);
  const std::uint64_t used = d->reservedMemory + liveBytes(state().current);
  // Reserved memory and allocations may together exceed the total; the test gives 0 then instead
  // of an unsigned wraparound.
  freeBytes = used < d->totalMemory ? d->totalMemory - used : 0;
  totalBytes = d->totalMemory;
  return kSuccess;
}

Error getDeviceFlags(unsigned& flags) {
  if (const Error e = enter(Call::getDeviceFlags)) return e;
  const Device* d = currentDeviceRecord();
  if (d == nullptr) return fail(kNoDevice);
  if (d->flagsFail) return fail(kInjected);
  flags = d->flags;
  return kSuccess;
}

Error setDeviceFlags(unsigned flags) {
  if (const Error e = enter(Call::setDeviceFlags)) return e;
  Device* d = currentDeviceRecord();
  if (d == nullptr) return fail(kNoDevice);
  if (d->flagsFail) return fail(kInjected);
  // The low three bits select the scheduling mode and at most one may be set: 4 passes, 5 (4 and
  // 1) is refused. Higher bits are stored unchecked.
  const unsigned schedule = flags & 7u;
  if (schedule != 0 && schedule != 1 && schedule != 2 && schedule != 4) return fail(kInvalidValue);
  d->flags = flags;
  return kSuccess;
}

Error stackSize(std::size_t& bytes) {
  if (const Error e = enter(Call::stackSize)) return e;
  const Device* d = currentDeviceRecord();
  if (d == nullptr) return fail(kNoDevice);
  bytes = d->stackSize;
  return kSuccess;
}

// Matters for launches from device code, which are refused when their kernel needs more than this;
// a host launch raises the value itself.
Error setStackSize(std::size_t bytes) {
  if (const Error e = enter(Call::setStackSize)) return e;
  Device* d = currentDeviceRecord();
  if (d == nullptr) return fail(kNoDevice);
  d->stackSize = bytes;
  return kSuccess;
}

Error allocate(void** address, std::size_t bytes) {
  if (const Error e = enter(Call::allocate)) return e;
  const Device* d = currentDeviceRecord();
  if (d == nullptr) return fail(kNoDevice);
  if (address == nullptr) return fail(kInvalidValue);
  const std::uint64_t used = d->reservedMemory + liveBytes(state().current);
  // The first test rejects huge sizes before `used + bytes` is formed, where the sum could wrap
  // and seem to fit.
  if (bytes > d->totalMemory || used + bytes > d->totalMemory) return fail(kOutOfMemory);
  // An empty request still reserves one byte, so it has an address of its own as a key in the map.
  void* p = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(256));
  // Gives fresh memory fixed contents, so a read before any write yields the same bytes in each
  // run.
  std::memset(p, kPoison, bytes);
  state().allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{bytes, state().current};
  *address = p;
  return kSuccess;
}

Error release(void* address) {
  if (const Error e = enter(Call::release)) return e;
  if (address == nullptr) return kSuccess;
  auto& all = state().allocations;
  // Accepts only the exact address allocate() returned, not one inside a block.
  const auto it = all.find(reinterpret_cast<std::uintptr_t>(address));
  if (it == all.end()) return fail(kInvalidValue);
  // Pending writes into the block are dropped, as they would otherwise land in freed memory. The
  // release itself still succeeds; the error comes out at the next synchronisation.
  if (dropWritesInto(it->first, it->second.bytes)) {
    ++state().freesWithPendingWrites;
    state().pendingFault = kIllegalAddress;
  }
  all.erase(it);
  ::operator delete(address, std::align_val_t(256));
  return kSuccess;
}

// With queued timing `source` must stay valid until the stream's writes land, which happens at a
// synchronisation, a launch on the stream or its destruction.
Error copyHostToDeviceAsync(void* destination, const void* source, std::size_t bytes, Stream stream) {
  if (const Error e = enter(Call::copyHostToDevice)) return e;
  if (source == nullptr || !insideAllocation(destination, bytes)) return fail(kInvalidValue);
  if (!knownStream(stream)) return fail(kInvalidHandle);
  landOrQueue(QueuedWrite{destination, source, bytes, -1}, stream);
  return kSuccess;
}

Error fillAsync(void* address, int byte, std::size_t bytes, Stream stream) {
  if (const Error e = enter(Call::fill)) return e;
  if (!insideAllocation(address, bytes)) return fail(kInvalidValue);
  if (!knownStream(stream)) return fail(kInvalidHandle);
  // Masking keeps the value non-negative, since a negative fillByte marks a copy: -1 is stored as
  // 255.
  landOrQueue(QueuedWrite{address, nullptr, bytes, byte & 0xFF}, stream);
  return kSuccess;
}

Error copyDeviceToHost(void* destination, const void* source, std::size_t bytes) {
  if (const Error e = enter(Call::copyDeviceToHost)) return e;
  if (destination == nullptr || !insideAllocation(source, bytes)) return fail(kInvalidValue);
  // Lands the default stream only; writes queued on another stream are not seen here until that
  // stream has been synchronised.
  landWrites(0);
  std::memcpy(destination, source, bytes);
  return kSuccess;
}

Error createStream(Stream& stream) {
  if (const Error e = enter(Call::createStream)) return e;
  if (currentDeviceRecord() == nullptr) return fail(kNoDevice);
  State& s = state();
  stream = s.nextStream;
  s.nextStream += 0x10;
  s.streams[stream] = s.current;
  return kSuccess;
}

Error destroyStream(Stream stream) {
  if (const Error e = enter(Call::destroyStream)) return e;
  // The default stream is not in the map, so trying to destroy handle 0 fails here.
  if (state().streams.count(stream) == 0) return fail(kInvalidHandle);
  landWrites(stream);  // what was queued still completes
  state().streams.erase(stream);
  return kSuccess;
}

namespace {

// Turns a waiting fault into a sticky error. It is cleared from pendingFault because from then on
// `last` carries it.
Error synchronize() {
  State& s = state();
  if (s.pendingFault != kSuccess) {
    const Error e = s.pendingFault;
    s.pendingFault = kSuccess;
    return fail(e, true);
  }
  return kSuccess;
}

}  // namespace

// Kernels have already run inside their launch call, so what remains is to land the stream's
// writes and report a waiting fault.
Error synchronizeStream(Stream stream) {
  if (const Error e = enter(Call::synchronizeStream)) return e;
  if (!knownStream(stream)) return fail(kInvalidHandle);
  landWrites(stream);
  return synchronize();
}

Error synchronizeDevice() {
  if (const Error e = enter(Call::synchronizeDevice)) return e;
  landAllWrites();
  return synchronize();
}

// Reading clears an ordinary error, so a second call gives kSuccess; a sticky one stays. The call
// is not counted.
Error lastError() {
  State& s = state();
  const Error e = s.last;
  if (!s.lastSticky) s.last = kSuccess;
  return e;
}

const char* errorText(Error error) {
  switch (error) {
    case kSuccess: return "simulated: no error";
    case kInvalidValue: return "simulated: invalid argument";
    case kOutOfMemory: return "simulated: out of memory";
    case kInvalidConfiguration: return "simulated: invalid launch configuration";
    case kNoDriver: return "simulated: no driver for this runtime";
    case kNoDevice: return "simulated: no device";
    case kInvalidDevice: return "simulated: invalid device ordinal";
    case kNoKernelImage: return "simulated: no kernel image for the device";
    case kInvalidHandle: return "simulated: invalid stream";
    case kLaunchOutOfResources: return "simulated: too many resources requested for launch";
    case kIllegalAddress: return "simulated: illegal address";
    case kLaunchFailure: return "simulated: kernel failed";
    case kInjected: return "simulated: injected failure";
    default: return "simulated: unknown error";
  }
}

void* allocateHost(std::size_t bytes) {
  if (enter(Call::allocateHost) != kSuccess) {
    state().last = kSuccess;  // a host allocation leaves no device error
    return nullptr;
  }
  // malloc(0) may return null, which the caller would take for a failure.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p != nullptr) state().hostAllocations.insert(p);
  return p;
}

void releaseHost(void* address) {
  if (address == nullptr) return;
  // Forgotten before it is freed, so that configure() does not free it a second time.
  state().hostAllocations.erase(address);
  std::free(address);
}

}  // namespace tx4::gpurt

namespace tx4::gx {

using namespace tx4::gpusim;

const ThreadPosition& hostThreadPosition() { return position; }

// Returns no error: a refused launch leaves it in `last`, as with a real runtime. An accepted
// grid, with whatever it launches, has finished when this returns.
void hostLaunch(const char* kernel, unsigned blocks, unsigned threads, std::uintptr_t stream, void (*body)(void*),
                void* closure) {
  State& s = state();
  landWrites(stream);  // the kernel starts after what its stream ordered before it
  // Prepared before the checks so that refused launches are logged too, with `ran` still false.
  Launch record{kernel, blocks, threads, stream, s.current, false};
  const gpurt::Error e = enter(Call::launch);
  Device* d = currentDeviceRecord();
  const bool configured = e == gpurt::kSuccess && d != nullptr && d->kernelImage && blocks > 0 && threads > 0 &&
                          int(threads) <= d->threadsPerBlock && (stream == 0 || s.streams.count(stream) != 0);
  const KernelLimit limit = d != nullptr ? kernelLimit(*d, kernel) : KernelLimit{0, 0};
  // Exceeding the kernel's own limit is a different error from exceeding the device's: with limits
  // of 512 and 1024, 768 threads lack resources while 2000 are an invalid configuration.
  if (configured && threads > limit.threads) {
    fail(kLaunchOutOfResources);
    s.launches.push_back(record);
    return;
  }
  if (configured) {
    // The runtime grows the stack for a launch from the host.
    d->stackSize = std::max(d->stackSize, limit.stack);
    record.ran = true;
    // Logged before the grid runs, so the launch comes ahead of those its kernel makes.
    s.launches.push_back(record);
    executeGrid(blocks, threads, body, closure);
    // Checked after the run, so a faulted kernel's writes are already in memory when the fault is
    // reported.
    for (KernelFault& f : s.kernelFaults)
      if (record.kernel.find(f.kernel) != std::string::npos && ++f.seen == f.nth) s.pendingFault = kLaunchFailure;
    return;
  }
  // If enter() failed it has recorded its own error, so one is chosen here only when a later check
  // refused the launch.
  if (e == gpurt::kSuccess) fail(d == nullptr ? kNoDevice : !d->kernelImage ? kNoKernelImage : kInvalidConfiguration);
  s.launches.push_back(record);
}

// Queues the grid on the current run instead of starting it. Errors go to the launching thread's
// deviceError, not to `last`.
void hostDeviceLaunch(const char* kernel, unsigned blocks, unsigned threads, DeviceStream stream, bool tail,
                      std::function<void()> body) {
  const Device* d = currentDeviceRecord();
  if (currentRun == nullptr || d == nullptr || blocks == 0 || threads == 0 || int(threads) > d->threadsPerBlock) {
    deviceError = kInvalidConfiguration;
    return;
  }
  // A launch from device code runs within the stack the device has.
  const KernelLimit limit = kernelLimit(*d, kernel);
  if (threads > limit.threads || limit.stack > d->stackSize) {
    deviceError = kLaunchOutOfResources;
    return;
  }
  {
    std::lock_guard<std::mutex> faults(hookLock());
    // A flag instead of an early return, so that each matching entry counts this launch even when
    // another has fired.
    bool injected = false;
    for (KernelFault& f : state().deviceLaunchFaults)
      if (std::string_view(kernel).find(f.kernel) != std::string_view::npos && ++f.seen == f.nth) injected = true;
    if (injected) {
      deviceError = kInjected;
      return;
    }
  }
  // Taken after the block above has released hookLock(), so the two locks are never held together.
  std::lock_guard<std::mutex> lock(currentRun->lock);
  (tail ? currentRun->tails : currentRun->children)
      .push_back(DeviceGrid{kernel, blocks, threads, tail ? 0 : stream, std::move(body)});
}

int createDeviceStream(DeviceStream& stream) {
  // Outlives configure(), so handles are not reused within the process. The first one given out is
  // 0x100010, because += yields the new value.
  static std::atomic<DeviceStream> next{0x100000};
  {
    std::lock_guard<std::mutex> lock(hookLock());
    // Creations are numbered from 1, so a deviceStreamFailAt of 0 never matches. A failed creation
    // uses up its number.
    if (++state().deviceStreamsCreated == state().deviceStreamFailAt) return kInjected;
  }
  stream = next += 0x10;
  return gpurt::kSuccess;
}

// Device streams are bare numbers with no record behind them, so there is nothing to release.
int destroyDeviceStream(DeviceStream) { return gpurt::kSuccess; }

// Reads and clears the error of the running logical thread; other threads' errors are not visible
// here.
int deviceLastError() {
  const int e = deviceError;
  deviceError = 0;
  return e;
}

// Prints the last valid index, so 8 elements show as 0..7, then ends the process, as kernel code
// has no caller to return an error to.
void hostIndexFault(const char* file, int line, long long index, long long size) {
  std::fprintf(stderr, "simulated device: index %lld outside 0..%lld at %s:%d\n", index, size - 1, file, line);
  std::abort();
}

void* hostDeviceMalloc(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(hookLock());
  // Called under the lock because enter() changes the shared counts. A failure shows only as the
  // null result, so `last` is cleared again.
  if (enter(Call::deviceMalloc) != gpurt::kSuccess) {
    state().last = gpurt::kSuccess;
    return nullptr;
  }
  // Not entered in the allocation map: this memory counts neither in memoryInfo() nor in
  // liveAllocations().
  return std::malloc(bytes);
}

void hostDeviceFree(void* p) { std::free(p); }

// Holds text until its newline arrives, so "a" followed by "b\n" comes out as the single line
// "ab". One call may complete several lines, hence the loop.
void hostPrint(const char* text) {
  std::lock_guard<std::mutex> lock(hookLock());
  std::string& buffer = state().printBuffer;
  buffer += text;
  for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
    writeStdoutLine(std::string_view(buffer).substr(0, end));
    // Erased only after the write, because the view passed to it points into the buffer.
    buffer.erase(0, end + 1);
  }
}

void hostSwitchPoint() { Interleaver::switchPoint(); }

// Answers from the same table a launch is checked against, without counting a call or running
// anything. The outputs are left untouched on failure.
int hostKernelLimits(const char* kernel, unsigned& threads, std::uint64_t& stack) {
  const Device* d = currentDeviceRecord();
  if (d == nullptr) return fail(kNoDevice);
  if (!d->kernelImage) return fail(kNoKernelImage);
  const KernelLimit limit = kernelLimit(*d, kernel);
  threads = limit.threads;
  stack = limit.stack;
  return gpurt::kSuccess;
}

}  // namespace tx4::gx
