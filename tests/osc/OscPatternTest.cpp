// Address patterns: each form against addresses it must match and addresses it must not, and
// the malformed patterns a filter refuses, each with the place it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osc/QOROscPattern.h"

namespace {

// Addresses in match must be taken whole, and those in miss refused, by the one compiled pattern.
struct Case {
  const char* pattern;
  std::vector<std::string> match;
  std::vector<std::string> miss;
};

TEST(OscPattern, eachFormMatchesItsAddressesAndNoOthers) {
  const std::vector<Case> cases = {
      {"/a/b", {"/a/b"}, {"/a/bc", "/a", "/a/b/", "/A/b", ""}},
      {"/a/?", {"/a/b", "/a/?"}, {"/a/", "/a/bc", "/a//"}},
      {"/a/*", {"/a/", "/a/b", "/a/bcd"}, {"/a", "/a/b/c", "/b/c"}},
      {"/*", {"/", "/abc"}, {"/a/b", "a"}},
      {"/lights/*/value", {"/lights/1/value", "/lights/kitchen/value"}, {"/lights/a/b/value", "/lights/1/values"}},
      {"/a*c", {"/ac", "/abc", "/abbbc", "/acac"}, {"/ab", "/abcd", "/a/c"}},
      {"/*b*", {"/b", "/abc", "/bbb"}, {"/ac", "/a/b"}},
      {"/a**?", {"/ab", "/abcd"}, {"/a"}},
      {"/[abc]", {"/a", "/b", "/c"}, {"/d", "/ab", "/", "/[abc]"}},
      {"/[a-c]x", {"/ax", "/bx", "/cx"}, {"/dx", "/-x", "/Ax"}},
      {"/[!a-c]x", {"/dx", "/-x", "/Zx"}, {"/ax", "/cx", "/x"}},
      {"/[-a]", {"/-", "/a"}, {"/b"}},
      {"/[a-]", {"/-", "/a"}, {"/b"}},
      {"/[a!]", {"/a", "/!"}, {"/b"}},
      {"/[\xc3][\xa9]", {"/\xc3\xa9"}, {"/e"}},
      {"/{foo,bar}/x", {"/foo/x", "/bar/x"}, {"/fo/x", "/foobar/x", "/baz/x", "/{foo,bar}/x"}},
      {"/a{,b}", {"/a", "/ab"}, {"/abb", "/b"}},
      {"/{a,ab}c", {"/ac", "/abc"}, {"/abbc", "/a"}},
      {"/{a,ab}{b,c}", {"/ab", "/ac", "/abb", "/abc"}, {"/a", "/abcd"}},
      {"/*/[0-9]*/{x,y,z}", {"/tracker/0/x", "/hand/12b/z"}, {"/tracker/a/x", "/tracker/0/w", "/tracker/0/x/y"}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto pattern = QOROscPattern::Compile(c.pattern, error);
    // Must be an ASSERT, since the pattern is dereferenced right after.
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    for (const std::string& address : c.match) EXPECT_TRUE(pattern->Matches(address)) << c.pattern << " vs " << address;
    for (const std::string& address : c.miss) EXPECT_FALSE(pattern->Matches(address)) << c.pattern << " vs " << address;
  }
}

// The five a's can be placed among 5000 in more than 10^16 ways. A matcher that tried them all
// before finding no b would never finish the first check, so this guards the running time as well
// as the answer.
TEST(OscPattern, aLongPartOrManyStarsStillMatchesExactly) {
  std::string error;
  auto pattern = QOROscPattern::Compile("/*a*a*a*a*a*b", error);
  ASSERT_TRUE(pattern) << error;
  const std::string many(5000, 'a');
  EXPECT_FALSE(pattern->Matches("/" + many));
  EXPECT_TRUE(pattern->Matches("/" + many + "b"));
}

TEST(OscPattern, malformedPatternsSayWhatAndWhere) {
  // Characters are counted from 1, so the bracket in "/a[bc" is at 3 and the range in "/a[z-a]"
  // starts at 4. In "/a[!]" the ! only negates, which leaves the set empty.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "must start with /"},
      {"a/b", "must start with /"},
      {"/a[bc", "set opened at character 3 is never closed"},
      {"/a[]", "set opened at character 3 is empty"},
      {"/a[!]", "set opened at character 3 is empty"},
      {"/a[z-a]", "range z-a at character 4 runs backwards"},
      {"/a[b/c]", "'/' inside the set opened at character 3"},
      {"/a{b,c", "choice opened at character 3 is never closed"},
      {"/a{b,{c}}", "'{' inside the choice opened at character 3"},
      {"/a{b,c/d}", "'/' inside the choice opened at character 3"},
      {"/a{b*}", "'*' inside the choice opened at character 3"},
      {"/a]", "']' at character 3 closes nothing"},
      {"/a}", "'}' at character 3 closes nothing"},
  };
  for (const auto& [text, why] : cases) {
    std::string error;
    EXPECT_FALSE(QOROscPattern::Compile(text, error)) << text;
    // Looks for the reason anywhere in the error, so wording around it may change freely.
    EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
  }
  std::string error;
  // The explicit length keeps the zero byte inside the pattern; without it the literal would end
  // at "/a", which is well formed.
  EXPECT_FALSE(QOROscPattern::Compile(std::string_view("/a\0b", 4), error));
}

// This only looks for the characters and does not judge the pattern: "a?" and "]" count although
// Compile refuses a text without a leading slash. The characters - ! and , mean something only
// inside brackets or braces, so alone they do not count.
TEST(OscPattern, onlyWildcardCharactersMakeAPattern) {
  for (const char* text : {"/a/*", "a?", "[x]", "{a}", "]", "}"}) EXPECT_TRUE(QOROscPattern::IsPattern(text)) << text;
  for (const char* text : {"/a/b", "tracker", "", "-!,"}) EXPECT_FALSE(QOROscPattern::IsPattern(text)) << text;
}

}  // namespace
