// The words of a settings section, for messages that tell a user what to
// write: every keyword the section takes, with the rule that makes one
// refuse its values, and the nearest of them to a misspelt word.
#pragma once

#include <span>
#include <string_view>

namespace tx4 {

struct SettingsWord {
  std::string_view name;
  // Why the keyword's values may not be taken even when they read well
  // (the count that sizes them, a range); empty when only a bad value can.
  std::string_view refusal;
};

// Every keyword of a settings section, FORMAT and SETTINGS_END included.
std::span<const SettingsWord> settingsWords();

// The settings word named `word` (upper case), or none.
const SettingsWord* findSettingsWord(std::string_view word);

// The settings word nearest to `word` when it is near enough to be a
// misspelling of it (edit distance, a swap of two neighbouring letters
// counting once: 1 for words of up to 4 characters, 2 up to 12, 3 beyond),
// or empty. Of words equally near, the first in settingsWords().
std::string_view nearestSettingsWord(std::string_view word);

}  // namespace tx4
