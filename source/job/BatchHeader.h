// The batch header that opens every job file:
//
//   BATCH_SETTINGS_BEGIN
//   FORMAT 348
//   USE_CUDA 0
//   OPTIMIZATION_COUNT 1
//   BATCH_SETTINGS_END
//
// The keywords come in any order and any case; a keyword given twice keeps
// the value read last; every other word between the markers is passed over
// one word at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/JobReader.h"

namespace tx4 {

// Reads the batch header from the reader's position: searches for
// BATCH_SETTINGS_BEGIN, then reads words up to BATCH_SETTINGS_END. format,
// gpuHint (USE_CUDA) and count (OPTIMIZATION_COUNT) are set to 0 first and
// then to the values read; the caller checks them. True when
// BATCH_SETTINGS_END was reached and every value was read; false when a
// marker is missing or a keyword's value is not an integer. The reader then
// stands right after BATCH_SETTINGS_END. When false and `why` is given, it
// says what was missing or which value could not be read, for a user. When
// `notes` is given, it receives a line for each word passed over that is a
// misspelling of a header keyword and for each value followed by text on its
// line (OPTIMIZATION_COUNT 2,000 reads 2), five at most.
bool READBATCHSETTINGS(JobReader& reader, std::int32_t& format, std::int32_t& gpuHint,
                       std::int32_t& count, std::string* why = nullptr, std::vector<std::string>* notes = nullptr);

}  // namespace tx4
