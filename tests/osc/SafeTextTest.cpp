// Text from outside printed on a terminal: nothing in it can steer the terminal, and nothing in
// it can pass for an escape that was made.
#include <gtest/gtest.h>

#include "QORSafeText.h"

namespace {

TEST(SafeText, EscapesWhatCouldSteerATerminalAndKeepsTheRest) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"LeftHand", "LeftHand"},
      {"", ""},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"back\\slash", "back\\\\slash"},
      {"\\x1b", "\\\\x1b"},                         // looks like an escape, is not one
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // a window title change
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},  // real UTF-8 stays
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // C1 control sequence introducer
      {"\x9b" "31m", "\\x9b31m"},           // the same as a bare byte
      {"\x80x", "\\x80x"},                  // a lone continuation byte
      {"\xc3", "\\xc3"},                    // cut short
      {"cut\xe6\x89", "cut\\xe6\\x89"},
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(QORSafeText(c.in), c.out) << c.out;
}

}  // namespace
