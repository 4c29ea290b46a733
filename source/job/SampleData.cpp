/*
 * Reads the sample lines that follow DATA_BEGIN into the job arrays and explains in words how that
 * reading went. READSAMPLEDATA takes one sample at a time: it groups it into a well, stores its
 * values by the positions of LineLayout and feeds the row accumulators. After the last line it
 * finishes the row statistics and tolerances and, with seismic modelling, sets the trace lengths
 * from the well table. What it meets on the way goes into a SampleDataReport, which
 * sampleDataMessages later turns into text. That function derives the line layout again, so it
 * needs the same settings.
 */
#include "job/SampleData.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "evaluation/SampleRockPhysics.h"
#include "core/MissingValues.h"
#include "job/RowStatistics.h"

namespace tx4 {

namespace {

// sampleDataMessages spells this figure out in its text, so the two change together.
constexpr double SLOW_SAMPLE_SECONDS = 30.0;
// A flag must lie above this; exactly 0.5 leaves the sample out. The figure also stands in the
// text of sampleDataMessages.
constexpr double METRIC_FLAG_THRESHOLD = 0.5;
constexpr double ROW_TOLERANCE_ASKED = -1e-7;  // a line tolerance below this asks for the row tolerance
// Has to stay below -1e-7: FINISHROWSTATISTICS replaces such per-sample tolerances with the row
// tolerance, which for synthetic rows is known only once all samples are in.
constexpr double SYNTHETIC_TOLERANCE_PENDING = -1.0;

// Both limits are exact as doubles, so range tests against them before a cast have no rounding
// gap.
constexpr double INT32_LOW = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double INT32_HIGH = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// Positions on a sample line (0-based) for the layout of one model.
struct LineLayout {
  // Counts of static values, logs and automatic-row values. Both users clamp them to 0 or more, so
  // no position falls before the fixed ones.
  int S = 0, L = 0, A = 0;
  // Eleven values are fixed: the nine leading ones, the depth and the metric flag. With S = 2, L =
  // 3, A = 1 a line has 20 values: statics at 9 and 10, depth at 11, logs at 12 to 14, flag at 15,
  // tolerances at 16 to 18 and the automatic-row value at 19.
  int values() const { return 11 + S + 2 * L + A; }
  int staticValue(int k) const { return 8 + k; }         // k = 1..S
  int depth() const { return 9 + S; }
  int logValue(int r) const { return 9 + S + r; }        // r = 1..L
  int metricFlag() const { return 10 + S + L; }
  int logTolerance(int r) const { return 10 + S + L + r; }
  int autoValue(int k) const { return 10 + S + 2 * L + k; }  // k = 1..A
};

template <typename T>
void zero(JobArray<T>& array) {
  std::fill(array.vector().begin(), array.vector().end(), T{});
}

// The most samples every per-sample array the reader writes can hold.
std::int64_t storableSamples(const JobArrays& a, bool seismic, int S) {
  // Starts from one array's size and lets each further array lower it, so the smallest decides and
  // no write of the reading loop passes an end.
  std::int64_t n = static_cast<std::int64_t>(a.DDCSAMPWELL.size());
  const auto limit = [&n](std::size_t size) { n = std::min<std::int64_t>(n, static_cast<std::int64_t>(size)); };
  limit(a.DDCSAMPMDL.size());
  limit(a.DDCSAMPDEP.size());
  limit(a.IICSAMPMTRC.size());
  limit(a.DDCSAMPDATA.cols());
  limit(a.DDCSAMPTOLS.cols());
  // A static table with fewer than S rows cannot take a whole sample, so it brings the capacity
  // down to 0.
  if (S > 0) limit(a.DDCSTCDATA.rows() >= static_cast<std::size_t>(S) ? a.DDCSTCDATA.cols() : 0);
  // The seismic arrays are written only when seismic modelling is on; otherwise their size must
  // not limit the count.
  if (seismic) {
    limit(a.DDCSEISDEPTH.size());
    limit(a.DDCSEISTIME.size());
    limit(a.DDCSEISINPUT.size());
  }
  return n;
}

// True when the text begins with a value of a sample line.
bool startsWithValue(std::string_view text) {
  // Without a separator `end` is npos and the whole text is tested.
  const std::size_t end = text.find_first_of(" \t,/");
  double value = 0.0;
  return isJobReal(text.substr(0, end), value);
}

// The first sample whose values run on to another line, and the first whose
// line holds more than a sample's values.
void noteSampleLines(const ValueReadSpan& span, std::int64_t j, SampleDataReport& r) {
  // The counters rise for every such sample, but the details are kept from the first alone. A
  // sample that runs on is noted only as short, even when text follows its last value.
  if (span.lastLine != span.firstLine) {
    if (r.shortSamples++ == 0) {
      r.shortSample = j;
      r.shortLine = span.firstLine;
      r.shortValues = span.valuesOnFirstLine;
      r.shortLastLine = span.lastLine;
      r.shortRest = !span.textAfter.empty();
    }
  } else if (!span.textAfter.empty()) {
    if (r.longSamples++ == 0) {
      r.longSample = j;
      r.longLine = span.lastLine;
      r.longText = span.textAfter;
      r.longCommaNumber = span.commaNumber;
    }
  }
}

// Once the count has ended the data: a line of values after it, other than
// a terminator line, is a sample line that is not read.
void noteMoreSampleLines(JobReader& unit, SampleDataReport& r) {
  std::string next;
  std::uint64_t line = 0;
  if (!unit.peekNextText(next, line) || !startsWithValue(next)) return;
  // Applies the reader's terminator rule to the text alone: only four leading negative values make
  // a terminator. A line "-1 -1 -1 -1" is therefore not reported, while "3 0 0 0" is.
  int negative = 0, fields = 0;
  std::size_t at = 0;
  while (fields < 4 && at < next.size()) {
    const std::size_t begin = next.find_first_not_of(" \t,", at);
    if (begin == std::string::npos) break;
    const std::size_t end = std::min(next.find_first_of(" \t,/", begin), next.size());
    double value = 0.0;
    if (!isJobReal(std::string_view(next).substr(begin, end - begin), value)) break;
    // Converted before the sign test, as the reading loop does, so that both judge a null value
    // alike.
    NULLTOIEEE(value);
    ++fields;
    if (value < 0.0) ++negative;
    at = end;
    // A slash ends the values, so with fewer than four fields before it the line cannot be a
    // terminator.
    if (at < next.size() && next[at] == '/') break;
  }
  if (negative < 4) r.moreDataLine = line;
}

// What value `position` (1-based) of a sample line holds.
std::string valueName(const LineLayout& layout, int position) {
  // The tests run in rising order and each relies on those before it. With S = 0 and L = 5,
  // position 10 is the depth, 11 to 15 are the logs, 16 is the metric flag and 17 to 21 are the
  // tolerances.
  const int p = position - 1;
  if (p == 0) return "the well number";
  if (p == 2) return "the carried value";
  if (p == 6) return "the seismic depth";
  if (p == 7) return "the seismic time";
  if (p == 8) return "the seismic amplitude";
  if (p < 9) return "a reserved value";
  if (p < layout.depth()) return "static value " + std::to_string(p - 8);
  if (p == layout.depth()) return "the depth";
  if (p < layout.metricFlag()) return "log " + std::to_string(p - layout.depth());
  if (p == layout.metricFlag()) return "the metric flag";
  if (p <= layout.logTolerance(layout.L)) return "the tolerance of log " + std::to_string(p - layout.metricFlag());
  return "automatic-row value " + std::to_string(p - layout.logTolerance(layout.L));
}

// "22 values (11, 2 x 5 for the logs and their tolerances, 1 automatic-row value)"
std::string valuesText(const LineLayout& layout) {
  std::string text = std::to_string(layout.values()) + " values (11";
  if (layout.S > 0) text += ", " + std::to_string(layout.S) + " static";
  text += ", 2 x " + std::to_string(layout.L) + " for the logs and their tolerances";
  if (layout.A > 0)
    text += ", " + std::to_string(layout.A) + (layout.A == 1 ? " automatic-row value" : " automatic-row values");
  return text + ")";
}

std::string lineText(std::uint64_t line) { return "Line " + std::to_string(line) + ": "; }

// A slash ends a sample's values: the rest read 0, which takes the sample
// out of the search and gives its logs weight 1 (a tolerance of 1e-7 or
// less on a sample line counts the misfit in the log's units).
std::string slashText(const LineLayout& layout, const SampleDataReport& r) {
  // `read` is both the number of values given and the 0-based position of the first one missing,
  // so the flag is missing when `read` is at or below its position.
  const int read = r.slashValues;  // positions read..values()-1 (0-based) are 0
  std::vector<std::string> effects;
  if (read <= layout.metricFlag()) effects.push_back("the sample is out of the search");
  // Number of the first log whose tolerance is missing. With S = 0 and L = 5, a slash after 18
  // values gives 18 - 15 = 3, so logs 3 to 5 are named; a slash before the tolerances gives 1, and
  // one after 21 values gives 6, which names none.
  const int firstTolerance = std::max(1, read - layout.logTolerance(0));
  if (firstTolerance <= layout.L) {
    const std::string logs = firstTolerance == 1         ? std::string("its logs")
                             : firstTolerance == layout.L ? "log " + std::to_string(layout.L)
                                                          : "logs " + std::to_string(firstTolerance) + " to " +
                                                                std::to_string(layout.L);
    effects.push_back("tolerances of 0 count the misfit of " + logs + " in their own units (weight 1)");
  }
  std::string text = lineText(r.slashLine) + "sample " + std::to_string(r.slashSample) + " ends with a slash after " +
                     std::to_string(read) + " of the " + valuesText(layout) + " a sample takes, so the rest, from " +
                     valueName(layout, read + 1) + " on, read 0";
  for (std::size_t i = 0; i < effects.size(); ++i) text += (i == 0 ? ": " : ", and ") + effects[i];
  return text + ". Write every value in place of the slash.";
}

}  // namespace

// `ok` and `stored` are the result of READSAMPLEDATA and the number of samples it kept. Remarks on
// single lines come first, then how the data ended, then the cause of a failure that the ending
// does not explain.
std::vector<std::string> sampleDataMessages(const SampleDataReport& r, const OptimisationSettings& settings,
                                            std::int64_t stored, bool ok) {
  using End = SampleDataReport::End;
  // The same clamps as in READSAMPLEDATA, so that positions named here are those that were read.
  const LineLayout layout{std::max(settings.statics.STATIC_NUM_COLS, 0), std::max(settings.model.NNCLOGROWS, 0),
                          std::max(settings.model.NNCAUTOROWS, 0)};
  const std::int64_t c = settings.control.INPUT_SAMPLE_COUNT;
  const std::int64_t f = settings.control.INPUT_USE_SAMPLE_RANGE[0];
  const std::int64_t l = settings.control.INPUT_USE_SAMPLE_RANGE[1];
  std::vector<std::string> out;
  if (r.hiddenLine != 0)
    out.push_back(lineText(r.hiddenLine) + "DATA_BEGIN ends the line before, so this line is passed over, not read "
                  "as a sample. Write a blank or a word after DATA_BEGIN.");
  // Takes the count without the sample already described: with 3 short samples it is given 2 and
  // adds "So do 2 more samples."
  const auto more = [](std::int64_t others, std::string_view what) {
    // `what` is plural; one more takes it without its last letter.
    if (others == 1) what.remove_suffix(1);
    return others > 0 ? (others == 1 ? " So does " : " So do ") + std::to_string(others) + " more " + std::string(what) + "."
                      : std::string();
  };
  if (r.shortSamples > 0)
    out.push_back(lineText(r.shortLine) + "sample " + std::to_string(r.shortSample) + " holds " +
                  std::to_string(r.shortValues) + " of the " + valuesText(layout) +
                  " a sample takes; it takes the rest from line " + std::to_string(r.shortLastLine) +
                  (r.shortRest ? ", and the values after them there are not read." : ".") +
                  more(r.shortSamples - 1, "samples"));
  if (r.longSamples > 0)
    out.push_back(lineText(r.longLine) + "sample " + std::to_string(r.longSample) + " holds more than the " +
                  valuesText(layout) + " a sample takes; \"" + r.longText + "\" after them is not read." +
                  commaNumberAdvice(r.longCommaNumber) +
                  more(r.longSamples - 1, "sample lines"));
  if (r.slashSamples > 0) out.push_back(slashText(layout, r) + more(r.slashSamples - 1, "samples"));

  // Cleared by the endings that do not themselves say why the read failed; the block after the
  // switch then looks for the cause.
  bool explained = true;
  std::string ending = "The sample data ends at line " + std::to_string(r.endLine) + " after " +
                       std::to_string(r.linesRead) + " sample lines, where INPUT_SAMPLE_COUNT gives " +
                       std::to_string(c) +
                       (l > 0 ? " and INPUT_USE_SAMPLE_RANGE asks for lines " + std::to_string(f) + " to " +
                                    std::to_string(l)
                              : std::string()) +
                       ": ";
  // Data that ends after the range asked for, before INPUT_SAMPLE_COUNT
  // lines, lacks nothing: the count is then only the most lines read.
  const bool rangeComplete = ok && l > 0 && r.linesRead >= l;
  switch (r.end) {
    case End::noDataBegin:
      out.push_back("No line that begins with DATA_BEGIN follows SETTINGS_END." + r.nearMiss);
      break;
    case End::noCount:
      out.push_back("INPUT_SAMPLE_COUNT is " + std::to_string(c) +
                    ", so no sample line is read. Give the number of sample lines.");
      break;
    case End::count:
      if (r.moreDataLine != 0)
        out.push_back("INPUT_SAMPLE_COUNT is " + std::to_string(c) + ", but the sample lines go on: line " +
                      std::to_string(r.moreDataLine) + " and those after it are not read.");
      explained = false;
      break;
    case End::capacity:
      explained = false;
      break;
    case End::clock:
      if (rangeComplete) break;
      out.push_back(ending + "the next sample took more than 30 seconds to arrive.");
      break;
    case End::terminator:
      if (rangeComplete) break;
      out.push_back(ending + "the first four values of this line are negative, which ends the data.");
      break;
    case End::endOfFile:
      if (rangeComplete) break;
      // `item` counts from 0, so here it equals the number of values read before the file ended.
      // `linesRead` holds whole samples only, hence the 1 added for the broken one.
      if (r.failure.item > 0)
        out.push_back(ending + "the job file ends within sample " + std::to_string(r.linesRead + 1) + ", after " +
                      std::to_string(r.failure.item) + " of the " + valuesText(layout) + " a sample takes.");
      else
        out.push_back(ending + "the job file ends there.");
      break;
    case End::badValue:
      if (rangeComplete) break;
      out.push_back(ending + "value " + std::to_string(r.failure.item + 1) + " of sample " +
                    std::to_string(r.linesRead + 1) + ", " + valueName(layout, r.failure.item + 1) + ", is \"" +
                    r.failure.text + "\", not a number.");
      break;
    // No 1 is added to the sample number here: the line was read whole and already counted before
    // its well number was refused.
    case End::wellNumber:
      out.push_back(lineText(r.endLine) + "the well number of sample " + std::to_string(r.linesRead) +
                    " (its first value) is missing or not a whole number of 32 bits.");
      break;
  }
  if (!ok && !explained) {
    // The well count is compared first because READSAMPLEDATA does not lay out the traces at all
    // when it differs.
    const std::int32_t W = settings.kept.INPUT_WELL_COUNT;
    if (settings.seismic.SEISMIC_MODEL_AMPLITUDE && r.wells != W)
      out.push_back("The sample data holds " + std::to_string(r.wells) +
                    " wells (runs of samples with one well number), but INPUT_WELL_COUNT is " + std::to_string(W) +
                    "; with seismic modelling they must agree.");
    else if (settings.seismic.SEISMIC_MODEL_AMPLITUDE)
      out.push_back("The seismic traces cannot be laid out: SEISMIC_SAMPLE_INTERVAL must be above 0, and every "
                    "well needs a seismic time on its samples.");
    else
      out.push_back("The sample data ends after " + std::to_string(stored) + " samples stored.");
  }
  // A search over no sample scores every candidate as not a number.
  if (ok && stored > 0 && r.metricSamples == 0)
    out.push_back("No sample counts in the search: the metric flag (value " +
                  std::to_string(layout.metricFlag() + 1) + " of a sample line) is 0.5 or less on all " +
                  std::to_string(stored) + ", so every score and mean is not a number. Flag 1 the samples with "
                  "every log.");
  return out;
}

// Comes from the system clock, which may be set while the program runs, so the difference of two
// readings can be negative.
double wallClockFractionalSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A valid range decides alone, both ends included: 101 to 150 gives 50 whatever the count is.
// Without one, the count applies, with a negative count taken as 0.
std::int64_t SAMPLECAPACITY(const ControlSettings& control) {
  const std::int64_t first = control.INPUT_USE_SAMPLE_RANGE[0];
  const std::int64_t last = control.INPUT_USE_SAMPLE_RANGE[1];
  if (first >= 1 && first <= last) return last - first + 1;
  return std::max<std::int64_t>(control.INPUT_SAMPLE_COUNT, 0);
}

// Leaves `number` unchanged when it returns false.
bool roundWellNumber(double value, std::int32_t& number) {
  if (!ISFINITE(value)) return false;
  // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  const double rounded = value >= 0.0 ? std::trunc(value + 0.5) : std::trunc(value - 0.5);
  // Tested after rounding and before the cast, since casting a double outside the range is
  // undefined. 2147483647.4 still passes; 2147483647.5 rounds up to 2147483648 and is refused.
  if (rounded < INT32_LOW || rounded > INT32_HIGH) return false;
  number = static_cast<std::int32_t>(rounded);
  return true;
}

// A well is a run of neighbouring samples with the same rounded number, so 5, 5, 7, 5 makes three
// wells. Table columns 1 to 3 hold the first sample, the last sample and the count, and column 5
// the number; column 4 is left to LAYOUTSEISMICTRACES. A refused number changes nothing.
bool WellGrouping::add(std::int32_t s, double wellValue, JobArrays& arrays) {
  std::int32_t w = 0;
  if (!roundWellNumber(wellValue, w)) return false;
  auto& table = arrays.IICWELLINFO;
  // Until a first well exists `number_` describes none, so the first sample must open one whatever
  // its number.
  if (wells_ >= 1 && w == number_) {
    ++count_;
    // Wells beyond the table are still counted, though not written, so that the total can be
    // compared with the expected number.
    if (static_cast<std::size_t>(wells_) <= table.rows()) {
      table(wells_, 2) = s;
      table(wells_, 3) = count_;
    }
  } else {
    ++wells_;
    number_ = w;
    count_ = 1;
    if (static_cast<std::size_t>(wells_) <= table.rows()) {
      table(wells_, 1) = s;
      table(wells_, 2) = s;
      table(wells_, 3) = 1;
      table(wells_, 5) = w;
    }
  }
  arrays.NNCMAXDPTHSAMPS = std::max(arrays.NNCMAXDPTHSAMPS, count_);
  return true;
}

// Fills column 4 of the well table and the longest trace length. With seismic modelling off it
// succeeds with a length of 0. On a failure the wells before the failing one keep the lengths
// already written.
bool LAYOUTSEISMICTRACES(bool seismicOn, std::int32_t wells, double interval, JobArrays& arrays) {
  arrays.NNCMAXTRACELEN = 0;
  if (!seismicOn) return true;
  // The interval divides below, so zero, negative and non-finite values are refused.
  if (!ISFINITE(interval) || !(interval > 0.0)) return false;
  auto& table = arrays.IICWELLINFO;
  if (wells < 0 || static_cast<std::size_t>(wells) > table.rows()) return false;
  const std::int64_t stored = std::min<std::int64_t>(arrays.NNCSAMPLES, static_cast<std::int64_t>(arrays.DDCSEISTIME.size()));
  for (std::int32_t i = 1; i <= wells; ++i) {
    const std::int32_t first = table(i, 1), last = table(i, 2);
    // The sample range is checked before it indexes DDCSEISTIME, and it must lie within the
    // samples stored.
    if (first < 1 || last < first || last > stored) return false;
    double tmin = std::numeric_limits<double>::infinity();
    double tmax = -std::numeric_limits<double>::infinity();
    for (std::int32_t s = first; s <= last; ++s) {
      const double t = arrays.DDCSEISTIME(static_cast<std::size_t>(s));
      if (std::isnan(t)) continue;
      if (t < tmin) tmin = t;
      if (t > tmax) tmax = t;
    }
    // Without a single usable time the bounds keep their infinite starting values, and the
    // comparison fails.
    if (!(tmin <= tmax)) return false;
    // Counts both ends: times from 1000 to 1100 at an interval of 2 give 50 + 1 = 51 samples, and
    // an end at 1101 still gives 51.
    const double length = std::floor((tmax - tmin) / interval) + 1.0;
    // Must come before the cast; an infinite time also ends here, through a length that is not
    // finite.
    if (!ISFINITE(length) || length > INT32_HIGH) return false;
    table(i, 4) = static_cast<std::int32_t>(length);
    arrays.NNCMAXTRACELEN = std::max(arrays.NNCMAXTRACELEN, table(i, 4));
  }
  return true;
}

// Two counts run side by side: `j` is the number of sample lines read, NNCSAMPLES the number
// stored. They differ once lines outside the range asked for are passed over. The arrays are
// cleared at the start, so earlier samples are lost even when the read fails.
bool READSAMPLEDATA(JobReader& unit, OptimisationSettings& settings, JobArrays& a, const SampleClock& clock,
                    SampleDataReport* report) {
  // Stands in when the caller wants no report, so the code below writes to `r` without testing for
  // null.
  SampleDataReport unreported;
  SampleDataReport& r = report != nullptr ? *report : unreported;
  r = SampleDataReport{};
  r.end = SampleDataReport::End::capacity;  // until the data is found
  ModelDefinition& model = settings.model;
  const bool seismic = settings.seismic.SEISMIC_MODEL_AMPLITUDE;
  const LineLayout layout{std::max(settings.statics.STATIC_NUM_COLS, 0), std::max(model.NNCLOGROWS, 0),
                          std::max(model.NNCAUTOROWS, 0)};
  const int R = std::clamp(model.NNCMDLROWS, 0, MAXMODELROWS);
  const std::int64_t c = settings.control.INPUT_SAMPLE_COUNT;
  const std::int64_t f = settings.control.INPUT_USE_SAMPLE_RANGE[0];
  const std::int64_t l = settings.control.INPUT_USE_SAMPLE_RANGE[1];

  // Set-up.
  a.NNCSAMPLES = 0;
  a.NNCMTRCSAMPLES = 0;
  a.NNCMAXDPTHSAMPS = 0;
  for (auto* x : {&a.DDCSAMPDATA, &a.DDCSAMPTOLS, &a.DDCSAMPWELL, &a.DDCSAMPMDL, &a.DDCSAMPDEP, &a.DDCSAMPMIN,
                  &a.DDCSAMPMAX, &a.DDCSAMPAVG})
    zero(*x);
  zero(a.IICSAMPMTRC);
  zero(a.IICWELLINFO);
  // DDCSEISTIME and DDCSEISDEPTH are not cleared here, so only their first NNCSAMPLES values
  // belong to this read.
  if (seismic) zero(a.DDCSEISINPUT);
  if (layout.S > 0) zero(a.DDCSTCDATA);
  RowAccumulators acc;

  // Every row the model has must fit the row tables; the completion makes
  // sure of it, so this only guards against arrays made for another model.
  if (a.DDCSAMPDATA.rows() < static_cast<std::size_t>(R) || a.DDCSAMPTOLS.rows() < static_cast<std::size_t>(R) ||
      a.DDCSAMPMIN.size() < static_cast<std::size_t>(R) || model.NNCLOGROWS + model.NNCAUTOROWS > R)
    return false;

  // At least 11, so the four values of the terminator test and the fixed positions always exist in
  // DDLINE.
  const int n = layout.values();
  r.values = n;
  // The returns before the loop leave the model's tolerances as given, since FINISHROWSTATISTICS,
  // which rewrites them, runs only after it.
  if (!unit.FINDKEYWORD("DATA_BEGIN")) {
    r.end = SampleDataReport::End::noDataBegin;
    r.nearMiss = nearMissAdvice(unit, "DATA_BEGIN");
    return false;
  }
  if (unit.lineNumber() != unit.tokenLine()) {
    // DATA_BEGIN ended its line: the whole next line is passed over.
    std::string next;
    std::uint64_t line = 0;
    if (unit.peekNextText(next, line) && line == unit.lineNumber() && startsWithValue(next)) r.hiddenLine = line;
  }
  if (!unit.skipRestOfRecord()) {
    r.end = SampleDataReport::End::endOfFile;
    r.endLine = unit.lineNumber() - 1;
    return false;
  }

  const std::int64_t capacity = storableSamples(a, seismic, layout.S);
  std::vector<double> DDLINE(static_cast<std::size_t>(n));
  // The spans look straight into the arrays' storage, so the arrays must not be resized while the
  // loop runs.
  SampleValues view{std::span<double>(a.DDCSAMPDATA.vector()), static_cast<std::int32_t>(a.DDCSAMPDATA.rows()),
                    std::span<const double>(a.DDCSTCDATA.vector()),
                    static_cast<std::int32_t>(a.DDCSTCDATA.rows()), 0};
  const int L = layout.L, A = layout.A;
  // Rows are ordered logs, automatic rows, synthetic rows: 1 to L, L + 1 to L + A, and from here
  // to R.
  const int firstSynthetic = L + A + 1;
  WellGrouping wells;
  bool refused = false;

  std::int64_t j = 0;
  // Takes `j` as it stands at the call, so a caller that has counted a line which is no sample
  // corrects `linesRead` afterwards.
  const auto ended = [&](SampleDataReport::End end, std::uint64_t line) {
    r.end = end;
    r.endLine = line;
    r.linesRead = j;
  };
  using End = SampleDataReport::End;
  double tRead = clock();
  double tCheck = clock();
  for (;;) {
    if (std::abs(tCheck - tRead) > SLOW_SAMPLE_SECONDS) {
      ended(End::clock, unit.lineNumber());
      break;
    }
    // Values left out after a slash must read 0, not what the sample before left in the buffer.
    std::fill(DDLINE.begin(), DDLINE.end(), 0.0);
    // On a failure `j` has not risen yet, so a sample cut short or holding a bad value is neither
    // counted nor stored.
    if (!unit.READREALARRAY(n, DDLINE)) {
      r.failure = unit.lastValueReadFailure();
      ended(r.failure.endOfFile ? End::endOfFile : End::badValue, r.failure.line);
      break;
    }
    tRead = clock();
    ++j;
    // Done before the terminator test, the storing and the statistics, so all of them see the
    // converted values.
    for (double& v : DDLINE) NULLTOIEEE(v);
    const ValueReadSpan& span = unit.lastValueRead();
    // All four must be negative; a negative well number alone does not end the data.
    if (DDLINE[0] < 0.0 && DDLINE[1] < 0.0 && DDLINE[2] < 0.0 && DDLINE[3] < 0.0) {
      ended(End::terminator, span.firstLine);
      // The terminator was counted in `j` as if it were a sample.
      r.linesRead = j - 1;
      break;
    }
    noteSampleLines(span, j, r);

    if ((f > 0 && j < f) || (l > 0 && j > l)) {
      if (a.NNCSAMPLES >= c || j >= c) {
        ended(c < 1 ? End::noCount : End::count, span.lastLine);
        break;
      }
      tCheck = clock();
      continue;
    }
    // With a count of at least 1, the test at the loop's end stops before NNCSAMPLES reaches it
    // here, so this is then a lack of room. A count below 1 is noticed only here, with the first
    // line already read.
    if (a.NNCSAMPLES >= c || a.NNCSAMPLES >= capacity) {
      ended(c < 1 ? End::noCount : End::capacity, span.lastLine);
      break;
    }

    const std::int32_t s = a.NNCSAMPLES + 1;
    // Comes before NNCSAMPLES is raised, so a sample with a refused well number is not stored.
    if (!wells.add(s, DDLINE[0], a)) {
      ended(End::wellNumber, span.firstLine);
      refused = true;
      break;
    }
    a.NNCSAMPLES = s;
    // The second test runs only for a line with a slash, so the counter rises for those alone, and
    // only for samples that are stored.
    if (span.slashAfter >= 0 && r.slashSamples++ == 0) {
      r.slashSample = j;
      r.slashLine = span.lastLine;
      r.slashValues = span.slashAfter;
    }
    const auto at = static_cast<std::size_t>(s);
    const auto value = [&DDLINE](int position) { return DDLINE[static_cast<std::size_t>(position)]; };

    a.DDCSAMPWELL(at) = value(0);
    a.DDCSAMPMDL(at) = value(2);
    if (seismic) {
      a.DDCSEISTIME(at) = value(7);
      a.DDCSEISINPUT(at) = value(8);
      a.DDCSEISDEPTH(at) = value(6);
    }
    for (int k = 1; k <= layout.S; ++k) a.DDCSTCDATA(static_cast<std::size_t>(k), at) = value(layout.staticValue(k));
    a.DDCSAMPDEP(at) = value(layout.depth());

    // A sample's rows lie next to each other: with 8 rows in the table, sample 3 starts at offset
    // 16.
    double* data = a.DDCSAMPDATA.data() + (at - 1) * a.DDCSAMPDATA.rows();
    // The loop variable `r` hides the report `r` in this loop and in the row loops below.
    for (int r = 1; r <= L; ++r) {
      data[r - 1] = value(layout.logValue(r));
      ADDROWSTATISTIC(r, data[r - 1], acc, a);
    }
    for (int k = 1; k <= A; ++k) {
      data[L + k - 1] = value(layout.autoValue(k));
      ADDROWSTATISTIC(L + k, data[L + k - 1], acc, a);
    }
    if (model.NNCSYNTHROWS > 0) {
      // Raised first, so that the view covers the sample whose synthetic rows are worked out next.
      view.NNCSAMPLES = s;
      STORESAMPLESYNTHETICROWS(s, view, model, settings.statics);
      // Has to follow the call above, as it reads the synthetic rows from the sample's column.
      for (int r = firstSynthetic; r <= R; ++r) ADDROWSTATISTIC(r, data[r - 1], acc, a);
    }

    a.IICSAMPMTRC(at) = 0;
    if (value(layout.metricFlag()) > METRIC_FLAG_THRESHOLD) {
      a.IICSAMPMTRC(at) = 1;
      ++a.NNCMTRCSAMPLES;
    }

    double* tols = a.DDCSAMPTOLS.data() + (at - 1) * a.DDCSAMPTOLS.rows();
    for (int r = 1; r <= L; ++r) {
      const double t = value(layout.logTolerance(r));
      // -1 takes the row tolerance, while 0 stays 0. A row tolerance still asking for an automatic
      // value is copied as it is, and FINISHROWSTATISTICS replaces it later.
      tols[r - 1] = t < ROW_TOLERANCE_ASKED ? model.DDCMDLTOLS[static_cast<std::size_t>(r - 1)] : t;
    }
    for (int r = L + 1; r <= L + A; ++r) tols[r - 1] = model.DDCMDLTOLS[static_cast<std::size_t>(r - 1)];
    for (int r = firstSynthetic; r <= R; ++r) tols[r - 1] = SYNTHETIC_TOLERANCE_PENDING;

    // Tested before another read, so the line after the last one counted is still there for
    // noteMoreSampleLines to look at.
    if (a.NNCSAMPLES >= c || j >= c) {
      ended(End::count, span.lastLine);
      break;
    }
    tCheck = clock();
  }
  if (r.end == End::count) noteMoreSampleLines(unit, r);
  r.wells = wells.wells();
  r.metricSamples = a.NNCMTRCSAMPLES;

  // Needs the complete accumulators and the final NNCSAMPLES, as it also replaces the tolerances
  // left pending in the stored samples.
  FINISHROWSTATISTICS(acc, a, model);
  const std::int32_t W = settings.kept.INPUT_WELL_COUNT;
  const bool wellsMatch = !seismic || wells.wells() == W;
  const bool tracesOk =
      wellsMatch && LAYOUTSEISMICTRACES(seismic, W, settings.kept.SEISMIC_SAMPLE_INTERVAL, a);
  // The range must be filled to its end: for 101 to 150, 50 stored samples give 151 > 150, but 49
  // give 150 and fail. With no range set, at least one sample is needed.
  return !refused && tracesOk && std::int64_t{a.NNCSAMPLES} + f > l;
}

}  // namespace tx4
