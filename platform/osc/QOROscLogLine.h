#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr;

// One line of the message log: an OSC message as it arrived, every argument written as its
// type says, in the log's text form or as one JSON object; or, for what is not OSC, its
// length and what is wrong with it. The message's bytes are read here, where the line is made,
// so that whoever hands a message over only copies it.
//
// Text from outside (the address, the type tags, strings) is escaped once, here (QORSafeText);
// a space in the address is \u{20} and a double quote in a string \u{22}, so that the line
// splits into its fields at its spaces and a string ends at its closing quote. JSON carries
// strings raw; one that is not UTF-8 goes as its bytes in hex.
class QOROscLogLine {
 public:
  enum class Form { Text, Jsonl };

  struct Record {
    std::int64_t stampNanos = 0;  // the receive time, nanoseconds since the epoch
    std::string_view sender;      // "HOST:PORT", "[ADDR]:PORT"; empty when not known
    std::string_view listener;    // the listener it came through; empty while there is only one
    const char* data = nullptr;   // the message's bytes, or for what is not OSC none
    std::size_t size = 0;         // the message's length, or the datagram's
    // For a datagram judged not OSC before its messages were looked at: why. Null for a
    // message, which is judged here.
    const char* cause = nullptr;
  };

  // Appends the record's line, its newline included.
  static void Append(std::string& out, Form form, const Record& record);

  // "HOST:PORT", or "[ADDR]:PORT" for IPv6; empty for no sender or one of another family.
  static std::string SenderName(const sockaddr* sender, unsigned length);
};
