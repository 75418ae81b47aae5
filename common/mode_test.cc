// The words of the two modes: the strict words of options and saved files, the page's
// aliases the desktop's commands take, and the words each mode leaves by.
#include "common/mode.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace qm {
namespace {

TEST(ModeWords, StrictWordsAndThePagesAliasesAreMatchedExactly) {
  struct Case {
    const char* word;
    std::optional<Mode> strict, alias;
  } cases[] = {
      {"paper", Mode::paper, Mode::paper},
      {"live", Mode::live, Mode::live},
      {"sim", std::nullopt, Mode::paper},
      {"simulation", std::nullopt, Mode::paper},
      // Refused by both: case, blanks and near misses count.
      {"Live", std::nullopt, std::nullopt},
      {"PAPER", std::nullopt, std::nullopt},
      {"Sim", std::nullopt, std::nullopt},
      {" live", std::nullopt, std::nullopt},
      {"live ", std::nullopt, std::nullopt},
      {"sim\n", std::nullopt, std::nullopt},
      {"simul", std::nullopt, std::nullopt},
      {"demo", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(find_mode(c.word), c.strict);
    EXPECT_EQ(find_mode_alias(c.word), c.alias);
    if (c.strict) {
      EXPECT_EQ(parse_mode(c.word), *c.strict);
    } else {
      try {
        parse_mode(c.word);
        ADD_FAILURE() << "taken";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "mode must be 'paper' or 'live', not '" + std::string(c.word) + "'");
      }
    }
  }
}

TEST(ModeWords, EachModeLeavesByItsWords) {
  EXPECT_EQ(MODES, (std::array<Mode, 2>{Mode::paper, Mode::live}));
  EXPECT_EQ(mode_text(Mode::paper), "paper");
  EXPECT_EQ(mode_text(Mode::live), "live");
  EXPECT_EQ(message_word(Mode::paper), "simulation");
  EXPECT_EQ(message_word(Mode::live), "live");
  for (Mode mode : MODES) EXPECT_EQ(find_mode_alias(message_word(mode)), mode);
}

}  // namespace
}  // namespace qm
