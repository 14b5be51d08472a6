#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

class QORVRDeviceEvent;

// The arguments of one OSC message, read where they lie in the packet, nothing copied: every
// type of OSC 1.0 and 1.1 (i f s b, h d t S c r m T F N I, and arrays between [ and ]).
// The reading is strict, so that what it accepts is exactly one reading of the bytes: every
// argument inside the message, strings and blobs padded to four bytes with zeros, arrays
// closed in the order they were opened, nothing left over, no type tag it does not know.
//
// Walk is the one reader; everything that wants the arguments (the source's values and key,
// a log line) visits them through it.
class QOROscArguments {
 public:
  struct Argument {
    char tag;
    // Numbers and c r m t: their 4 or 8 big-endian bytes. s S: the text, without its NUL.
    // b: the blob's bytes after its size. T F N I [ ]: none.
    const char* bytes;
    std::size_t size;
    int depth;  // arrays it stands in; a '[' or ']' has the depth outside its array
  };

  // Calls visit(const Argument&) for each argument in order, the brackets of arrays included.
  // False as soon as something breaks the rules above; what was visited before is then not to
  // be trusted as the message's.
  template <class Visit>
  static bool Walk(const char* at, std::size_t left, std::string_view tags, Visit&& visit);

  // The length of the OSC string at the start of what is left, with its padding (which must be
  // zeros, inside what is left), or 0 when it breaks that.
  static std::size_t PaddedString(const char* at, std::size_t left) {
    const char* end = static_cast<const char*>(std::memchr(at, '\0', left));
    if (!end) return 0;
    const std::size_t length = (static_cast<std::size_t>(end - at) / 4 + 1) * 4;
    if (length > left) return 0;
    for (const char* pad = end + 1; pad < at + length; ++pad)
      if (*pad) return 0;
    return length;
  }

  static std::uint32_t BigEndian32(const char* at) {
    unsigned char b[4];
    std::memcpy(b, at, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  static std::uint64_t BigEndian64(const char* at) {
    return (std::uint64_t{BigEndian32(at)} << 32) | BigEndian32(at + 4);
  }
  static std::int32_t Int32(const Argument& a) { return static_cast<std::int32_t>(BigEndian32(a.bytes)); }
  static std::int64_t Int64(const Argument& a) { return static_cast<std::int64_t>(BigEndian64(a.bytes)); }
  static float Float(const Argument& a) {
    const std::uint32_t bits = BigEndian32(a.bytes);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  static double Double(const Argument& a) {
    const std::uint64_t bits = BigEndian64(a.bytes);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // What a message gives an event: f d as doubles, i h as integers (h clamped to int), T F as
  // booleans (1, 0), wherever they stand, arrays included; the rest are not values. key: the
  // first string (s or S) outside any array, keyIsFirst when it is the first argument. The
  // event's arrays are appended to; false for a message Walk refuses.
  static bool ReadValues(const char* at, std::size_t left, std::string_view tags, QORVRDeviceEvent& event,
                         std::optional<std::string_view>& key, bool& keyIsFirst);
};

template <class Visit>
bool QOROscArguments::Walk(const char* at, std::size_t left, std::string_view tags, Visit&& visit) {
  int depth = 0;
  for (const char tag : tags) {
    Argument argument{tag, at, 0, depth};
    std::size_t length = 0;
    switch (tag) {
      case 'i': case 'f': case 'c': case 'r': case 'm':
        length = argument.size = 4;
        break;
      case 'h': case 'd': case 't':
        length = argument.size = 8;
        break;
      case 's': case 'S':
        length = PaddedString(at, left);
        if (length == 0) return false;
        argument.size = std::strlen(at);
        break;
      case 'b': {
        if (left < 4) return false;
        const std::uint32_t size = BigEndian32(at);
        if (size > left - 4) return false;
        length = 4 + ((std::size_t{size} + 3) & ~std::size_t{3});
        if (length > left) return false;
        for (std::size_t pad = 4 + size; pad < length; ++pad)
          if (at[pad]) return false;
        argument.bytes = at + 4;
        argument.size = size;
        break;
      }
      case 'T': case 'F': case 'N': case 'I':
        break;
      case '[':
        ++depth;
        break;
      case ']':
        if (depth == 0) return false;
        argument.depth = --depth;
        break;
      default:
        return false;
    }
    if (length > left) return false;
    visit(static_cast<const Argument&>(argument));
    at += length;
    left -= length;
  }
  return depth == 0 && left == 0;
}
