#include "base/QORUnicodeString.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// A line built by appends (a row of values, a label and its number) mostly outgrows the
// string's inline room by a few dozen bytes: its first room of its own is taken big enough
// for that at once, rather than grown twice on the way.
constexpr size_t FirstRoom = 63;

void AppendBytes(std::string& text, const char* tail, size_t length) {
  if (text.size() + length > text.capacity() && text.capacity() < FirstRoom)
    text.reserve(std::max(FirstRoom, text.size() + length));
  text.append(tail, length);
}
}  // namespace

QORUnicodeString& QORUnicodeString::Append(const QORUnicodeString& tail) {
  AppendBytes(text_, tail.text_.data(), tail.text_.size());
  return *this;
}

QORUnicodeString& QORUnicodeString::Append(const char* tail) {
  if (tail) AppendBytes(text_, tail, std::strlen(tail));
  return *this;
}

namespace {
template <typename T>
void PrintInto(std::string& out, const char* format, T value) {
  char small[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int needed = std::snprintf(small, sizeof small, format, value);
  if (needed < 0) {
    out.clear();
  } else if (static_cast<size_t>(needed) < sizeof small) {
    out.assign(small, static_cast<size_t>(needed));
  } else {
    out.resize(static_cast<size_t>(needed) + 1);
    std::snprintf(out.data(), out.size(), format, value);
    out.resize(static_cast<size_t>(needed));
  }
#pragma GCC diagnostic pop
}

// A format that is one plain conversion and nothing else: "%d", "%5d", "%.2f", "%7.2f". Those
// are what a live readout formats for every event it shows, so they are written here, digit
// for digit what the C library writes (the exact binary value rounded half to even, as printf
// rounds in the default rounding mode), at a fraction of printf's cost. Any other format
// (flags, other conversions, text around the number) goes to the C library.
struct PlainConversion {
  int width = 0;
  int precision = -1;  // none given
  char conversion = 0;
};

// Filled through a reference rather than returned: this runs for every number shown, and a
// small struct returned by value was stored and reloaded piecemeal.
inline bool Plain(const char* format, PlainConversion& plain) {
  if (format[0] != '%') return false;
  const char* at = format + 1;
  // A width or a precision is at most two digits: a leading zero would be a flag.
  auto number = [&at](int& into) {
    if (*at < '0' || *at > '9') return false;
    into = *at++ - '0';
    if (*at >= '0' && *at <= '9') into = into * 10 + (*at++ - '0');
    return true;
  };
  if (*at == '0') return false;
  number(plain.width);
  if (*at == '.') {
    ++at;
    if (!number(plain.precision)) return false;
  }
  plain.conversion = *at++;
  return *at == '\0';
}

// Right-aligned in the width, as printf pads a number without flags.
void Padded(std::string& out, const char* text, size_t length, int width) {
  const size_t fill = static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
  out.resize(fill + length);
  std::memset(out.data(), ' ', fill);
  std::memcpy(out.data() + fill, text, length);
}

// "%.Nf" of a finite value under 2^53 in magnitude, into text; returns its length. The value
// is m / 2^s exactly, so its whole part and its fraction are integers apart, and the fraction
// times 10^N fits in 128 bits: the digits and the rounding (half to even, on the exact binary
// value, as printf rounds) are integer arithmetic, with nothing inexact on the way.
constexpr int MostExactDecimals = 17;

size_t FixedDecimals(char* text, double value, int decimals) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t mantissa = exponent == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int shift = exponent == 0 ? 1074 : 1075 - exponent;  // value = mantissa / 2^shift

  std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
  const std::uint64_t below = shift >= 64 ? mantissa : mantissa - (whole << shift);
  static constexpr std::uint64_t Powers[MostExactDecimals + 1] = {
      1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000, 10'000'000'000,
      100'000'000'000, 1'000'000'000'000, 10'000'000'000'000, 100'000'000'000'000, 1'000'000'000'000'000,
      10'000'000'000'000'000, 100'000'000'000'000'000};
  const std::uint64_t scale = Powers[decimals];
  std::uint64_t digits = 0;  // the fraction's decimals, as an integer
  if (below != 0) {
    __extension__ typedef unsigned __int128 Wide;
    const Wide scaled = static_cast<Wide>(below) * scale;  // under 2^110
    bool up = false;
    if (shift < 120) {
      digits = static_cast<std::uint64_t>(scaled >> shift);
      const Wide rest = scaled & ((Wide{1} << shift) - 1);
      const Wide half = Wide{1} << (shift - 1);
      const bool odd = decimals > 0 ? (digits & 1) != 0 : (whole & 1) != 0;
      up = rest > half || (rest == half && odd);
    }  // else under half of the last place: it rounds to nothing
    if (up && ++digits == scale) {
      digits = 0;
      ++whole;
    }
  }

  char* at = text;
  if (negative) *at++ = '-';
  at = std::to_chars(at, at + 24, whole).ptr;
  if (decimals > 0) {
    *at++ = '.';
    for (int i = decimals - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    at += decimals;
  }
  return static_cast<size_t>(at - text);
}
}  // namespace

QORUnicodeString& QORUnicodeString::BuildFromNum(int value, const char* format) {
  if (!format) {
    text_.clear();
    return *this;
  }
  PlainConversion plain;
  if (Plain(format, plain) && plain.conversion == 'd' && plain.precision < 0) {
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    Padded(text_, digits, static_cast<size_t>(written.ptr - digits), plain.width);
    return *this;
  }
  PrintInto(text_, format, value);
  return *this;
}

QORUnicodeString& QORUnicodeString::BuildFromNum(double value, const char* format) {
  if (!format) {
    text_.clear();
    return *this;
  }
  PlainConversion plain;
  // Infinities and NaNs keep the C library's spelling, whatever the system's.
  if (Plain(format, plain) && plain.conversion == 'f' && std::isfinite(value)) {
    const int decimals = plain.precision < 0 ? 6 : plain.precision;
    char digits[128];
    if (decimals <= MostExactDecimals && std::fabs(value) < 9007199254740992.0) {
      Padded(text_, digits, FixedDecimals(digits, value, decimals), plain.width);
      return *this;
    }
    // A magnitude past the buffer (hundreds of digits) is left to the C library too.
    const auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    if (written.ec == std::errc()) {
      Padded(text_, digits, static_cast<size_t>(written.ptr - digits), plain.width);
      return *this;
    }
  }
  PrintInto(text_, format, value);
  return *this;
}

int QORUnicodeString::GetLengthInChar() const {
  // Every byte that does not continue a UTF-8 sequence (10xxxxxx) starts a character. Eight
  // at a time: a byte continues one when its top bit is set and the next bit is not.
  const char* at = text_.data();
  size_t left = text_.size();
  size_t continuing = 0;
  for (; left >= 8; left -= 8, at += 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    // Each byte's flag moved to its low bit and the eight summed into the top byte: a
    // population count without an instruction the baseline build may not have.
    const std::uint64_t flags = (word & ~(word << 1) & 0x8080808080808080u) >> 7;
    continuing += static_cast<size_t>((flags * 0x0101010101010101u) >> 56);
  }
  for (; left > 0; --left, ++at)
    if ((static_cast<unsigned char>(*at) & 0xC0) == 0x80) ++continuing;
  return static_cast<int>(text_.size() - continuing);
}
