#pragma once
#include <string>
#include <string_view>

#include "base/QORExport.h"

// The framework's text string, held as UTF-8. Lengths are counted in characters (code points),
// not bytes, since labels are measured by what a person sees.
class QOR_FRAMEWORK_API QORUnicodeString {
 public:
  QORUnicodeString() = default;
  QORUnicodeString(const char* utf8) : text_(utf8 ? utf8 : "") {}  // NOLINT: implicit as in the framework
  explicit QORUnicodeString(std::string utf8) : text_(std::move(utf8)) {}

  // Appends return the string itself, so that appends chain.
  QORUnicodeString& Append(const QORUnicodeString& tail);
  QORUnicodeString& Append(const char* tail);

  // Replaces the whole content with the number formatted by a printf-style format.
  QORUnicodeString& BuildFromNum(int value, const char* format);
  QORUnicodeString& BuildFromNum(double value, const char* format);

  int GetLengthInChar() const;

  const std::string& Utf8() const { return text_; }

  bool operator==(const QORUnicodeString& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};
