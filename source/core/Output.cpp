#include "core/Output.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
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

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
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
  std::string whole(line);
  whole.push_back('\n');
  std::fflush(stdout);  // nothing else should be buffered there, but keep the order if it is
  writeAll(STDOUT_FILENO, whole.data(), whole.size());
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
