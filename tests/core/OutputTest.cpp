/*
 * Pins the exact text of output records: fixed-width fields, lines joined from them, free records
 * with their leading blank, and lines written by several threads at once. Blanks count in the
 * comparisons, since they make up the columns. The first test takes its expectations from a table
 * in the source tree; the last sends the process's standard output to a temporary file, restores
 * it and reads the file back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/Output.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

// A part counts only when a bar ends it: "a|b|c" gives a and b, and the text after the last bar is
// dropped.
std::vector<std::string> splitBars(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
    parts.push_back(line.substr(start, bar - start));
  return parts;
}

// The table was written by tools/fortran_formats.f90 with gfortran: each line
// holds a value and the Fw.d or Iw field that Fortran formatted output gives.
TEST(FixedFormats, MatchGfortranReferenceTable) {
  std::ifstream in(std::string(TX4_SOURCE_DIR) + "/tests/core/fortran_formats.txt");
  ASSERT_TRUE(in.good());
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    const auto p = splitBars(line);
    // Must stop the test here, as the fields up to p[4] are indexed below.
    ASSERT_EQ(p.size(), 5u) << line;
    const int width = std::stoi(p[2]);
    const int decimals = std::stoi(p[3]);
    if (p[0] == "F") {
      // The table holds the double's bits in hexadecimal, so no decimal rounding comes between the
      // two formatters.
      const double value = std::bit_cast<double>(std::stoull(p[1], nullptr, 16));
      EXPECT_EQ(formatF(value, width, decimals), p[4]) << line;
    } else {
      EXPECT_EQ(formatI(std::stoll(p[1]), width), p[4]) << line;
    }
    ++cases;
  }
  // A table without lines would otherwise pass with nothing compared.
  EXPECT_GT(cases, 0);
}

// The field widens with the magnitude: 14 columns with 8 decimals for 0.5, 16 for 100.0, 18 for
// 123456.0, then fewer decimals, down to 2 in 20 columns for 1e12. A blank follows the field. 1e17
// needs 18 digits, the point and 2 decimals, 21 columns in all, so asterisks fill the 20.
TEST(FixedFormats, AdaptiveRealPicksFieldByMagnitude) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "    0.50000000 "},
      {-99.9999, "  -99.99990000 "},
      {100.0, "    100.00000000 "},
      {-9999.9999, "  -9999.99990000 "},
      {123456.0, "   123456.00000000 "},
      {1234567.0, "    1234567.000000 "},
      {1234567890.5, "   1234567890.5000 "},
      {1.0e12, "    1000000000000.00 "},
      {1.0e17, "******************** "},
      {std::nan(""), "                 NaN "},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAdaptive(c.value), c.text) << c.value;
}

TEST(FixedFormats, AdaptiveRealsAppendToTheLineWithoutEndingIt) {
  // 0.5 in 14 columns and a blank, -1 likewise, 1e12 in F20.2: the fields
  // follow one another on the same line, whichever of the two names wrote them.
  Line line;
  line.a("*Tag ");
  WRITEREALADAPTIVE(line, 0.5);
  WRITEREALADAPTIVERESULTS(line, -1.0);
  line.adaptive(1.0e12);
  EXPECT_EQ(line.str(), "*Tag     0.50000000    -1.00000000     1000000000000.00 ");
}

TEST(FixedFormats, TextFieldIsCutOrPadded) {
  EXPECT_EQ(formatA("*Individual ", 12), "*Individual ");
  EXPECT_EQ(formatA("abc", 5), "abc  ");
  EXPECT_EQ(formatA("abcdef", 3), "abc");
}

TEST(FreeRecord, LeadingBlankIntegersInTwelveColumnsLogicalsInTwo) {
  EXPECT_EQ(FreeRecord("*Optimization ").integer(1).str(), " *Optimization            1");
  EXPECT_EQ(FreeRecord("*** Cuda ").logical(false).text(" code ").integer(-1).str(),
            " *** Cuda  F code           -1");
  EXPECT_EQ(FreeRecord("*** TX4 Error: Read optimization settings failed: ").logical(false).logical(true).str(),
            " *** TX4 Error: Read optimization settings failed:  F T");
}

TEST(FreeRecord, CaptureSeesEachLineWhole) {
  test::RecordCapture capture;
  writeRecord("*JobIniOk");
  // With true the record ends in a blank, which the comparison below includes.
  writeJobFailed(true);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0], " *JobIniOk");
  EXPECT_EQ(capture.lines()[1], " *JobFailed ");
}

TEST(FreeRecord, LinesFromManyThreadsReachStandardOutputWhole) {
  test::TempDir dir;
  const std::string file = (dir.path() / "stdout.txt").string();
  // Text still buffered from earlier output must go to the real standard output, not into the
  // file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(saved, 0);
  ASSERT_GE(target, 0);
  dup2(target, STDOUT_FILENO);
  close(target);
  constexpr int kThreads = 8, kLines = 500;
#pragma omp parallel for num_threads(kThreads) schedule(static, 1)
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kLines; ++k) FreeRecord("*Individual ").integer(t).integer(k).text(std::string(100, 'x')).emit();
  }
  // Flushed before the descriptor is restored, or the last buffered lines would miss the file.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::istringstream in(test::readFile(file));
  std::set<std::string> seen;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // The leading blank, the 12 characters of the tag, two integers of 12 columns and the 100 x's
    // make 137; a line torn or merged by another thread has another length.
    ASSERT_EQ(line.size(), 1u + 12 + 12 + 12 + 100) << line;
    ASSERT_EQ(line.rfind(" *Individual ", 0), 0u) << line;
    seen.insert(line);
  }
  EXPECT_EQ(lines, kThreads * kLines);
  // Each pair of t and k gives a different line, so a lost line and a doubled one, which cancel
  // out in the count, still show here.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tx4
