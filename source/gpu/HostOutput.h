// Lines of the GPU host code on standard output. They go through the shared
// record writer, so that their order with the other records holds.
#pragma once

#include <cstdio>
#include <string_view>

#include "core/Output.h"

namespace tx4::gpu {

// A printf-style line; a trailing line end in the format is not repeated.
template <class... A>
void printLine(const char* format, A... args) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, format, args...);
  std::string_view line(text, n < 0 ? 0 : (n < int(sizeof text) ? std::size_t(n) : sizeof text - 1));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  writeStdoutLine(line);
}

}  // namespace tx4::gpu
