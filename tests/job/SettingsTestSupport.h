// Reading a settings section in-process for the settings tests: the
// section's result, its stop status and the records it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/JobReader.h"
#include "core/Settings.h"
#include "job/SettingsReader.h"
#include "core/Stop.h"
#include "support/TestSupport.h"

namespace tx4::test {

struct SectionResult {
  bool completed = false;
  int stop = 0;
  std::vector<std::string> records;
};

// Reads `body` wrapped in SETTINGS_BEGIN / SETTINGS_END into `s`.
inline SectionResult readSettings(OptimisationSettings& s, const std::string& body) {
  JobReader unit("SETTINGS_BEGIN \n" + body + "SETTINGS_END \n");
  RecordCapture capture;
  SectionResult r;
  try {
    r.completed = READOPTIMIZATIONSETTINGS(unit, s);
  } catch (const StopRequest& stop) {
    r.stop = stop.status;
  }
  r.records = capture.lines();
  return r;
}

// Settings on a fixed clock, so the default G2 seed is known.
inline OptimisationSettings freshSettings(std::int64_t clock = 1) {
  OptimisationSettings s;
  s.secondsClock = [clock] { return clock; };
  return s;
}

}  // namespace tx4::test
