// The bridge between the CPU pipeline and a GPU device. It keeps the state of
// the single GPU context: a ready flag, a context handle and the last status
// code. Without a usable device every query reports none and the CPU path is
// taken without a message.
#pragma once

#include <cstdint>
#include <span>

namespace tx4 {

// Sets blocking synchronisation on every device; failures are ignored.
void SETGPUBLOCKINGSYNC();
// Number of usable devices, or a negative status when the query fails.
std::int32_t COUNTUSABLEGPUS();
// Fills one 12-integer device record per usable device; 0 or a negative status.
std::int32_t GETGPUDEVICEINFO(std::int32_t count, std::span<std::int32_t> info);
// Prepares a context on the first usable device on which a job of this size fits.
bool PREPAREGPUANYDEVICE(std::int32_t samples, std::int32_t weightSets, std::int32_t rows, std::int32_t columns);
// True when a context is ready and the last status is 0; otherwise writes the
// "*** Cuda " record and returns false.
bool ISGPUREADY();
// Releases the context; ready flag false, handle -1, status -1.
void RELEASEGPU();
// The GPU self-test with its own console output.
void TESTCUDA();

}  // namespace tx4
