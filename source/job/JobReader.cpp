/*
 * Reads a job file, from a string or a file descriptor, one record (line) at a time. The buffer
 * data_ holds the current record, and the position and record bounds are offsets into it;
 * enterRecordAt moves to a record, calling refill when its end is not yet in the buffer. READTOKEN
 * and FINDKEYWORD take words from the position, while the numeric reads share readList and differ
 * in the callback that converts and stores each value. A completed value read drops the rest of
 * its record. Failures are noted in failure_ and completed reads in span_, from which messages are
 * made later.
 */
#include "job/JobReader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace tx4 {
namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool isTokenSeparator(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isValueBlank(char c) { return c == ' ' || c == '\t'; }
// Narrower than the word separators: a form feed inside a value does not end it but becomes part
// of its text, which then fails to convert.
bool endsValue(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSign(char c) { return c == '+' || c == '-'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds the first argument alone, so the second must be given in upper case.
bool equalsIgnoringCase(std::string_view text, std::string_view upperWord) {
  if (text.size() != upperWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upper(text[i]) != upperWord[i]) return false;
  return true;
}

// An optional sign and digits, within 32 bits.
bool parseInteger(std::string_view text, std::int32_t& value) {
  const std::size_t firstDigit = (!text.empty() && isSign(text[0])) ? 1 : 0;
  // Turns away both an empty text and a lone sign; the look at text[0] further down relies on it.
  if (firstDigit == text.size()) return false;
  for (std::size_t i = firstDigit; i < text.size(); ++i)
    if (!isDigit(text[i])) return false;
  // from_chars takes a minus sign but no plus sign.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  std::int32_t parsed = 0;
  const auto [stop, error] = std::from_chars(begin, end, parsed);
  // 2147483648 is out of range and fails here, leaving value untouched; -2147483648 is accepted.
  if (error != std::errc() || stop != end) return false;
  value = parsed;
  return true;
}

// The repeat count r of r*v: digits, at least 1.
bool parseRepeat(std::string_view text, std::int64_t& copies) {
  if (text.empty()) return false;
  std::int64_t count = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    count = count * 10 + (c - '0');
    // Checked after each digit, so count stays far below the 64-bit limit however long the text
    // is.
    if (count > std::numeric_limits<std::int32_t>::max()) return false;
  }
  if (count < 1) return false;
  copies = count;
  return true;
}

// The words NaN, Inf and Infinity, any case, after an optional sign.
bool parseSpecialReal(std::string_view word, bool negative, double& value) {
  double magnitude;
  if (equalsIgnoringCase(word, "NAN")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (equalsIgnoringCase(word, "INF") || equalsIgnoringCase(word, "INFINITY")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

// A real constant: [sign] mantissa [exponent], where the mantissa is digits
// with an optional point (at least one digit) and the exponent is E, e, D or
// d with an optional sign, or a bare sign, then digits. Overflow is an error;
// underflow gives a signed zero. The text is checked here and converted by
// from_chars, which needs an 'e' for the exponent and no plus sign.
bool parseReal(std::string_view text, double& value) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && isSign(text[0])) ++i;
  if (i == text.size()) return false;
  if (!isDigit(text[i]) && text[i] != '.') return parseSpecialReal(text.substr(i), negative, value);

  const std::size_t mantissaBegin = i;
  // The counts of significant digits and leading fraction zeros serve the overflow test at the
  // end: 0012.5 has two significant integer digits, 0.003 has two leading fraction zeros.
  std::size_t integerDigits = 0, significantIntegerDigits = 0, fractionDigits = 0;
  std::size_t leadingFractionZeros = 0;
  for (; i < text.size() && isDigit(text[i]); ++i, ++integerDigits)
    if (significantIntegerDigits > 0 || text[i] != '0') ++significantIntegerDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    bool nonZeroSeen = false;
    for (; i < text.size() && isDigit(text[i]); ++i, ++fractionDigits) {
      if (text[i] != '0') nonZeroSeen = true;
      if (!nonZeroSeen) ++leadingFractionZeros;
    }
  }
  // Refuses "." and ".E5", while "5." and ".5" pass.
  if (integerDigits + fractionDigits == 0) return false;
  const std::size_t mantissaEnd = i;

  bool exponentNegative = false;
  std::int64_t exponent = 0;
  std::size_t exponentDigitsBegin = text.size();
  if (i < text.size()) {
    // With a bare sign as in 1.5-3, the position stays on the sign and the next step takes it,
    // giving 1.5e-3.
    const char marker = upper(text[i]);
    if (marker == 'E' || marker == 'D') ++i;
    else if (!isSign(marker)) return false;
    if (i < text.size() && isSign(text[i])) exponentNegative = text[i++] == '-';
    exponentDigitsBegin = i;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
      if (!isDigit(text[i])) return false;
      // The number stops growing once it reaches a million, so a long run of digits cannot
      // overflow it. It serves the magnitude test alone; the conversion uses the digits as
      // written.
      if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
    }
  }

  // Bring the text into the form from_chars reads: "-" mantissa "e" exponent.
  char buffer[128];
  std::string longText;
  const std::size_t mantissaLength = mantissaEnd - mantissaBegin;
  const std::size_t exponentLength = text.size() - exponentDigitsBegin;
  // Room for a minus sign, the mantissa, "e" with a minus sign, and the exponent digits: -1.5D-3
  // needs at most 1 + 3 + 2 + 1 = 7. Longer texts than the local buffer go to the string.
  const std::size_t needed = 1 + mantissaLength + 2 + exponentLength;
  char* out = buffer;
  if (needed > sizeof buffer) {
    longText.resize(needed);
    out = longText.data();
  }
  char* end = out;
  if (negative) *end++ = '-';
  std::memcpy(end, text.data() + mantissaBegin, mantissaLength);
  end += mantissaLength;
  if (exponentLength > 0) {
    *end++ = 'e';
    if (exponentNegative) *end++ = '-';
    std::memcpy(end, text.data() + exponentDigitsBegin, exponentLength);
    end += exponentLength;
  }

  double parsed = 0.0;
  const auto [stop, error] = std::from_chars(out, end, parsed);
  if (error == std::errc::result_out_of_range) {
    // Out of range either way; the decimal magnitude tells overflow from
    // underflow.
    const std::int64_t mantissaMagnitude = significantIntegerDigits > 0
                                               ? static_cast<std::int64_t>(significantIntegerDigits)
                                               : -static_cast<std::int64_t>(leadingFractionZeros);
    // 1E400 gives 1 + 400 = 401, an overflow; 0.001E-400 gives -2 - 400 = -402, so the value
    // becomes zero.
    const std::int64_t magnitude = mantissaMagnitude + (exponentNegative ? -exponent : exponent);
    if (magnitude > 0) return false;
    value = negative ? -0.0 : 0.0;
    return true;
  }
  if (error != std::errc() || stop != end) return false;
  value = parsed;
  return true;
}

}  // namespace

// Counts the insertions, deletions, substitutions and swaps of neighbouring letters that turn a
// into b, keeping three rows of the table. FROMAT is one swap from FORMAT. Any result above limit
// is given as limit + 1, so the caller can compare but not rank such words.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit) {
  constexpr std::size_t kMax = 64;
  const std::size_t n = a.size(), m = b.size();
  // The difference in length is a lower bound of the distance, and the fixed rows hold words of up
  // to 64 characters.
  if ((n > m ? n - m : m - n) > limit || n > kMax || m > kMax) return limit + 1;
  std::array<std::size_t, kMax + 1> before{}, previous{}, current{};
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = i;
    std::size_t rowBest = current[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      current[j] = d;
      rowBest = std::min(rowBest, d);
    }
    // A later row cannot hold less than the smallest value of this one, even through a swap, so
    // the search can stop.
    if (rowBest > limit) return limit + 1;
    before = previous;
    previous = current;
  }
  return previous[m];
}

// Keywords of eight letters or more allow two edits, those of five to seven allow one, and shorter
// ones have no near misses. Letters are compared as they stand, so the word must be in the
// keyword's case, as READTOKEN delivers it.
bool isNearKeyword(std::string_view word, std::string_view keyword) {
  const std::size_t limit = keyword.size() >= 8 ? 2 : 1;
  if (keyword.size() < 5 || word == keyword) return false;
  if (word.empty() || upper(word[0]) < 'A' || upper(word[0]) > 'Z') return false;
  return editDistance(word, keyword, limit) <= limit;
}

bool isJobReal(std::string_view text, double& value) { return parseReal(text, value); }

std::string commaNumberAdvice(std::string_view word) {
  if (word.empty()) return {};
  // A leading group of one to three digits, not beginning with 0, then
  // groups of three after each comma: thousands, or a decimal.
  const std::size_t first = isSign(word[0]) ? 1 : 0;
  std::size_t at = first;
  while (at < word.size() && isDigit(word[at])) ++at;
  bool groups = at - first >= 1 && at - first <= 3 && word[first] != '0' && at < word.size();
  // at starts on the first comma and moves a whole group at a time: in 12,345,678 it visits 2 and
  // 6 and ends at 10. In 1,5 the group is too short, so the advice is about decimals.
  for (; groups && at < word.size(); at += 4)
    groups = word[at] == ',' && at + 4 <= word.size() && isDigit(word[at + 1]) && isDigit(word[at + 2]) &&
             isDigit(word[at + 3]);
  return " A comma separates two values, so \"" + std::string(word) + "\" is read as more than one: " +
         (groups ? "numbers are written without thousands separators, and decimals with a point."
                 : "decimals are written with a point.");
}

void UPCASE(std::string& text) {
  for (char& c : text) c = upper(c);
}

JobReader::JobReader(std::string contents, std::size_t maxRecordLength)
    : data_(std::move(contents)), maxRecord_(maxRecordLength) {
  searchToken_.reserve(64);
  // Must come before noteFileShape, which looks at the bounds of the first record.
  enterRecordAt(0);
  noteFileShape();
}

JobReader::JobReader(int fd, std::size_t maxRecordLength) : maxRecord_(maxRecordLength), fd_(fd) {
  searchToken_.reserve(64);
  // The destructor does not run when a constructor throws, so the descriptor has to be closed
  // here, for example when the first line is too long.
  try {
    enterRecordAt(0);
  } catch (...) {
    close();
    throw;
  }
  noteFileShape();
}

JobReader::~JobReader() { close(); }

void JobReader::noteFileShape() {
  // The marks are looked for at the start of the buffer, so this has to run while it still begins
  // with the file's first byte. The byte-order mark is kept apart from the shape, as a file with
  // one can otherwise be plain text.
  byteOrderMark_ = data_.starts_with("\xEF\xBB\xBF");
  // The first record is held whole: without a line feed in it, it is the
  // whole file.
  if (data_.empty()) shape_ = FileShape::empty;
  else if (data_.starts_with("\xFF\xFE") || data_.starts_with("\xFE\xFF")) shape_ = FileShape::utf16;
  else if (nextRecord_ >= data_.size() && std::string_view(data_).substr(recordStart_, recordEnd_ - recordStart_).find('\r') !=
                                                std::string_view::npos)
    shape_ = FileShape::carriageReturnLines;
}

// The source gives up its descriptor and its record, so it closes nothing later and reports the
// end of the file. Positions are offsets, not pointers, and stay valid in the moved buffer.
JobReader::JobReader(JobReader&& other) noexcept
    : data_(std::move(other.data_)),
      maxRecord_(other.maxRecord_),
      fd_(std::exchange(other.fd_, -1)),
      pos_(other.pos_),
      recordStart_(other.recordStart_),
      recordEnd_(other.recordEnd_),
      nextRecord_(other.nextRecord_),
      recordNumber_(other.recordNumber_),
      inRecord_(std::exchange(other.inRecord_, false)),
      searchToken_(std::move(other.searchToken_)),
      tokenLine_(other.tokenLine_),
      byteOrderMark_(other.byteOrderMark_),
      shape_(other.shape_),
      failures_(other.failures_),
      valueReads_(other.valueReads_),
      failure_(std::move(other.failure_)),
      span_(std::move(other.span_)),
      nearMiss_(std::move(other.nearMiss_)),
      nearMissLine_(other.nearMissLine_) {}

JobReader& JobReader::operator=(JobReader&& other) noexcept {
  // Without this test, self-assignment would close the file and clear the buffer.
  if (this != &other) {
    close();
    data_ = std::move(other.data_);
    maxRecord_ = other.maxRecord_;
    fd_ = std::exchange(other.fd_, -1);
    pos_ = other.pos_;
    recordStart_ = other.recordStart_;
    recordEnd_ = other.recordEnd_;
    nextRecord_ = other.nextRecord_;
    recordNumber_ = other.recordNumber_;
    inRecord_ = std::exchange(other.inRecord_, false);
    searchToken_ = std::move(other.searchToken_);
    tokenLine_ = other.tokenLine_;
    byteOrderMark_ = other.byteOrderMark_;
    shape_ = other.shape_;
    failures_ = other.failures_;
    valueReads_ = other.valueReads_;
    failure_ = std::move(other.failure_);
    span_ = std::move(other.span_);
    nearMiss_ = std::move(other.nearMiss_);
    nearMissLine_ = other.nearMissLine_;
  }
  return *this;
}

// Can be called repeatedly, since the descriptor is set to -1. The last failure, value span and
// near miss are left, so messages can still be made from them.
void JobReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_.clear();
  data_.shrink_to_fit();
  inRecord_ = false;
  pos_ = recordStart_ = recordEnd_ = nextRecord_ = 0;
}

// Drops the bytes before keep and appends up to 64 KiB from the descriptor. Offsets into data_
// move down by the old keep, and the caller has to adjust its own. Reading from a string has no
// descriptor and ends at once with false.
bool JobReader::refill(std::size_t& keep) {
  if (fd_ < 0) return false;
  constexpr std::size_t kBlock = 1 << 16;
  data_.erase(0, keep);
  keep = 0;
  const std::size_t used = data_.size();
  if (data_.capacity() < used + kBlock) {
    // Grow by doubling, but never far beyond the longest record allowed.
    std::size_t wanted = std::max(data_.capacity() * 2, used + kBlock);
    // With a record limit of 1000000, a capacity of 800000 grows to 1065537 instead of 1600000;
    // the second bound still leaves room for the block about to be read.
    wanted = std::min(wanted, std::max(maxRecord_ + kBlock + 1, used + kBlock));
    data_.reserve(wanted);
  }
  data_.resize(used + kBlock);
  for (;;) {
    const ssize_t n = ::read(fd_, data_.data() + used, kBlock);
    if (n > 0) {
      // A read may bring less than a block, so the buffer is cut to what arrived.
      data_.resize(used + static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // Saved first, because closing the descriptor may change errno.
    const int error = n < 0 ? errno : 0;
    data_.resize(used);
    ::close(fd_);
    fd_ = -1;
    if (n < 0) throw JobReadFailed{error};
    return false;  // the end of the file
  }
}

// Finds the end of the record that begins at start and puts the position on its first character. A
// last line without a line feed is still a record. Past the last one, inRecord_ is false and the
// number is one more than the count of lines: "A", line feed, "B" ends at 3.
void JobReader::enterRecordAt(std::size_t start) {
  ++recordNumber_;
  std::size_t searched = start;  // no line end before this
  const void* newline = nullptr;
  for (;;) {
    newline = std::memchr(data_.data() + searched, '\n', data_.size() - searched);
    const std::size_t length =
        (newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - data_.data())
                            : data_.size()) - start;
    // Tested before more is read, so a file without line ends stops here instead of filling
    // memory. The length includes a carriage return before the line feed.
    if (length > maxRecord_) throw JobLineTooLong{maxRecord_};
    if (newline != nullptr) break;
    searched = data_.size();
    const std::size_t before = start;
    // refill may move start to 0 even when it finds the end of the file, so the code after the
    // loop works with the updated start.
    if (!refill(start)) break;
    // Follows the bytes just dropped, so the next search covers new bytes and does not scan the
    // old ones again.
    searched -= before - start;
  }
  if (start >= data_.size()) {
    inRecord_ = false;
    pos_ = recordStart_ = recordEnd_ = nextRecord_ = data_.size();
    return;
  }
  if (newline != nullptr) {
    recordEnd_ = static_cast<std::size_t>(static_cast<const char*>(newline) - data_.data());
    nextRecord_ = recordEnd_ + 1;
  } else {
    recordEnd_ = nextRecord_ = data_.size();
  }
  // Windows line ends read like Unix ones.
  if (recordEnd_ > start && data_[recordEnd_ - 1] == '\r') --recordEnd_;
  inRecord_ = true;
  pos_ = recordStart_ = start;
}

bool JobReader::atEnd() const { return !inRecord_; }

// False means the reader was at the end already; a move that arrives at the end still returns
// true.
bool JobReader::skipRestOfRecord() {
  if (!inRecord_) return false;
  enterRecordAt(nextRecord_);
  return true;
}

// Takes the next word in upper case, crossing blank lines. A word longer than length is consumed
// whole but returned cut. The one separator after the word is consumed too, and a word that ends
// its record moves the reader to the next record.
bool JobReader::READTOKEN(std::string& token, std::size_t length) {
  token.clear();
  bool taken = false;
  while (inRecord_) {
    if (pos_ == recordEnd_) {
      // The end of a record ends a word; the position is then the start of
      // the next record.
      enterRecordAt(nextRecord_);
      if (taken) break;
      continue;
    }
    const char c = data_[pos_++];
    if (isTokenSeparator(c)) {
      if (taken) break;
      continue;
    }
    // Noted at the first character, because ending the word may already enter the next record.
    if (!taken) tokenLine_ = recordNumber_;
    taken = true;
    if (token.size() < length) token.push_back(c);
  }
  UPCASE(token);
  return taken;
}

std::string JobReader::commaNumberAt(std::size_t comma) const {
  // A comma counts as part of a number when a digit stands on both sides: "1,001" is returned
  // whole, "5, 6" gives nothing.
  if (comma == recordStart_ || comma + 1 >= recordEnd_ || !isDigit(data_[comma - 1]) || !isDigit(data_[comma + 1]))
    return {};
  std::size_t begin = comma, end = comma + 1;
  while (begin > recordStart_ && !isValueBlank(data_[begin - 1])) --begin;
  while (end < recordEnd_ && !isValueBlank(data_[end]) && data_[end] != '/') ++end;
  return data_.substr(begin, std::min<std::size_t>(end - begin, 40));
}

// Compares the first word of a record, then drops the rest and goes on; keyword must be in upper
// case. On success the position is just after the word, ready for its values. A failed search
// leaves the reader at the end of the file.
bool JobReader::FINDKEYWORD(std::string_view keyword) {
  const std::size_t tokenLength = 64;
  nearMiss_.clear();
  nearMissLine_ = 0;
  for (;;) {
    if (!READTOKEN(searchToken_, tokenLength)) return false;
    // A word cut to the full token length matches no keyword.
    if (keyword.size() < tokenLength && searchToken_ == keyword) return true;
    if (nearMissLine_ == 0 && isNearKeyword(searchToken_, keyword)) {
      nearMiss_ = searchToken_;
      nearMissLine_ = tokenLine_;
    }
    if (!skipRestOfRecord()) return false;
  }
}

std::string nearMissAdvice(const JobReader& reader, std::string_view keyword) {
  // The advice starts with a blank because it is appended to a sentence.
  if (reader.nearMissLine() == 0) return {};
  return " Line " + std::to_string(reader.nearMissLine()) + " begins with " + reader.nearMissWord() + ": write " +
         std::string(keyword) + ".";
}

std::string textAfterValues(const JobReader& reader, std::string_view keyword) {
  const ValueReadSpan& span = reader.lastValueRead();
  if (span.textAfter.empty()) return {};
  // "1,001" or "0,02": the comma ends the value at 1 or 0.
  return "Line " + std::to_string(span.lastLine) + ": " + std::string(keyword) + " takes " +
         std::to_string(span.count) + (span.count == 1 ? " value" : " values") + "; \"" + span.textAfter +
         "\" after it on the line is not read." + commaNumberAdvice(span.commaNumber);
}

// One list-directed read of `count` values from the current position.
// store(item, text) converts the text of value `item` (0-based) and stores it
// when the target can hold it; it returns false when the text is not a value
// of the item's kind.
template <class Store>
bool JobReader::readList(std::int32_t count, const char* expectedFirst, const char* expected, Store&& store) {
  std::int32_t item = 0;
  const auto expecting = [&] { return item == 0 ? expectedFirst : expected; };
  // The end of the file before the last value: the failure is noted on the
  // file's last line.
  const auto endOfFile = [&] {
    // At the end of the file the record number is one past the last line.
    failure_ = ValueReadFailure{recordNumber_ > 0 ? recordNumber_ - 1 : 0, item, count, {}, true, expecting()};
    ++failures_;
    return false;
  };
  // Asked for no values, the read still consumes the record.
  if (count < 1) return skipRestOfRecord();
  if (!inRecord_) return endOfFile();
  // This offset holds while the reader stays in the same record, since entering another may shift
  // the buffer; hence the record number kept beside it.
  const std::size_t readStart = pos_;
  const std::uint64_t readRecord = recordNumber_;
  // After a bad value, go back to the start of its record (not before the
  // read's start), so that a keyword line met by a run of values is still
  // there for the next search.
  const auto badValue = [&](std::string_view text) {
    // Values stored before the bad one stay in their targets; item tells how many were passed.
    failure_ = ValueReadFailure{recordNumber_, item, count, std::string(text.substr(0, 40)), false, expecting()};
    ++failures_;
    if (recordNumber_ != readRecord) pos_ = recordStart_;
    else pos_ = readStart;
    return false;
  };

  std::uint64_t firstLine = 0;
  std::int32_t valuesOnFirstLine = 0;
  std::string commaNumber;
  bool slash = false;
  bool separatorPending = false;  // a value was read and no comma has followed it yet
  // With count 6, "3*1.5,,7/" stores 1.5 in items 0 to 2, leaves item 3 alone, stores 7 in item 4,
  // and the slash ends the read with item 5 unchanged.
  for (;;) {
    if (pos_ == recordEnd_) {
      // A record end separates values like a blank.
      if (recordNumber_ == firstLine) valuesOnFirstLine = item;
      enterRecordAt(nextRecord_);
      if (!inRecord_) return endOfFile();
      continue;
    }
    const char c = data_[pos_];
    if (isValueBlank(c)) {
      ++pos_;
      continue;
    }
    if (firstLine == 0) firstLine = recordNumber_;
    // A slash ends the read successfully, and the remaining targets keep what they held.
    if (c == '/') {
      slash = true;
      break;
    }
    if (c == ',') {
      if (commaNumber.empty()) commaNumber = commaNumberAt(pos_);
      ++pos_;
      // A comma after a value just closes it; any other stands for an empty value. With count 2,
      // ",5" skips the first target and stores 5 in the second.
      if (separatorPending) {
        separatorPending = false;
      } else if (++item == count) {  // an empty value
        break;
      }
      continue;
    }

    const std::size_t valueBegin = pos_;
    while (pos_ < recordEnd_ && !endsValue(data_[pos_])) ++pos_;
    std::string_view text(data_.data() + valueBegin, pos_ - valueBegin);
    std::int64_t copies = 1;
    if (const std::size_t star = text.find('*'); star != std::string_view::npos) {
      if (!parseRepeat(text.substr(0, star), copies)) return badValue(text);
      text.remove_prefix(star + 1);
    }
    // Copies beyond the last target are discarded like the rest of the record.
    const std::int64_t wanted = count - item;
    // Keeps item from passing count, however large the repeat: 5*0 with two items left stores two.
    const std::int32_t used = static_cast<std::int32_t>(copies < wanted ? copies : wanted);
    if (text.empty()) {  // r* alone: r empty values
      item += used;
    } else {
      // Quotes the value with its repeat count, which text has lost by now.
      const std::string_view written(data_.data() + valueBegin, pos_ - valueBegin);
      for (std::int32_t k = 0; k < used; ++k, ++item)
        if (!store(item, text)) return badValue(written);
    }
    if (item == count) break;
    separatorPending = true;
  }
  // The read is complete (or ended by a slash): the rest of the record goes,
  // noted for messages first.
  ++valueReads_;
  // Written on completion alone, so after a failed read the span still describes an earlier one.
  span_.count = count;
  span_.firstLine = firstLine;
  span_.lastLine = recordNumber_;
  span_.valuesOnFirstLine = recordNumber_ == firstLine ? item : valuesOnFirstLine;
  span_.slashAfter = slash ? item : -1;
  span_.textAfter.clear();
  if (!slash) {
    std::size_t from = pos_;
    while (from < recordEnd_ && isTokenSeparator(data_[from])) ++from;
    if (from < recordEnd_) {
      std::size_t to = recordEnd_;
      while (to > from && isTokenSeparator(data_[to - 1])) --to;
      span_.textAfter.assign(data_, from, std::min<std::size_t>(to - from, 40));
      // For "2,000" read as one integer, the value ends at 2, the text after it is ",000", and
      // this finds the comma that yields "2,000" for the advice.
      for (std::size_t at = from; commaNumber.empty() && at < to; ++at)
        if (data_[at] == ',') commaNumber = commaNumberAt(at);
    }
  }
  span_.commaNumber = std::move(commaNumber);
  enterRecordAt(nextRecord_);
  return true;
}

bool JobReader::peekNextText(std::string& text, std::uint64_t& line) {
  text.clear();
  if (!inRecord_) return false;
  // Looks at most this far ahead, so that a peek never holds much of a file.
  constexpr std::size_t kLookAhead = std::size_t{1} << 20;
  std::size_t at = pos_;
  // Lines are counted in a local number, as the peek enters no record.
  std::uint64_t number = recordNumber_;
  // Makes byte `at` available, keeping the current record in the buffer.
  const auto available = [&] {
    if (at < data_.size()) return true;
    if (at - pos_ > kLookAhead) return false;
    std::size_t keep = recordStart_;
    const std::size_t shift = keep;
    if (!refill(keep)) return false;
    pos_ -= shift, recordStart_ -= shift, recordEnd_ -= shift, nextRecord_ -= shift, at -= shift;
    return at < data_.size();
  };
  for (; available(); ++at) {
    const char c = data_[at];
    if (c == '\n') {
      ++number;
      continue;
    }
    if (isTokenSeparator(c)) continue;
    line = number;
    for (; available() && data_[at] != '\n' && text.size() < 200; ++at) text.push_back(data_[at]);
    while (!text.empty() && isTokenSeparator(text.back())) text.pop_back();
    return true;
  }
  return false;
}

// A slash or an empty value counts as success and leaves value unchanged, so the caller should set
// it beforehand.
bool JobReader::READINT(std::int32_t& value) {
  return readList(1, "an integer", "an integer",
                  [&](std::int32_t, std::string_view text) { return parseInteger(text, value); });
}

bool JobReader::READINTPAIR(std::int32_t& first, std::int32_t& second) {
  return readList(2, "an integer", "an integer", [&](std::int32_t item, std::string_view text) {
    // The first number is already stored when the second turns out to be bad.
    return parseInteger(text, item == 0 ? first : second);
  });
}

bool JobReader::READINTARRAY(std::int32_t n, std::span<std::int32_t> values) {
  return readList(n, "an integer", "an integer", [&](std::int32_t item, std::string_view text) {
    std::int32_t value = 0;
    if (!parseInteger(text, value)) return false;
    // Numbers beyond the span are still checked, then discarded, so n may exceed the size of the
    // target.
    if (static_cast<std::size_t>(item) < values.size()) values[item] = value;
    return true;
  });
}

bool JobReader::READREAL(double& value) {
  return readList(1, "a number", "a number",
                  [&](std::int32_t, std::string_view text) { return parseReal(text, value); });
}

bool JobReader::READREALARRAY(std::int32_t n, std::span<double> values) {
  return readList(n, "a number", "a number", [&](std::int32_t item, std::string_view text) {
    double value = 0.0;
    if (!parseReal(text, value)) return false;
    if (static_cast<std::size_t>(item) < values.size()) values[item] = value;
    return true;
  });
}

bool JobReader::READLOGICAL(bool& flag) {
  std::int32_t value = 0;
  const bool ok = readList(1, "an integer flag (1 on, 0 off)", "",
                           [&](std::int32_t, std::string_view text) { return parseInteger(text, value); });
  // Unlike READINT, this sets its target in all cases: an empty value, a negative number and a
  // failed read give false.
  flag = ok && value > 0;
  return ok;
}

bool JobReader::READPENALTYSPEC(std::int32_t size, std::int32_t entry,
                                std::span<std::int32_t> applyFlag, std::span<double> threshold,
                                std::span<double> errorValue, std::span<double> qualityValue) {
  const auto fits = [entry](std::size_t spanSize) {
    return static_cast<std::size_t>(entry) <= spanSize;
  };
  // entry counts from 1 and must fit all four spans; the test for at least 1 comes before the cast
  // to an unsigned size.
  const bool entryValid = entry >= 1 && entry <= size && fits(applyFlag.size()) &&
                          fits(threshold.size()) && fits(errorValue.size()) &&
                          fits(qualityValue.size());
  const std::size_t slot = entryValid ? static_cast<std::size_t>(entry - 1) : 0;
  // The four values are read and checked even when entry does not fit, so the record is consumed.
  // The result is then false, with no value failure noted.
  const bool ok = readList(4, "an integer flag", "a number", [&](std::int32_t item, std::string_view text) {
    if (item == 0) {
      std::int32_t flag = 0;
      if (!parseInteger(text, flag)) return false;
      if (entryValid) applyFlag[slot] = flag;
      return true;
    }
    double value = 0.0;
    if (!parseReal(text, value)) return false;
    if (entryValid) {
      std::span<double> target = item == 1 ? threshold : item == 2 ? errorValue : qualityValue;
      target[slot] = value;
    }
    return true;
  });
  return ok && entryValid;
}

bool JobReader::READTEXT(std::string& text, std::size_t length) {
  if (!inRecord_) return false;
  const std::size_t available = recordEnd_ - pos_;
  // The result has exactly length characters: "ab" with length 4 gains two blanks, and a longer
  // text is cut.
  text.assign(data_, pos_, available < length ? available : length);
  text.resize(length, ' ');
  enterRecordAt(nextRecord_);
  return true;
}

bool JobReader::READSTATICSPECIALROW(std::int32_t rows, std::int32_t columnCapacity,
                                     std::int32_t n, std::span<double> table) {
  std::int32_t row = 0;
  // Tested again for each value, because row is known once item 0 has been read; an empty row
  // number leaves 0, which is not valid.
  const auto rowValid = [&] { return row >= 1 && row <= rows && n <= columnCapacity; };
  // The row number and n values; a count from the job file at the 32-bit
  // limit reads one value fewer rather than overflow (nothing is stored then).
  const std::int32_t count = n <= 0 ? 1 : n < std::numeric_limits<std::int32_t>::max() ? n + 1 : n;
  const bool ok = readList(count, "a row number", "a number", [&](std::int32_t item, std::string_view text) {
    if (item == 0) return parseInteger(text, row);
    double value = 0.0;
    if (!parseReal(text, value)) return false;
    if (rowValid()) {
      // The table is stored column by column: with 3 rows, the second value of row 2 goes to index
      // 1 + 1 * 3 = 4.
      const std::size_t index = static_cast<std::size_t>(row - 1) +
                                static_cast<std::size_t>(item - 1) * static_cast<std::size_t>(rows);
      if (index < table.size()) table[index] = value;
    }
    return true;
  });
  return ok && rowValid();
}

}  // namespace tx4
