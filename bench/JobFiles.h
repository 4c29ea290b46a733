// Helpers of the benchmarks that run whole jobs through the program.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tx4::bench {

inline std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// Whether the results file's last line that is not blank is "*JobDone".
inline bool endsWithJobDone(const std::filesystem::path& results) {
  std::ifstream in(results);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find_first_not_of(' ') != std::string::npos) last = line;
  return last.find("*JobDone") != std::string::npos;
}

}  // namespace tx4::bench
