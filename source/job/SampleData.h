// The sample-data section of an optimisation: DATA_BEGIN, then one sample
// per line (a sample may continue on the following lines).
//
// A sample line holds n = 11 + S + 2L + A reals (S static columns, L log rows,
// A automatic rows):
//   1 well number, 2 reserved, 3 carried value, 4..6 reserved,
//   7..9 seismic depth, time and amplitude, 10..9+S static values,
//   10+S depth, then the L log values, the metric flag, the L log
//   tolerances and the A automatic-row values.
// Every value passes through the missing-value conversion. The data ends at
// a line whose first four values are all negative, at the end of the file,
// after INPUT_SAMPLE_COUNT lines or when the sample arrays are full. Lines
// outside INPUT_USE_SAMPLE_RANGE are read and skipped.
//
// For every stored sample the reader keeps the row statistics, computes the
// synthetic rock-physics values and groups the sample into its well; once the
// data has ended it derives the tolerances and, with seismic modelling on,
// the seismic trace length of every well.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/JobArrays.h"
#include "job/JobReader.h"
#include "core/Settings.h"

namespace tx4 {

// Wall-clock seconds with fractions; the reader ends the data when one
// sample took more than 30 seconds between two readings. Tests install
// their own clock.
using SampleClock = std::function<double()>;
double wallClockFractionalSeconds();

// The number of samples the sample arrays are created for: last - first + 1
// of INPUT_USE_SAMPLE_RANGE when 1 <= first <= last, otherwise
// INPUT_SAMPLE_COUNT (never below 0). This is the most the reader can store
// whatever pairing marks an earlier optimisation left; 64-bit arithmetic.
std::int64_t SAMPLECAPACITY(const ControlSettings& control);

// How the sample data ended and what the reader met on the way, for the
// messages that tell a user what to fix.
struct SampleDataReport {
  enum class End {
    noDataBegin,  // DATA_BEGIN was not found
    count,        // INPUT_SAMPLE_COUNT lines were read, or the count was reached
    capacity,     // the sample arrays were full (or the data was never reached)
    clock,        // a sample took more than 30 seconds
    endOfFile,    // the job file ended
    badValue,     // a value that is not a number
    terminator,   // a line whose first four values are negative
    noCount,      // INPUT_SAMPLE_COUNT is below 1: no line is stored
    wellNumber,   // a well number that is missing or not a 32-bit integer
  };
  End end = End::capacity;
  std::int64_t linesRead = 0;      // sample reads that ended with a sample (j), the terminator not counted
  std::uint64_t endLine = 0;       // the line on which the data ended
  ValueReadFailure failure;        // the failed read, for badValue and endOfFile
  std::uint64_t hiddenLine = 0;    // a line of numbers that DATA_BEGIN, ending its line, makes the reader skip
  std::uint64_t moreDataLine = 0;  // a sample line after the last one INPUT_SAMPLE_COUNT lets the reader take
  // The first sample whose values run on to the next line, and the first
  // whose line holds more than a sample's values, with how many there were.
  std::int64_t shortSample = 0, longSample = 0;
  std::uint64_t shortLine = 0, longLine = 0;
  std::int32_t shortValues = 0;
  std::uint64_t shortLastLine = 0;  // the line the short sample's last value is on
  bool shortRest = false;           // that line holds more values, which are not read
  std::int64_t shortSamples = 0, longSamples = 0;
  std::string longText;
  std::string longCommaNumber;  // a number with a comma in that line, for advice
  // The first stored sample whose values a slash ends (the rest read 0), the
  // line of the slash and the values before it, and how many such samples.
  std::int64_t slashSample = 0, slashSamples = 0;
  std::uint64_t slashLine = 0;
  std::int32_t slashValues = 0;
  std::string nearMiss;         // a line that begins with a word near DATA_BEGIN, when none begins with it
  std::int32_t values = 0;  // the values a sample takes
  std::int32_t wells = 0;   // wells found in the data
  std::int64_t metricSamples = 0;  // samples stored with a metric flag above 0.5
};

// The warnings (when `ok`) or the reasons of the failure (when not) that
// `report` gives, one line each without the "*** TX4 Warning: " prefix.
std::vector<std::string> sampleDataMessages(const SampleDataReport& report, const OptimisationSettings& settings,
                                            std::int64_t stored, bool ok);

// READSAMPLEDATA: reads the sample-data section into `arrays` (created by
// ALLOCATESAMPLEARRAYS, and ALLOCATESEISMICSAMPLES while seismic modelling is
// on) and completes the row tolerances, weights, coefficient tolerances and
// error rows of `settings.model`. Never stores more samples than the arrays
// hold. Returns true when every sample of the range was stored and, with
// seismic modelling on, the data holds exactly INPUT_WELL_COUNT wells, the
// sample interval is above 0 and every well has a finite seismic time.
// A well number or a trace length that is not a number or does not fit a
// 32-bit integer also makes it return false. Writes no records, never stops.
// `report`, when given, is filled for sampleDataMessages.
bool READSAMPLEDATA(JobReader& unit, OptimisationSettings& settings, JobArrays& arrays,
                    const SampleClock& clock = wallClockFractionalSeconds, SampleDataReport* report = nullptr);

// The well table as the reader builds it, one call per stored sample: a run
// of consecutive samples with the same rounded well number is one well.
// Wells beyond the table's rows are counted but not written.
class WellGrouping {
 public:
  // Sample s with well value `wellValue` (already converted). False when the
  // value does not round to a 32-bit integer; nothing is changed then.
  bool add(std::int32_t s, double wellValue, JobArrays& arrays);
  // Wells found so far, also those beyond the table.
  std::int32_t wells() const { return wells_; }

 private:
  std::int32_t wells_ = 0;
  std::int32_t number_ = 0;
  std::int32_t count_ = 0;
};

// The well number: halves rounded away from zero. False for a value that is
// not a number or whose rounded value does not fit a 32-bit integer.
bool roundWellNumber(double value, std::int32_t& number);

// The trace layout once the data has ended: with seismic modelling on, the
// regular-time trace length of each of the `wells` table rows in column 4 of
// IICWELLINFO and their largest in NNCMAXTRACELEN (0 when off). False when a
// well has no finite time, the interval is not above 0, or a length is not a
// number or does not fit a 32-bit integer.
bool LAYOUTSEISMICTRACES(bool seismicOn, std::int32_t wells, double interval, JobArrays& arrays);

}  // namespace tx4
