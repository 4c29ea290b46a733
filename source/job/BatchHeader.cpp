/*
 * Reads the batch header word by word and words each failure for the user. FINDKEYWORD leaves the
 * reader just after the opening marker; from there READTOKEN supplies words, and a word naming a
 * setting hands over to READINT, which takes the value and drops the rest of its line. The
 * reader's record of its last search and last value read supplies the details in the messages.
 */
#include "job/BatchHeader.h"

#include <string>

namespace tx4 {

bool READBATCHSETTINGS(JobReader& reader, std::int32_t& format, std::int32_t& gpuHint,
                       std::int32_t& count, std::string* why, std::vector<std::string>* notes) {
  // Returns false whether or not a message is wanted, so a failing branch can return its result
  // directly.
  const auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  format = 0;
  gpuHint = 0;
  count = 0;
  if (!reader.FINDKEYWORD("BATCH_SETTINGS_BEGIN")) {
    const std::string nearMiss = nearMissAdvice(reader, "BATCH_SETTINGS_BEGIN");
    switch (reader.fileShape()) {
      case JobReader::FileShape::empty:
        return fail("The job file is empty.");
      case JobReader::FileShape::utf16:
        return fail("No line begins with BATCH_SETTINGS_BEGIN: the file is UTF-16 text. Save it as plain text "
                    "(ASCII or UTF-8).");
      case JobReader::FileShape::carriageReturnLines:
        return fail("No line begins with BATCH_SETTINGS_BEGIN: the file's lines end with a carriage return alone, "
                    "so it reads as one line. Save it with line feeds (LF or CR LF) at the line ends.");
      case JobReader::FileShape::text:
        break;
    }
    return fail(std::string("No line begins with BATCH_SETTINGS_BEGIN") +
                (reader.beganWithByteOrderMark()
                     ? ": the file begins with a byte-order mark, which is read as a part of its first word. Save it "
                       "without one."
                 : !nearMiss.empty()
                     ? "." + nearMiss
                     : " (a line that holds a single word hides the line after it from this search)."));
  }
  // Taken now because the next READTOKEN overwrites the token line, which here still names the
  // marker's line.
  const std::uint64_t beginLine = reader.tokenLine();
  std::string token;
  for (;;) {
    if (!reader.READTOKEN(token)) {
      return fail("The job file ends before BATCH_SETTINGS_END (the header begins on line " +
                  std::to_string(beginLine) + ").");
    }
    if (token == "BATCH_SETTINGS_END") return true;
    std::int32_t* target = nullptr;
    if (token == "FORMAT") target = &format;
    else if (token == "USE_CUDA") target = &gpuHint;
    else if (token == "OPTIMIZATION_COUNT") target = &count;
    // Any other word is a comment, passed over on its own; a user is told of
    // one that looks like a keyword.
    if (target == nullptr && notes != nullptr && notes->size() < 5) {
      // One note per word, for the first keyword it resembles: FORMATS is one letter away from
      // FORMAT.
      for (std::string_view keyword : {"FORMAT", "USE_CUDA", "OPTIMIZATION_COUNT", "BATCH_SETTINGS_END"}) {
        if (!isNearKeyword(token, keyword)) continue;
        notes->push_back("Line " + std::to_string(reader.tokenLine()) + ": " + token +
                         " is no word of the batch header and is passed over: write " + std::string(keyword) + ".");
        break;
      }
    }
    // The rest of the line stays, so in "note FORMAT 348" the keyword is still seen.
    if (target == nullptr) continue;
    // The value may stand on the next line. A slash or an empty value succeeds and leaves the
    // target as it was.
    if (!reader.READINT(*target)) {
      const ValueReadFailure& f = reader.lastValueReadFailure();
      return fail(f.endOfFile ? "The job file ends after " + token + ", before its value."
                              : "Line " + std::to_string(f.line) + ": " + token + " takes an integer, not \"" +
                                    f.text + "\".");
    }
    // "OPTIMIZATION_COUNT 2,000" reads 2.
    if (notes != nullptr && notes->size() < 5) {
      std::string after = textAfterValues(reader, token);
      if (!after.empty()) notes->push_back(std::move(after));
    }
  }
}

}  // namespace tx4
