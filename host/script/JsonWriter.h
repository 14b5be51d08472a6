#pragma once
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

// A minimal streaming JSON writer: commas and escaping are its business, structure is the
// caller's. Floats are written as the shortest decimal that reads back as the same float, so
// that a dump shows the single-precision values the framework holds and nothing more;
// non-finite floats, which JSON cannot hold, become null. Text that is not valid UTF-8 has
// each bad byte replaced by U+FFFD, so that the document always parses.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Float(float value);
  void Bool(bool value);
  void Null();

 private:
  void BeforeValue();
  void WriteEscaped(std::string_view text);

  std::ostream& out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};
