#include "gpu/GpuBridge.h"

#include "core/Output.h"

namespace tx4 {

namespace {

struct BridgeState {
  bool ready = false;
  std::int32_t handle = -1;
  std::int32_t lastCode = -1;
};

BridgeState& bridge() {
  static BridgeState state;
  return state;
}

void writeCudaRecord() {
  FreeRecord("*** Cuda ").logical(bridge().ready).text(" code ").integer(bridge().lastCode).emit();
}

}  // namespace

void SETGPUBLOCKINGSYNC() {}

std::int32_t COUNTUSABLEGPUS() {
  const std::int32_t count = 0;  // this build has no device runtime
  bridge().lastCode = count < 1 ? count : 0;
  return count;
}

std::int32_t GETGPUDEVICEINFO(std::int32_t count, std::span<std::int32_t>) {
  bridge().lastCode = count == 0 ? 0 : -1;
  return bridge().lastCode;
}

bool PREPAREGPUANYDEVICE(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  bridge().ready = false;
  return false;
}

bool ISGPUREADY() {
  if (bridge().ready && bridge().lastCode == 0) return true;
  writeCudaRecord();
  return false;
}

void RELEASEGPU() {
  bridge().ready = false;
  bridge().handle = -1;
  bridge().lastCode = -1;
}

void TESTCUDA() {}

}  // namespace tx4
