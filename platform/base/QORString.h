#pragma once
#include <string>

#include "base/QORExport.h"

// The framework's narrow string: object names and the names the VR device service returns.
class QOR_FRAMEWORK_API QORString {
 public:
  QORString() = default;
  QORString(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit as in the framework
  explicit QORString(std::string text) : text_(std::move(text)) {}

  const char* CastToCharPtr() const { return text_.c_str(); }
  const std::string& Str() const { return text_; }

  bool operator==(const QORString& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};
