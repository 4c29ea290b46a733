// The settings section loop, its dispatch by prefix, the FORMAT check, the
// reset and the four small keyword groups (CONTROL_, INPUT_, OUTPUT_,
// SOLVER_).
#include "job/SettingsReader.h"

#include <algorithm>
#include <string>

#include "core/Stop.h"

namespace tx4 {

namespace {

// Routes one token by the ordered table of prefixes; the first that applies
// wins and its group reader's result becomes `status`. A token with none of
// the prefixes is ignored and leaves `status` as it is.
void dispatchToken(JobReader& unit, const std::string& token, OptimisationSettings& s, bool& status) {
  const std::string_view t = token;
  if (t.starts_with("CO")) {
    status = READCONTROLKEYWORD(unit, t, s.control);
  } else if (t.starts_with("G2")) {
    status = READG2KEYWORD(unit, t, s.g2);
  } else if (t.starts_with("GA")) {
    status = READGAKEYWORD(unit, t, s.ga, s.kept);
  } else if (t.starts_with("IN")) {
    status = READINPUTKEYWORD(unit, t, s.control, s.kept);
    // After every "IN" token, known or not, read or not.
    CLAMPSAMPLERANGE(s.control, s.kept.marks);
  } else if (t.starts_with("ME")) {
    status = READMETRICKEYWORD(unit, t, s.metric);
  } else if (t.starts_with("MO")) {
    status = READMODELKEYWORD(unit, t, s.model, s.kept, s.control);
  } else if (t.starts_with("OU")) {
    status = READOUTPUTKEYWORD(unit, t, s.control);
  } else if (t.starts_with("PENALTY_SAMP")) {
    status = READSAMPLEPENALTYKEYWORD(unit, t, s.penalties);
  } else if (t.starts_with("PENALTY_")) {
    status = READMODELPENALTYKEYWORD(unit, t, s.penalties);
  } else if (t.starts_with("SE")) {
    status = READSEISMICKEYWORD(unit, t, s.seismic, s.kept);
  } else if (t.starts_with("SO")) {
    status = READSOLVERKEYWORD(unit, t, s.solver);
  } else if (t.starts_with("ST")) {
    status = READSTATICKEYWORD(unit, t, s.statics, s.model.MODEL_NUM_MINERALS_COLUMNS);
  }
}

// FORMAT: the value must be 348. An unreadable value counts as 0, so the
// message never shows a stale number and the stop is 20004 either way.
bool readFormat(JobReader& unit, const ControlSettings& control) {
  std::int32_t format = 0;
  const bool ok = unit.READINT(format);
  if (!ok) format = 0;
  if (format != JOBFORMAT) {
    failJob(control.CONTROL_WRITE_TO_STDOUT, 20004,
                        FreeRecord("*** TX4 Error: Wrong job format: ").integer(format).integer(JOBFORMAT), true);
  }
  return ok;
}

void resetMatrices(ModelMatrices& m) {
  std::fill(m.DDCCOFMATRIX.begin(), m.DDCCOFMATRIX.end(), 0.0);
  std::fill(m.DDCLNDMATRIX.begin(), m.DDCLNDMATRIX.end(), 0.0);
  std::fill(m.DDCMDLMATRIX.begin(), m.DDCMDLMATRIX.end(), 0.0);
  std::fill(m.IICMDLNEEDSLNK.begin(), m.IICMDLNEEDSLNK.end(), 0);
  std::fill(m.DDCMDLMNRLRPQ.begin(), m.DDCMDLMNRLRPQ.end(), 0.0);
  std::fill(m.DDCMDLMKMUCDNX.begin(), m.DDCMDLMKMUCDNX.end(), 0.0);
}

}  // namespace

bool READOPTIMIZATIONSETTINGS(JobReader& unit, OptimisationSettings& settings) {
  RESETOPTIMIZATIONSETTINGS(settings);
  if (!unit.FINDKEYWORD("SETTINGS_BEGIN")) return false;

  bool status = true;
  bool endMark = false;
  std::string token;
  while (!endMark) {
    token.clear();
    if (!unit.READTOKEN(token, 64)) {
      status = false;
    } else if (token == "SETTINGS_END") {
      endMark = true;
    } else if (token == "FORMAT") {
      status = readFormat(unit, settings.control);
    } else {
      dispatchToken(unit, token, settings, status);
    }
    if (!status) {
      failJob(settings.control.CONTROL_WRITE_TO_STDOUT, 20005,
                          FreeRecord("*** TX4 Error: Read optimization settings failed: ").logical(status).logical(endMark),
                          true);
    }
  }
  COMPLETEOPTIMIZATIONSETTINGS(settings);
  return true;
}

void RESETOPTIMIZATIONSETTINGS(OptimisationSettings& settings) {
  settings.control = ControlSettings{};
  settings.solver = SolverSettings{};
  settings.metric = MetricSettings{};
  settings.penalties = PenaltyTable{};
  settings.ga = GaSettings{};
  settings.g2 = G2Settings{};
  const SecondsClock& clock = settings.secondsClock ? settings.secondsClock : SecondsClock(wallClockSeconds);
  // The seed is a 32-bit value; the clock reading is cut to its low 32 bits.
  settings.g2.G2_RANDOM_NUMBER_SEED = static_cast<std::int32_t>(clock());
  settings.model = ModelDefinition{};
  settings.statics = StaticData{};
  settings.seismic = SeismicSettings{};
  resetMatrices(settings.matrices);
}

bool READCONTROLKEYWORD(JobReader& unit, std::string_view token, ControlSettings& control) {
  if (token == "CONTROL_LISTEN_ON_STDIN") return unit.READLOGICAL(control.CONTROL_LISTEN_ON_STDIN);
  if (token == "CONTROL_WRITE_TO_STDOUT") return unit.READLOGICAL(control.CONTROL_WRITE_TO_STDOUT);
  if (token == "CONTROL_USE_CUDA_DEVICE") {
    const bool ok = unit.READINT(control.CONTROL_USE_CUDA_DEVICE);
    // Only the sign of the request counts; taken from the value held even
    // after a failed read.
    control.BBCCUDAINUSE = control.CONTROL_USE_CUDA_DEVICE >= 0;
    return ok;
  }
  return false;
}

bool READINPUTKEYWORD(JobReader& unit, std::string_view token, ControlSettings& control, PersistentSettings& kept) {
  SettingsPairingMarks& marks = kept.marks;
  if (token == "INPUT_SAMPLE_COUNT") {
    const bool ok = unit.READINT(control.INPUT_SAMPLE_COUNT);
    marks.sampleCountRead = true;
    marks.samplePairShared = true;
    return ok;
  }
  if (token == "INPUT_WELL_COUNT") return unit.READINT(kept.INPUT_WELL_COUNT);
  if (token == "INPUT_USE_SAMPLE_RANGE") {
    const bool ok = unit.READINTARRAY(2, control.INPUT_USE_SAMPLE_RANGE);
    marks.sampleRangeRead = true;
    marks.samplePairShared = true;
    return ok;
  }
  return false;
}

void CLAMPSAMPLERANGE(ControlSettings& control, SettingsPairingMarks& marks) {
  if (!(marks.sampleCountRead && marks.sampleRangeRead && marks.samplePairShared)) return;
  marks.sampleCountRead = false;
  marks.sampleRangeRead = false;
  marks.samplePairShared = false;
  std::int32_t& first = control.INPUT_USE_SAMPLE_RANGE[0];
  std::int32_t& last = control.INPUT_USE_SAMPLE_RANGE[1];
  if (first < 1) first = 1;
  const std::int32_t capped = std::min(last, control.INPUT_SAMPLE_COUNT);
  last = capped >= first ? capped : control.INPUT_SAMPLE_COUNT;
}

bool READOUTPUTKEYWORD(JobReader& unit, std::string_view token, ControlSettings& control) {
  if (token == "OUTPUT_DIAGNOSTICS") return unit.READTEXT(control.OUTPUT_DIAGNOSTICS, 1024);
  if (token == "OUTPUT_PROGRESS") return unit.READTEXT(control.OUTPUT_PROGRESS, 1024);
  if (token == "OUTPUT_RESULTS") return unit.READTEXT(control.OUTPUT_RESULTS, 1024);
  return false;
}

bool READSOLVERKEYWORD(JobReader& unit, std::string_view token, SolverSettings& solver) {
  if (token == "SOLVER_CONSTRAINT_LOOPS") return unit.READREAL(solver.SOLVER_CONSTRAINT_LOOPS);
  if (token == "SOLVER_MIN_NONZERO_COLS") return unit.READINT(solver.SOLVER_MIN_NONZERO_COLS);
  if (token == "SOLVER_DOUBLE_TRUNCATE&SCALE") return unit.READLOGICAL(solver.SOLVER_DOUBLE_TRUNCATE_AND_SCALE);
  if (token == "SOLVER_ACCEPT_FIRST_VALID") return unit.READLOGICAL(solver.SOLVER_ACCEPT_FIRST_VALID);
  return false;
}

}  // namespace tx4
