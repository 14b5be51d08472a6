/*
 * Writes JSON piece by piece straight to a stream. Keys and values first go through BeforeValue,
 * which decides from two pieces of state, the stack of open containers and the flag set by Key,
 * whether a comma is due. Nothing checks the structure: the caller must pair each Begin with its
 * End and follow each Key with one value.
 */
#include "script/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>

// For {"a":1,"b":2}: the key a finds the object empty and writes no comma, the 1 only clears the
// key flag, and the key b finds the object no longer empty and writes the comma.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_ << ',';
    empty_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ << '{';
  // Pushed after BeforeValue, which has to mark the enclosing container, not this new one, as no
  // longer empty.
  empty_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ << '}';
  empty_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ << '[';
  empty_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ << ']';
  empty_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  WriteEscaped(key);
  out_ << ':';
  afterKey_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  WriteEscaped(text);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ << value;
}

void JsonWriter::Float(float value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    out_ << "null";
    return;
  }
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  // to_chars writes no terminator, so the length comes from the end pointer.
  out_.write(digits, result.ptr - digits);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ << (value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_ << "null";
}

namespace {
// Length of the well-formed UTF-8 sequence at the start of text, or 0 when it is not one
// (stray continuation bytes, overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would be a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}
}  // namespace

void JsonWriter::WriteEscaped(std::string_view text) {
  out_ << '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out_ << "\\ufffd";
        // Only one byte is skipped, so that nothing after it is lost: 0xE2 0x82 followed by a
        // quote gives two replacements, and the quote is still escaped.
        ++i;
      } else {
        out_.write(text.data() + i, static_cast<std::streamsize>(length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out_ << "\\\""; break;
      case '\\': out_ << "\\\\"; break;
      case '\n': out_ << "\\n"; break;
      case '\r': out_ << "\\r"; break;
      case '\t': out_ << "\\t"; break;
      case '\b': out_ << "\\b"; break;
      case '\f': out_ << "\\f"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out_ << escaped;
        } else {
          out_ << static_cast<char>(c);
        }
    }
    ++i;
  }
  out_ << '"';
}
