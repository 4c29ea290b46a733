/*
 * Pins down how the job reader splits a text into records, words and list-directed values, and
 * where each read leaves the file. Most tests are tables: a reader is built from a text, one read
 * is made into targets filled with a marker value, and then the result, the targets and the next
 * word are compared. The next word matters as much as the values, because reads share one position
 * and a following read starts where the last one stopped. The stream tests at the end repeat this
 * through a file descriptor, with record limits, read errors and closing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "job/JobReader.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

constexpr double kUnset = -7.0;  // a target the read must leave alone
// No input below holds -7, so a target that still has this value was not written. New cases must
// keep -7 out of their data.
constexpr std::int32_t kUnsetInt = -7;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// READTOKEN turns letters to upper case, so no word from a file can equal this lower-case marker.
const char* const kEnd = "<end>";

// The word the next READTOKEN gives, which shows where a read left the file.
std::string nextWord(JobReader& reader) {
  std::string token;
  return reader.READTOKEN(token) ? token : std::string(kEnd);
}

// Equal values, NaN equal to NaN, and the sign of zero counted.
bool sameReal(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Plain == calls 0.0 and -0.0 equal, so the sign bit is compared as well; the underflow case
  // expects -1e-400 to give -0.0.
  return a == b && std::signbit(a) == std::signbit(b);
}

// READTEXT fills its result with blanks up to the length asked for, so expected texts need the
// same filling before they are compared.
std::string padded(std::string text, std::size_t length) {
  text.resize(length, ' ');
  return text;
}

TEST(Upcase, ChangesOnlyTheLettersAToZ) {
  // The bytes next to the letter ranges are here on purpose: ` and { lie just outside a to z, @
  // and [ just outside A to Z. The bytes above 127 must also pass through, which a
  // locale-dependent conversion might not allow.
  std::string text = "abz AZ09_`{@[ \x01\xe9\xc3\xa9";
  UPCASE(text);
  EXPECT_EQ(text, "ABZ AZ09_`{@[ \x01\xe9\xc3\xa9");
}

TEST(ReadToken, SplitsRecordsIntoUpperCaseWords) {
  // In the contents, "a\x01" and "b" are separate literals because b is a hex digit and would
  // otherwise be taken into the escape.
  struct Case {
    const char* name;
    const char* contents;
    std::vector<std::string> words;
  } cases[] = {
      {"keywords and values", "format 348 Use_Cuda\t1\n", {"FORMAT", "348", "USE_CUDA", "1"}},
      {"codes 9 to 13 separate", "A\tB\vC\fD\rE F\n", {"A", "B", "C", "D", "E", "F"}},
      {"other bytes belong to the word", "a\x01" "b caf\xc3\xa9 x{y}`z\n",
       {"A\x01" "B", "CAF\xc3\xa9", "X{Y}`Z"}},
      {"empty and blank records are passed over", "\n  \n\t\nA\n\n", {"A"}},
      {"a last line without a line end is a record", "A\nB", {"A", "B"}},
      {"Windows line ends", "A\r\nB c\r\n", {"A", "B", "C"}},
      {"a word never spans two records", "AB\nCD\n", {"AB", "CD"}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    JobReader reader(c.contents);
    std::vector<std::string> words;
    std::string token;
    while (reader.READTOKEN(token)) words.push_back(token);
    EXPECT_EQ(words, c.words) << c.name;
    // The READTOKEN call that ends the loop also clears the token, so no word from the last
    // successful call is left behind.
    EXPECT_TRUE(token.empty()) << c.name;
    EXPECT_TRUE(reader.atEnd()) << c.name;
  }
}

TEST(ReadToken, CutsLongWordsButReadsThemToTheirEnd) {
  const std::string word70 = "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01234567";
  ASSERT_EQ(word70.size(), 70u);
  JobReader reader(word70 + " next\n");
  std::string token;
  ASSERT_TRUE(reader.READTOKEN(token));
  // Only the first 64 characters are kept, but the other six, "234567", are consumed too. If they
  // were left, the next word would be "234567" and not "NEXT".
  std::string expected = word70.substr(0, 64);
  UPCASE(expected);
  EXPECT_EQ(token, expected);
  EXPECT_EQ(nextWord(reader), "NEXT");

  JobReader shortToken("format 348\n");
  // A smaller length cuts in the same way: "format" gives "FORM", and "at" is read and dropped.
  ASSERT_TRUE(shortToken.READTOKEN(token, 4));
  EXPECT_EQ(token, "FORM");
  EXPECT_EQ(nextWord(shortToken), "348");
}

// FINDKEYWORD looks at the first word of each record only. A word that ends
// its record leaves the reader at the next record, which the skip then
// passes over unseen: a one-word line hides the line after it.
TEST(FindKeyword, SeesOnlyFirstWordsAndHonoursThePositionRule) {
  // Where a text holds several keyword lines, they carry different integers, so the integer read
  // back tells which line the search stopped at and not just that it found one.
  struct Case {
    const char* name;
    const char* contents;
    bool found;
    std::int32_t identifier;  // the integer after the keyword
  } cases[] = {
      {"one-word line hides the next line",
       "SETTINGS_BEGIN\nOPTIMIZATION_BEGIN 1\nOPTIMIZATION_BEGIN 2\n", true, 2},
      {"a trailing blank ends the word inside its line",
       "SETTINGS_BEGIN \nOPTIMIZATION_BEGIN 1\nOPTIMIZATION_BEGIN 2\n", true, 1},
      {"a trailing tab does the same", "SETTINGS_BEGIN\t\nOPTIMIZATION_BEGIN 1\n", true, 1},
      {"Windows line ends keep the hiding",
       "SETTINGS_BEGIN\r\nOPTIMIZATION_BEGIN 1\r\nOPTIMIZATION_BEGIN 2\r\n", true, 2},
      {"hidden line was the last one", "SETTINGS_BEGIN\nOPTIMIZATION_BEGIN 1\n", false, 0},
      {"a line of several words hides nothing",
       "SETTINGS_BEGIN x\nOPTIMIZATION_BEGIN 1\n", true, 1},
      {"leading blanks before the keyword", "   OPTIMIZATION_BEGIN 5\n", true, 5},
      {"any case", "optimization_begin 3\n", true, 3},
      {"a longer word does not match", "OPTIMIZATION_BEGINX 1\nOPTIMIZATION_BEGIN 2\n", true, 2},
      {"a keyword after the first word is not seen",
       "x OPTIMIZATION_BEGIN 1\nOPTIMIZATION_BEGIN 2\n", true, 2},
      {"empty lines before the keyword", "\n\n  \nOPTIMIZATION_BEGIN 4\n", true, 4},
      {"value on the line after the keyword", "OPTIMIZATION_BEGIN\n7\n", true, 7},
      {"not in the file", "A B\nC\n", false, 0},
  };
  for (const Case& c : cases) {
    JobReader reader(c.contents);
    EXPECT_EQ(reader.FINDKEYWORD("OPTIMIZATION_BEGIN"), c.found) << c.name;
    // After a failed search there is no keyword whose value could be read, so the rest applies to
    // the successful cases only.
    if (!c.found) continue;
    std::int32_t identifier = kUnsetInt;
    EXPECT_TRUE(reader.READINT(identifier)) << c.name;
    EXPECT_EQ(identifier, c.identifier) << c.name;
  }
}

TEST(FindKeyword, KeywordEndingTheFileIsFoundWithNothingAfterIt) {
  // The line "x y" holds two words and so hides nothing. The keyword is the last text, without a
  // line end, and must still be found; the integer read after it then fails and leaves its target
  // alone.
  JobReader reader("x y\nBATCH_SETTINGS_END");
  EXPECT_TRUE(reader.FINDKEYWORD("BATCH_SETTINGS_END"));
  std::int32_t value = kUnsetInt;
  EXPECT_FALSE(reader.READINT(value));
  EXPECT_EQ(value, kUnsetInt);
}

TEST(FindKeyword, AWordCutToTheFullLengthMatchesNoKeyword) {
  // The first record is exactly this keyword and still does not match. A word that fills all 64
  // characters can't be told from a longer one that was cut, so a usable keyword must be shorter
  // than that.
  const std::string keyword(64, 'K');
  JobReader reader(keyword + "\n" + keyword + "EXTRA\n");
  EXPECT_FALSE(reader.FINDKEYWORD(keyword));
}

TEST(SkipRestOfRecord, FollowsTheSamePositionRule) {
  JobReader oneWord("WORD\nHIDDEN\nSEEN\n");
  EXPECT_EQ(nextWord(oneWord), "WORD");
  // Reading "WORD" has already moved the reader to the record "HIDDEN", so the skip drops that
  // one.
  EXPECT_TRUE(oneWord.skipRestOfRecord());
  EXPECT_EQ(nextWord(oneWord), "SEEN");

  JobReader trailingBlank("WORD \nSEEN\n");
  EXPECT_EQ(nextWord(trailingBlank), "WORD");
  // The blank after the word keeps the reader inside its own record, so here the skip only
  // finishes that record and "SEEN" is still to come.
  EXPECT_TRUE(trailingBlank.skipRestOfRecord());
  EXPECT_EQ(nextWord(trailingBlank), "SEEN");
  // "SEEN" was the last word and ended its record, so there is no record left to skip and the call
  // reports that.
  EXPECT_FALSE(trailingBlank.skipRestOfRecord());
}

TEST(ReadValues, KeywordValueAndTheRestOfTheLine) {
  struct Case {
    const char* name;
    const char* contents;
    std::int32_t value;
  } cases[] = {
      {"further words on the line are discarded", "FORMAT 348 USE_CUDA 1\nNEXT\n", 348},
      {"value on the next line", "FORMAT\n348\nNEXT\n", 348},
      {"value after a trailing blank and empty lines", "FORMAT \n\n 348 9\nNEXT\n", 348},
  };
  for (const Case& c : cases) {
    // The value may stand on the keyword's line or on a later one, since the read crosses line
    // ends and empty records to find it. Once it has the value, it drops the rest of that record,
    // so "USE_CUDA 1" is never seen as words.
    JobReader reader(c.contents);
    EXPECT_EQ(nextWord(reader), "FORMAT") << c.name;
    std::int32_t value = kUnsetInt;
    EXPECT_TRUE(reader.READINT(value)) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(nextWord(reader), "NEXT") << c.name;
  }
}

// A successful read leaves the file at the record after its last value. A failed one goes back to
// the start of the record with the bad value: for "1", then "2 X 3" on the next line, the next
// word is "2". Values stored before the failure stay stored, here 1 and 2. At the end of the file
// there is nothing to go back to, and the next word is kEnd.
struct RealCase {
  const char* name;
  const char* contents;
  std::int32_t n;
  bool ok;
  std::vector<double> values;  // kUnset where the read leaves the target alone
  const char* next;            // the word after the read
};

TEST(ReadRealArray, ListDirectedForms) {
  // Empty values count towards n but store nothing: "2* 7" skips two targets and puts 7 in the
  // third. A slash ends the list and leaves the remaining targets alone, yet the read still
  // succeeds. A line end is a separator like a blank, so a comma opening the next line adds no
  // empty value unless another comma came before it. An exponent needs no letter, as in 1.0+5 for
  // 100000. Too small a value becomes a signed zero, while too large a one is an error.
  const RealCase cases[] = {
      {"blanks", "1 2 3\nNEXT", 3, true, {1, 2, 3}, "NEXT"},
      {"commas with optional blanks", "1,2 , 3\nNEXT", 3, true, {1, 2, 3}, "NEXT"},
      {"tabs", "1\t2\t\t3\nNEXT", 3, true, {1, 2, 3}, "NEXT"},
      {"repeat", "3*2.5\nNEXT", 3, true, {2.5, 2.5, 2.5}, "NEXT"},
      {"repeat beyond the list", "5*4 8\nNEXT", 2, true, {4, 4}, "NEXT"},
      {"huge repeat count", "2000000000*4\nNEXT", 2, true, {4, 4}, "NEXT"},
      {"repeat of empty values", "2* 7\nNEXT", 3, true, {kUnset, kUnset, 7}, "NEXT"},
      {"slash ends the read", "1 2 /\nNEXT", 3, true, {1, 2, kUnset}, "NEXT"},
      {"slash right after a value", "1/ 9\nNEXT", 3, true, {1, kUnset, kUnset}, "NEXT"},
      {"slash on a later line", "1\n2/ 9\nNEXT", 3, true, {1, 2, kUnset}, "NEXT"},
      {"two commas leave a target alone", "1,,3\nNEXT", 3, true, {1, kUnset, 3}, "NEXT"},
      {"a leading comma is an empty value", ",2,3\nNEXT", 3, true, {kUnset, 2, 3}, "NEXT"},
      {"comma ending a line, comma opening the next", "1,\n,3\nNEXT", 3, true, {1, kUnset, 3},
       "NEXT"},
      {"comma opening a continuation line separates", "1\n,2 3\nNEXT", 3, true, {1, 2, 3},
       "NEXT"},
      {"values span lines past empty ones", "1\n\n   \n2\n3 4\nNEXT", 3, true, {1, 2, 3}, "NEXT"},
      {"real spellings", "1 1.5 -2.5E-3 1.5D2 1. .5 +7 -.5d-1 1.0+5 2e-1\nNEXT", 10, true,
       {1, 1.5, -2.5e-3, 150, 1, 0.5, 7, -0.05, 1e5, 0.2}, "NEXT"},
      {"non-finite words", "nan -Inf INFINITY +inf -NaN\nNEXT", 5, true,
       {kNaN, -kInf, kInf, kInf, kNaN}, "NEXT"},
      {"underflow reads as zero", "1e-400 -1e-400 1000e-330\nNEXT", 3, true, {0.0, -0.0, 0.0},
       "NEXT"},
      {"largest finite", "1.7976931348623157e308\nNEXT", 1, true, {1.7976931348623157e308},
       "NEXT"},
      {"Windows line ends", "1 2\r\n3\r\nNEXT\r\n", 3, true, {1, 2, 3}, "NEXT"},
      {"last line without a line end", "1 2 3", 3, true, {1, 2, 3}, kEnd},
      {"end of file before the last value", "1 2\n", 3, false, {1, 2, kUnset}, kEnd},
      {"empty file", "", 1, false, {kUnset}, kEnd},
      {"overflow", "1 1e400\nNEXT", 2, false, {1, kUnset}, "1"},
      {"negative overflow", "-1.8e308\nNEXT", 1, false, {kUnset}, "-1.8E308"},
      {"a word among values, later line", "1 2\nOPTIMIZATION_BEGIN 3\n", 3, false,
       {1, 2, kUnset}, "OPTIMIZATION_BEGIN"},
      {"a word among values, mid-line", "1\n2 X 3\n", 3, false, {1, 2, kUnset}, "2"},
  };
  for (const RealCase& c : cases) {
    JobReader reader(c.contents);
    std::vector<double> values(c.values.size(), kUnset);
    EXPECT_EQ(reader.READREALARRAY(c.n, values), c.ok) << c.name;
    // Values are compared one at a time because comparing the vectors with == would fail on each
    // expected NaN and would miss the sign of a zero.
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_TRUE(sameReal(values[i], c.values[i]))
          << c.name << ": value " << i << " is " << values[i] << ", expected " << c.values[i];
    EXPECT_EQ(nextWord(reader), c.next) << c.name;
  }
}

TEST(ReadReal, RejectsTextsThatAreNoRealConstant) {
  // Several of these would pass a check built on strtod, which takes "0x10" and "nan()" whole and
  // stops quietly partway through "1.5q2". The repeat forms fail as well: "0*3" has a count of
  // zero and "*3" has none.
  const char* const texts[] = {"1.5.3", "1e",    "1.5E+", "1.5E2.0", "e5",   ".",     "+",
                               "-",     ".e5",   "0*3",   "*3",      "abc",  "1.5q2", "nan()",
                               "infinit", "0x10", "1-",   "'1'",   "1..2", "--1"};
  for (const char* text : texts) {
    JobReader reader(text);
    double value = kUnset;
    EXPECT_FALSE(reader.READREAL(value)) << text;
    EXPECT_EQ(value, kUnset) << text;
  }
}

TEST(ReadIntArray, ListDirectedIntegers) {
  // The same list rules as for reals, but the whole item must be an integer: "1.0", "1e3" and
  // "12abc" fail and are not cut down to 1 or 12. Values outside the 32-bit range fail instead of
  // wrapping. The next word after a failure shows the item again, in upper case because it now
  // passes through READTOKEN.
  struct Case {
    const char* name;
    const char* contents;
    std::int32_t n;
    bool ok;
    std::vector<std::int32_t> values;
    const char* next;
  } cases[] = {
      {"three values over two lines, fourth discarded", "1 2\n3 4\nX", 3, true, {1, 2, 3}, "X"},
      {"signs and the 32-bit range", "+7 -0 -2147483648 2147483647\nNEXT", 4, true,
       {7, 0, std::numeric_limits<std::int32_t>::min(), 2147483647}, "NEXT"},
      {"repeat of a negative value", "3*-4\nNEXT", 3, true, {-4, -4, -4}, "NEXT"},
      {"a real where an integer is due", "1.0\nNEXT", 1, false, {kUnsetInt}, "1.0"},
      {"just past the 32-bit range", "2147483648\nNEXT", 1, false, {kUnsetInt}, "2147483648"},
      {"just below the 32-bit range", "5 -2147483649\nNEXT", 2, false, {5, kUnsetInt}, "5"},
      {"exponent form", "1e3\nNEXT", 1, false, {kUnsetInt}, "1E3"},
      {"trailing letters", "12abc\nNEXT", 1, false, {kUnsetInt}, "12ABC"},
      {"sign alone", "+\nNEXT", 1, false, {kUnsetInt}, "+"},
      {"not-a-number word", "nan\nNEXT", 1, false, {kUnsetInt}, "NAN"},
  };
  for (const auto& c : cases) {
    JobReader reader(c.contents);
    // With "5 -2147483649" the first target becomes 5 and keeps it although the read fails, so
    // callers can't assume that a failed read left all targets untouched.
    std::vector<std::int32_t> values(c.values.size(), kUnsetInt);
    EXPECT_EQ(reader.READINTARRAY(c.n, values), c.ok) << c.name;
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(nextWord(reader), c.next) << c.name;
  }
}

TEST(ReadArrays, NeverStorePastTheirSpanButReadAllValues) {
  // Three targets of six: the last three are guards.
  for (const char* contents : {"1 2 3 4 5\nNEXT\n", "5*9\nNEXT\n", "1\n2\n3\n4\n5\nNEXT\n"}) {
    std::vector<std::int32_t> ints(6, kUnsetInt);
    JobReader intReader(contents);
    // Five values are asked for, but the span has room for three. The last two are read and
    // dropped, which the text with one value per line shows: stopping after three would leave "4"
    // as the next word.
    EXPECT_TRUE(intReader.READINTARRAY(5, std::span(ints).first(3))) << contents;
    EXPECT_EQ(ints[3], kUnsetInt) << contents;
    EXPECT_EQ(ints[5], kUnsetInt) << contents;
    EXPECT_EQ(nextWord(intReader), "NEXT") << contents;

    std::vector<double> reals(6, kUnset);
    JobReader realReader(contents);
    EXPECT_TRUE(realReader.READREALARRAY(5, std::span(reals).first(3))) << contents;
    // The third target is the last one inside the span and must be filled, so the limit may not
    // cut one too early either.
    EXPECT_NE(reals[2], kUnset) << contents;
    EXPECT_EQ(reals[3], kUnset) << contents;
    EXPECT_EQ(reals[5], kUnset) << contents;
    EXPECT_EQ(nextWord(realReader), "NEXT") << contents;
  }
}

TEST(ReadArrays, NoValueWantedDiscardsTheRestOfTheRecord) {
  JobReader reader("K 1 2\nNEXT\n");
  EXPECT_EQ(nextWord(reader), "K");
  std::vector<double> values(2, kUnset);
  // A count of zero still ends the current record: after "K" the reader stands before "1 2", and
  // those are dropped without being stored.
  EXPECT_TRUE(reader.READREALARRAY(0, values));
  EXPECT_EQ(values[0], kUnset);
  EXPECT_EQ(nextWord(reader), "NEXT");
  // "NEXT" ended the last record, so there is no rest of a record to discard and even a read of no
  // values fails.
  EXPECT_FALSE(reader.READREALARRAY(0, values));
}

TEST(ReadValues, BadValueAfterAKeywordRewindsNoFurtherThanTheReadStart) {
  // The bad value shares its record with the keyword. Going back to the start of the record would
  // return the keyword again, and a caller looping over keywords might never get past it, so the
  // read goes back only to where it began, just before "1".
  JobReader reader("INPUT_USE_SAMPLE_RANGE 1 X\nNEXT\n");
  EXPECT_EQ(nextWord(reader), "INPUT_USE_SAMPLE_RANGE");
  std::int32_t first = kUnsetInt, second = kUnsetInt;
  EXPECT_FALSE(reader.READINTPAIR(first, second));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, kUnsetInt);
  EXPECT_EQ(nextWord(reader), "1");
}

TEST(ReadValues, PairAndSingleValues) {
  // The pair takes 4 and 5 from two records and drops the 6 with the rest of the second. The real
  // is then read from the third record, whose "x" is dropped too, which leaves the reader at the
  // end.
  JobReader reader("4\n5 6\n2.5D0 x\n");
  std::int32_t first = kUnsetInt, second = kUnsetInt;
  EXPECT_TRUE(reader.READINTPAIR(first, second));
  EXPECT_EQ(first, 4);
  EXPECT_EQ(second, 5);
  double real = kUnset;
  EXPECT_TRUE(reader.READREAL(real));
  EXPECT_EQ(real, 2.5);
  EXPECT_TRUE(reader.atEnd());
}

TEST(ReadLogical, GreaterThanZeroIsTrue) {
  struct Case {
    const char* contents;
    bool ok;
    bool flag;
  } cases[] = {
      {"2", true, true}, {"1", true, true},    {"0", true, false},
      {"-1", true, false}, {"1.0", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    JobReader reader(c.contents);
    // Starting from true shows that zero and negative numbers really write false. A failed read
    // also sets the flag to false, unlike the integer and real reads, which leave a target alone
    // when its value is bad.
    bool flag = true;
    EXPECT_EQ(reader.READLOGICAL(flag), c.ok) << c.contents;
    EXPECT_EQ(flag, c.flag) << c.contents;
  }
}

TEST(ReadText, TakesTheRestOfTheRecordAsWritten) {
  // Reading the keyword uses up one separator, so of three blanks two remain in the text. A
  // keyword that ends its line gives the whole next line instead, while one followed by a single
  // blank gives an empty text from its own line. Characters past the length are dropped with the
  // rest of the record.
  struct Case {
    const char* name;
    const char* contents;
    std::size_t length;
    bool ok;
    std::string text;
    const char* next;
  } cases[] = {
      {"blanks after the keyword's separator are kept", "OUTPUT_RESULTS   a.txt\nNEXT", 1024,
       true, "  a.txt", "NEXT"},
      {"keyword ending its line: the whole next line", "OUTPUT_RESULTS\n  b.txt \nNEXT", 1024,
       true, "  b.txt ", "NEXT"},
      {"no carriage return from Windows line ends", "OUTPUT_RESULTS c.txt\r\nNEXT\r\n", 1024,
       true, "c.txt", "NEXT"},
      {"tabs and case are kept", "OUTPUT_RESULTS \tDir/c d.txt\nNEXT", 1024, true,
       "\tDir/c d.txt", "NEXT"},
      {"cut to the length", "OUTPUT_RESULTS abcdef\nNEXT", 3, true, "abc", "NEXT"},
      {"nothing after the separator", "OUTPUT_RESULTS \nNEXT", 16, true, "", "NEXT"},
      {"keyword ending the file", "OUTPUT_RESULTS", 16, false, "", kEnd},
  };
  for (const Case& c : cases) {
    JobReader reader(c.contents);
    EXPECT_EQ(nextWord(reader), "OUTPUT_RESULTS") << c.name;
    // A successful read replaces the whole string, and a failed one at the end of the file must
    // leave this content as it is.
    std::string text = "unchanged";
    EXPECT_EQ(reader.READTEXT(text, c.length), c.ok) << c.name;
    EXPECT_EQ(text, c.ok ? padded(c.text, c.length) : std::string("unchanged")) << c.name;
    EXPECT_EQ(nextWord(reader), c.next) << c.name;
  }
}

// The static table: 8 rows x 63 columns, row index fastest, plus guards.
TEST(ReadStaticSpecialRow, StoresOneRowAndRejectsBadRows) {
  constexpr std::int32_t kRows = 8, kColumns = 63;
  // The record gives a row number, counted from 1, and then n values for that row. Column c of row
  // r goes to index (r - 1) + (c - 1) * 8, so row 3 fills indices 2 and 10. A value whose index
  // lies past the span is dropped without failing the read: with a span of 16, the third column of
  // row 8 would need index 23.
  struct Case {
    const char* name;
    const char* contents;
    std::int32_t n;
    std::size_t spanSize;
    bool ok;
    // Empty for each refused case, since a bad row or too many columns must store nothing at all,
    // not even the columns that would fit.
    std::vector<std::pair<std::size_t, double>> stored;  // index and value
    const char* next;
  } cases[] = {
      {"row 3, two columns", "3 1.5 2.5\nNEXT", 2, kRows * kColumns, true, {{2, 1.5}, {10, 2.5}},
       "NEXT"},
      {"values on the next line", "8\n-1 2*4\nNEXT", 3, kRows * kColumns, true,
       {{7, -1}, {15, 4}, {23, 4}}, "NEXT"},
      {"no columns yet: only the row is read", "3 1 2\nNEXT", 0, kRows * kColumns, true, {},
       "NEXT"},
      // A bad row number is still a complete read: the file moves on.
      {"row 0", "0 1 2\nNEXT", 2, kRows * kColumns, false, {}, "NEXT"},
      {"row 9", "9 1 2\nNEXT", 2, kRows * kColumns, false, {}, "NEXT"},
      {"negative row", "-1 1 2\nNEXT", 2, kRows * kColumns, false, {}, "NEXT"},
      {"more columns than the table holds", "1 64*0.5\nNEXT", 64, kRows * kColumns, false, {},
       "NEXT"},
      {"row written as a real", "3.0 1 2\nNEXT", 2, kRows * kColumns, false, {}, "3.0"},
      {"a column count at the 32-bit limit", "1 2*0.5 /\nNEXT", std::numeric_limits<std::int32_t>::max(),
       kRows * kColumns, false, {}, "NEXT"},
      {"a span shorter than the table", "8 1 2 3\nNEXT", 3, kRows * 2, true, {{7, 1}, {15, 2}},
       "NEXT"},
  };
  for (const Case& c : cases) {
    // The extra eight values lie past the longest span used. Comparing the whole vector, and not
    // just the row, catches a stray write to another row as well as one past the end.
    std::vector<double> table(kRows * kColumns + kRows, kUnset);
    JobReader reader(c.contents);
    EXPECT_EQ(reader.READSTATICSPECIALROW(kRows, kColumns, c.n, std::span(table).first(c.spanSize)),
              c.ok)
        << c.name;
    std::vector<double> expected(table.size(), kUnset);
    for (const auto& [index, value] : c.stored) expected[index] = value;
    EXPECT_EQ(table, expected) << c.name;
    EXPECT_EQ(nextWord(reader), c.next) << c.name;
  }
}

TEST(ReadPenaltySpec, OneIntegerAndThreeRealsIntoTheEntry) {
  // The integer and the three reals form a single list, so one repeat can span both kinds: "4*1"
  // gives flag 1 and three times 1.0. A slash after the flag leaves the reals alone. An entry
  // outside the table or the spans fails but still uses up the record, whereas a malformed flag
  // puts the reader back before it.
  struct Case {
    const char* name;
    const char* contents;
    std::int32_t entry;
    std::size_t spanSize;
    bool ok;
    std::int32_t flag;
    double threshold, error, quality;
    const char* next;
  } cases[] = {
      {"entry 4", "1 0.5 2.0 3.0\nNEXT", 4, 25, true, 1, 0.5, 2.0, 3.0, "NEXT"},
      {"values over two lines", "-1 0.5\n2 3 9\nNEXT", 25, 25, true, -1, 0.5, 2.0, 3.0, "NEXT"},
      {"repeat across kinds", "4*1\nNEXT", 1, 25, true, 1, 1.0, 1.0, 1.0, "NEXT"},
      {"slash", "1 /\nNEXT", 2, 25, true, 1, kUnset, kUnset, kUnset, "NEXT"},
      {"entry 0", "1 0.5 2.0 3.0\nNEXT", 0, 25, false, 0, 0, 0, 0, "NEXT"},
      {"entry 26", "1 0.5 2.0 3.0\nNEXT", 26, 25, false, 0, 0, 0, 0, "NEXT"},
      {"entry beyond the spans", "1 0.5 2.0 3.0\nNEXT", 4, 3, false, 0, 0, 0, 0, "NEXT"},
      {"flag written as a real", "1.0 0.5 2.0 3.0\nNEXT", 4, 25, false, 0, 0, 0, 0, "1.0"},
  };
  for (const Case& c : cases) {
    // There is one element more than the 25 entries, so a write for entry 26 would show up in the
    // comparison.
    std::vector<std::int32_t> flags(26, kUnsetInt);
    std::vector<double> thresholds(26, kUnset), errors(26, kUnset), qualities(26, kUnset);
    JobReader reader(c.contents);
    EXPECT_EQ(reader.READPENALTYSPEC(25, c.entry, std::span(flags).first(c.spanSize),
                                     std::span(thresholds).first(c.spanSize),
                                     std::span(errors).first(c.spanSize),
                                     std::span(qualities).first(c.spanSize)),
              c.ok)
        << c.name;
    // Entries count from 1, so entry 4 is index 3. The 0 for failed cases only avoids converting
    // entry 0 to a huge index; it is not used, because nothing is expected to be stored then.
    const std::size_t slot = c.ok ? static_cast<std::size_t>(c.entry - 1) : 0;
    std::vector<std::int32_t> expectedFlags(26, kUnsetInt);
    std::vector<double> expectedThresholds(26, kUnset), expectedErrors(26, kUnset),
        expectedQualities(26, kUnset);
    if (c.ok) {
      expectedFlags[slot] = c.flag;
      expectedThresholds[slot] = c.threshold;
      expectedErrors[slot] = c.error;
      expectedQualities[slot] = c.quality;
    }
    EXPECT_EQ(flags, expectedFlags) << c.name;
    EXPECT_EQ(thresholds, expectedThresholds) << c.name;
    EXPECT_EQ(errors, expectedErrors) << c.name;
    EXPECT_EQ(qualities, expectedQualities) << c.name;
    EXPECT_EQ(nextWord(reader), c.next) << c.name;
  }
}

// A reader of `text` from a file, as the program reads a job.
JobReader streamed(const test::TempDir& dir, const std::string& text,
                   std::size_t limit = JobReader::kMaxRecordLength) {
  const auto path = dir.write("job.txt", text);
  const int fd = ::open(path.c_str(), O_RDONLY);
  // ASSERT can't be used here, as its early return has no value and works only in functions
  // returning void.
  EXPECT_GE(fd, 0);
  return JobReader(fd, limit);
}

// Everything a mix of searches, words, value lists and texts gives, as one
// line per read.
std::vector<std::string> readAll(JobReader& reader) {
  std::vector<std::string> log;
  std::string token;
  for (int step = 0;; ++step) {
    // A search runs at step 0 and then at every fortieth step, so long skips over records are
    // mixed with word-by-word reading. The first search that finds nothing ends the log.
    if (step % 40 == 0) {
      const bool found = reader.FINDKEYWORD("VALUES");
      log.push_back(found ? "found" : "not found");
      if (!found) return log;
    }
    // Each step that goes on consumes a word here, and a failed value read goes back no further
    // than just after that word. The loop therefore moves forward and ends even when many value
    // lists are bad.
    if (!reader.READTOKEN(token)) return log;
    log.push_back("word " + token);
    if (token == "VALUES") {
      std::vector<double> values(5, kUnset);
      const bool ok = reader.READREALARRAY(5, values);
      std::string entry = ok ? "values" : "bad values";
      for (double v : values) entry += " " + std::to_string(v);
      log.push_back(entry);
    } else if (token == "TEXT") {
      std::string text;
      log.push_back(reader.READTEXT(text, 80) ? "text " + text : "no text");
    }
  }
}

TEST(JobReaderStream, AFileReadsAsItsTextWhereverRecordsMeetTheBlocksItIsReadIn) {
  // Records of every length, some far longer than a block, with value lists
  // that run over lines and words among them that make a read go back.
  std::mt19937 random(20240601);
  std::string text;
  const char* const words[] = {"VALUES", "TEXT", "1.5", "-2", "3e2", "word", "7*0.5", ",", "/", "x"};
  while (text.size() < 600000) {
    // About one line in fifty aims for 70000 to 139999 characters, the rest for 0 to 59, with 0
    // giving an empty record. The seed is fixed and the generator's sequence is set by the C++
    // standard, so the text is the same on each run; adding or reordering draws changes it.
    const std::size_t length = random() % 50 == 0 ? 70000 + random() % 70000 : random() % 60;
    std::string line;
    while (line.size() < length) {
      line += words[random() % 10];
      line += random() % 4 == 0 ? "\t" : " ";
    }
    text += line + (random() % 10 == 0 ? "\r\n" : "\n");
  }
  text += "VALUES 1 2";  // a last record without a line end
  test::TempDir dir;
  JobReader inMemory(text);
  JobReader fromFile = streamed(dir, text);
  const std::vector<std::string> expected = readAll(inMemory);
  // Guards the comparison below: if both readers stopped early in the same way, their short logs
  // would be equal and prove little.
  EXPECT_GT(expected.size(), 300u);
  EXPECT_EQ(readAll(fromFile), expected);
  EXPECT_TRUE(fromFile.atEnd());
}

TEST(JobReaderStream, ARecordLongerThanTheLimitThrows) {
  // The limit of 10 counts the record without its line end, so ten characters pass and eleven
  // throw. An overlong record also throws when it comes later or ends the file without a line end.
  struct Case {
    const char* name;
    std::string text;
    bool throws;
  } cases[] = {
      {"records at the limit", "0123456789\nABCDEFGHIJ\n", false},
      {"first record over it", "0123456789A\nB\n", true},
      {"a later record over it", "A\n0123456789AB\n", true},
      {"a last record without a line end over it", "A\n0123456789AB", true},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fromFile ? " (file)" : " (text)"));
      bool thrown = false;
      try {
        // The reader is built inside the try block, so the exception is caught whether it comes
        // from the constructor or from a later READTOKEN.
        JobReader reader = fromFile ? streamed(dir, c.text, 10) : JobReader(c.text, 10);
        std::string token;
        while (reader.READTOKEN(token)) {
        }
      } catch (const JobLineTooLong& e) {
        thrown = true;
        EXPECT_EQ(e.limit, 10u);
      }
      EXPECT_EQ(thrown, c.throws);
    }
  }
}

// A read that fails (here a directory, whose read gives EISDIR) is not the end
// of the file: the samples after it would be lost and the run reported whole.
TEST(JobReaderStream, AReadErrorThrowsInsteadOfEndingTheFile) {
  test::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  bool thrown = false;
  try {
    JobReader reader(fd);
    std::string token;
    // If the error were taken for the end of the file, this loop would finish normally and thrown
    // would stay false.
    while (reader.READTOKEN(token)) {
    }
  } catch (const JobReadFailed& e) {
    thrown = true;
    EXPECT_EQ(e.error, EISDIR);
  }
  EXPECT_TRUE(thrown);
}

TEST(JobReaderStream, AClosedReaderIsAtTheEnd) {
  test::TempDir dir;
  JobReader reader = streamed(dir, "FORMAT 348\nNEXT 1\n");
  // "348" is still unread in the current record when the reader is closed, so the checks below
  // show that close drops text already at hand as well as what follows it.
  EXPECT_EQ(nextWord(reader), "FORMAT");
  reader.close();
  EXPECT_TRUE(reader.atEnd());
  std::int32_t value = kUnsetInt;
  EXPECT_FALSE(reader.READINT(value));
  EXPECT_EQ(value, kUnsetInt);
  EXPECT_EQ(nextWord(reader), kEnd);
}

}  // namespace
}  // namespace tx4
