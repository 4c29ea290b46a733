// Lines of the GPU host code on standard output. They go through the shared
// record writer, so that their order with the other records holds.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "core/Output.h"

namespace tx4::gpu {

// A printf-style line; a trailing line end in the format is not repeated.
[[gnu::format(printf, 1, 2)]] inline void printLine(const char* format, ...) {
  char text[512];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string_view line(text, n < 0 ? 0 : (n < int(sizeof text) ? std::size_t(n) : sizeof text - 1));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  writeStdoutLine(line);
}

}  // namespace tx4::gpu
