#pragma once
#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An OSC 1.0 address pattern, compiled once and matched against many addresses: `?` any one
// character, `*` any run of characters (none included), `[abc]` `[a-z]` one character of a
// set, `[!a-z]` one character outside it, `{foo,bar}` one of the listed strings. Matching goes
// part by part: no wildcard crosses a `/`, so a pattern matches only addresses with as many
// parts as it has. A pattern without any wildcard matches only the address equal to it.
//
// Malformed patterns are refused when compiled, with the place and the cause, rather than
// matching nothing: a filter typed wrong should say so, not show an empty log.
class QOROscPattern {
 public:
  // True when text holds any of the pattern characters *?[]{}; other text is a plain address
  // (or, in the window's filter box, a substring).
  static bool IsPattern(std::string_view text);
  // On failure error says what is wrong and where (1-based character position).
  static std::optional<QOROscPattern> Compile(std::string_view text, std::string& error);

  bool Matches(std::string_view address) const;
  const std::string& Text() const { return text_; }

 private:
  struct Token {
    enum Kind { kLiteral, kAnyOne, kAnyRun, kSet, kChoice } kind = kLiteral;
    std::string literal;               // kLiteral
    std::bitset<256> set;              // kSet, already negated where the pattern said `!`
    std::vector<std::string> choices;  // kChoice
  };
  using Part = std::vector<Token>;

  static bool MatchPart(const Part& part, std::string_view text);

  std::string text_;
  bool plain_ = true;  // no wildcard at all: a string comparison
  std::vector<Part> parts_;
};
