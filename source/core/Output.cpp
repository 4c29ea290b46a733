/*
 * Turns numbers and text into fixed-width fields and sends finished lines to standard output,
 * standard error or an installed sink. The append functions do the real-number formatting on the
 * caller's string, and the functions returning a string wrap them. Line objects collect fields and
 * hand over their text only on emit, so a half-built line is never written. Writing, flushing and
 * changing the sink share one mutex, which keeps lines from different threads whole.
 */
#include "core/Output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

#include "core/TerminatingSignals.h"

namespace tx4 {

namespace {

std::string asterisks(int width) { return std::string(static_cast<std::size_t>(width > 0 ? width : 0), '*'); }

// A text longer than the field gives asterisks, and so does any text when the width is negative.
// That test also keeps the unsigned subtraction below from wrapping.
std::string rightAlign(std::string_view s, int width) {
  if (static_cast<int>(s.size()) > width) return asterisks(width);
  std::string out(static_cast<std::size_t>(width) - s.size(), ' ');
  out.append(s);
  return out;
}

void appendAsterisks(std::string& text, int width) { text.append(static_cast<std::size_t>(width > 0 ? width : 0), '*'); }

void appendRightAligned(std::string& text, std::string_view s, int width) {
  if (static_cast<int>(s.size()) > width) return appendAsterisks(text, width);
  text.append(static_cast<std::size_t>(width) - s.size(), ' ');
  text.append(s);
}

// Created on first use, so a record written during static initialisation still finds a constructed
// mutex.
std::mutex& outputLock() {
  static std::mutex m;
  return m;
}

RecordSink& sinkSlot() {
  static RecordSink sink;
  return sink;
}

// Writes the line and its line end, in one call when it can. A line that
// cannot be written (standard output closed by its reader, or full; once
// the terminating signals are held, a stream without room when one of them
// comes) is dropped; nothing is built on the heap, so records still go out
// when memory has run out.
void writeLine(int fd, std::string_view line) {
  // writev only reads the buffers; the const_cast is there because iovec has no const pointer.
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  iovec* part = parts;
  int count = 2;
  while (count > 0) {
    // Asked again before every attempt, including those after an interrupted or partial write, so
    // a line can end up dropped after its first part has gone out.
    if (!streamTakesLineWhileHeld(fd)) return;
    const ssize_t n = ::writev(fd, part, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    // Skips the parts that went out whole. With a 10-character line, 4 bytes written leave 6
    // characters and the line end; 10 bytes written leave just the line end. An empty line's first
    // part has length 0 and is skipped too.
    while (count > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --count;
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
}

}  // namespace

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
// run out of buffer.
std::string formatI(std::int64_t value, int width) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return rightAlign(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), width);
}

std::string formatF(double value, int width, int decimals) {
  std::string s;
  appendF(s, value, width, decimals);
  return s;
}

void appendF(std::string& text, double value, int width, int decimals) {
  if (std::isnan(value)) return appendRightAligned(text, "NaN", width);
  if (std::isinf(value)) {
    if (value > 0) return appendRightAligned(text, width >= 8 ? "Infinity" : "Inf", width);
    return appendRightAligned(text, width >= 9 ? "-Infinity" : "-Inf", width);
  }
  // The largest double has 309 digits before the point, which leaves room for about 88 decimals. A
  // conversion that needs more fails and is shown as asterisks.
  char buf[400];
  // One place is kept free for the point of Fw.0.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return appendAsterisks(text, width);
  std::size_t length = static_cast<std::size_t>(res.ptr - buf);
  const char* start = buf;
  // Fw.0 still writes the point; its zero before the point is not optional.
  if (decimals <= 0) {
    buf[length++] = '.';
  } else if (static_cast<int>(length) > width) {
    // The zero before the point is optional in Fw.d.
    const std::string_view s(buf, length);
    // With two decimals, 0.5 gives "0.50", which becomes ".50" in width 3. For -0.5 in width 4 the
    // sign overwrites the zero and "-0.50" becomes "-.50". If the shortened text is still too
    // wide, asterisks follow.
    if (s.starts_with("0.")) {
      ++start;
      --length;
    } else if (s.starts_with("-0.")) {
      buf[1] = '-';
      ++start;
      --length;
    }
  }
  appendRightAligned(text, std::string_view(start, length), width);
}

std::string formatA(std::string_view text, int width) {
  std::string out(text.substr(0, static_cast<std::size_t>(width > 0 ? width : 0)));
  out.resize(static_cast<std::size_t>(width > 0 ? width : 0), ' ');
  return out;
}

// Strips blanks alone: a tab or line end at either side stays. A text of nothing but blanks gives
// an empty string.
std::string trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

void appendShownOnOneLine(std::string& text, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Compared as unsigned, since with a signed char the bytes from 0x80 up would be negative and be
  // escaped as control characters.
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\n': text += "\\n"; return;
    case '\r': text += "\\r"; return;
    case '\t': text += "\\t"; return;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        text += "\\x";
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
      } else {
        text += c;
      }
  }
}

std::string shownOnOneLine(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) appendShownOnOneLine(shown, c);
  return shown;
}

std::string formatAdaptive(double value) {
  std::string s;
  appendAdaptive(s, value);
  return s;
}

// Each limit is inclusive and tests the unrounded magnitude, so 99.99995 already takes the 16-wide
// field. Not-a-number fails every comparison and lands in the last, 20-wide field, as infinities
// do.
void appendAdaptive(std::string& text, double value) {
  const double m = std::fabs(value);
  if (m <= 99.9999) appendF(text, value, 14, 8);
  else if (m <= 9999.9999) appendF(text, value, 16, 8);
  else if (m <= 999999.9999) appendF(text, value, 18, 8);
  else if (m <= 99999999.9999) appendF(text, value, 18, 6);
  else if (m <= 9999999999.9999) appendF(text, value, 18, 4);
  else appendF(text, value, 20, 2);
  text.push_back(' ');
}

void WRITEREALADAPTIVE(Line& line, double x) { appendAdaptive(line.text_, x); }

void WRITEREALADAPTIVERESULTS(Line& line, double x) { WRITEREALADAPTIVE(line, x); }

void Line::emit() const { writeStdoutLine(text_); }

// The sink runs with the lock held, and the mutex is not recursive: a sink must not write a line,
// flush or replace the sink through these functions, or it would block on itself.
void writeStdoutLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(outputLock());
  if (sinkSlot()) {
    sinkSlot()(line);
    return;
  }
  std::fflush(stdout);  // nothing else should be buffered there, but keep the order if it is
  writeLine(STDOUT_FILENO, line);
}

void writeStderrLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(outputLock());
  // Buffered standard output goes first, so that an error line does not overtake output produced
  // before it.
  std::fflush(stdout);
  writeLine(STDERR_FILENO, line);
}

void flushStdout() {
  std::lock_guard<std::mutex> lock(outputLock());
  std::fflush(stdout);
}

// The exchange happens under the lock, so a line goes wholly to the old sink or wholly to the new
// one. The caller can pass the returned sink back in to restore it.
RecordSink setRecordSink(RecordSink sink) {
  std::lock_guard<std::mutex> lock(outputLock());
  RecordSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

// Standard error gets the line without the record's leading blank, hence substr(1). The two writes
// take the lock separately, so another thread's line may fall between them.
void writeWarning(bool record, std::string_view text) {
  const FreeRecord line = FreeRecord("*** TX4 Warning: ").text(text);
  if (record) line.emit();
  writeStderrLine(std::string_view(line.str()).substr(1));
}

void writeJobFailed(bool trailingBlank) { writeRecord(trailingBlank ? "*JobFailed " : "*JobFailed"); }

}  // namespace tx4
