// Text from outside printed on a terminal: nothing in it can steer the terminal or hide what a
// line says, nothing in it can pass for an escape that was made, and the escaped form reads back.
#include <gtest/gtest.h>

#include "text/QORSafeText.h"

namespace {

struct Case {
  std::string in;
  const char* out;
};

const Case Cases[] = {
    {"LeftHand", "LeftHand"},
    {"", ""},
    {"a\tb\nc\rd", "a\\u{9}b\\u{a}c\\u{d}d"},
    {"back\\slash", "back\\\\slash"},
    {"\\x1b", "\\\\x1b"},                           // looks like an escape, is not one
    {"\\u{202e}", "\\\\u{202e}"},
    {"\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},  // a window title change
    {"\x1b[2J", "\\u{1b}[2J"},
    {std::string("nul\0end", 7), "nul\\u{0}end"},
    {"del\x7f", "del\\u{7f}"},
    {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},  // real UTF-8 stays
    {"\xc2\x9b" "31m", "\\u{9b}31m"},   // C1 control sequence introducer
    {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},   // the first character past C1
    {"\x9b" "31m", "\\x9b31m"},         // the same as a bare byte: not UTF-8
    {"\x80x", "\\x80x"},                // a lone continuation byte
    {"\xc3", "\\xc3"},                  // cut short
    {"cut\xe6\x89", "cut\\xe6\\x89"},
    {"\xc0\xaf", "\\xc0\\xaf"},           // overlong '/'
    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
    // what reorders or hides text without a control byte
    {"abc\xe2\x80\xae" "fdp.exe", "abc\\u{202e}fdp.exe"},  // right-to-left override
    {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
    {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
    {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\u{61c}\\u{200e}\\u{200f}"},
    {"Left\xe2\x80\x8bHand", "Left\\u{200b}Hand"},  // zero-width space
    {"\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0", "\\u{200c}\\u{200d}\\u{2060}"},
    {"\xef\xbb\xbfname", "\\u{feff}name"},  // byte order mark
    {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u{2028}two\\u{2029}"},
    {"\xe2\x80\x8a\xe2\x80\x90", "\xe2\x80\x8a\xe2\x80\x90"},  // neighbours of the ranges stay
};

TEST(SafeText, EscapesWhatCouldSteerOrHideAndKeepsTheRest) {
  for (const auto& c : Cases) EXPECT_EQ(QORSafeText(c.in), c.out) << c.out;
}

TEST(SafeText, TheEscapedFormReadsBackAsTheText) {
  for (const auto& c : Cases) {
    const auto back = QORUnescapeText(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in) << c.out;
    EXPECT_TRUE(QORIsSafeText(c.out)) << c.out;
  }
  // Injective: texts that differ never look alike, even when one is the other's escape.
  EXPECT_NE(QORSafeText("\x1b"), QORSafeText("\\u{1b}"));
  EXPECT_NE(QORSafeText("\xff"), QORSafeText("\\xff"));
}

TEST(SafeText, WhatNoEscapeMadeIsNotReadAsOne) {
  for (const char* text : {"\\", "a\\q", "\\x", "\\x1", "\\xg0", "\\u1b", "\\u{", "\\u{}", "\\u{1b", "\\u{zz}",
                           "\\u{1234567}", "\\u{110000}", "\\u{d800}"})
    EXPECT_FALSE(QORUnescapeText(text).has_value()) << text;
  EXPECT_EQ(QORUnescapeText("\\u{1F600} \\X41"), std::nullopt);  // only a lowercase x
  EXPECT_EQ(QORUnescapeText("\\u{1F600}"), "\xf0\x9f\x98\x80");  // hex digits of either case
  // Readable but not what the escaping makes: printing it as it stands would not be injective.
  EXPECT_FALSE(QORIsSafeText("\\u{41}"));
  EXPECT_FALSE(QORIsSafeText("\x1b"));
}

}  // namespace
