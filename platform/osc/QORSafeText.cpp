/*
 * Walks the text once from left to right and copies or escapes one piece at a time: an ASCII byte,
 * a whole UTF-8 sequence, or a single byte that starts no valid sequence. Sequence only judges and
 * measures; QORSafeText alone moves the index. No state outlives a call.
 */
#include "QORSafeText.h"

#include <cstdint>

namespace {

void Escape(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[byte >> 4];
  out += hex[byte & 0xf];
}

// The length of the valid UTF-8 sequence at text[i] and its code point; 0 when invalid.
size_t Sequence(std::string_view text, size_t i, std::uint32_t& codePoint) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(i);
  size_t length;
  // The smallest code point that needs the chosen length; a smaller result is an overlong form,
  // such as e0 80 af, which decodes to 0x2f.
  std::uint32_t low = 0x80;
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
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (at(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and code points past Unicode's end are not UTF-8.
  if (codePoint < low || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff) return 0;
  return length;
}

}  // namespace

std::string QORSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (byte < 0x20 || byte == 0x7f)
            Escape(out, byte);
          else
            out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    size_t length = Sequence(text, i, codePoint);
    if (length == 0) {
      // Only this byte is given up, so the scan picks up again right after it: e2 41 becomes \xe2
      // followed by a plain A.
      Escape(out, byte);
      ++i;
    } else if (codePoint <= 0x9f) {
      // U+009B arrives as c2 9b and leaves as \xc2\x9b.
      for (size_t k = 0; k < length; ++k) Escape(out, static_cast<unsigned char>(text[i + k]));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}
