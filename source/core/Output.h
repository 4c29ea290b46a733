// Record output: every line the program writes to standard output or to a
// results file is built here.
//
// Two kinds of line exist. A free-format record starts with one blank, then
// its items without separators: texts as given, 32-bit integers right-aligned
// in 12 columns, logicals as " T" / " F". A formatted line starts in column 1
// and is made of fixed fields: Aw (text padded or cut), Iw (integer,
// right-aligned, w asterisks when it does not fit), Fw.d (fixed point, w
// asterisks when it does not fit) and AdaptiveReal (an Fw.d chosen by the
// magnitude, then one blank). Numbers never go through the locale.
//
// A line is emitted whole, with its line end, by one write under a lock,
// because a driving program reads standard output through a pipe and records
// come from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tx4 {

// Iw: right-aligned integer; w asterisks when it does not fit.
std::string formatI(std::int64_t value, int width);
// Fw.d: fixed point with d decimals, right-aligned. A leading "0" before the
// point is dropped when the field is otherwise one too narrow; Fw.0 ends in
// the point ("2."). Ties of the binary value round to even. Not-a-number
// prints "NaN", infinities "Infinity" / "-Infinity" ("Inf" / "-Inf" when the
// field is narrower), all right-aligned.
std::string formatF(double value, int width, int decimals);
// Aw: the text cut or padded with blanks to w characters.
std::string formatA(std::string_view text, int width);
// The text without its leading and trailing blanks: a file name from a
// blank-padded job field or from the command line.
std::string trimBlanks(std::string_view text);
// The text on one line, as a record shows a name from outside the job (the
// job file's path): its control characters written as in C (\n, \r, \t,
// else \x and two hexadecimal digits), every other byte as it is.
std::string shownOnOneLine(std::string_view text);
// One byte appended as shownOnOneLine shows it.
void appendShownOnOneLine(std::string& text, char c);
// AdaptiveReal: F14.8 up to 99.9999, F16.8 up to 9999.9999, F18.8 up to
// 999999.9999, F18.6 up to 99999999.9999, F18.4 up to 9999999999.9999, else
// F20.2; followed by one blank.
std::string formatAdaptive(double value);
// formatF and formatAdaptive appended to a text, without a string of their own.
void appendF(std::string& text, double value, int width, int decimals);
void appendAdaptive(std::string& text, double value);

class Line;

// WRITEREALADAPTIVE: appends x to `line` as one AdaptiveReal (formatAdaptive:
// the fixed field chosen by |x|, then one blank) without ending the line.
// [in,out] line: the record being built; where it goes when complete
// (standard output through emit(), or a results file) takes the place of a
// unit number. [in] x: any value; not-a-number and infinities print as in
// formatF.
void WRITEREALADAPTIVE(Line& line, double x);
// WRITEREALADAPTIVERESULTS: the same operation; the results writer uses it.
void WRITEREALADAPTIVERESULTS(Line& line, double x);

// A line under construction. Fields are appended in order; nothing is written
// until emit().
class Line {
 public:
  Line& a(std::string_view text) { text_.append(text); return *this; }
  Line& a(std::string_view text, int width) { text_.append(formatA(text, width)); return *this; }
  Line& i(std::int64_t value, int width) { text_.append(formatI(value, width)); return *this; }
  Line& f(double value, int width, int decimals) { appendF(text_, value, width, decimals); return *this; }
  Line& adaptive(double value) { WRITEREALADAPTIVE(*this, value); return *this; }
  const std::string& str() const { return text_; }
  // Empties the line and keeps its storage, which reserve() may make ready
  // for `size` characters in advance.
  void clear() { text_.clear(); }
  void reserve(std::size_t size) { text_.reserve(size); }
  // Writes the line and its line end to standard output (one write, locked).
  void emit() const;

 protected:
  // The AdaptiveReal writer appends its field in place.
  friend void WRITEREALADAPTIVE(Line& line, double x);
  std::string text_;
};

// A free-format record: leading blank, texts, integers in 12 columns,
// logicals in 2.
class FreeRecord : public Line {
 public:
  FreeRecord() { text_ = " "; }
  explicit FreeRecord(std::string_view text) { text_ = " "; text_.append(text); }
  FreeRecord& text(std::string_view t) { text_.append(t); return *this; }
  FreeRecord& integer(std::int64_t value) { text_.append(formatI(value, 12)); return *this; }
  FreeRecord& logical(bool value) { text_.append(value ? " T" : " F"); return *this; }
};

// Writes one complete line (a line end is added) to the current record sink.
void writeStdoutLine(std::string_view line);
// Writes one line (a line end is added) to standard error, after what
// standard output holds so far.
void writeStderrLine(std::string_view line);
// Flushes standard output.
void flushStdout();

// Where standard-output records go. The default writes to the process's
// standard output; tests install a capture.
using RecordSink = std::function<void(std::string_view line)>;
// Installs a sink (an empty function restores standard output) and returns
// the previous one.
RecordSink setRecordSink(RecordSink sink);

// Shorthand for the two most common records.
inline void writeRecord(std::string_view text) { FreeRecord(text).emit(); }
// A warning that tells a user what to fix: the record "*** TX4 Warning: "
// and `text` while `record` is on, and the same line on standard error in
// any case.
void writeWarning(bool record, std::string_view text);
// "*JobFailed", or "*JobFailed " with a trailing blank after a settings error.
void writeJobFailed(bool trailingBlank = false);

}  // namespace tx4
