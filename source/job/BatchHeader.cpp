#include "job/BatchHeader.h"

#include <string>

namespace tx4 {

bool READBATCHSETTINGS(JobReader& reader, std::int32_t& format, std::int32_t& gpuHint,
                       std::int32_t& count) {
  format = 0;
  gpuHint = 0;
  count = 0;
  if (!reader.FINDKEYWORD("BATCH_SETTINGS_BEGIN")) return false;
  std::string token;
  for (;;) {
    if (!reader.READTOKEN(token)) return false;
    if (token == "BATCH_SETTINGS_END") return true;
    std::int32_t* target = nullptr;
    if (token == "FORMAT") target = &format;
    else if (token == "USE_CUDA") target = &gpuHint;
    else if (token == "OPTIMIZATION_COUNT") target = &count;
    // Any other word is a comment, passed over on its own.
    if (target != nullptr && !reader.READINT(*target)) return false;
  }
}

}  // namespace tx4
