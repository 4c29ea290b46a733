// The mistakes a new user makes first, each on the shipped example of a real
// well: every one ends with the status and the records it always had, and
// says what to fix, naming the word, the line or the reason, as a warning
// record (between the error record and "*JobFailed" when the run stops) and
// the same line on standard error before the status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;

// The directory comes from a compile-time macro, so the example is found wherever the tests are
// started. It is read and never written: each test puts a changed copy in its own temporary
// directory.
const fs::path kExample = fs::path(TX4_SOURCE_DIR) / "examples" / "42303347740000.job";

// The text with its first `from` (which must be there) replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Just the first match changes, so a pattern must be long enough to meet the right one first.
  // FORMAT 348 stands in the batch header and again in the settings; the cases tell the two apart
  // by taking the start of the following line into the pattern.
  const std::size_t at = text.find(from);
  // A missing pattern is reported and the text comes back unchanged. EXPECT is needed because the
  // ASSERT macros return without a value, which does not compile in a function that returns a
  // string.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text with line `number` (1-based) changed by `change`; an empty result
// removes the line.
std::string withLine(const std::string& text, int number, const std::function<std::string(std::string)>& change) {
  std::vector<std::string> lines = test::lines(text);
  std::string out;
  for (int i = 1; i <= static_cast<int>(lines.size()); ++i) {
    std::string line = lines[static_cast<std::size_t>(i - 1)];
    if (i == number) {
      line = change(line);
      if (line.empty()) continue;
    }
    out += line + "\n";
  }
  return out;
}

// Compared character by character with the output, so the padding blanks count. Positions matter
// as well: entries 0 to 2 become kOpening, and entry 7, *JobDone, is overwritten in the test of
// the missing results file name.
const std::vector<std::string> kRecordsOfARun = {
    " *Optimization            1", " *ExeVersion          348", " *JobVersion          348", " *JobIniOk",
    " *AllocSampsOk", " *SampDataOk", " *PrepOk", " *JobDone", " *AnalyzeOk", " *FinishOk"};
// A run that stops in the settings has these three records too. The definition must stay below
// kRecordsOfARun, since objects at namespace scope in one file are initialised in the order they
// are defined.
const std::vector<std::string> kOpening(kRecordsOfARun.begin(), kRecordsOfARun.begin() + 3);

// Builds the output of a run that stops inside an optimisation: opening, stages passed, error,
// closing record. Two stages in `before` make 3 + 2 + 1 + 1 = 7 records. The stops in the settings
// pass " *JobFailed " with a blank at its end, and the exact comparison needs it. Warnings are
// left out because the test compares them apart.
std::vector<std::string> stopRecords(const std::vector<std::string>& before, const std::string& error,
                                     const std::string& failed = " *JobFailed") {
  std::vector<std::string> records = kOpening;
  records.insert(records.end(), before.begin(), before.end());
  records.push_back(error);
  records.push_back(failed);
  return records;
}

const std::string kSettingsFailed = " *** TX4 Error: Read optimization settings failed:  F F";
const std::string kSampleDataFailed = " *** TX4 Error: Read sample data failed.";
const std::string kSampleRange = "INPUT_SAMPLE_COUNT 1001\nINPUT_USE_SAMPLE_RANGE 1 1001\n";

// One row of the table: a way to spoil the example and what the run must then give. A row that
// leaves out `samples` keeps -1, and its results file is not looked at.
struct Mistake {
  const char* name;
  std::function<std::string(const std::string&)> make;  // the job from the example's text
  // The full status, as printed on standard error. The process hands on its low eight bits, so
  // 10009 arrives as 25 and 20005 as 37.
  int status;
  std::vector<std::string> records;  // the run's records without warnings, the search's own left out
  std::vector<std::string> told;     // the warnings, in order
  int samples = -1;                  // the samples of the results file, when the run writes one
};

// Runs the program once for each row, on a copy of the example with one mistake in it. The
// expected line numbers and counts come from the example's layout, so a line added to it means
// going through the table again.
TEST(NewcomerMistakes, EachSaysWhatToFixAndKeepsItsStatusAndRecords) {
  const std::string example = test::readFile(kExample);
  ASSERT_FALSE(example.empty());
  // The example's lines of note: the settings, then sample s on line 44 + s.
  ASSERT_EQ(test::lines(example)[20].rfind("MODEL_LOG_TOLERANCE ", 0), 0u);
  ASSERT_EQ(test::lines(example)[43].rfind("DATA_BEGIN ", 0), 0u);
  ASSERT_EQ(test::lines(example)[44].rfind("1 0 1 0 ", 0), 0u);

  // Rows with status 0 are mistakes the program warns of and reads past; the others stop it.
  // Similar mistakes can fall on either side: a misspelt word that begins with GA stops the run
  // with 20005, while MDOEL_LOG_TOLERANCE belongs to no known group and is skipped.
  const std::vector<Mistake> mistakes = {
      {"a misspelt word of no known group is skipped, as before",
       [](const std::string& t) { return replaced(t, "MODEL_LOG_TOLERANCE", "MDOEL_LOG_TOLERANCE"); }, 0,
       kRecordsOfARun,
       {"Line 21: MDOEL_LOG_TOLERANCE is no setting; it is skipped with the numbers after it. Did you mean "
        "MODEL_LOG_TOLERANCE?"},
       1001},
      {"a thousands separator in the sample count",
       [](const std::string& t) { return replaced(t, "INPUT_SAMPLE_COUNT 1001", "INPUT_SAMPLE_COUNT 1,001"); }, 0,
       kRecordsOfARun,
       {"Line 12: INPUT_SAMPLE_COUNT takes 1 value; \",001\" after it on the line is not read. A comma separates "
        "two values, so \"1,001\" is read as more than one: numbers are written without thousands separators, and "
        "decimals with a point.",
        "INPUT_SAMPLE_COUNT is 1, but the sample lines go on: line 46 and those after it are not read."},
       1},
      {"decimal commas in the tolerances: 0,025 0,02 0,2 read as 0 25 0 2 0 2",
       [](const std::string& t) { return replaced(t, "0.025 0.02 0.2 2 6 0.01", "0,025 0,02 0,2 2 6 0,01"); }, 0,
       kRecordsOfARun,
       {"Line 21: MODEL_LOG_TOLERANCE takes 6 values; \"2 6 0,01\" after it on the line is not read. A comma "
        "separates two values, so \"0,025\" is read as more than one: decimals are written with a point."},
       1001},
      {"decimal commas in the sample lines",
       [](const std::string& t) {
         std::string out;
         for (const std::string& line : test::lines(t)) {
           std::string changed = line;
           // The test for "1 0 " picks the sample lines, so the settings keep their points. Each
           // comma splits a number in two: the five values left over in the warning mean that
           // sample 1 now holds 27 in place of 22. The read takes 22 and goes on with the next
           // line, so the status stays 0.
           if (line.starts_with("1 0 ")) std::replace(changed.begin(), changed.end(), '.', ',');
           out += changed + "\n";
         }
         return out;
       },
       0, kRecordsOfARun,
       {"Line 45: sample 1 holds more than the 22 values (11, 2 x 5 for the logs and their tolerances, 1 "
        "automatic-row value) a sample takes; \"-1 -1 -1 -1 1\" after them is not read. A comma separates two values, "
        "so \"2,531\" is read as more than one: numbers are written without thousands separators, and decimals with "
        "a point. So do 1000 more sample lines."},
       1001},
      {"a slash that ends a sample line after its logs",
       [](const std::string& t) {
         // The pattern covers the last seven values, 16 to 22: the metric flag, five tolerances
         // and the automatic-row value. The slash ends the read after 22 - 7 = 15 values. The flag
         // then reads 0, which takes the sample out of the search but not out of the results.
         return withLine(t, 45, [](const std::string& line) { return replaced(line, " 1 -1 -1 -1 -1 -1 1", " /"); });
       },
       0, kRecordsOfARun,
       {"Line 45: sample 1 ends with a slash after 15 of the 22 values (11, 2 x 5 for the logs and their tolerances, "
        "1 automatic-row value) a sample takes, so the rest, from the metric flag on, read 0: the sample is out of the "
        "search, and tolerances of 0 count the misfit of its logs in their own units (weight 1). Write every value in "
        "place of the slash."},
       1001},
      {"a slash that ends a sample line within its tolerances",
       [](const std::string& t) {
         // Four values go this time, so 18 are read. Values 17 to 21 are the tolerances of logs 1
         // to 5, so the first one lost is value 19, for log 3. The flag, value 16, is kept and the
         // sample stays in the search.
         return withLine(t, 45, [](const std::string& line) { return replaced(line, " -1 -1 -1 1", " /"); });
       },
       0, kRecordsOfARun,
       {"Line 45: sample 1 ends with a slash after 18 of the 22 values (11, 2 x 5 for the logs and their tolerances, "
        "1 automatic-row value) a sample takes, so the rest, from the tolerance of log 3 on, read 0: tolerances of 0 "
        "count the misfit of logs 3 to 5 in their own units (weight 1). Write every value in place of the slash."},
       1001},
      {"no sample in the search",
       [](const std::string& t) {
         std::string out;
         // The flag of each sample line turns from 1 to 0 and the other six values of the pattern
         // stay. The lines still hold 22 values, so the one thing to report is that no sample
         // counts.
         for (const std::string& line : test::lines(t))
           out += (line.starts_with("1 0 ") ? replaced(line, " 1 -1 -1 -1 -1 -1 1", " 0 -1 -1 -1 -1 -1 1") : line) + "\n";
         return out;
       },
       0, kRecordsOfARun,
       {"No sample counts in the search: the metric flag (value 16 of a sample line) is 0.5 or less on all 1001, so "
        "every score and mean is not a number. Flag 1 the samples with every log."},
       1001},
      {"a sample range written last line first",
       [](const std::string& t) {
         // The last line of a reversed range is not used: reading starts at 1001 and goes on to
         // INPUT_SAMPLE_COUNT, also 1001. That is one line, hence one curve in the results file.
         return replaced(t, "INPUT_USE_SAMPLE_RANGE 1 1001", "INPUT_USE_SAMPLE_RANGE 1001 1");
       },
       0, kRecordsOfARun,
       {"Line 13: INPUT_USE_SAMPLE_RANGE 1001 1 gives its first sample line after its last, so the lines from 1001 to "
        "INPUT_SAMPLE_COUNT are read. Write the first line first."},
       1},
      {"a lower limit above the upper one",
       [](const std::string& t) {
         // The lower limit of coefficient 3 rises from 2.5895 to 3.5, above its upper limit of
         // 3.1505. The search then runs from 3.1505 to 3.5, so the run ends normally.
         return replaced(t, "MODEL_MINIMUM_VALUE 2.65 2.71 2.5895", "MODEL_MINIMUM_VALUE 2.65 2.71 3.5");
       },
       0, kRecordsOfARun,
       {"Line 23: coefficient 3 (row 1, log 1; column 3, mineral 3) has its MODEL_MINIMUM_VALUE 3.5 above its "
        "MODEL_MAXIMUM_VALUE 3.1505 (line 24), so it is searched between the two. Write the lower limit under "
        "MODEL_MINIMUM_VALUE."},
       1001},
      {"the limits' keywords written the other way round",
       [](const std::string& t) {
         const std::string swapped = withLine(t, 23, [](const std::string& line) {
           return replaced(line, "MODEL_MINIMUM_VALUE", "MODEL_MAXIMUM_VALUE");
         });
         return withLine(swapped, 24, [](const std::string& line) {
           return replaced(line, "MODEL_MAXIMUM_VALUE", "MODEL_MINIMUM_VALUE");
         });
       },
       0, kRecordsOfARun,
       {"Line 24: coefficient 3 (row 1, log 1; column 3, mineral 3) has its MODEL_MINIMUM_VALUE 3.1505 above its "
        "MODEL_MAXIMUM_VALUE 2.5895 (line 23), so it is searched between the two. Write the lower limit under "
        "MODEL_MINIMUM_VALUE. So do 3 more coefficients."},
       1001},
      {"a population below 1",
       [](const std::string& t) { return replaced(t, "GA_POPULATION_SIZE 20", "GA_POPULATION_SIZE -5"); }, 0,
       kRecordsOfARun,
       {"Line 28: GA_POPULATION_SIZE -5 is not taken: a generation holds 1 candidate at least, so it holds 1. Write "
        "the number of candidates per generation."},
       1001},
      {"no generation",
       [](const std::string& t) { return replaced(t, "GA_NUM_GENERATIONS 10", "GA_NUM_GENERATIONS 0"); }, 0,
       kRecordsOfARun,
       {"Line 29: GA_NUM_GENERATIONS 0 is not taken: the search runs 1 generation at least, so it runs 1. Write the "
        "number of generations."},
       1001},
      {"G2 asked to keep and to draw parents from more candidates than a generation holds",
       [](const std::string& t) {
         return replaced(t, "GA_NUM_GENERATIONS 10\n",
                         "GA_NUM_GENERATIONS 10\nG2_MIN_KEEP_INDIVS 25\nG2_MIN_USE_INDIVS 30\n");
       },
       0, kRecordsOfARun,
       {"Line 30: G2_MIN_KEEP_INDIVS 25 is not taken: a generation keeps at most 19 of its 20 candidates, so that one "
        "at least is new. Write at most 19.",
        "Line 31: G2_MIN_USE_INDIVS 30 is not taken: parents are drawn from the 20 candidates of a generation at most, "
        "so 20 is used. Write at most 20."},
       1001},
      {"three children a mating for the classic algorithm",
       [](const std::string& t) { return replaced(t, "G2_USE_REAL_GENES 1\n", "G2_USE_REAL_GENES 0\nGA_NUM_CHILDREN 3\n"); },
       0, kRecordsOfARun,
       {"Line 28: GA_NUM_CHILDREN 3 is not taken: a mating gives 1 or 2 children, so it gives 2. Write 1 or 2."},
       1001},
      {"a sample count below the sample lines",
       [](const std::string& t) { return replaced(t, kSampleRange, "INPUT_SAMPLE_COUNT 901\n"); }, 0, kRecordsOfARun,
       {"INPUT_SAMPLE_COUNT is 901, but the sample lines go on: line 945 and those after it are not read."}, 901},
      {"a sample count above the sample lines",
       [](const std::string& t) { return replaced(t, kSampleRange, "INPUT_SAMPLE_COUNT 1101\n"); }, 0, kRecordsOfARun,
       {"The sample data ends at line 1045 after 1001 sample lines, where INPUT_SAMPLE_COUNT gives 1101: the first "
        "four values of this line are negative, which ends the data."},
       1001},
      {"a sample count and range above the sample lines",
       [](const std::string& t) {
         return replaced(t, kSampleRange, "INPUT_SAMPLE_COUNT 1101\nINPUT_USE_SAMPLE_RANGE 1 1101\n");
       },
       10009, stopRecords({" *JobIniOk", " *AllocSampsOk"}, kSampleDataFailed),
       {"The sample data ends at line 1046 after 1001 sample lines, where INPUT_SAMPLE_COUNT gives 1101 and "
        "INPUT_USE_SAMPLE_RANGE asks for lines 1 to 1101: the first four values of this line are negative, which "
        "ends the data."}},
      {"a sample line left out",
       [](const std::string& t) { return withLine(t, 544, [](const std::string&) { return std::string(); }); },
       10009, stopRecords({" *JobIniOk", " *AllocSampsOk"}, kSampleDataFailed),
       {"The sample data ends at line 1045 after 1000 sample lines, where INPUT_SAMPLE_COUNT gives 1001 and "
        "INPUT_USE_SAMPLE_RANGE asks for lines 1 to 1001: the first four values of this line are negative, which "
        "ends the data."}},
      {"a sample line short of a value",
       [](const std::string& t) {
         return withLine(t, 544, [](const std::string& line) { return line.substr(0, line.rfind(' ')); });
       },
       10009, stopRecords({" *JobIniOk", " *AllocSampsOk"}, kSampleDataFailed),
       {"Line 544: sample 500 holds 21 of the 22 values (11, 2 x 5 for the logs and their tolerances, 1 "
        "automatic-row value) a sample takes; it takes the rest from line 545, and the values after them there are "
        "not read.",
        "The sample data ends at line 1046 after 1000 sample lines, where INPUT_SAMPLE_COUNT gives 1001 and "
        "INPUT_USE_SAMPLE_RANGE asks for lines 1 to 1001: the first four values of this line are negative, which "
        "ends the data."}},
      {"a bad number in a sample line",
       [](const std::string& t) {
         return withLine(t, 456, [](const std::string& line) { return replaced(line, " 2.", " 2.x"); });
       },
       10009, stopRecords({" *JobIniOk", " *AllocSampsOk"}, kSampleDataFailed),
       {"The sample data ends at line 456 after 411 sample lines, where INPUT_SAMPLE_COUNT gives 1001 and "
        "INPUT_USE_SAMPLE_RANGE asks for lines 1 to 1001: value 11 of sample 412, log 1, is \"2.x456\", not a "
        "number."}},
      {"DATA_BEGIN alone on its line",
       [](const std::string& t) {
         return withLine(t, 44, [](const std::string&) { return std::string("DATA_BEGIN"); });
       },
       10009, stopRecords({" *JobIniOk", " *AllocSampsOk"}, kSampleDataFailed),
       {"Line 45: DATA_BEGIN ends the line before, so this line is passed over, not read as a sample. Write a blank "
        "or a word after DATA_BEGIN.",
        "The sample data ends at line 1046 after 1000 sample lines, where INPUT_SAMPLE_COUNT gives 1001 and "
        "INPUT_USE_SAMPLE_RANGE asks for lines 1 to 1001: the first four values of this line are negative, which "
        "ends the data."}},
      {"a misspelt keyword of a known group",
       [](const std::string& t) { return replaced(t, "GA_POPULATION_SIZE", "GA_POPULATON_SIZE"); }, 20005,
       stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 28: GA_POPULATON_SIZE is no setting, and a word that begins with GA in the settings must be one. Did "
        "you mean GA_POPULATION_SIZE?"}},
      {"a bad value", [](const std::string& t) { return replaced(t, "GA_POPULATION_SIZE 20", "GA_POPULATION_SIZE 20x"); },
       20005, stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 28: GA_POPULATION_SIZE takes an integer, not \"20x\"."}},
      {"a non-breaking space for the blank after a keyword",
       [](const std::string& t) { return replaced(t, "GA_POPULATION_SIZE 20", "GA_POPULATION_SIZE\xC2\xA0" "20"); },
       20005, stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 28: GA_POPULATION_SIZE\xC2\xA0" "20 is no setting, and a word that begins with GA in the settings must "
        "be one. It holds a non-breaking space, which is no blank: write a plain blank after GA_POPULATION_SIZE."}},
      {"a misspelt SETTINGS_END",
       [](const std::string& t) { return replaced(t, "\nSETTINGS_END", "\nSETTINGS_EDN"); }, 20005,
       stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 43: SETTINGS_EDN is no setting, and a word that begins with SE in the settings must be one. Did you "
        "mean SETTINGS_END?"}},
      {"SETTINGS_END left out, before the converter's DATA_BEGIN line with its column names",
       [](const std::string& t) { return replaced(t, "\nSETTINGS_END \n", "\n"); }, 20005,
       stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 43: DATA_BEGIN is no setting; it is skipped with the numbers after it.",
        "Line 43: STIME is no setting, and a word that begins with ST in the settings must be one. DATA_BEGIN on "
        "line 43 was read as a word of the settings: is SETTINGS_END missing or misspelt?"}},
      {"one tolerance too few",
       [](const std::string& t) { return replaced(t, "0.2 2 6 0.01\n", "0.2 2 6\n"); }, 20005,
       stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 22: MODEL_LOG_TOLERANCE (line 21) takes 6 values; value 6 must be a number, not "
        "\"MODEL_MINERAL_SOLID\". Too few values before it?"}},
      {"a value joined to its keyword",
       [](const std::string& t) { return replaced(t, "INPUT_SAMPLE_COUNT 1001", "INPUT_SAMPLE_COUNT=1001"); }, 20005,
       stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 12: INPUT_SAMPLE_COUNT=1001 is no setting, and a word that begins with IN in the settings must be "
        "one. Write INPUT_SAMPLE_COUNT and its values apart, with a blank between them."}},
      {"a comment line in the settings whose words are no settings",
       [](const std::string& t) {
         // The new line takes number 28 itself. None of its words begins like a known group of
         // settings, so they are skipped and the run goes on. In the next row the word GA after
         // the # does, and that stops the run.
         return replaced(t, "GA_POPULATION_SIZE 20\n", "# a bigger population\nGA_POPULATION_SIZE 20\n");
       },
       0, kRecordsOfARun,
       {"Line 28: the settings take no comments, so # and the words after it are read as settings. Remove the line."},
       1001},
      {"a comment line in the settings with a word under a setting's prefix",
       [](const std::string& t) { return replaced(t, "GA_POPULATION_SIZE 20\n", "# GA sizes\nGA_POPULATION_SIZE 20\n"); },
       20005, stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 28: the settings take no comments, so # and the words after it are read as settings. Remove the line.",
        "Line 28: GA is no setting, and a word that begins with GA in the settings must be one. It follows # on its "
        "line, and the settings take no comments: remove the line."}},
      {"a comment in place of a setting's last value",
       [](const std::string& t) { return replaced(t, "0.2 2 6 0.01\n", "0.2 2 6 # rho nphi pe dt gr\n"); }, 20005,
       stopRecords({}, kSettingsFailed, " *JobFailed "),
       {"Line 21: MODEL_LOG_TOLERANCE takes 6 values; value 6 must be a number, not \"#\". The settings take no "
        "comments: remove the # and the words after it."}},
      {"a comment after a sample's values",
       [](const std::string& t) {
         // The note stands after value 22, where the sample is complete and the rest of the line
         // is not read. It costs a warning but no sample, unlike a bad number among the values.
         return withLine(t, 45, [](const std::string& line) { return line + " # top of the zone"; });
       },
       0, kRecordsOfARun,
       {"Line 45: sample 1 holds more than the 22 values (11, 2 x 5 for the logs and their tolerances, 1 "
        "automatic-row value) a sample takes; \"# top of the zone\" after them is not read."},
       1001},
      {"a misspelt end of the batch header",
       [](const std::string& t) { return replaced(t, "BATCH_SETTINGS_END", "BATCH_SETTINGS_EDN"); }, 10002,
       {" *** TX4 Error: Unable to read batch: well.job", " *JobFailed"},
       {"Line 6: BATCH_SETTINGS_EDN is no word of the batch header and is passed over: write BATCH_SETTINGS_END.",
        "The job file ends before BATCH_SETTINGS_END (the header begins on line 3)."}},
      {"an empty job file", [](const std::string&) { return std::string(); }, 10002,
       {" *** TX4 Error: Unable to read batch: well.job", " *JobFailed"}, {"The job file is empty."}},
      {"lines ended by a carriage return alone",
       [](const std::string& t) {
         std::string out = t;
         std::replace(out.begin(), out.end(), '\n', '\r');
         return out;
       },
       10002, {" *** TX4 Error: Unable to read batch: well.job", " *JobFailed"},
       {"No line begins with BATCH_SETTINGS_BEGIN: the file's lines end with a carriage return alone, so it reads as "
        "one line. Save it with line feeds (LF or CR LF) at the line ends."}},
      {"UTF-16 text",
       [](const std::string& t) {
         std::string out = "\xFF\xFE";
         // Little-endian UTF-16, announced by the bytes FF FE, stores an ASCII character as its
         // byte and a zero. The braces make a string of exactly these two; a literal holding the
         // zero would end at it and add nothing.
         for (char c : t) out += std::string{c, '\0'};
         return out;
       },
       10002, {" *** TX4 Error: Unable to read batch: well.job", " *JobFailed"},
       {"No line begins with BATCH_SETTINGS_BEGIN: the file is UTF-16 text. Save it as plain text (ASCII or "
        "UTF-8)."}},
      {"a misspelt OPTIMIZATION_COUNT",
       [](const std::string& t) { return replaced(t, "OPTIMIZATION_COUNT", "OPTIMIZATION_CONT"); }, 10004,
       {" *** TX4 Error: Invalid optimization count:            0", " *JobFailed"},
       {"Line 5: OPTIMIZATION_CONT is no word of the batch header and is passed over: write OPTIMIZATION_COUNT."}},
      {"a misspelt FORMAT in the batch header",
       [](const std::string& t) { return replaced(t, "FORMAT 348\nOPTIMIZATION", "FORMT 348\nOPTIMIZATION"); }, 10003,
       {" *** TX4 Error: Unsupported job format:            0", " *JobFailed"},
       {"Line 4: FORMT is no word of the batch header and is passed over: write FORMAT."}},
      {"text after a value in the batch header",
       [](const std::string& t) { return replaced(t, "OPTIMIZATION_COUNT 1\n", "OPTIMIZATION_COUNT 1,0\n"); }, 0,
       kRecordsOfARun,
       {"Line 5: OPTIMIZATION_COUNT takes 1 value; \",0\" after it on the line is not read. A comma separates two "
        "values, so \"1,0\" is read as more than one: decimals are written with a point."},
       1001},
      {"a misspelt USE_CUDA is passed over, as before",
       [](const std::string& t) { return replaced(t, "OPTIMIZATION_COUNT 1\n", "OPTIMIZATION_COUNT 1\nUSE_CUDE 0\n"); },
       0, kRecordsOfARun,
       {"Line 6: USE_CUDE is no word of the batch header and is passed over: write USE_CUDA."},
       1001},
      {"OPTIMIZATION_BEGIN spelt with an S",
       [](const std::string& t) { return replaced(t, "OPTIMIZATION_BEGIN", "OPTIMISATION_BEGIN"); }, 10005,
       {" *** TX4 Error: Optimization missing from batch:            1", " *JobFailed"},
       {"The job file holds no further line that begins with OPTIMIZATION_BEGIN, for optimization 1 of the 1 that "
        "OPTIMIZATION_COUNT gives. Line 7 begins with OPTIMISATION_BEGIN: write OPTIMIZATION_BEGIN."}},
      {"a word for the optimization's number",
       [](const std::string& t) { return replaced(t, "OPTIMIZATION_BEGIN 1", "OPTIMIZATION_BEGIN first"); }, 10013,
       {" *** TX4 Error: Batch corrupt at optimization:            1", " *JobFailed"},
       {"Line 7: OPTIMIZATION_BEGIN takes the optimization's number, an integer, not \"first\"."}},
      {"a misspelt DATA_BEGIN", [](const std::string& t) { return replaced(t, "DATA_BEGIN", "DATA_BEGN"); }, 10009,
       stopRecords({" *JobIniOk", " *AllocSampsOk"}, kSampleDataFailed),
       {"No line that begins with DATA_BEGIN follows SETTINGS_END. Line 44 begins with DATA_BEGN: write "
        "DATA_BEGIN."}},
      {"a misspelt BATCH_SETTINGS_BEGIN",
       [](const std::string& t) { return replaced(t, "BATCH_SETTINGS_BEGIN", "BATCH_SETTING_BEGIN"); }, 10002,
       {" *** TX4 Error: Unable to read batch: well.job", " *JobFailed"},
       {"No line begins with BATCH_SETTINGS_BEGIN. Line 3 begins with BATCH_SETTING_BEGIN: write "
        "BATCH_SETTINGS_BEGIN."}},
      {"another job format",
       [](const std::string& t) { return replaced(t, "FORMAT 348\nCONTROL", "FORMAT 346\nCONTROL"); }, 20004,
       stopRecords({}, " *** TX4 Error: Wrong job format:          346         348", " *JobFailed "),
       {"Line 9: this program reads jobs of FORMAT 348, not 346."}},
  };

  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.name);
    // A new directory for each row, so that a results file from an earlier row cannot be counted
    // for a later one.
    test::TempDir dir;
    dir.write("well.job", m.make(example));
    // Without "keep" a successful run deletes the job file and says so on standard error, which
    // would upset the comparison of r.err.
    const test::RunResult r = test::runExecutable({"well.job", "keep"}, dir.path());
    EXPECT_EQ(r.exitStatus, m.status & 0xFF);
    std::vector<std::string> records, told;
    // Warnings lose their prefix of 18 characters, leading blank included, so that the table holds
    // the bare message. The search's progress lines are dropped. Order is kept within each list
    // but not between the two; the place of a warning just before *JobFailed is compared in the
    // preparation tests.
    for (const std::string& line : r.outLines()) {
      if (line.starts_with(" *** TX4 Warning: ")) told.push_back(line.substr(18));
      else if (!line.starts_with("*Individual ") && !line.starts_with(" *SamplePct ")) records.push_back(line);
    }
    EXPECT_EQ(records, m.records);
    EXPECT_EQ(told, m.told);
    // Standard error has the same warnings in the same order, without the records' leading blank,
    // then the full status on its own line if the run stopped. With status 0 nothing may follow
    // the warnings.
    std::string err;
    for (const std::string& line : m.told) err += "*** TX4 Warning: " + line + "\n";
    if (m.status != 0) err += std::to_string(m.status) + "\n";
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(fs::exists(dir.path() / "well.job"));
    // The results file holds one *ResultCurve line per sample read, so the count shows how much
    // data was taken: 901 with the short count, and 1 where 1,001 was read as 1.
    if (m.samples >= 0) {
      int curves = 0;
      for (const std::string& line : test::lines(test::readFile(dir.path() / "42303347740000.rslt")))
        if (line.starts_with("*ResultCurve ")) ++curves;
      EXPECT_EQ(curves, m.samples);
    }
  }
}

// A job without OUTPUT_RESULTS has no results file to write: the batch ends
// with 10018, as a results file that cannot be created does, and says which
// setting names it.
TEST(NewcomerMistakes, AJobWithoutAResultsFileNameSaysWhichSettingNamesIt) {
  test::TempDir dir;
  dir.write("well.job", replaced(test::readFile(kExample), "OUTPUT_RESULTS 42303347740000.rslt\n", ""));
  const test::RunResult r = test::runExecutable({"well.job", "keep"}, dir.path());
  EXPECT_EQ(r.exitStatus, 10018 & 0xFF);
  std::vector<std::string> records;
  // Warnings stay in this list, unlike in the test above, so their place among the records is
  // compared too.
  for (const std::string& line : r.outLines())
    if (!line.starts_with("*Individual ") && !line.starts_with(" *SamplePct ")) records.push_back(line);
  // A missing name does not cut the run short. Two warnings stand where *JobDone would be, and
  // *AnalyzeOk and *FinishOk still follow, which makes eleven records.
  std::vector<std::string> expected(kRecordsOfARun.begin(), kRecordsOfARun.end());
  // The file's name would come after the final blank and is empty here. Standard error adds the
  // system's reason behind it, so two colons follow each other there.
  const std::string lost = "*** TX4 Warning: Unable to create results file: ";
  const std::string told = "*** TX4 Warning: The settings name no results file: give its name after OUTPUT_RESULTS.";
  expected[7] = " " + lost;
  expected.insert(expected.begin() + 8, " " + told);
  EXPECT_EQ(records, expected);
  EXPECT_EQ(r.err, lost + ": No such file or directory\n" + told + "\n10018\n");
}

// A job file that cannot be opened: the system's reason and the usage; the
// same for a word taken for an option. A second run after a first one that
// deleted its job file meets the first case.
TEST(NewcomerMistakes, AJobFileThatCannotBeOpenedSaysWhyAndHowToRun) {
  test::TempDir dir;
  dir.write("well.job", test::readFile(kExample));
  // Run without "keep" on purpose: the first run ends with 0 and deletes the job file, and the
  // second needs the file to be gone.
  const test::RunResult first = test::runExecutable({"well.job"}, dir.path());
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.err, test::kJobFileDeleted);
  const test::RunResult second = test::runExecutable({"well.job"}, dir.path());
  EXPECT_EQ(second.exitStatus, 10001 & 0xFF);
  EXPECT_EQ(second.outLines(), test::openFailedRecords("well.job", "No such file or directory"));
  EXPECT_EQ(second.err, test::openFailedError("well.job", "No such file or directory"));
}

}  // namespace
}  // namespace tx4
