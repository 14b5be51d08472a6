#include "base/QORUnicodeString.h"

#include <cstdio>

QORUnicodeString& QORUnicodeString::Append(const QORUnicodeString& tail) {
  text_.append(tail.text_);
  return *this;
}

QORUnicodeString& QORUnicodeString::Append(const char* tail) {
  if (tail) text_.append(tail);
  return *this;
}

namespace {
template <typename T>
void FormatInto(std::string& out, const char* format, T value) {
  if (!format) {
    out.clear();
    return;
  }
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
}  // namespace

QORUnicodeString& QORUnicodeString::BuildFromNum(int value, const char* format) {
  FormatInto(text_, format, value);
  return *this;
}

QORUnicodeString& QORUnicodeString::BuildFromNum(double value, const char* format) {
  FormatInto(text_, format, value);
  return *this;
}

int QORUnicodeString::GetLengthInChar() const {
  int count = 0;
  for (const char byte : text_) {
    // Every byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}
