/*
 * Sets up and tears down one job's state on a GPU and moves its inputs and results between host
 * and device. Each of the two record types exists as a host copy, a device copy and one
 * zero-filled device block that is carved into arrays, with the array addresses kept in the host
 * record. Preparation builds the Analysis record, then matrix slot 0, then the context's stream;
 * the loads and setters need a prepared context and write through the addresses in the host
 * record. Uploads are queued on the context's stream and waited for before returning, because they
 * read host memory the caller may free. Release runs the other way, and an address whose free
 * failed is kept so that a later release can retry it.
 */
#include "gpu/GpuHost.h"

#include <cstring>
#include <new>

#include "gpu/DeviceChecks.h"
#include "gpu/HostOutput.h"

namespace tx4::gpu {

namespace {

bool ok(gpurt::Error e) { return e == gpurt::kSuccess; }

// Clears an error the caller has decided to go on after (see DeviceChecks).
void clearTolerated() { gpurt::lastError(); }

// The offset counts bytes, not elements of T, so the layout must place each array at an offset
// aligned for its type.
template <class T>
T* at(void* block, std::uint64_t offset) {
  return reinterpret_cast<T*>(static_cast<unsigned char*>(block) + offset);
}

// Runs a step, turning an escaping exception into its -xxx999 code.
template <class F>
int guarded(int function, F&& step) {
  // For function 201 an escaping exception becomes -(201 * 1000 + 999) = -201999. Codes returned
  // by the step itself pass through unchanged.
  try {
    return step();
  } catch (...) {
    return -(function * 1000 + 999);
  }
}

// The record is built by placement new in memory from the runtime's host allocator, so it must go
// back through freeRecord and never through delete. On failure *out is left untouched.
template <class T>
int allocateRecord(T** out) {
  void* p = gpurt::allocateHost(sizeof(T));
  if (p == nullptr) return -1;
  *out = new (p) T{};
  return 0;
}

// No destructor runs here, so a record type must not gain members that need one.
void freeRecord(void* p) { gpurt::releaseHost(p); }

}  // namespace

int ensureDevice(int device) {
  return guarded(201, [&] {
    // A negative device means whichever device is current, so nothing is selected and the call
    // succeeds.
    if (device < 0) return 0;
    int current = -1;
    const gpurt::Error e = gpurt::getDevice(current);
    if (!ok(e)) clearTolerated();
    // A failed query is not fatal: its error is cleared above and control falls through to
    // setDevice, whose result decides.
    if (ok(e) && current == device) return 0;
    return ok(gpurt::setDevice(device)) ? 0 : -201001;
  });
}

int deviceAlloc(int device, std::uint64_t bytes, void** address) {
  return guarded(203, [&] {
    // A request for zero bytes is an error here, not an empty allocation.
    if (bytes == 0 || address == nullptr) return -203001;
    if (const int c = ensureDevice(device)) return c;
    return ok(gpurt::allocate(address, std::size_t(bytes))) ? 0 : -203002;
  });
}

int deviceFree(int device, void** address) {
  return guarded(204, [&] {
    // Nothing to free counts as success, which lets the destroy and release paths run again over
    // addresses that are already null.
    if (address == nullptr || *address == nullptr) return 0;
    if (const int c = ensureDevice(device)) return c;
    // The runtime's free is not promised to wait: a copy, fill or kernel
    // still queued on any stream may touch the memory, so the device is
    // waited for first. Without that wait the memory stays allocated.
    if (!ok(gpurt::synchronizeDevice()) || !ok(gpurt::release(*address))) return -204001;
    *address = nullptr;
    // The address is nulled only after both the wait and the free succeeded, so a non-null address
    // after the call means the memory is still held.
    return 0;
  });
}

int copyToDevice(int device, void* destination, const void* source, std::uint64_t bytes, std::uint64_t capacity,
                 gpurt::Stream stream) {
  return guarded(209, [&] {
    // An empty copy is refused as well: a job with a sample count of 0 would make its sample
    // upload fail with -209001 instead of doing nothing.
    if (bytes < 1 || capacity < 1 || capacity < bytes || destination == nullptr || source == nullptr) return -209001;
    if (const int c = ensureDevice(device)) return c;
    return ok(gpurt::copyHostToDeviceAsync(destination, source, std::size_t(bytes), stream)) ? 0 : -209002;
  });
}

int copyFromDevice(int device, void* destination, const void* source, std::uint64_t bytes, std::uint64_t capacity) {
  return guarded(210, [&] {
    if (bytes < 1 || capacity < 1 || capacity < bytes || destination == nullptr || source == nullptr) return -210001;
    // Device selection comes after the argument checks, so a refused call does not change the
    // current device.
    if (const int c = ensureDevice(device)) return c;
    return ok(gpurt::copyDeviceToHost(destination, source, std::size_t(bytes))) ? 0 : -20010;
  });
}

int finishKernel(const gpurt::Stream* stream, int device) {
  return guarded(202, [&] {
    if (const int c = ensureDevice(device)) return c;
    // Reads and clears the error left by earlier work, such as a kernel launch, before the wait
    // adds its own result. This keeps a failed launch (-202001) distinct from a failed wait
    // (-202002).
    const gpurt::Error pending = gpurt::lastError();
    // Waits even with an error pending: copies queued on the stream read host
    // memory that the caller may free once this returns.
    const gpurt::Error e = stream != nullptr ? gpurt::synchronizeStream(*stream) : gpurt::synchronizeDevice();
    // The pending error wins over the result of the wait, since it came first.
    if (!ok(pending)) {
      printLine("*** finishKernel fail pre: %s\n", gpurt::errorText(pending));
      return -202001;
    }
    return ok(e) ? 0 : -202002;
  });
}

Analysis emptyAnalysisImage() {
  Analysis a{};
  // The counts and sizes that become -1 are listed by address. A new integer field stays at its
  // value-initialised value unless it is added here.
  std::int32_t* ints[] = {&a.device,         &a.blocks,         &a.threadsPerBlock, &a.solveSlotCount,
                          &a.svdQueueCapacity, &a.svdCacheCapacity, &a.maxCandidates,  &a.sampleCount,
                          &a.sampleStride,   &a.weightSetCount, &a.rowCount,        &a.columnCount,
                          &a.matrixSize,     &a.svdEntrySize,   &a.metricVersion,   &a.enforceLevelLimit};
  for (std::int32_t* i : ints) *i = -1;
  a.squareWithinTolerance = 1;
  a.conditionLimit = -1.0;
  return a;
}

// Serves twice: as the starting state of a host record in createMatrix, and as the image copied
// over a device record before it is freed.
Matrix emptyMatrixImage() {
  Matrix m{};
  m.device = -1;
  m.hsKLowerTerm = m.hsKUpperTerm = m.hsMuLowerTerm = m.hsMuUpperTerm = -1.0;
  m.traceSample = -1;
  return m;
}

int destroyAnalysis(Analysis** holder, int device) {
  return guarded(205, [&] {
    if (holder == nullptr || *holder == nullptr) return 0;
    Analysis* a = *holder;
    // The array addresses are dropped before the block is freed. If the free fails, the kept
    // record then holds only the block's own address, and the loads that test these pointers for
    // null refuse to use it.
    a->sampleValues = nullptr;
    a->sampleWeightSet = nullptr;
    a->sampleInUse = nullptr;
    a->sampleRowMask = nullptr;
    a->weightSets = nullptr;
    a->rowRelation = nullptr;
    a->rowInError = nullptr;
    a->rowInFitNorm = nullptr;
    a->rowPenalty = nullptr;
    a->rockPhysicsRows = nullptr;
    a->columnIsSolid = nullptr;
    a->penaltyPairs = nullptr;
    // A block that could not be freed keeps its record, so that a later
    // release frees both.
    if (const int code = deviceFree(device, &a->deviceBlock)) return code;
    freeRecord(a);
    *holder = nullptr;
    return 0;
  });
}

int destroyMatrix(Matrix** holder, int device) {
  return guarded(207, [&] {
    if (holder == nullptr || *holder == nullptr) return 0;
    Matrix* m = *holder;
    // The record is reset to the empty image except for its device and block address, the two
    // values a repeated release needs after a failed free.
    void* block = m->deviceBlock;
    Matrix cleared = emptyMatrixImage();
    cleared.device = m->device;
    cleared.deviceBlock = block;
    *m = cleared;
    if (const int code = deviceFree(device, &m->deviceBlock)) return code;  // kept as above
    freeRecord(m);
    *holder = nullptr;
    return 0;
  });
}

int createAnalysis(Analysis** out, int device, const JobSizes& z) {
  return guarded(206, [&] {
    if (out == nullptr) return -206001;
    // A device that cannot be selected is reported as -201001, and no record has been allocated at
    // that point. A negative device skips the selection.
    if (device >= 0 && ensureDevice(device) != 0) return -201001;
    Analysis* a = nullptr;
    if (allocateRecord(&a) != 0) return -206002;
    *out = a;
    // Asks the runtime which device is current, so the record names a real one even when the
    // caller passed a negative device. The passed number is used only when the query fails.
    // GpuHost::ownerDevice falls back on this field after a release that left blocks behind.
    int current = -1;
    const bool known = ok(gpurt::getDevice(current)) && current >= 0;
    if (!known) clearTolerated();
    a->device = known ? current : device;
    a->blocks = z.blocks;
    a->threadsPerBlock = z.threadsPerBlock;
    a->solveSlotCount = std::int32_t(solveSlotCountOf(z));
    // The queue gets two entries per solve slot, so 100 slots give a capacity of 200.
    a->svdQueueCapacity = 2 * a->solveSlotCount;
    a->svdCacheCapacity = z.svdCacheCapacity;
    a->maxCandidates = z.maxCandidates;
    a->sampleCount = z.sampleCount;
    a->sampleStride = z.sampleStride;
    a->weightSetCount = z.weightSetCount;
    a->rowCount = z.rowCount;
    a->columnCount = z.columnCount;
    // Elements, not bytes, of one model matrix: 6 rows by 10 columns give 60.
    a->matrixSize = z.rowCount * z.columnCount;
    a->svdEntrySize = std::int32_t(svdEntrySizeOf(z));
    // From here down to penaltyThreshold are defaults that hold until setModelInfoCuda and
    // setModelArraysCuda overwrite them.
    a->metricVersion = 0;
    a->enforceLevelLimit = -1;
    a->acceptFirstValid = 0;
    a->interpolatePenalties = 0;
    a->squareWithinTolerance = 1;
    a->doubleTruncateAndScale = 0;
    a->countsPenalisedSamples = 0;
    a->svdZeroTolerance = 1e-10;
    a->conditionLimit = 1e30;
    a->rhsZeroTolerance = 1e-20;
    a->violationThreshold = 1e-10;
    a->penaltyThreshold = 1e-10;

    const BlockLayout<kAnalysisArrays> layout = analysisLayout(z);
    // The holder was filled as soon as the record existed, so destroyAnalysis can find and free a
    // half-built record through it.
    if (const int c = deviceAlloc(device, layout.size, &a->deviceBlock)) {
      destroyAnalysis(out, device);
      return c;
    }
    // The block must start as zeros: nothing else clears the arrays. The fill
    // goes on the default stream; the preparation waits for the device
    // before any kernel runs.
    if (!ok(gpurt::fillAsync(a->deviceBlock, 0, std::size_t(layout.size), 0))) {
      // The code returned below reports the failure, so the runtime's error is cleared to keep a
      // later finishKernel from taking it for its own.
      clearTolerated();
      destroyAnalysis(out, device);
      return -206003;
    }
    // Each index must match the position that analysisLayout gives the array, and the element type
    // must match the size reserved there; reordering one side alone makes arrays overlap. The
    // results are device addresses held in a host record: host code passes them to copies but must
    // not dereference them.
    const auto& o = layout.offset;
    void* b = a->deviceBlock;
    a->sampleValues = at<double>(b, o[0]);
    a->sampleWeightSet = at<std::int16_t>(b, o[1]);
    a->sampleInUse = at<std::uint8_t>(b, o[2]);
    a->sampleRowMask = at<std::uint64_t>(b, o[3]);
    a->weightSets = at<double>(b, o[4]);
    a->rowRelation = at<std::int8_t>(b, o[5]);
    a->rowInError = at<std::uint8_t>(b, o[6]);
    a->rowInFitNorm = at<std::uint8_t>(b, o[7]);
    a->rowPenalty = at<double>(b, o[8]);
    a->rockPhysicsRows = at<RockPhysicsRowTable>(b, o[9]);
    a->columnIsSolid = at<std::uint8_t>(b, o[10]);
    a->penaltyPairs = at<SamplePenaltyTable>(b, o[11]);
    return 0;
  });
}

int createMatrix(Matrix** out, int device, const JobSizes& z) {
  return guarded(208, [&] {
    if (out == nullptr) return -208001;
    // Follows the same steps as createAnalysis, including the early hand-over of the record to the
    // holder so that destroyMatrix can undo a failure.
    if (device >= 0 && ensureDevice(device) != 0) return -201001;
    Matrix* m = nullptr;
    if (allocateRecord(&m) != 0) return -208002;
    *out = m;
    *m = emptyMatrixImage();
    int current = -1;
    const bool known = ok(gpurt::getDevice(current)) && current >= 0;
    if (!known) clearTolerated();
    m->device = known ? current : device;
    m->equalityRowMask = 0;
    m->finiteRowMask = 0;

    const BlockLayout<kMatrixArrays> layout = matrixLayout(z);
    if (const int c = deviceAlloc(device, layout.size, &m->deviceBlock)) {
      destroyMatrix(out, device);
      return c;
    }
    if (!ok(gpurt::fillAsync(m->deviceBlock, 0, std::size_t(layout.size), 0))) {
      clearTolerated();
      destroyMatrix(out, device);
      return -208003;
    }
    // The indices follow the order of matrixLayout, under the same rule as in createAnalysis. The
    // order of the assignments here is free; the pairing of index, field and type is not.
    const auto& o = layout.offset;
    void* b = m->deviceBlock;
    m->status = at<SolveStatus>(b, o[0]);
    m->modelMatrix = at<double>(b, o[1]);
    m->rowFinite = at<std::uint8_t>(b, o[2]);
    m->sampleFirstValidLevel = at<std::int8_t>(b, o[3]);
    m->sampleCandidateCount = at<std::int16_t>(b, o[4]);
    m->candidateLevel = at<std::int16_t>(b, o[5]);
    m->candidateMask = at<std::uint64_t>(b, o[6]);
    m->sampleNextCandidate = at<std::uint32_t>(b, o[7]);
    m->candidateOrder = at<std::int16_t>(b, o[8]);
    m->bestFractions = at<double>(b, o[9]);
    m->bestErrors = at<double>(b, o[10]);
    m->errorCaps = at<std::uint32_t>(b, o[11]);
    m->errorSums = at<std::uint64_t>(b, o[12]);
    m->fractionSums = at<std::uint64_t>(b, o[13]);
    m->slotSample = at<std::int32_t>(b, o[14]);
    m->slotSvdEntry = at<std::int32_t>(b, o[15]);
    m->slotLevel = at<std::int16_t>(b, o[16]);
    m->slotMask = at<std::uint64_t>(b, o[17]);
    m->slotViolations = at<std::uint64_t>(b, o[18]);
    m->slotRawFractions = at<double>(b, o[19]);
    m->slotFractions = at<double>(b, o[20]);
    m->slotErrors = at<double>(b, o[21]);
    m->svdCacheTag = at<std::int16_t>(b, o[22]);
    m->svdCacheKey = at<std::uint64_t>(b, o[23]);
    m->svdCacheOrder = at<std::int32_t>(b, o[24]);
    m->svdCacheData = at<double>(b, o[25]);
    m->svdQueueTag = at<std::int16_t>(b, o[26]);
    m->svdQueueKey = at<std::uint64_t>(b, o[27]);
    m->slotFlags = at<std::uint8_t>(b, o[28]);
    m->bestFlags = at<std::uint8_t>(b, o[29]);
    return 0;
  });
}

// With 64 blocks and 100 candidates, 30 samples give 1 block of 30 threads. 1050 samples give
// (1050 + 99) / 100 = 11 blocks of 100, because 6400 threads would exceed the samples. 100000
// samples keep the full 64 blocks of 100.
LaunchDims sampleLaunchDims(int blocks, int maxCandidates, int samples) {
  const auto B = unsigned(blocks > 0 ? blocks : 0), M = unsigned(maxCandidates > 0 ? maxCandidates : 0),
             S = unsigned(samples > 0 ? samples : 0);
  // Negative inputs were clamped to 0, and with any input at 0 the geometry is returned without
  // shrinking. This also keeps M = 0 away from the division below.
  if (B == 0 || M == 0 || S == 0) return LaunchDims{B, M};
  if (S < M) return LaunchDims{1, S};
  // The product is taken in 64 bits, since 70000 * 70000 would wrap in 32.
  if (std::uint64_t(M) * B > S) return LaunchDims{(S + M - 1) / M, M};
  return LaunchDims{B, M};
}

// Context 0 is the only index, and it counts as prepared once a device is set. The host record is
// tested separately by the callers, because prepareOnCuda sets the device before the slot and the
// stream exist.
bool GpuHost::prepared(int context) const { return context == 0 && entry_.device >= 0; }

// The device number is not looked at: after a release it is -1 even if a block could not be freed,
// and this test is what detects such a leftover.
bool GpuHost::released() const {
  bool none = entry_.hostAnalysis == nullptr && entry_.deviceAnalysis == nullptr && entry_.analysisStream == 0;
  for (int slot = 0; slot < kMatrixSlots; ++slot)
    none = none && entry_.hostMatrices[slot] == nullptr && entry_.matrixStreams[slot] == 0;
  return none;
}

// The whole record travels, including the array addresses and the matrix slots, so the host copy
// must be right in every field before this is called. The copy reads the host record until the
// stream is waited for.
int GpuHost::uploadAnalysisRecord() {
  return copyToDevice(entry_.device, entry_.deviceAnalysis, entry_.hostAnalysis, sizeof(Analysis), sizeof(Analysis),
                      entry_.analysisStream);
}

int GpuHost::finishUploads(int code) {
  // Waits even when an upload has failed: if the second of three copies was refused, the first may
  // still be reading the caller's memory. The upload's own code then takes precedence over the
  // result of the wait.
  const bool landed = ok(gpurt::synchronizeStream(entry_.analysisStream));
  if (code != 0) return code;
  return landed ? 0 : -209002;
}

int GpuHost::addMatrix(int context) {
  if (!prepared(context) || entry_.hostAnalysis == nullptr) return -215001;
  // A slot whose release could not free everything stays taken.
  int slot = 0;
  // Both the host record and the device record address must be null for a slot to be free, because
  // either one can outlive a failed release.
  while (slot < kMatrixSlots &&
         (entry_.hostMatrices[slot] != nullptr || entry_.hostAnalysis->matrices[slot] != nullptr))
    ++slot;
  if (slot == kMatrixSlots) return -215002;
  const int d = entry_.device;
  // A slot that could not be completed is taken apart again.
  const auto undo = [&] {
    // The device record goes first. The upload after it then carries a null slot, so the device's
    // Analysis no longer names freed memory. If the free failed, the address stays and the search
    // above treats the slot as taken.
    deviceFree(d, reinterpret_cast<void**>(&entry_.hostAnalysis->matrices[slot]));  // kept when it fails
    if (entry_.deviceAnalysis != nullptr) finishUploads(uploadAnalysisRecord());
    destroyMatrix(&entry_.hostMatrices[slot], d);
    clearTolerated();
  };
  try {
    const Analysis& a = *entry_.hostAnalysis;
    // The sizes are rebuilt from the Analysis record by position, so the order must match the
    // members of JobSizes. Every slot therefore gets the same layout as the first.
    const JobSizes z{a.blocks,      a.threadsPerBlock, a.svdCacheCapacity, a.maxCandidates, a.sampleCount,
                     a.sampleStride, a.weightSetCount,  a.rowCount,         a.columnCount};
    // No undo is needed here, since createMatrix takes its own partial work apart.
    if (createMatrix(&entry_.hostMatrices[slot], d, z) != 0) return -215003;
    // Points into the host Analysis record, so the allocation writes the new address straight into
    // the field that uploadAnalysisRecord sends next. This is why the upload must follow the
    // allocation.
    void** deviceMatrix = reinterpret_cast<void**>(&entry_.hostAnalysis->matrices[slot]);
    // The block's fill and the records land before the slot is handed out.
    if (deviceAlloc(d, sizeof(Matrix), deviceMatrix) == 0 &&
        copyToDevice(d, *deviceMatrix, entry_.hostMatrices[slot], sizeof(Matrix), sizeof(Matrix), 0) == 0 &&
        uploadAnalysisRecord() == 0 && ok(gpurt::synchronizeDevice()) &&
        ok(gpurt::createStream(entry_.matrixStreams[slot])))
      return slot;
    undo();
    return -215003;
  } catch (...) {
    try {
      undo();
    } catch (...) {
    }
    return -215999;
  }
}

int GpuHost::releaseMatrix(int context, int slot, bool reupload) {
  try {
    if (context != 0 || slot < 0 || slot >= kMatrixSlots) return 0;
    // After a release that left blocks behind, entry_.device is already -1, so the device is taken
    // from the host record.
    const int d = ownerDevice();
    bool touched = false;
    if (entry_.hostAnalysis != nullptr && entry_.hostAnalysis->matrices[slot] != nullptr) {
      touched = true;
      void** deviceMatrix = reinterpret_cast<void**>(&entry_.hostAnalysis->matrices[slot]);
      // The free waits for the device, so the image lands while the record
      // and `empty` exist.
      const Matrix empty = emptyMatrixImage();
      // The result codes of this copy and of the free are not passed on. What could not be freed
      // shows only in the addresses that remain, and the function still returns 0.
      copyToDevice(d, *deviceMatrix, &empty, sizeof(Matrix), sizeof(Matrix), 0);
      // An address whose free failed stays in the record for the next release.
      deviceFree(d, deviceMatrix);
      // Tells the device's Analysis that the slot is gone. A full release passes false, because
      // that record is itself about to be freed.
      if (reupload && entry_.deviceAnalysis != nullptr) finishUploads(uploadAnalysisRecord());
    }
    // A stream that was never created is never destroyed.
    if (entry_.matrixStreams[slot] != 0) {
      touched = true;
      gpurt::destroyStream(entry_.matrixStreams[slot]);
      entry_.matrixStreams[slot] = 0;
    }
    // destroyMatrix clears the holder only when the block was freed, so after a failure the slot
    // stays taken.
    if (entry_.hostMatrices[slot] != nullptr) {
      touched = true;
      destroyMatrix(&entry_.hostMatrices[slot], d);
    }
    // Errors are cleared only when something was released, so a call that found an empty slot
    // leaves an error of earlier work in place.
    if (touched) clearTolerated();
  } catch (...) {
    return -225999;
  }
  return 0;
}

int GpuHost::releaseCuda(int context) {
  try {
    if (context != 0) return 0;
    // Slots go first, since their device record addresses live in the host Analysis that is
    // destroyed further down.
    for (int slot = 0; slot < kMatrixSlots; ++slot) releaseMatrix(0, slot, false);
    // Read before entry_.device is set to -1 below, so the frees that follow still reach the right
    // device.
    const int d = ownerDevice();
    if (entry_.deviceAnalysis != nullptr) {
      // As in releaseMatrix: the free waits for the image to land.
      const Analysis empty = emptyAnalysisImage();
      copyToDevice(d, entry_.deviceAnalysis, &empty, sizeof(Analysis), sizeof(Analysis), 0);
      // deviceFree works on a void pointer, so the address goes through a local and is written
      // back: null when freed, unchanged when kept.
      void* record = entry_.deviceAnalysis;
      deviceFree(d, &record);
      entry_.deviceAnalysis = static_cast<Analysis*>(record);
    }
    // The host record holds the slots' device records: it goes only once
    // they are freed, and only with its own block (see destroyAnalysis).
    bool slotsFreed = true;
    for (int slot = 0; entry_.hostAnalysis != nullptr && slot < kMatrixSlots; ++slot)
      slotsFreed = slotsFreed && entry_.hostAnalysis->matrices[slot] == nullptr;
    if (entry_.hostAnalysis != nullptr && slotsFreed) destroyAnalysis(&entry_.hostAnalysis, d);
    // The context becomes free for preparation even if a block is still held; prepareOnCuda then
    // checks released() before building anything.
    entry_.device = -1;
    if (entry_.analysisStream != 0) {
      gpurt::destroyStream(entry_.analysisStream);
      entry_.analysisStream = 0;
    }
    if (d >= 0) clearTolerated();
  } catch (...) {
    return -226999;
  }
  return 0;
}

int GpuHost::prepareOnCuda(int device, const JobSizes& sizes) {
  if (device < 0) return -213001;
  if (entry_.device != -1) return -213002;
  try {
    // What an earlier release could not free is freed first; a context
    // still holding it is not prepared over.
    if (!released()) releaseCuda(0);
    if (!released()) return -213002;
    if (!deviceFitsCuda(device, sizes)) return -213004;
    void* record = nullptr;
    // The steps short-circuit, so after a failure the later ones do not run and record stays null.
    // Storing it below is therefore correct on both paths.
    bool done = reserveDeviceLaunchStack(sizes) == 0 && createAnalysis(&entry_.hostAnalysis, device, sizes) == 0 &&
                deviceAlloc(device, sizeof(Analysis), &record) == 0;
    entry_.deviceAnalysis = static_cast<Analysis*>(record);
    // On the default stream (the context's stream comes last); adding the
    // matrix slot waits for the device, which lands it with the block's fill.
    done = done && uploadAnalysisRecord() == 0;
    if (done) {
      // addMatrix refuses a context that is not prepared, so the device must be set before the
      // call.
      entry_.device = device;
      done = addMatrix(0) >= 0 && ok(gpurt::createStream(entry_.analysisStream));
    }
    if (done) {
      entry_.device = device;
      return 0;
    }
    // Nothing of a failed preparation stays allocated.
    entry_.device = device;
    releaseCuda(0);
    clearTolerated();
    return -213004;
  } catch (...) {
    try {
      entry_.device = device;
      releaseCuda(0);
    } catch (...) {
    }
    return -213999;
  }
}

int GpuHost::prepareAnyCuda(const JobSizes& sizes) {
  try {
    if (entry_.device != -1) return -214001;
    int count = -1;
    if (!ok(gpurt::deviceCount(count)) || count < 1) {
      clearTolerated();
      return -214002;
    }
    for (int d = 0; d < count; ++d) {
      // A device that does not fit is skipped, and one that fits but fails to prepare leads on to
      // the next. The individual codes are dropped, and running out of devices gives -214003.
      if (!deviceFitsCuda(d, sizes)) continue;
      const int h = prepareOnCuda(d, sizes);
      if (h >= 0) return h;
    }
    return -214003;
  } catch (...) {
    return -214999;
  }
}

int GpuHost::loadSampleDataCuda(int context, const double* values, const std::int16_t* weightSet,
                                const std::uint8_t* inUse) {
  return guarded(216, [&] {
    if (!prepared(context) || values == nullptr || weightSet == nullptr || inUse == nullptr) return -216001;
    Analysis* a = entry_.hostAnalysis;
    if (a == nullptr || a->sampleValues == nullptr || a->sampleWeightSet == nullptr || a->sampleInUse == nullptr)
      return -216002;
    // The factors are widened before multiplying, so large jobs do not overflow 32 bits. With 1000
    // samples and a stride of 6 the three arrays take 48000, 2000 and 1000 bytes.
    const std::uint64_t S = std::uint64_t(a->sampleCount), valueBytes = 8 * S * std::uint64_t(a->sampleStride);
    const int d = entry_.device;
    const gpurt::Stream stream = entry_.analysisStream;
    int code = copyToDevice(d, a->sampleValues, values, valueBytes, valueBytes, stream);
    if (code == 0) code = copyToDevice(d, a->sampleWeightSet, weightSet, 2 * S, 2 * S, stream);
    if (code == 0) code = copyToDevice(d, a->sampleInUse, inUse, S, S, stream);
    return finishUploads(code);
  });
}

int GpuHost::loadWeightSetsCuda(int context, const double* weights) {
  return guarded(217, [&] {
    if (!prepared(context) || weights == nullptr) return -127001;
    Analysis* a = entry_.hostAnalysis;
    if (a == nullptr || a->weightSets == nullptr) return -217002;
    // One double per row for each weight set: 3 sets of 10 rows take 240 bytes.
    const std::uint64_t bytes = 8 * std::uint64_t(a->weightSetCount) * std::uint64_t(a->rowCount);
    return finishUploads(copyToDevice(entry_.device, a->weightSets, weights, bytes, bytes, entry_.analysisStream));
  });
}

int GpuHost::setModelInfoCuda(int context, std::int32_t metricVersion, std::int32_t enforceLevelLimit,
                              std::uint8_t acceptFirstValid, std::uint8_t interpolatePenalties,
                              std::uint8_t squareWithinTolerance, double svdZeroTolerance, double conditionLimit,
                              double rhsZeroTolerance, double violationThreshold,
                              std::uint8_t doubleTruncateAndScale, std::uint8_t countsPenalisedSamples) {
  return guarded(221, [&] {
    if (!prepared(context)) return -221001;
    Analysis* a = entry_.hostAnalysis;
    if (a == nullptr) return -221002;
    // The host record is changed first and then sent whole, so later uploads of the record, as in
    // addMatrix, carry the same settings. The host keeps the new values even when this upload
    // fails.
    a->metricVersion = metricVersion;
    a->enforceLevelLimit = enforceLevelLimit;
    a->acceptFirstValid = acceptFirstValid;
    a->interpolatePenalties = interpolatePenalties;
    a->squareWithinTolerance = squareWithinTolerance;
    a->svdZeroTolerance = svdZeroTolerance;
    a->conditionLimit = conditionLimit;
    a->rhsZeroTolerance = rhsZeroTolerance;
    a->violationThreshold = violationThreshold;
    a->doubleTruncateAndScale = doubleTruncateAndScale;
    a->countsPenalisedSamples = countsPenalisedSamples;
    return finishUploads(uploadAnalysisRecord());
  });
}

int GpuHost::setRowFlagsCuda(int context, const std::int32_t* relation, const std::uint8_t* inError,
                             const std::uint8_t* inFitNorm) {
  return guarded(218, [&] {
    if (!prepared(context) || relation == nullptr || inError == nullptr || inFitNorm == nullptr) return -218001;
    Analysis* a = entry_.hostAnalysis;
    if (a == nullptr || a->rowRelation == nullptr || a->rowInError == nullptr || a->rowInFitNorm == nullptr)
      return -218002;
    const std::uint64_t R = std::uint64_t(a->rowCount);
    auto* bytes = static_cast<std::int8_t*>(gpurt::allocateHost(std::size_t(R)));
    if (bytes == nullptr) return -218003;
    // Only the sign of each relation is kept, which fits one byte: -7 becomes -1, 0 stays 0 and 42
    // becomes 1.
    for (std::uint64_t r = 0; r < R; ++r) bytes[r] = relation[r] < 0 ? -1 : relation[r] > 0 ? 1 : 0;
    const int d = entry_.device;
    // The copies and the kernel that reads them go on the context's stream,
    // so that the kernel runs after them and finishing waits for it.
    const gpurt::Stream stream = entry_.analysisStream;
    int code = copyToDevice(d, a->rowRelation, bytes, R, R, stream);
    if (code == 0) code = copyToDevice(d, a->rowInError, inError, R, R, stream);
    if (code == 0) code = copyToDevice(d, a->rowInFitNorm, inFitNorm, R, R, stream);
    if (code == 0) {
      launchPrepareSamples(sampleLaunchDims(a->blocks, a->maxCandidates, a->sampleCount), stream,
                           entry_.deviceAnalysis);
      // A failed launch shows up here as the pending error. Either failure of finishKernel is
      // reported as -218004.
      code = finishKernel(&entry_.analysisStream, d) == 0 ? 0 : -218004;
    } else {
      code = finishUploads(code);  // the copies queued before the failing one read `bytes`
    }
    // Reached on both branches, and only after a wait, because the first queued copy reads this
    // buffer.
    gpurt::releaseHost(bytes);
    return code;
  });
}

int GpuHost::setModelArraysCuda(int context, double penaltyThreshold, const double* const planes[4],
                                const double* pairs) {
  return guarded(219, [&] {
    if (!prepared(context)) return -219001;
    Analysis* a = entry_.hostAnalysis;
    if (a == nullptr || a->rowPenalty == nullptr) return -219002;
    a->penaltyThreshold = penaltyThreshold;
    const gpurt::Stream stream = entry_.analysisStream;
    double* buffer = nullptr;
    // The lambda gathers every early exit in one place, so that the wait and the buffer's release
    // below run whichever step failed.
    const int code = [&] {
      if (const int c = uploadAnalysisRecord()) return c;
      const std::uint64_t R = std::uint64_t(a->rowCount), bytes = 4 * R * sizeof(double);
      buffer = static_cast<double*>(gpurt::allocateHost(std::size_t(bytes)));
      if (buffer == nullptr) return -219003;
      // Planes that are not given stay at 0.0 on the device, replacing whatever an earlier call
      // had put there.
      for (std::uint64_t i = 0; i < 4 * R; ++i) buffer[i] = 0.0;
      for (int k = 0; k < 4; ++k)
        if (planes != nullptr && planes[k] != nullptr) std::memcpy(buffer + k * R, planes[k], std::size_t(R) * 8);
      if (const int c = copyToDevice(entry_.device, a->rowPenalty, buffer, bytes, bytes, stream)) return c;
      // Without pairs the device keeps its current table: the zeros of the initial fill or the one
      // from an earlier call.
      if (pairs == nullptr) return 0;
      return copyToDevice(entry_.device, a->penaltyPairs, pairs, sizeof(SamplePenaltyTable),
                          sizeof(SamplePenaltyTable), stream);
    }();
    const int landed = finishUploads(code);  // before the buffer goes
    gpurt::releaseHost(buffer);
    return landed;
  });
}

int GpuHost::setRockPhysicsRowsCuda(int context, const std::uint8_t* columnIsSolid,
                                    const std::int32_t* const tables[4]) {
  return guarded(220, [&] {
    if (!prepared(context)) return -220001;
    Analysis* a = entry_.hostAnalysis;
    if (a == nullptr || a->rockPhysicsRows == nullptr || a->columnIsSolid == nullptr) return -220002;
    // Lives on this function's stack and is read by a queued copy, so every path after the copy
    // must wait before returning.
    RockPhysicsRowTable table;
    for (auto& record : table.rows)
      for (auto& row : record) row = -1;
    for (int k = 0; k < 4; ++k) {
      if (tables == nullptr || tables[k] == nullptr) continue;
      for (int j = 0; j < 4; ++j) {
        const std::int32_t row = tables[k][j];
        // -1 marks a row that is not set. With 12 rows, 11 is kept, while 12 and any negative
        // number become -1.
        table.rows[k][j] = std::int16_t(row >= 0 && row < a->rowCount ? row : -1);
      }
    }
    const int d = entry_.device;
    const gpurt::Stream stream = entry_.analysisStream;
    const std::uint64_t L = std::uint64_t(a->columnCount);
    int code = copyToDevice(d, a->rockPhysicsRows, &table, sizeof table, sizeof table, stream);
    // A null columnIsSolid leaves the device array as it was, whereas null tables are sent as all
    // -1.
    if (code == 0 && columnIsSolid != nullptr) code = copyToDevice(d, a->columnIsSolid, columnIsSolid, L, L, stream);
    return finishUploads(code);  // before the table goes
  });
}

int GpuHost::retrieveFractionsCuda(int context, int slot, double* fractions) {
  return guarded(223, [&] {
    if (!prepared(context) || slot < 0 || slot >= kMatrixSlots || fractions == nullptr) return -223001;
    const Analysis* a = entry_.hostAnalysis;
    const Matrix* m = entry_.hostMatrices[slot];
    if (a == nullptr || m == nullptr) return -223002;
    const std::uint64_t bytes = std::uint64_t(a->sampleCount) * std::uint64_t(a->columnCount) * 8;
    // bestFractions is a device address read from the host record, so the record on the device
    // need not be fetched first. This does not wait for the slot's stream, so the solve must have
    // finished.
    return copyFromDevice(entry_.device, fractions, m->bestFractions, bytes, bytes);
  });
}

int GpuHost::retrieveSampleErrorsCuda(int context, int slot, double* errors) {
  return guarded(224, [&] {
    if (!prepared(context) || slot < 0 || slot >= kMatrixSlots || errors == nullptr) return -224001;
    const Analysis* a = entry_.hostAnalysis;
    const Matrix* m = entry_.hostMatrices[slot];
    if (a == nullptr || m == nullptr) return -224002;
    // Four doubles per sample: 1000 samples need room for 32000 bytes at the caller's address,
    // which cannot be checked here.
    const std::uint64_t bytes = std::uint64_t(a->sampleCount) * 4 * 8;
    return copyFromDevice(entry_.device, errors, m->bestErrors, bytes, bytes);
  });
}

}  // namespace tx4::gpu
