/*
 * Turns arbitrary bytes into text that a terminal displays rather than obeys. EscapeForTerminal
 * handles ASCII bytes one at a time and asks Utf8Length about the rest, whose answer decides
 * between copying a character whole and writing its bytes as hex. Every pass consumes at least one
 * byte.
 */
#include "TerminalText.h"

#include <cstddef>

namespace {
void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char Hex[] = "0123456789abcdef";
  out += "\\x";
  out += Hex[byte >> 4];
  out += Hex[byte & 0xf];
}

// The length of the valid UTF-8 sequence starting at text[at], or 0 when there is none
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t Utf8Length(std::string_view text, std::size_t at, char32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  char32_t value;
  // Leads 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop within
  // bounds.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    value = (value << 6) | (next & 0x3f);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10ffff ||
      (value >= 0xd800 && value <= 0xdfff))
    return 0;
  *codePoint = value;
  return length;
}
}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      switch (c) {
        case '\n': safe += "\\n"; break;
        case '\t': safe += "\\t"; break;
        case '\r': safe += "\\r"; break;
        // Escaped too, so that a backslash in the output always starts an escape we made.
        case '\\': safe += "\\\\"; break;
        default:
          if (byte < 0x20 || byte == 0x7f)
            AppendHex(safe, byte);
          else
            safe += c;
      }
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = Utf8Length(text, i, &codePoint);
    if (length == 0) {
      // Only one byte is given up, so a good character right after a broken lead survives: c3 41
      // becomes \xc3A.
      AppendHex(safe, byte);
      ++i;
    } else if (codePoint <= 0x9f) {
      // Valid UTF-8 for a C1 control, escaped byte by byte: c2 9b becomes \xc2\x9b.
      for (std::size_t k = 0; k < length; ++k) AppendHex(safe, static_cast<unsigned char>(text[i + k]));
      i += length;
    } else {
      safe.append(text.substr(i, length));
      i += length;
    }
  }
  return safe;
}
