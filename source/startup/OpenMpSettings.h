// The OpenMP run-time's settings in the environment, read as the run-time
// reads them, before it starts.
//
// Some settings make the run-time end the process by abort at start-up, or
// fault in its clean-up at the end, after a batch has succeeded and deleted
// its job file. Which ones, for each run-time version, is mapped by
// tools/openmp_settings_map.py; the table in OpenMpSettings.cpp holds its
// findings for the run-times the program is built with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tx4 {

// The largest team read from OMP_NUM_THREADS that the run-time starts with.
inline constexpr std::int32_t kMostThreads = 1000000;

// Each setting the run-time would end the process on is taken out of the
// environment before the run-time reads it, which then uses its default, and
// the record "*** TX4 Warning: OpenMP setting ignored: " with the name,
// "=" and the value in double quotes (escapedSettingValue) says so, on
// standard output and on standard error. libgomp has read its settings
// before the program starts: the team it would have without the setting is
// set again. With libomp, a setting given more than once in the environment
// (by a driver that builds it itself) keeps its last entry only, first:
// libomp reads every entry in turn, so the last counts, where getenv, which
// the checks here and the team's start-up use, finds the first.
void ignoreUnusableOpenMpSettings();

// A value as a record shows it, on one line: a backslash, a double quote
// and the control characters written as in C (\\, \", \n, \r, \t, else \x
// and two hexadecimal digits); other bytes as they are.
std::string escapedSettingValue(std::string_view value);

#if defined(TX4_OPENMP_LLVM)
// A size as libomp reads one: blanks, a whole number, blanks, an optional
// unit (b, k, m, g, t, p, e, z or y, either case, and an optional b after
// it), blanks; `unit` bytes when none. Saturates; false when it reads none.
bool runtimeSize(std::string_view text, std::uint64_t unit, std::uint64_t& bytes);

// A whole number (digits only) as libomp reads one into an int: modulo 2^32.
std::int32_t runtimeInt(std::string_view digits);
#else
// libgomp's stack size setting as it reads it: a whole number and a unit
// (B, K, M or G; K when none), OMP_STACKSIZE before GOMP_STACKSIZE; 0 when
// neither is set or valid.
std::uint64_t gnuStackSetting();
#endif

}  // namespace tx4
