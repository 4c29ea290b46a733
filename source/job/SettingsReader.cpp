// The settings section loop, its dispatch by prefix, the FORMAT check, the
// reset and the four small keyword groups (CONTROL_, INPUT_, OUTPUT_,
// SOLVER_).
#include "job/SettingsReader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Stop.h"
#include "job/SettingsWords.h"

namespace tx4 {

namespace {

// What the section noticed so far, for its messages.
struct SectionNotes {
  std::uint64_t beginLine = 0;
  std::uint64_t lastWarnedLine = 0;  // one warning of an unknown word per line
  std::uint64_t dataBeginLine = 0;   // DATA_BEGIN taken for a word of the section
  std::uint64_t commentLine = 0;     // the last line whose first unknown word begins with #
  std::int32_t rangeAsRead[2] = {0, 0};  // INPUT_USE_SAMPLE_RANGE before the clamp
  // The line each settings word was last read on (settingsWords() order), 0
  // for a word not given.
  std::vector<std::uint64_t> wordLines = std::vector<std::uint64_t>(settingsWords().size(), 0);

  void noteRead(std::string_view word, std::uint64_t line) {
    if (const SettingsWord* w = findSettingsWord(word))
      wordLines[static_cast<std::size_t>(w - settingsWords().data())] = line;
  }
  std::uint64_t lineOf(std::string_view word) const {
    const SettingsWord* w = findSettingsWord(word);
    return w != nullptr ? wordLines[static_cast<std::size_t>(w - settingsWords().data())] : 0;
  }
};

// Routes one token by the ordered table of prefixes; the first that applies
// wins and its group reader's result becomes `status`. A token with none of
// the prefixes is ignored and leaves `status` as it is. Returns the prefix
// that routed the token, empty for an ignored one.
std::string_view dispatchToken(JobReader& unit, const std::string& token, OptimisationSettings& s, bool& status,
                               SectionNotes& notes) {
  const std::string_view t = token;
  if (t.starts_with("CO")) {
    status = READCONTROLKEYWORD(unit, t, s.control);
  } else if (t.starts_with("G2")) {
    status = READG2KEYWORD(unit, t, s.g2);
  } else if (t.starts_with("GA")) {
    status = READGAKEYWORD(unit, t, s.ga, s.kept);
  } else if (t.starts_with("IN")) {
    status = READINPUTKEYWORD(unit, t, s.control, s.kept);
    if (t == "INPUT_USE_SAMPLE_RANGE")
      std::copy_n(s.control.INPUT_USE_SAMPLE_RANGE.begin(), 2, notes.rangeAsRead);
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
  } else {
    return {};
  }
  for (std::string_view prefix : {"PENALTY_SAMP", "PENALTY_"})
    if (t.starts_with(prefix)) return prefix;
  return t.substr(0, 2);
}

std::string lineText(std::uint64_t line) { return "Line " + std::to_string(line) + ": "; }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A word that holds what looks like a blank but is none (a non-breaking
// space from a word processor) or another byte outside plain text.
std::string hiddenCharacters(std::string_view word) {
  if (word.find("\xC2\xA0") != std::string_view::npos)
    return " It holds a non-breaking space, which is no blank: write a plain blank there.";
  for (unsigned char c : word) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      return std::string(" It holds the byte ") + hex + ", which is no plain text.";
    }
  }
  return {};
}

// " Did you mean X?" for a word near a settings word, or one joined to its
// value by = or :, else nothing.
std::string suggestion(std::string_view word) {
  const std::string_view nearest = nearestSettingsWord(word);
  if (!nearest.empty()) return " Did you mean " + std::string(nearest) + "?" + hiddenCharacters(word);
  const std::string_view head = word.substr(0, word.find_first_of("=:"));
  if (head.size() < word.size() && findSettingsWord(head) != nullptr)
    return " Write " + std::string(head) + " and its values apart, with a blank between them.";
  const std::size_t hidden = word.find("\xC2\xA0");
  if (hidden != std::string_view::npos && findSettingsWord(word.substr(0, hidden)) != nullptr)
    return " It holds a non-breaking space, which is no blank: write a plain blank after " +
           std::string(word.substr(0, hidden)) + ".";
  return hiddenCharacters(word);
}

// What a failed value read of `keyword` (read on line `keywordLine`) met.
std::string valueFailure(const JobReader& unit, std::string_view keyword, std::uint64_t keywordLine) {
  const ValueReadFailure& f = unit.lastValueReadFailure();
  const std::string where = f.line != keywordLine ? " (line " + std::to_string(keywordLine) + ")" : std::string();
  if (f.endOfFile) {
    return lineText(f.line) + std::string(keyword) + where + " takes " + std::to_string(f.count) +
           (f.count == 1 ? " value" : " values") + ", and the job file ends after " + std::to_string(f.item) +
           " of them.";
  }
  std::string text = lineText(f.line) + std::string(keyword) + where;
  if (f.count == 1) {
    text += " takes " + std::string(f.expected) + ", not " + quoted(f.text) + ".";
  } else {
    text += " takes " + std::to_string(f.count) + " values; value " + std::to_string(f.item + 1) + " must be " +
            f.expected + ", not " + quoted(f.text) + ".";
  }
  // A keyword where a value was due: the line before held too few values.
  if (findSettingsWord(f.text) != nullptr && f.item > 0) text += " Too few values before it?";
  return text;
}

bool looksLikeValue(std::string_view token) {
  if (token.empty()) return false;
  const char c = token.front();
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ',' || c == '/' || c == '*') return true;
  double value = 0.0;
  return isJobReal(token, value);
}

// An unknown word is skipped, as are the numbers after it; a user is told
// once per line, with the setting meant when it is near one. A comment's
// words are read as any others.
void warnUnknownWord(const JobReader& unit, const std::string& token, SectionNotes& notes, bool write) {
  const std::uint64_t line = unit.tokenLine();
  if (looksLikeValue(token) || line == notes.lastWarnedLine) return;
  notes.lastWarnedLine = line;
  if (token == "DATA_BEGIN" && notes.dataBeginLine == 0) notes.dataBeginLine = line;
  if (token.starts_with('#')) {
    notes.commentLine = line;
    writeWarning(write, lineText(line) + "the settings take no comments, so " + token +
                            " and the words after it are read as settings. Remove the line.");
    return;
  }
  writeWarning(write, lineText(line) + token + " is no setting; it is skipped with the numbers after it." +
                          suggestion(token));
}

// Text left on the line of a keyword's values is not read.
void warnTextAfterValues(const JobReader& unit, std::string_view keyword, bool write) {
  const std::string text = textAfterValues(unit, keyword);
  if (!text.empty()) writeWarning(write, text);
}

// A range whose last line comes before its first is read from its first
// line to the last that INPUT_SAMPLE_COUNT gives.
void warnReversedRange(const JobReader& unit, const SectionNotes& notes, const ControlSettings& control) {
  const std::int32_t first = notes.rangeAsRead[0], last = notes.rangeAsRead[1];
  if (last < 1 || last >= first) return;
  writeWarning(control.CONTROL_WRITE_TO_STDOUT,
               lineText(unit.tokenLine()) + "INPUT_USE_SAMPLE_RANGE " + std::to_string(first) + " " +
                   std::to_string(last) + " gives its first sample line after its last, so the lines from " +
                   std::to_string(first) + " to INPUT_SAMPLE_COUNT are read. Write the first line first.");
}

// A value as short as it reads back the same (3.1505, not 3.150500).
std::string shortest(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// A coefficient whose lower limit lies above its upper one is searched
// between the two (G2 puts them in order; the classic algorithm steps from
// the first to the second), unless the classic algorithm holds it at its
// first limit (fewer than 2 values).
void noteReversedLimits(const OptimisationSettings& s, const SectionNotes& notes, std::vector<std::string>& out) {
  const ModelDefinition& m = s.model;
  const std::int32_t columns = m.MODEL_NUM_MINERALS_COLUMNS;
  const std::int32_t count = std::min(m.NNCCOEFFS, MAXCOEFFS);
  std::int32_t first = 0, reversed = 0;
  for (std::int32_t k = 1; columns > 0 && k <= count; ++k) {
    const auto at = static_cast<std::size_t>(k - 1);
    if (!(m.DDCPARMIN[at] > m.DDCPARMAX[at]) || (!s.g2.G2_USE_REAL_GENES && m.NNCPOSIBL[at] < 2)) continue;
    if (reversed++ == 0) first = k;
  }
  if (reversed == 0) return;
  const std::uint64_t minimumLine = notes.lineOf("MODEL_MINIMUM_VALUE");
  const std::uint64_t maximumLine = notes.lineOf("MODEL_MAXIMUM_VALUE");
  const std::uint64_t line = minimumLine > 0 ? minimumLine : maximumLine;
  const auto where = [line](std::uint64_t at) {
    return at == 0 ? std::string(" (not given)") : at == line ? std::string() : " (line " + std::to_string(at) + ")";
  };
  const std::int32_t row = (first - 1) / columns + 1, column = (first - 1) % columns + 1;
  const std::string rowName = row <= m.NNCLOGROWS ? "log " + std::to_string(row)
                                                  : "automatic row " + std::to_string(row - m.NNCLOGROWS);
  const auto at = static_cast<std::size_t>(first - 1);
  std::string text = lineText(line) + "coefficient " + std::to_string(first) + " (row " + std::to_string(row) + ", " +
                     rowName + "; column " + std::to_string(column) + ", mineral " + std::to_string(column) +
                     ") has its MODEL_MINIMUM_VALUE " + shortest(m.DDCPARMIN[at]) + where(minimumLine) +
                     " above its MODEL_MAXIMUM_VALUE " + shortest(m.DDCPARMAX[at]) + where(maximumLine) +
                     ", so it is searched between the two. Write the lower limit under MODEL_MINIMUM_VALUE.";
  if (reversed > 1)
    text += " So do " + std::to_string(reversed - 1) + (reversed == 2 ? " more coefficient." : " more coefficients.");
  out.push_back(std::move(text));
}

// The sizes of the search that its optimiser raises or lowers, each when
// written in the job: the generations and population (at least 1 each); for
// the classic algorithm the children of a mating (1 or 2; 1 with the
// micro-GA); for G2, which breeds from a population of 3 or more, the
// candidates kept (0 to the population less one) and those parents are drawn
// from (2 to the population).
void noteSearchSizes(const OptimisationSettings& s, const SectionNotes& notes, std::vector<std::string>& out) {
  const auto tell = [&](std::string_view word, std::int32_t value, const std::string& what) {
    const std::uint64_t line = notes.lineOf(word);
    if (line > 0)
      out.push_back(lineText(line) + std::string(word) + " " + std::to_string(value) + " is not taken: " + what);
  };
  const GaSettings& ga = s.ga;
  if (ga.GA_NUM_GENERATIONS < 1)
    tell("GA_NUM_GENERATIONS", ga.GA_NUM_GENERATIONS,
         "the search runs 1 generation at least, so it runs 1. Write the number of generations.");
  if (ga.GA_POPULATION_SIZE < 1)
    tell("GA_POPULATION_SIZE", ga.GA_POPULATION_SIZE,
         "a generation holds 1 candidate at least, so it holds 1. Write the number of candidates per generation.");
  const std::int32_t population = std::max(ga.GA_POPULATION_SIZE, 1);
  const std::string candidates = std::to_string(population);
  if (!s.g2.G2_USE_REAL_GENES) {
    const std::int32_t children = ga.GA_NUM_CHILDREN;
    if (ga.GA_USE_MICROGA > 0 && children != 1)
      tell("GA_NUM_CHILDREN", children, "with GA_USE_MICROGA a mating gives 1 child.");
    else if (ga.GA_USE_MICROGA <= 0 && (children < 1 || children > 2))
      tell("GA_NUM_CHILDREN", children,
           std::string("a mating gives 1 or 2 children, so it gives ") + (children < 1 ? "1" : "2") +
               ". Write 1 or 2.");
    return;
  }
  const std::int32_t keep = s.g2.G2_MIN_KEEP_INDIVS;
  if (keep < 0)
    tell("G2_MIN_KEEP_INDIVS", keep, "no candidate need be kept, so 0 is used. Write 0 or more.");
  else if (population >= 2 && keep >= population)
    tell("G2_MIN_KEEP_INDIVS", keep,
         "a generation keeps at most " + std::to_string(population - 1) + " of its " + candidates +
             " candidates, so that one at least is new. Write at most " + std::to_string(population - 1) + ".");
  if (population < 3) return;
  const std::int32_t use = s.g2.G2_MIN_USE_INDIVS;
  if (use < 2)
    tell("G2_MIN_USE_INDIVS", use, "parents are drawn from 2 candidates at least, so 2 is used. Write 2 or more.");
  else if (use > population)
    tell("G2_MIN_USE_INDIVS", use,
         "parents are drawn from the " + candidates + " candidates of a generation at most, so " + candidates +
             " is used. Write at most " + candidates + ".");
}

// What the settings as read do otherwise than a user may think, told once
// the section has ended and before the completion changes any of them.
std::vector<std::string> settingsNotices(const OptimisationSettings& s, const SectionNotes& notes) {
  std::vector<std::string> out;
  noteReversedLimits(s, notes, out);
  noteSearchSizes(s, notes, out);
  return out;
}

// Why the section failed at `token` (or at the end of the file when
// `token` is empty), for the lines after the failure record.
std::vector<std::string> sectionFailure(const JobReader& unit, const std::string& token, std::string_view prefix,
                                        bool valueFailed, const SectionNotes& notes) {
  // A section that ran into its sample data (the words after DATA_BEGIN, or
  // the end of the file) lacks its end.
  const std::string noEnd = notes.dataBeginLine == 0
                                ? std::string()
                                : " DATA_BEGIN on line " + std::to_string(notes.dataBeginLine) +
                                      " was read as a word of the settings: is SETTINGS_END missing or misspelt?";
  if (token.empty())
    return {"The job file ends before SETTINGS_END (the settings begin on line " + std::to_string(notes.beginLine) +
            ")." + noEnd};
  const std::uint64_t line = unit.tokenLine();
  // A word of a comment line is told as such, not as a misspelt setting.
  const std::string comment =
      line == notes.commentLine ? " It follows # on its line, and the settings take no comments: remove the line."
                                : std::string();
  if (valueFailed) {
    const bool commentValue = unit.lastValueReadFailure().text.starts_with('#');
    return {valueFailure(unit, token, line) +
            (commentValue ? " The settings take no comments: remove the # and the words after it." : comment) + noEnd};
  }
  if (const SettingsWord* word = findSettingsWord(token)) {
    return {lineText(line) + token + " cannot be taken: " +
            (word->refusal.empty() ? std::string("its values were refused") : std::string(word->refusal)) + "." +
            comment + noEnd};
  }
  return {lineText(line) + token + " is no setting, and a word that begins with " + std::string(prefix) +
          " in the settings must be one." + (comment.empty() ? suggestion(token) : comment) + noEnd};
}


// FORMAT: the value must be 348. An unreadable value counts as 0, so the
// message never shows a stale number and the stop is 20004 either way.
bool readFormat(JobReader& unit, const ControlSettings& control) {
  const std::uint64_t line = unit.tokenLine();
  std::int32_t format = 0;
  const bool ok = unit.READINT(format);
  if (!ok) format = 0;
  if (format != JOBFORMAT) {
    const std::string detail = ok ? lineText(line) + "this program reads jobs of FORMAT 348, not " +
                                        std::to_string(format) + "."
                                  : valueFailure(unit, "FORMAT", line);
    failJob(control.CONTROL_WRITE_TO_STDOUT, 20004,
            FreeRecord("*** TX4 Error: Wrong job format: ").integer(format).integer(JOBFORMAT),
            std::span<const std::string>(&detail, 1), true);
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

  SectionNotes notes;
  notes.beginLine = unit.tokenLine();
  bool status = true;
  bool endMark = false;
  std::string token;
  while (!endMark) {
    token.clear();
    const std::uint64_t failuresBefore = unit.valueReadFailures();
    const std::uint64_t readsBefore = unit.completedValueReads();
    std::string_view prefix = "FORMAT";
    if (!unit.READTOKEN(token, 64)) {
      status = false;
    } else if (token == "SETTINGS_END") {
      endMark = true;
    } else if (token == "FORMAT") {
      status = readFormat(unit, settings.control);
    } else {
      prefix = dispatchToken(unit, token, settings, status, notes);
      if (prefix.empty()) warnUnknownWord(unit, token, notes, settings.control.CONTROL_WRITE_TO_STDOUT);
      if (status && token == "INPUT_USE_SAMPLE_RANGE") warnReversedRange(unit, notes, settings.control);
    }
    if (!status) {
      const std::vector<std::string> why =
          sectionFailure(unit, token, prefix, unit.valueReadFailures() != failuresBefore, notes);
      failJob(settings.control.CONTROL_WRITE_TO_STDOUT, 20005,
              FreeRecord("*** TX4 Error: Read optimization settings failed: ").logical(status).logical(endMark), why,
              true);
    }
    if (!prefix.empty() && unit.completedValueReads() != readsBefore) {
      notes.noteRead(token, unit.tokenLine());
      warnTextAfterValues(unit, token, settings.control.CONTROL_WRITE_TO_STDOUT);
    }
  }
  const std::vector<std::string> notices = settingsNotices(settings, notes);
  COMPLETEOPTIMIZATIONSETTINGS(settings);
  for (const std::string& notice : notices) writeWarning(settings.control.CONTROL_WRITE_TO_STDOUT, notice);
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
