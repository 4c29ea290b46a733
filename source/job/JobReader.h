// The job-file reader: the only way the system reads a job file.
//
// The file is a sequence of records (lines; a carriage return before the line
// end is dropped, and a last line without a line end is a record). Reading
// moves strictly forward from a position (record, column).
//
// READTOKEN takes one blank-separated word (separators: code 32 and 9..13),
// upper-cased and cut to L characters, skipping empty records. After a word
// that ended at a separator the position is right after that separator; after
// a word that ended its record it is the start of the next record.
//
// FINDKEYWORD compares only the first word of each record and skips the rest
// of the record otherwise; a record holding a single word (no trailing blank)
// therefore hides the next record from the search.
//
// The value readers perform one list-directed read each: values separated by
// blanks, tabs or a comma; they may span records; r*v repeats v; a slash ends
// the read leaving the remaining targets unchanged; an empty value (between
// two commas, a comma that opens the read, or r* without a value) leaves its
// target unchanged; after the last value the rest of its record is
// discarded. Integers are an optional sign and digits within 32 bits; reals
// may carry a point and an exponent (E, D, or a bare sign as in 1.0+5), and
// NaN / Inf / Infinity (any case, optional sign) are accepted; a real that
// overflows is a read error, one that underflows reads as zero. Numbers are
// parsed without the locale.
//
// The reader holds only the record being read (and a buffer of what follows
// it) from a file, so a job of any length is read in bounded memory; a record
// longer than the reader's limit throws JobLineTooLong, and a file that
// cannot be read further (an I/O error, not its end) throws JobReadFailed,
// so a damaged file never reads as a shorter one.
//
// Each reader returns false on end of file or a bad value; targets already
// filled keep what was read. After a bad value the position is the start of
// the record holding it (or where the read began, when that is later), so a
// keyword that stops a run of values is still seen by the next search. Array
// readers read all n values the file gives but never store past their span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tx4 {

// Turns the letters a..z into A..Z; no other byte changes.
void UPCASE(std::string& text);

// True when `text` reads as one real value of a job file (as the value
// readers take it: 1, -2.5E-3, 1.5D2, NaN, Inf).
bool isJobReal(std::string_view text, double& value);

// Thrown by a reader that meets a record longer than its limit.
struct JobLineTooLong {
  std::size_t limit;
};

// Thrown by a reader whose file fails to read (errno of the failed read).
struct JobReadFailed {
  int error;
};

// True when `word` is a misspelling of `keyword` (of 5 characters or more):
// within one edit for a keyword of up to 7 characters, two beyond (a
// character changed, added or dropped, or two neighbours swapped). Words
// that begin with no letter, such as the numbers of sample lines, are never
// near. Allocates nothing.
bool isNearKeyword(std::string_view word, std::string_view keyword);

// The edit distance of a and b in which a swap of two neighbouring
// characters counts once, given up (limit + 1) once it exceeds `limit`, and
// for a word longer than 64 characters. Allocates nothing.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit);

// Where a value read failed, for a message that points at the job file.
struct ValueReadFailure {
  std::uint64_t line = 0;     // line of the bad value, or the last line read at the end of the file
  std::int32_t item = 0;      // values taken before it (0-based number of the bad value)
  std::int32_t count = 0;     // values the read wanted
  std::string text;           // the bad value as written (cut to 40 characters); empty at the end of the file
  bool endOfFile = false;
  const char* expected = "";  // what the read wanted, as "an integer"
};

// What a user meant by a comma between two digits (ValueReadSpan::commaNumber),
// which the value readers take for a separator: " Numbers are written without
// thousands separators, and decimals with a point." when it may be either
// (1,001 or 2,531), the decimal alone when it can only be a decimal (0,02 or
// 1,5); empty for an empty word.
std::string commaNumberAdvice(std::string_view word);

// Where the last complete value read took its values from.
struct ValueReadSpan {
  std::int32_t count = 0;            // the values it read
  std::uint64_t firstLine = 0;       // the line of its first value
  std::uint64_t lastLine = 0;        // the line of its last value
  std::int32_t valuesOnFirstLine = 0;
  std::string textAfter;             // what its last line held after the values (blanks cut, at most 40
                                     // characters); empty when nothing, or when a slash ended the read
  std::string commaNumber;           // the first word of its values or of textAfter with a comma between
                                     // two digits (1,001 or 0,02: a comma separates two values there),
                                     // at most 40 characters; empty when none
  std::int32_t slashAfter = -1;      // the values before a slash that ended the read; -1 when none did
};

class JobReader {
 public:
  // The longest record a job file may hold (256 MiB).
  static constexpr std::size_t kMaxRecordLength = std::size_t{1} << 28;

  // Reads from the given file contents (the whole file, as bytes).
  explicit JobReader(std::string contents, std::size_t maxRecordLength = kMaxRecordLength);
  // Reads the open file `fd` as a stream; the reader closes it.
  explicit JobReader(int fd, std::size_t maxRecordLength = kMaxRecordLength);
  ~JobReader();
  JobReader(JobReader&& other) noexcept;
  JobReader& operator=(JobReader&& other) noexcept;
  JobReader(const JobReader&) = delete;
  JobReader& operator=(const JobReader&) = delete;

  // Closes the file; every read then meets the end of the file.
  void close();

  // The next word, upper-cased, cut to `length` characters (the word is read
  // to its end) and not padded: a keyword matches when token == keyword.
  // False at end of file (token empty).
  bool READTOKEN(std::string& token, std::size_t length = 64);
  // Searches records until one starts with `keyword` (upper case, no blank);
  // the position is then right after the keyword. False at end of file.
  bool FINDKEYWORD(std::string_view keyword);

  bool READINT(std::int32_t& value);
  bool READINTPAIR(std::int32_t& first, std::int32_t& second);
  // Reads n values; stores the first min(n, values.size()). With n < 1 no
  // value is read and the rest of the current record is discarded.
  bool READINTARRAY(std::int32_t n, std::span<std::int32_t> values);
  bool READREAL(double& value);
  // As READINTARRAY, for reals; the sample lines are read through this.
  bool READREALARRAY(std::int32_t n, std::span<double> values);
  // One integer; the flag is true when it is greater than 0, false after a
  // failed read.
  bool READLOGICAL(bool& flag);
  // One integer into applyFlag[i-1], then three reals into threshold[i-1],
  // errorValue[i-1] and qualityValue[i-1]. An entry number outside 1..size,
  // or beyond any of the spans, is a read error (the values are still read,
  // nothing is stored).
  bool READPENALTYSPEC(std::int32_t size, std::int32_t entry, std::span<std::int32_t> applyFlag,
                       std::span<double> threshold, std::span<double> errorValue,
                       std::span<double> qualityValue);
  // The rest of the current record exactly as written, padded with blanks or
  // cut to length characters; the position moves to the next record. False
  // at end of file.
  bool READTEXT(std::string& text, std::size_t length = 1024);
  // A row number k, then n reals into columns 1..n of row k of a table of
  // `rows` rows stored with the row index running fastest (element (k, j) at
  // (k-1) + (j-1) * rows, j up to columnCapacity). A row outside 1..rows or n
  // above the capacity is a read error (the values are still read, nothing
  // is stored); columns the span does not hold are never written.
  bool READSTATICSPECIALROW(std::int32_t rows, std::int32_t columnCapacity, std::int32_t n,
                            std::span<double> table);

  // Discards the rest of the current record (one advancing read): the
  // position becomes the start of the next record. False at end of file.
  bool skipRestOfRecord();

  // True when every record has been consumed.
  bool atEnd() const;

  // For messages: the line (1-based) of the current record, the line on
  // which the last READTOKEN word began, the number of value reads that have
  // failed so far and the last of them, and where the last complete value
  // read found its values.
  std::uint64_t lineNumber() const { return recordNumber_; }
  // True when the file begins with the UTF-8 byte-order mark, which the
  // reader takes as a part of the first word.
  bool beganWithByteOrderMark() const { return byteOrderMark_; }
  // What the file looked like when it was opened, for a message when no
  // keyword is found in it.
  enum class FileShape {
    text,
    empty,
    utf16,                // begins with a UTF-16 byte-order mark
    carriageReturnLines,  // one record holding carriage returns: lines ended by CR alone
  };
  FileShape fileShape() const { return shape_; }
  std::uint64_t tokenLine() const { return tokenLine_; }
  std::uint64_t valueReadFailures() const { return failures_; }
  const ValueReadFailure& lastValueReadFailure() const { return failure_; }
  const ValueReadSpan& lastValueRead() const { return span_; }
  std::uint64_t completedValueReads() const { return valueReads_; }
  // The first word of a line that the last FINDKEYWORD passed over which is
  // near its keyword (isNearKeyword: OPTIMISATION_BEGIN for
  // OPTIMIZATION_BEGIN), and its line; line 0 when there was none.
  const std::string& nearMissWord() const { return nearMiss_; }
  std::uint64_t nearMissLine() const { return nearMissLine_; }
  // The first words (at most 200 characters) of the next record from the
  // current position on that holds more than separators, and its line;
  // false when none follows. Nothing is consumed.
  bool peekNextText(std::string& text, std::uint64_t& line);

 private:
  template <class Store>
  bool readList(std::int32_t count, const char* expectedFirst, const char* expected, Store&& store);
  // The word of the current record around the comma at `comma` when digits
  // stand on both sides of it, else empty.
  std::string commaNumberAt(std::size_t comma) const;
  void enterRecordAt(std::size_t start);
  void noteFileShape();
  // Drops the bytes before `keep` and appends the next block of the file;
  // false at the end of the file or on a read error.
  bool refill(std::size_t& keep);

  std::string data_;             // the current record and what follows it
  std::size_t maxRecord_;
  int fd_ = -1;                  // the file read as a stream; -1 when all is in data_
  std::size_t pos_ = 0;          // next byte to read
  std::size_t recordStart_ = 0;  // first byte of the current record
  std::size_t recordEnd_ = 0;    // end of its text (line end and its CR excluded)
  std::size_t nextRecord_ = 0;   // first byte of the following record
  std::uint64_t recordNumber_ = 0;
  bool inRecord_ = false;        // false once every record has been consumed
  std::string searchToken_;      // FINDKEYWORD's token, kept to reuse its buffer
  std::uint64_t tokenLine_ = 0;
  bool byteOrderMark_ = false;
  FileShape shape_ = FileShape::text;
  std::uint64_t failures_ = 0;
  std::uint64_t valueReads_ = 0;
  ValueReadFailure failure_;
  ValueReadSpan span_;
  std::string nearMiss_;
  std::uint64_t nearMissLine_ = 0;
};

// " Line 7 begins with OPTIMISATION_BEGIN: write OPTIMIZATION_BEGIN." when
// the last search for `keyword` passed over a line that begins with a word
// near it, else empty.
std::string nearMissAdvice(const JobReader& reader, std::string_view keyword);

// "Line 12: INPUT_SAMPLE_COUNT takes 1 value; \",001\" after it on the line is
// not read." (with commaNumberAdvice) when the last complete value read, that
// of `keyword`, left text on its last line, else empty.
std::string textAfterValues(const JobReader& reader, std::string_view keyword);

}  // namespace tx4
