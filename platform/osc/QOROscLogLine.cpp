/*
 * Turns one record into one line of log text, appended to the caller's string either as fields
 * parted by spaces or as a JSON object. Append drives it: the head check finds where the type tags
 * and the arguments begin, Head writes time, sender and listener, and each value the argument walk
 * hands over is then written by its tag. A record found faulty becomes a single error line
 * instead; if the fault shows only among the arguments, the half-written line is cut off first.
 * Nothing is remembered between calls.
 */
#include "osc/QOROscLogLine.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "osc/QOROscArguments.h"
#include "text/QORSafeText.h"

namespace {

using Argument = QOROscArguments::Argument;
using Form = QOROscLogLine::Form;

constexpr char kHex[] = "0123456789abcdef";

// Two lowercase digits a byte, high half first: 0x0a becomes 0a. The byte passes through unsigned
// char because a negative char, shifted right, would index before the start of the digit table.
void Hex(std::string& out, const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// Integer arithmetic throughout, so no nanosecond is rounded away: 1500000000 gives 1.500000000.
// The sign is written apart because -1 has zero whole seconds and would lose it: it gives
// -0.000000001.
void Seconds(std::string& out, std::int64_t nanos) {
  if (nanos < 0) {
    out.push_back('-');
    nanos = -nanos;
  }
  out += std::to_string(nanos / 1'000'000'000);
  // A point, nine digits and the closing zero byte fill these eleven exactly.
  char fraction[11];
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos % 1'000'000'000));
  out += fraction;
}

// Without a precision, to_chars writes the fewest digits that read back as the same T, whatever
// the locale. A float must therefore arrive here as a float: 0.1f gives 0.1, but widened to double
// it would give 0.10000000149011612.
template <class T>
void Shortest(std::string& out, T value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

// Decodes each sequence to its code point, since the bit patterns alone would let wrong forms
// through. e2 82 ac runs 0x2, 0x82, 0x20ac and passes; c0 80 has the right shape but decodes to 0,
// below the 0x80 that two bytes must reach, and is refused. Empty text is valid.
bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t point;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      extra = 1, point = b & 0x1fu;
    } else if ((b & 0xf0) == 0xe0) {
      extra = 2, point = b & 0x0fu;
    } else if ((b & 0xf8) == 0xf0) {
      extra = 3, point = b & 0x07u;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails here, before its missing bytes would be
    // read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      point = (point << 6) | (c & 0x3fu);
    }
    // Overlong forms, surrogates and what lies past Unicode are not UTF-8.
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (point < least[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Bytes from 0x80 up pass through as they are, so text that may not be UTF-8 has to be checked or
// escaped by the caller, or the line would not be valid JSON.
void JsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", b);
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Raw where JSON can carry it, the escaped form where it cannot (bytes that are not UTF-8).
void JsonName(std::string& out, std::string_view text) { JsonString(out, ValidUtf8(text) ? std::string(text) : QORSafeText(text)); }

// The escaped form, with the characters that would end the field or the string escaped too.
void Escaped(std::string& out, std::string_view text, char alsoEscaped) {
  // Plain printable ASCII, as nearly every address and tag string is, is its own escaped form.
  bool plain = true;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '\\' || c == alsoEscaped) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += text;
    return;
  }
  // QORSafeText is not told which delimiter is in use, so that one is replaced in a second pass
  // over its result.
  const std::string safe = QORSafeText(text);
  for (const char c : safe) {
    if (c == alsoEscaped) {
      out += "\\u{";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 15]);
      out.push_back('}');
    } else {
      out.push_back(c);
    }
  }
}

// The point must have passed IsCharacter, as a surrogate would be encoded here without complaint.
// The lead byte takes the top bits and each later byte six more: 0xe9 gives c3 a9.
std::string Utf8(std::uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  }
  return out;
}

bool IsCharacter(std::uint32_t point) { return point <= 0x10ffff && (point < 0xd800 || point > 0xdfff); }

// JSON has no literal for NaN or the infinities, so there they go as strings. In the text form the
// infinities are left to to_chars, which writes inf and -inf.
template <class T>
void Number(std::string& out, Form form, T value) {
  if (form == Form::Jsonl && !std::isfinite(value)) {
    out += std::isnan(value) ? "\"nan\"" : value > 0 ? "\"inf\"" : "\"-inf\"";
  } else if (std::isnan(value)) {
    out += "nan";  // whatever its sign bit: NaN is NaN
  } else {
    Shortest(out, value);
  }
}

// Writes the bare value: separators and array brackets are Append's work. A tag without a case
// here adds nothing to the line.
void WriteArgument(std::string& out, Form form, const Argument& a) {
  const bool text = form == Form::Text;
  switch (a.tag) {
    case 'i': Shortest(out, QOROscArguments::Int32(a)); break;
    case 'h': Shortest(out, QOROscArguments::Int64(a)); break;
    case 'f': Number(out, form, QOROscArguments::Float(a)); break;
    case 'd': Number(out, form, QOROscArguments::Double(a)); break;
    case 's':
    case 'S': {
      const std::string_view s(a.bytes, a.size);
      if (text) {
        out.push_back('"');
        Escaped(out, s, '"');
        out.push_back('"');
      } else if (ValidUtf8(s)) {
        JsonString(out, s);
      } else {
        // An object, not a string, so that a reader can tell these digits from a text that happens
        // to be made of hex digits.
        out += "{\"bytes\": \"";
        Hex(out, a.bytes, a.size);
        out += "\"}";
      }
      break;
    }
    case 'b':
      if (text) {
        out.push_back('#');
        Hex(out, a.bytes, a.size);
      } else {
        out.push_back('"');
        Hex(out, a.bytes, a.size);
        out.push_back('"');
      }
      break;
    case 'c': {
      const std::uint32_t point = QOROscArguments::BigEndian32(a.bytes);
      std::string character;
      if (IsCharacter(point)) {
        character = Utf8(point);
      } else {
        // Not a character at all: its number, in the escape that names code points.
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(point));
        character = escape;
      }
      if (text) {
        out.push_back('\'');
        if (IsCharacter(point)) Escaped(out, character, '\''); else out += character;
        out.push_back('\'');
      } else {
        JsonString(out, character);
      }
      break;
    }
    case 'r':
      out += text ? "#" : "\"#";
      Hex(out, a.bytes, 4);
      if (!text) out.push_back('"');
      break;
    case 'm':
    case 't':
      if (!text) out.push_back('"');
      Hex(out, a.bytes, a.size);
      if (!text) out.push_back('"');
      break;
    case 'T': out += "true"; break;
    case 'F': out += "false"; break;
    case 'N': out += text ? "nil" : "null"; break;
    case 'I': out += text ? "impulse" : "\"impulse\""; break;
  }
}

// Why a message is not one, as far as its head tells; null when the head is sound.
const char* HeadFault(const char* data, std::size_t size, std::size_t& tagsAt, std::size_t& argumentsAt) {
  // The order matters: the size is tested before data[0] is read, and each offset is set only once
  // the piece before it has been measured. PaddedString's result is used as the distance to the
  // next piece, with 0 taken as failure.
  if (size == 0) return "empty";
  if (data[0] != '/') return "no address: it does not start with /";
  const std::size_t addressLength = QOROscArguments::PaddedString(data, size);
  if (addressLength == 0) return "its address is not ended and padded";
  tagsAt = addressLength;
  if (tagsAt >= size || data[tagsAt] != ',') return "no type tags";
  const std::size_t tagsLength = QOROscArguments::PaddedString(data + tagsAt, size - tagsAt);
  if (tagsLength == 0) return "its type tags are not ended and padded";
  // Padded to four bytes, "/a" puts the tags at 4, and ",i" then puts the arguments at 8. Callers
  // may use both offsets only after a null return.
  argumentsAt = tagsAt + tagsLength;
  return nullptr;
}

// An unknown sender is written as - so that its field keeps its place. An empty listener leaves
// its field out altogether, so such a line has one field fewer.
void Head(std::string& out, Form form, const QOROscLogLine::Record& r) {
  if (form == Form::Text) {
    Seconds(out, r.stampNanos);
    out.push_back(' ');
    if (r.sender.empty()) out.push_back('-'); else out += r.sender;
    if (!r.listener.empty()) {
      out.push_back(' ');
      out += r.listener;
    }
    out.push_back(' ');
  } else {
    out += "{\"t\": ";
    Seconds(out, r.stampNanos);
    out += ", \"from\": ";
    JsonString(out, r.sender.empty() ? std::string_view("-") : r.sender);
    if (!r.listener.empty()) {
      out += ", \"to\": ";
      JsonString(out, r.listener);
    }
    out += ", ";
  }
}

// Works from the length and the cause alone and never reads r.data, which may be null for such a
// record.
void NotOsc(std::string& out, Form form, const QOROscLogLine::Record& r, const char* cause) {
  Head(out, form, r);
  if (form == Form::Text) {
    out += "(not OSC: " + std::to_string(r.size) + " bytes, " + cause + ")\n";
  } else {
    out += "\"error\": ";
    JsonString(out, cause);
    out += ", \"bytes\": " + std::to_string(r.size) + "}\n";
  }
}

}  // namespace

void QOROscLogLine::Append(std::string& out, Form form, const Record& r) {
  if (r.cause) return NotOsc(out, form, r, r.cause);
  std::size_t tagsAt = 0, argumentsAt = 0;
  if (const char* fault = HeadFault(r.data, r.size, tagsAt, argumentsAt)) return NotOsc(out, form, r, fault);
  // Both views run to the first zero byte, so they may be made only after HeadFault has found each
  // text properly ended. The tags view starts past the comma.
  const std::string_view address(r.data);
  const std::string_view tags(r.data + tagsAt + 1);
  // out may already hold earlier lines; this marks where the present one begins, for cutting back
  // to.
  const std::size_t start = out.size();
  Head(out, form, r);
  const bool text = form == Form::Text;
  if (text) {
    Escaped(out, address, ' ');
    out.push_back(' ');
    out.push_back(',');
    Escaped(out, tags, ' ');
  } else {
    out += "\"address\": ";
    JsonName(out, address);
    out += ", \"types\": ";
    JsonName(out, std::string(",") + std::string(tags));
    out += ", \"args\": [";
  }
  bool first = true;  // in JSON, whether a comma goes before the next value
  // For the tags [ii]i and the values 1, 2, 3, the text form gets [1 2] 3 and JSON gets [1, 2], 3
  // inside its outer brackets. An opening bracket sets first again, so its first value gets no
  // comma; a closing one clears it, so that whatever follows the array does.
  const bool sound = QOROscArguments::Walk(r.data + argumentsAt, r.size - argumentsAt, tags, [&](const Argument& a) {
    if (a.tag == ']') {
      out.push_back(']');
      first = false;
      return;
    }
    if (text) {
      // The space also parts the first value from the type tags; only right after an opening
      // bracket is it left out.
      if (out.back() != '[') out.push_back(' ');
    } else if (!first) {
      out += ", ";
    }
    if (a.tag == '[') {
      out.push_back('[');
      first = true;
      return;
    }
    WriteArgument(out, form, a);
    first = false;
  });
  if (!sound) {
    // Values written before the mismatch was noticed go, along with the head, since NotOsc writes
    // a head of its own.
    out.resize(start);
    return NotOsc(out, form, r, "its arguments do not match its type tags");
  }
  out += text ? "\n" : "]}\n";
}

// The family decides which structure the address is read as, and length must cover that structure
// before any of its fields are touched. The buffer has the IPv6 size, which is enough for IPv4
// too.
std::string QOROscLogLine::SenderName(const sockaddr* sender, unsigned length) {
  char host[INET6_ADDRSTRLEN] = "";
  if (!sender) return std::string();
  if (sender->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sender);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sender->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sender);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The brackets keep the colons of the address apart from the one before the port, which is
    // stored in network byte order and so needs ntohs.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::string();
}
