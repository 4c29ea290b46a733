#include "core/Output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

namespace tx4 {

namespace {

std::string asterisks(int width) { return std::string(static_cast<std::size_t>(width > 0 ? width : 0), '*'); }

std::string rightAlign(std::string_view s, int width) {
  if (static_cast<int>(s.size()) > width) return asterisks(width);
  std::string out(static_cast<std::size_t>(width) - s.size(), ' ');
  out.append(s);
  return out;
}

std::mutex& outputLock() {
  static std::mutex m;
  return m;
}

RecordSink& sinkSlot() {
  static RecordSink sink;
  return sink;
}

// Writes the line and its line end, in one call when it can. A line that
// cannot be written (standard output closed by its reader, or full) is
// dropped; nothing is built on the heap, so records still go out when
// memory has run out.
void writeLine(int fd, std::string_view line) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  iovec* part = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd, part, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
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

std::string formatI(std::int64_t value, int width) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return rightAlign(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), width);
}

std::string formatF(double value, int width, int decimals) {
  if (std::isnan(value)) return rightAlign("NaN", width);
  if (std::isinf(value)) {
    if (value > 0) return rightAlign(width >= 8 ? "Infinity" : "Inf", width);
    return rightAlign(width >= 9 ? "-Infinity" : "-Inf", width);
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return asterisks(width);
  std::string s(buf, static_cast<std::size_t>(res.ptr - buf));
  // Fw.0 still writes the point; its zero before the point is not optional.
  if (decimals <= 0) s.push_back('.');
  else if (static_cast<int>(s.size()) > width) {
    // The zero before the point is optional in Fw.d.
    if (s.rfind("0.", 0) == 0) s.erase(0, 1);
    else if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
  }
  return rightAlign(s, width);
}

std::string formatA(std::string_view text, int width) {
  std::string out(text.substr(0, static_cast<std::size_t>(width > 0 ? width : 0)));
  out.resize(static_cast<std::size_t>(width > 0 ? width : 0), ' ');
  return out;
}

std::string trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::string formatAdaptive(double value) {
  const double m = std::fabs(value);
  std::string s;
  if (m <= 99.9999) s = formatF(value, 14, 8);
  else if (m <= 9999.9999) s = formatF(value, 16, 8);
  else if (m <= 999999.9999) s = formatF(value, 18, 8);
  else if (m <= 99999999.9999) s = formatF(value, 18, 6);
  else if (m <= 9999999999.9999) s = formatF(value, 18, 4);
  else s = formatF(value, 20, 2);
  s.push_back(' ');
  return s;
}

void WRITEREALADAPTIVE(Line& line, double x) { line.a(formatAdaptive(x)); }

void WRITEREALADAPTIVERESULTS(Line& line, double x) { WRITEREALADAPTIVE(line, x); }

void Line::emit() const { writeStdoutLine(text_); }

void writeStdoutLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(outputLock());
  if (sinkSlot()) {
    sinkSlot()(line);
    return;
  }
  std::fflush(stdout);  // nothing else should be buffered there, but keep the order if it is
  writeLine(STDOUT_FILENO, line);
}

void flushStdout() {
  std::lock_guard<std::mutex> lock(outputLock());
  std::fflush(stdout);
}

RecordSink setRecordSink(RecordSink sink) {
  std::lock_guard<std::mutex> lock(outputLock());
  RecordSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

void writeJobFailed(bool trailingBlank) { writeRecord(trailingBlank ? "*JobFailed " : "*JobFailed"); }

}  // namespace tx4
