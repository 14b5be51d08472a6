#include <gtest/gtest.h>

#include "TerminalText.h"

namespace {
TEST(TerminalText, escapesControlsAndPassesReadableText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HeadPose", "HeadPose"},
      {"", ""},
      {"two\nlines", "two\\nlines"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"Caf\xc3\xa9 \xe6\x89\x8b \xf0\x9f\x8e\xae", "Caf\xc3\xa9 \xe6\x89\x8b \xf0\x9f\x8e\xae"},
      // C1 controls, which some terminals obey even when UTF-8 encoded.
      {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b31m"},
      // Not UTF-8: a lone continuation byte, a raw C1 byte, a cut sequence, an overlong slash.
      {"\x80x\x9b", "\\x80x\\x9b"},
      {"cut\xe6\x89", "cut\\xe6\\x89"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& [raw, safe] : cases) EXPECT_EQ(EscapeForTerminal(raw), safe) << safe;
}
}  // namespace
