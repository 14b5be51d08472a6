/*
 * Turns raw bytes into printable text and back. QORSafeText walks the input one sequence at a
 * time: Sequence decides whether the bytes are valid UTF-8, Hidden whether the character needs an
 * escape, and the two escape writers emit the forms that QORUnescapeText reads. QORIsSafeText runs
 * both directions, so a change to the escape format on one side has to be made on the other too.
 */
#include "text/QORSafeText.h"

#include <cstdint>

namespace {

constexpr char Hex[] = "0123456789abcdef";

void EscapeByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += Hex[byte >> 4];
  out += Hex[byte & 0xf];
}

void EscapeCodePoint(std::string& out, std::uint32_t codePoint) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = Hex[codePoint & 0xf];
    codePoint >>= 4;
  } while (codePoint != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xc0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xe0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  }
}

// Characters that steer a terminal, or change what a line seems to say without being seen.
bool Hidden(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || (c >= 0x200b && c <= 0x200d) ||
         c == 0x2060 || c == 0xfeff || c == 0x2028 || c == 0x2029;
}

// The length of the valid UTF-8 sequence at text[i] and its code point; 0 when invalid.
size_t Sequence(std::string_view text, size_t i, std::uint32_t& codePoint) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(i);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t length;
  std::uint32_t low = 0x80;
  // Leads 0xc0 and 0xc1 could only begin overlong forms, and those above 0xf4 only values past
  // 0x10ffff, so both fall through to the invalid case.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    codePoint = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    codePoint = lead & 0x0f;
    low = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    codePoint = lead & 0x07;
    low = 0x10000;
  } else {
    return 0;
  }
  // Has to come before the continuation bytes are read: a sequence cut off by the end of the text
  // counts as invalid.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (at(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and code points past Unicode's end are not UTF-8.
  if (codePoint < low || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff) return 0;
  return length;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QORSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::uint32_t codePoint = 0;
    const size_t length = Sequence(text, i, codePoint);
    if (length == 0) {
      EscapeByte(out, static_cast<unsigned char>(text[i]));
      // Only the one bad byte is consumed and decoding resumes at the next, so the bytes e2 82 41
      // give \xe2\x82A and the valid A survives.
      ++i;
      continue;
    }
    if (codePoint == '\\')
      out += "\\\\";
    else if (Hidden(codePoint))
      EscapeCodePoint(out, codePoint);
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::string> QORUnescapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char kind = text[i + 1];
    if (kind == '\\') {
      out += '\\';
      i += 2;
    } else if (kind == 'x') {
      if (i + 4 > text.size()) return std::nullopt;
      const int high = HexValue(text[i + 2]), low = HexValue(text[i + 3]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 4;
    } else if (kind == 'u') {
      if (i + 2 >= text.size() || text[i + 2] != '{') return std::nullopt;
      std::uint32_t codePoint = 0;
      size_t k = i + 3;
      for (; k < text.size() && text[k] != '}'; ++k) {
        const int digit = HexValue(text[k]);
        // The seventh digit is refused, so codePoint stays below 2^24 and cannot overflow before
        // the range check after the loop.
        if (digit < 0 || k - (i + 3) >= 6) return std::nullopt;
        codePoint = codePoint * 16 + static_cast<std::uint32_t>(digit);
      }
      if (k >= text.size() || k == i + 3) return std::nullopt;
      if (codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return std::nullopt;
      AppendUtf8(out, codePoint);
      i = k + 1;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool QORIsSafeText(std::string_view text) {
  const auto raw = QORUnescapeText(text);
  // Unescaping alone is not enough: \x41 reads back as A, which QORSafeText writes as a plain A,
  // so the comparison refuses it. It refuses a raw newline and uppercase hex digits in the same
  // way.
  return raw && QORSafeText(*raw) == text;
}
