// The words that settings messages name and suggest: the list holds every
// keyword the group readers take, and every word of the list is one they
// take; a misspelling finds the word meant, and a word far from all finds none.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "core/Stop.h"
#include "job/SettingsReader.h"
#include "job/SettingsWords.h"
#include "support/TestSupport.h"

namespace tx4 {
namespace {

namespace fs = std::filesystem;

TEST(SettingsWords, TheListHoldsEveryKeywordOfTheReadersAndNoOther) {
  // Every keyword text in the readers' sources.
  const std::regex keyword("\"((CONTROL|INPUT|OUTPUT|SOLVER|MODEL|PENALTY|GA|G2|STATIC|SEISMIC|METRIC)_[A-Z0-9_&*]+)\"");
  std::set<std::string> inSources;
  for (const char* file : {"SettingsReader.cpp", "SettingsGroups.cpp", "SettingsModel.cpp"}) {
    const std::string text = test::readFile(fs::path(TX4_SOURCE_DIR) / "source" / "job" / file);
    ASSERT_FALSE(text.empty()) << file;
    for (std::sregex_iterator m(text.begin(), text.end(), keyword), end; m != end; ++m)
      if ((*m)[1] != "PENALTY_SAMP") inSources.insert((*m)[1]);  // the prefix of the sample penalties
  }
  std::set<std::string> listed;
  for (const SettingsWord& w : settingsWords()) listed.insert(std::string(w.name));
  for (const std::string& word : inSources) EXPECT_TRUE(listed.contains(word)) << word << " is not listed";

  // Every listed word is taken by its reader: with its values missing it
  // fails on them, never as a word that is no setting.
  for (const SettingsWord& w : settingsWords()) {
    if (w.name == "SETTINGS_END") continue;
    EXPECT_TRUE(w.name == "FORMAT" || inSources.contains(std::string(w.name))) << w.name << " is in no reader";
    // A failed read of the record switch leaves it off: that failure is silent.
    if (w.name == "CONTROL_WRITE_TO_STDOUT") continue;
    OptimisationSettings s;
    s.secondsClock = [] { return std::int64_t{0}; };
    JobReader unit("SETTINGS_BEGIN \n" + std::string(w.name) + "\n");
    test::RecordCapture capture;
    try {
      READOPTIMIZATIONSETTINGS(unit, s);
      ADD_FAILURE() << w.name << " read without values";
    } catch (const StopRequest&) {
    }
    ASSERT_GE(capture.lines().size(), 2u) << w.name;
    EXPECT_EQ(capture.lines()[1].find("is no setting"), std::string::npos) << capture.lines()[1];
  }
}

TEST(SettingsWords, AMisspellingFindsTheWordMeant) {
  const struct {
    const char* word;
    const char* meant;
  } cases[] = {
      {"MDOEL_LOG_TOLERANCE", "MODEL_LOG_TOLERANCE"},  // two letters swapped
      {"GA_POPULATON_SIZE", "GA_POPULATION_SIZE"},     // one left out
      {"SETTINGS_EDN", "SETTINGS_END"},
      {"FORMT", "FORMAT"},
      {"INPUT_SAMPLES_COUNT", "INPUT_SAMPLE_COUNT"},   // one added
      {"G2_RANDOM_NUMBR_SEED", "G2_RANDOM_NUMBER_SEED"},
      {"MODEL_LOG_TOLERANCE", ""},                     // a word itself suggests nothing
      {"COMMENT", ""},
      {"XYZ", ""},
      {"DATA_BEGIN", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestSettingsWord(c.word), c.meant) << c.word;
}

}  // namespace
}  // namespace tx4
