/*
 * Checks how READBATCHSETTINGS takes the format, GPU hint and optimisation count from a job's
 * header through a JobReader. The first test runs a table of whole job texts, each through a fresh
 * reader, and compares the returned flag and the three outputs, also where reading fails. The
 * second goes on using the reader after a successful read, since the optimisations that follow are
 * read from the position the header read leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "job/BatchHeader.h"
#include "job/JobReader.h"

namespace tx4 {
namespace {

// One job text with the expected return value and outputs. The numbers count even when ok is
// false, because values read before the failure are kept: a count given as a word returns false
// with format 348 and count 0.
struct HeaderCase {
  const char* name;
  const char* contents;
  bool ok;
  // A setting that is not given is expected as 0, so these outputs alone cannot tell it from a
  // setting written as 0.
  std::int32_t format, gpuHint, count;
};

TEST(ReadBatchSettings, ReadsTheHeaderBetweenItsMarkers) {
  // Reading stops at the first value that is not an integer: with FORMAT 348.0 the count stays 0
  // although OPTIMIZATION_COUNT 1 follows. Without an end marker it runs on into the settings,
  // where FORMAT 346 replaces 348 before the read fails.
  const HeaderCase cases[] = {
      {"minimal header",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n", true, 348, 0,
       1},
      {"count before format",
       "BATCH_SETTINGS_BEGIN\nOPTIMIZATION_COUNT 2\nFORMAT 348\nBATCH_SETTINGS_END\n", true, 348, 0,
       2},
      {"lower-case keywords",
       "batch_settings_begin\nformat 348\nUse_Cuda 1\noptimization_count 3\nbatch_settings_end\n",
       true, 348, 1, 3},
      {"the rest of a keyword's line is discarded",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348 USE_CUDA 1\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n",
       true, 348, 0, 1},
      {"no format: the caller sees 0",
       "BATCH_SETTINGS_BEGIN\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n", true, 0, 0, 1},
      {"empty header", "BATCH_SETTINGS_BEGIN\nBATCH_SETTINGS_END\n", true, 0, 0, 0},
      {"unknown words and their numbers are passed over",
       "BATCH_SETTINGS_BEGIN\nVERSION 5\nFORMAT 348\nwritten by hand 2024\nOPTIMIZATION_COUNT 1\n"
       "BATCH_SETTINGS_END\n",
       true, 348, 0, 1},
      {"a keyword given twice keeps the last value",
       "BATCH_SETTINGS_BEGIN\nFORMAT 346\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n",
       true, 348, 0, 1},
      {"values the caller rejects are still read",
       "BATCH_SETTINGS_BEGIN\nFORMAT 346\nUSE_CUDA -3\nOPTIMIZATION_COUNT 100001\n"
       "BATCH_SETTINGS_END\n",
       true, 346, -3, 100001},
      {"value on the line after its keyword",
       "BATCH_SETTINGS_BEGIN\nFORMAT\n348\nOPTIMIZATION_COUNT\n1\nBATCH_SETTINGS_END\n", true, 348,
       0, 1},
      {"end marker after other words on its line",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\ndone BATCH_SETTINGS_END\n", true,
       348, 0, 1},
      {"lines before the header are skipped",
       "job written 2024-01-01\n\nBATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\n"
       "BATCH_SETTINGS_END\n",
       true, 348, 0, 1},
      {"Windows line ends, no line end after the last marker",
       "BATCH_SETTINGS_BEGIN\r\nFORMAT 348\r\nOPTIMIZATION_COUNT 1\r\nBATCH_SETTINGS_END", true, 348,
       0, 1},
      {"a one-word line hides the begin marker",
       "HEADER\nBATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n", false,
       0, 0, 0},
      {"no begin marker", "FORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n", false, 0, 0, 0},
      {"no end marker: the settings' FORMAT is read on the way",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nOPTIMIZATION_BEGIN 1\n"
       "SETTINGS_BEGIN \nFORMAT 346\nSETTINGS_END\n",
       false, 346, 0, 1},
      {"a longer word is no end marker",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_ENDX\n", false, 348,
       0, 1},
      {"format written as a real",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348.0\nOPTIMIZATION_COUNT 1\nBATCH_SETTINGS_END\n", false, 0,
       0, 0},
      {"count is a word",
       "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT one\nBATCH_SETTINGS_END\n", false, 348,
       0, 0},
      {"keyword is the last word of the file", "BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT",
       false, 348, 0, 0},
  };
  for (const HeaderCase& c : cases) {
    JobReader reader(c.contents);
    // No case expects 7, so an output that the function leaves untouched shows up as a mismatch,
    // even where the begin marker is missing.
    std::int32_t format = 7, gpuHint = 7, count = 7;
    EXPECT_EQ(READBATCHSETTINGS(reader, format, gpuHint, count), c.ok) << c.name;
    EXPECT_EQ(format, c.format) << c.name;
    EXPECT_EQ(gpuHint, c.gpuHint) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
}

TEST(ReadBatchSettings, LeavesTheReaderAtTheFirstOptimisation) {
  // The end marker is tried bare, with a trailing blank and after another word, as each could
  // leave the reader at a different place on the line.
  for (const char* end : {"BATCH_SETTINGS_END\n", "BATCH_SETTINGS_END \n", "x BATCH_SETTINGS_END\n"}) {
    JobReader reader(std::string("BATCH_SETTINGS_BEGIN\nFORMAT 348\nOPTIMIZATION_COUNT 1\n") + end +
                     "OPTIMIZATION_BEGIN 42\n");
    std::int32_t format = 0, gpuHint = 0, count = 0;
    // A failed header read ends the test here, since the position checks below would then mean
    // nothing.
    ASSERT_TRUE(READBATCHSETTINGS(reader, format, gpuHint, count)) << end;
    EXPECT_TRUE(reader.FINDKEYWORD("OPTIMIZATION_BEGIN")) << end;
    std::int32_t identifier = 0;
    EXPECT_TRUE(reader.READINT(identifier)) << end;
    // The text holds a single OPTIMIZATION_BEGIN, so getting 42 shows that the header read did not
    // consume the line after its end marker.
    EXPECT_EQ(identifier, 42) << end;
  }
}

}  // namespace
}  // namespace tx4
