#include "startup/OpenMpSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <omp.h>
#include <unistd.h>

#include "core/Output.h"

namespace tx4 {

namespace {

bool isSmallCount(std::string_view value) {
  return !value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string_view::npos;
}

#if defined(TX4_OPENMP_LLVM)
bool isBlank(std::string_view value) { return value.find_first_not_of(" \t") == std::string_view::npos; }

// OMP_NUM_THREADS as libomp reads it: a list of whole numbers separated by
// commas, blanks around them, an empty place standing for the run-time's
// default (and 0 for 1). Usable unless libomp would end the process on it:
// no number, other text, blanks between digits, or a first team of more
// than kMostThreads threads (its start-up records for that many do not fit).
bool isTeamList(std::string_view value) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isBlankChar = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  int places = 0;
  bool afterComma = false;
  std::string_view first;
  bool firstSeen = false;
  const auto skipBlanks = [&] {
    while (at < value.size() && isBlankChar(value[at])) ++at;
  };
  for (;;) {
    skipBlanks();
    if (at == value.size()) break;
    if (!isDigit(value[at]) && value[at] != ',') return false;
    if (value[at] == ',') {
      if (places == 0 || afterComma) ++places;
      if (places == 1 && !firstSeen) firstSeen = true;  // the default
      afterComma = true;
      ++at;
      skipBlanks();
    }
    if (at < value.size() && isDigit(value[at])) {
      afterComma = false;
      const std::size_t start = at;
      while (at < value.size() && isDigit(value[at])) ++at;
      ++places;
      if (!firstSeen) {
        first = value.substr(start, at - start);
        firstSeen = true;
      }
      std::size_t next = at;
      while (next < value.size() && isBlankChar(value[next])) ++next;
      if (at < value.size() && isBlankChar(value[at]) && next < value.size() && isDigit(value[next])) return false;
    }
  }
  return places > 0 && (first.empty() || runtimeInt(first) <= kMostThreads);
}

// A number beyond 2^31 - 1 read into an int, which libomp's place list
// parser ends the process on.
bool hasNoNegativeNumber(std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    if (value[at] < '0' || value[at] > '9') {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < value.size() && value[at] >= '0' && value[at] <= '9') ++at;
    if (runtimeInt(value.substr(start, at - start)) < 0) return false;
  }
  return true;
}

// KMP_ALIGN_ALLOC, a size in bytes: libomp takes values below 64 as 64 and
// text that is no size as its default, and ends the process on any other
// value that is not a power of two below 32 KiB (beyond 2^31 - 1: 2^31 - 1).
bool isAlignment(std::string_view value) {
  std::uint64_t bytes = 0;
  if (!runtimeSize(value, 1, bytes) || bytes < 64) return true;
  return bytes < 32768 && (bytes & (bytes - 1)) == 0;
}

// KMP_GTID_MODE as libomp reads it: a whole number with blanks around it,
// above 3 (or too large to read) taken as 3, and anything else, nothing
// included, as 0. Modes 0 and 1 have a thread find its number by searching
// the threads' stacks (mode 0 only while fewer than 5 threads exist), and
// libomp then faults in its clean-up at the end of the process once a team
// of 2 or more has run (with mode 0: of 2 to 4): after a batch has succeeded
// and deleted its job file.
bool isThreadLocalGtidMode(std::string_view value) {
  const std::size_t start = value.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  std::size_t end = start;
  while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
  if (end == start || value.find_first_not_of(" \t", end) != std::string_view::npos) return false;
  const std::string_view digits = value.substr(start, end - start);
  const std::size_t lead = digits.find_first_not_of('0');
  return lead != std::string_view::npos && (digits.size() - lead > 1 || digits[lead] >= '2');
}

#endif

// Settings the run-time would end the process on, by abort at start-up or
// by a fault at its end (tools/openmp_settings_map.py finds them). A
// processor description in place of the machine's own (KMP_CPUINFO_FILE)
// ends it whenever it is not one, and never describes this machine better.
struct RuntimeSetting {
  const char* name;
  bool (*usable)(std::string_view value);
};
#if defined(TX4_OPENMP_LLVM)
const RuntimeSetting kCheckedSettings[] = {
    {"OMP_NUM_THREADS", isTeamList},
    {"KMP_HOT_TEAMS_MODE", isSmallCount},
    {"KMP_HOT_TEAMS_MAX_LEVEL", isSmallCount},
    {"KMP_CPUINFO_FILE", [](std::string_view) { return false; }},
    {"KMP_SPIN_BACKOFF_PARAMS", [](std::string_view v) { return !isBlank(v); }},
    {"KMP_ADAPTIVE_LOCK_PROPS", [](std::string_view v) { return !isBlank(v); }},
    {"KMP_ALIGN_ALLOC", isAlignment},
    {"OMP_PLACES", hasNoNegativeNumber},
    {"KMP_GTID_MODE", isThreadLocalGtidMode},
};
#else
// OMP_NUM_THREADS as libgomp reads it: whole numbers from 1, each with an
// optional plus sign and blanks around it, separated by commas. libgomp
// uses its default for any other text; a first team beyond kMostThreads is
// taken as such too.
bool isNumberList(std::string_view value) {
  const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t at = 0;
  bool first = true;
  for (;;) {
    while (at < value.size() && isSpace(value[at])) ++at;
    if (at < value.size() && value[at] == '+') ++at;
    const std::size_t start = at;
    unsigned long long n = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at)
      n = std::min<unsigned long long>(n * 10 + static_cast<unsigned>(value[at] - '0'), 1ULL << 40);
    if (at == start || n == 0 || (first && n > static_cast<unsigned long long>(kMostThreads))) return false;
    first = false;
    while (at < value.size() && isSpace(value[at])) ++at;
    if (at == value.size()) return true;
    if (value[at] != ',') return false;
    ++at;
  }
}
const RuntimeSetting kCheckedSettings[] = {
    {"OMP_NUM_THREADS", isNumberList},
    {"KMP_HOT_TEAMS_MODE", isSmallCount},
    {"KMP_HOT_TEAMS_MAX_LEVEL", isSmallCount},
    {"KMP_CPUINFO_FILE", [](std::string_view) { return false; }},
};
#endif

}  // namespace

std::string escapedSettingValue(std::string_view value) {
  std::string shown;
  shown.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '"') shown += '\\';
    appendShownOnOneLine(shown, c);
  }
  return shown;
}

#if defined(TX4_OPENMP_LLVM)
namespace {

void keepLastEntryOfEachOpenMpSetting() {
  std::vector<std::pair<std::string, std::string>> repeated;  // name, last value
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (!(name.starts_with("KMP_") || name.starts_with("OMP_") || name.starts_with("GOMP_") ||
          name.starts_with("LIBOMP_")))
      continue;
    bool seen = false;
    for (char** earlier = environ; earlier != entry && !seen; ++earlier)
      seen = std::string_view(*earlier).starts_with(name) && (*earlier)[name.size()] == '=';
    if (!seen) continue;
    const auto known = std::find_if(repeated.begin(), repeated.end(), [&](const auto& r) { return r.first == name; });
    if (known == repeated.end())
      repeated.emplace_back(name, text.substr(equals + 1));
    else
      known->second = text.substr(equals + 1);
  }
  for (const auto& [name, value] : repeated) {
    ::unsetenv(name.c_str());
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace
#endif

void ignoreUnusableOpenMpSettings() {
#if defined(TX4_OPENMP_LLVM)
  keepLastEntryOfEachOpenMpSetting();
#else
  const char* threads = std::getenv("OMP_NUM_THREADS");
  if (threads != nullptr && !isNumberList(threads)) omp_set_num_threads(omp_get_num_procs());
#endif
  for (const RuntimeSetting& s : kCheckedSettings) {
    const char* value = std::getenv(s.name);
    if (value == nullptr || s.usable(value)) continue;
    const std::string line = FreeRecord("*** TX4 Warning: OpenMP setting ignored: ")
                                 .text(s.name)
                                 .text("=\"")
                                 .text(escapedSettingValue(value))
                                 .text("\"")
                                 .str();
    writeStdoutLine(line);
    writeStderrLine(line.substr(1));
    ::unsetenv(s.name);
  }
}

#if defined(TX4_OPENMP_LLVM)
bool runtimeSize(std::string_view text, std::uint64_t unit, std::uint64_t& bytes) {
  std::size_t at = 0;
  const auto skipBlanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  };
  skipBlanks();
  const std::size_t digits = at;
  std::uint64_t n = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    n = n > (~0ULL - 9) / 10 ? ~0ULL : n * 10 + static_cast<std::uint64_t>(text[at] - '0');
  if (at == digits) return false;
  skipBlanks();
  if (at < text.size()) {
    static constexpr std::string_view kUnits = "bkmgtpezy";
    const std::size_t u = kUnits.find(static_cast<char>(text[at] | 0x20));
    if (u == std::string_view::npos) return false;
    ++at;
    if (u > 0 && at < text.size() && (text[at] | 0x20) == 'b') ++at;
    unit = 1;
    for (std::size_t i = 0; i < u; ++i) unit = unit > (~0ULL >> 10) ? ~0ULL : unit << 10;
    skipBlanks();
    if (at < text.size()) return false;
  }
  bytes = unit != 0 && n > ~0ULL / unit ? ~0ULL : n * unit;
  return true;
}

std::int32_t runtimeInt(std::string_view digits) {
  std::uint32_t n = 0;
  for (const char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return static_cast<std::int32_t>(n);
}
#else
std::uint64_t gnuStackSetting() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || errno != 0) continue;
    while (*end == ' ' || *end == '\t') ++end;
    int shift = 10;
    switch (*end | 0x20) {
      case 'b': shift = 0; ++end; break;
      case 'k': ++end; break;
      case 'm': shift = 20; ++end; break;
      case 'g': shift = 30; ++end; break;
      default: break;
    }
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || n > (~0ULL >> shift)) continue;
    return static_cast<std::uint64_t>(n) << shift;
  }
  return 0;
}
#endif

}  // namespace tx4
