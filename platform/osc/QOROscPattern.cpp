/*
 * Compiles an address pattern into parts, one for each stretch between slashes, and each part into
 * a list of tokens. Compile checks the syntax in the same pass and gives either a complete pattern
 * or an error text. Matches then cuts an address at its slashes and lets MatchPart run each
 * stretch against the tokens of the part in the same place. Text without pattern characters skips
 * all that and is compared whole.
 */
#include "osc/QOROscPattern.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::string_view kSpecial = "*?[]{}";

std::string Where(size_t index) { return "at character " + std::to_string(index + 1); }

// A part is rarely long; its reachable positions live on the stack unless it is.
constexpr size_t kStackPart = 256;

}  // namespace

bool QOROscPattern::IsPattern(std::string_view text) {
  return text.find_first_of(kSpecial) != std::string_view::npos;
}

std::optional<QOROscPattern> QOROscPattern::Compile(std::string_view text, std::string& error) {
  // Sets error and gives the empty result in one go, so each refusal below is a single return. On
  // success error is left as it was.
  auto fail = [&](const std::string& why) {
    error = "address pattern \"" + std::string(text) + "\": " + why;
    return std::nullopt;
  };
  if (text.empty() || text.front() != '/') return fail("it must start with /");
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') return fail("a zero byte " + Where(i));

  QOROscPattern pattern;
  pattern.text_ = std::string(text);
  pattern.plain_ = !IsPattern(text);

  Part part;
  // Neighbouring plain characters gather in one token, so foo is compared as one string; after a
  // wildcard a new token starts.
  auto literal = [&](char c) {
    if (part.empty() || part.back().kind != Token::kLiteral) part.push_back(Token{});
    part.back().literal.push_back(c);
  };
  // The leading '/' opens the first part.
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '/':
        // Two slashes in a row push an empty part, which matches only an empty stretch of the
        // address. The clear puts the moved-from part back into a known state.
        pattern.parts_.push_back(std::move(part));
        part.clear();
        break;
      case '?':
        part.push_back(Token{Token::kAnyOne, {}, {}, {}});
        break;
      case '*':
        // A run of stars is one star.
        if (part.empty() || part.back().kind != Token::kAnyRun) part.push_back(Token{Token::kAnyRun, {}, {}, {}});
        break;
      case '[': {
        const size_t open = i;
        Token token{Token::kSet, {}, {}, {}};
        size_t j = i + 1;
        // Only directly after the bracket does '!' negate; further on it is a member like any
        // other.
        const bool negated = j < text.size() && text[j] == '!';
        if (negated) ++j;
        const size_t first = j;
        for (; j < text.size() && text[j] != ']'; ++j) {
          const char member = text[j];
          if (member == '/') return fail("'/' inside the set opened " + Where(open));
          if (member == '[' || member == '{' || member == '}')
            return fail(std::string("'") + member + "' inside the set opened " + Where(open));
          // A '-' first or last in the set stands for itself.
          if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
            const auto low = static_cast<unsigned char>(member);
            const auto high = static_cast<unsigned char>(text[j + 2]);
            if (high == '/' || high == '[' || high == '{' || high == '}')
              return fail(std::string("'") + text[j + 2] + "' inside the set opened " + Where(open));
            if (low > high)
              return fail("the range " + std::string(text.substr(j, 3)) + " " + Where(j) + " runs backwards");
            // The counter is wider than a byte, so a range ending at 255 still ends. A range may
            // run across '/', as +-9 does, without effect: Matches never hands over a stretch with
            // a slash in it.
            for (unsigned v = low; v <= high; ++v) token.set.set(v);
            // Steps to the upper end of the range, and the loop's own increment then goes past it:
            // in a-c from the a to the c.
            j += 2;
          } else {
            token.set.set(static_cast<unsigned char>(member));
          }
        }
        if (j >= text.size()) return fail("the set opened " + Where(open) + " is never closed");
        // first lies after any '!', so [!] is refused as well as [].
        if (j == first) return fail("the set opened " + Where(open) + " is empty");
        if (negated) {
          token.set.flip();
          token.set.reset('/');
        }
        part.push_back(std::move(token));
        // Leaves i on the closing bracket, which the outer loop then steps over.
        i = j;
        break;
      }
      case '{': {
        const size_t open = i;
        // Starts with one empty string, so that back() has something to append to. A choice may
        // stay empty: {a,} matches an a or nothing at all.
        Token token{Token::kChoice, {}, {}, {std::string()}};
        size_t j = i + 1;
        for (; j < text.size() && text[j] != '}'; ++j) {
          const char member = text[j];
          if (member == ',') {
            token.choices.emplace_back();
          } else if (member == '/' || member == '{' || member == '[' || member == ']' || member == '*' ||
                     member == '?') {
            return fail(std::string("'") + member + "' inside the choice opened " + Where(open));
          } else {
            token.choices.back().push_back(member);
          }
        }
        if (j >= text.size()) return fail("the choice opened " + Where(open) + " is never closed");
        // The same string twice would only cost time.
        std::sort(token.choices.begin(), token.choices.end());
        token.choices.erase(std::unique(token.choices.begin(), token.choices.end()), token.choices.end());
        part.push_back(std::move(token));
        i = j;
        break;
      }
      case ']':
      case '}':
        return fail(std::string("'") + c + "' " + Where(i) + " closes nothing");
      default:
        literal(c);
    }
  }
  // The last part has no slash after it to push it. A lone / thus gives one empty part, and /a/
  // gives two, the second empty.
  pattern.parts_.push_back(std::move(part));
  return pattern;
}

bool QOROscPattern::Matches(std::string_view address) const {
  if (plain_) return address == text_;
  if (address.empty() || address.front() != '/') return false;
  address.remove_prefix(1);
  for (size_t p = 0; p < parts_.size(); ++p) {
    const bool last = p + 1 == parts_.size();
    const size_t slash = address.find('/');
    // The last part must meet the last stretch of the address: a slash left over, or one missing
    // too early, means the numbers of parts differ.
    if (last != (slash == std::string_view::npos)) return false;
    if (!MatchPart(parts_[p], address.substr(0, slash))) return false;
    if (!last) address.remove_prefix(slash + 1);
  }
  return true;
}

// The positions in the part the tokens so far can end at, carried token by token: choices and
// stars make more than one, and this costs tokens × length at worst, where backtracking could
// cost far more.
bool QOROscPattern::MatchPart(const Part& part, std::string_view text) {
  // reach[at] is 1 when the tokens so far can use up exactly the first at bytes. For {a,ab}c
  // against abc, position 0 leads to 1 and 2; c fits only at 2, which leads to 3, the end, so it
  // matches. Positions count bytes, so a character of two UTF-8 bytes needs two '?'.
  const size_t n = text.size();
  std::uint8_t stack[2 * (kStackPart + 1)];
  std::vector<std::uint8_t> heap;
  std::uint8_t* reach = stack;
  // Two rows of n + 1 flags each, the extra one standing for the end of the text.
  if (n > kStackPart) {
    heap.resize(2 * (n + 1));
    reach = heap.data();
  }
  std::uint8_t* next = reach + (n + 1);
  std::fill(reach, reach + n + 1, 0);
  reach[0] = 1;
  for (const Token& token : part) {
    // After the swap this row still holds flags from an earlier token, which would pass for
    // reachable positions if they were not cleared.
    std::fill(next, next + n + 1, 0);
    bool any = false;
    for (size_t at = 0; at <= n; ++at) {
      if (!reach[at]) continue;
      switch (token.kind) {
        case Token::kLiteral:
          // starts_with fails when too little text is left, so the index written never goes past
          // n.
          if (text.substr(at).starts_with(token.literal)) next[at + token.literal.size()] = any = true;
          break;
        case Token::kAnyOne:
          if (at < n) next[at + 1] = any = true;
          break;
        case Token::kSet:
          if (at < n && token.set.test(static_cast<unsigned char>(text[at]))) next[at + 1] = any = true;
          break;
        case Token::kAnyRun:
          // Everything from here to the end of the part; nothing further to learn from later starts.
          std::fill(next + at, next + n + 1, 1);
          any = true;
          // Ends the loop over positions, since the fill has already covered whatever a later
          // start could add.
          at = n;
          break;
        case Token::kChoice:
          for (const std::string& choice : token.choices)
            if (text.substr(at).starts_with(choice)) next[at + choice.size()] = any = true;
          break;
      }
    }
    // With no position left, no later token can match either.
    if (!any) return false;
    std::swap(reach, next);
  }
  // Reaching some position is not enough: the whole stretch must be used up. A part without tokens
  // keeps only position 0 and so matches only empty text.
  return reach[n] != 0;
}
