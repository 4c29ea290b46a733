// Device checks and device information: whether a usable device is present,
// the console report of the devices, the device records of the job control's
// report, blocking synchronisation, and whether a job fits on a device.
//
// A device is usable when its properties can be read, its compute code
// (major x 1000 + minor x 10) is above 3048, both version queries succeed,
// the driver is not older than the runtime and the runtime is 10020 or later.
// It fits a job when it is usable, has free memory for the job's estimate,
// enough threads per block and per device for the launch sizes, can load
// this build's kernels, and every kernel the job launches can take the
// job's block on it (registers per thread limit a kernel's block below the
// device's).
#pragma once

#include <cstdint>
#include <span>

#include "gpu/kernels/GpuRecords.h"

namespace tx4::gpu {

inline constexpr int kDeviceInfoFields = 12;

// Console report of the versions and devices. Returns 0 when the versions
// are right and a device passed, else the sum of the problems: 9000 version
// query failed (or 1000 runtime or driver too old), +900 device count
// failed, +100 no device, or + the worst device problem (90 properties, 20
// compute capability, 10 memory); -227999 on an exception.
int checkCudaDevices();

// Usable devices, -211001 when the device count cannot be read, -211999.
int countUsableCudaDevices();

// One 12-integer DeviceInfoRecord per usable device in ordinal order
// (ordinal, major, minor, compute code, driver, runtime, multiprocessors,
// threads per multiprocessor, threads per block, cores, total MiB, free
// MiB), at most `count` records and never past the end of `records`; every
// integer of the first `count` records is -1 unless filled. Returns 0,
// -212001 (device count failed or below 1), -212002 (the number of usable
// devices is not `count`) or -212999.
int getCudaDeviceInfo(int count, std::span<std::int32_t> records);

// Adds blocking synchronisation to the flags of every device; failures are
// ignored. Returns 0.
int setBlockingSyncCuda();

// Device memory a job of these sizes needs, in bytes and in MiB (the MiB
// figure is floor(bytes / 2^20) + 2).
std::uint64_t estimateCudaMemoryBytes(const JobSizes& sizes);
int estimateCudaMemoryMB(const JobSizes& sizes);

// Sizes the device path can take: at least one sample, weight set, row and
// column, at most 32767 weight sets (16-bit tags), the row and column
// limits, and launch sizes of at least one.
bool jobSizesSupported(const JobSizes& sizes);

bool hasUsableCudaDevice();
// Makes `device` current (it stays current) and answers whether the job fits.
bool deviceFitsCuda(int device, const JobSizes& sizes);
// True at the first device in ordinal order that fits.
bool anyDeviceFitsCuda(const JobSizes& sizes);

// Raises the current device's stack per thread, when it is smaller, to what
// the kernels that a job of these sizes launches from device code need: a
// launch from device code cannot grow it as a launch from the host does.
// Returns 0 or the runtime's error.
int reserveDeviceLaunchStack(const JobSizes& sizes);

// Cores per multiprocessor by compute capability, as the device records
// report them.
int coresPerMultiprocessor(int major, int minor);

}  // namespace tx4::gpu
