// A log line's corners that a sender's ordinary message does not reach: what would split a
// text line or end its string early, values JSON has no number for, what is not a character,
// senders of either family, and messages whose arguments do not match their tags.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <string>

#include "osc/QOROscLogLine.h"

namespace {

using Form = QOROscLogLine::Form;

// The first zero is added whatever the length, so a text already a multiple of four grows by four:
// "/a" becomes 4 bytes, "/abc" becomes 8.
std::string Padded(std::string text) {
  text.push_back('\0');
  while (text.size() % 4) text.push_back('\0');
  return text;
}
// The length is given as 4 because the bytes may hold zeros, which would end a C string early: 1
// becomes 00 00 00 01 on any host.
std::string Be32(std::uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
// Copies the bits rather than converting the value, so the sign of -0 and a NaN reach the message
// intact.
std::string Float(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return Be32(bits);
}

// The record only points into the message, so the message must outlive the Append call, as it does
// here.
std::string LineOf(Form form, const std::string& message, const char* cause = nullptr) {
  QOROscLogLine::Record r;
  // 1700000000 seconds and 123 nanoseconds. A double could not hold all these digits, so the
  // expected 1700000000.000000123 also shows that none are lost.
  r.stampNanos = 1'700'000'000'000'000'123;
  r.sender = "127.0.0.1:9";
  r.data = message.data();
  r.size = message.size();
  r.cause = cause;
  std::string out;
  QOROscLogLine::Append(out, form, r);
  return out;
}

TEST(OscLogLine, escapesWhatWouldSplitTheLineOrEndItsStrings) {
  // Both expectations leave out the stamp and sender, which the loop puts in front.
  struct Case {
    std::string message, text, jsonl;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {Padded("/a b") + Padded(",s") + Padded("say \"hi\"\n"),
       "/a\\u{20}b ,s \"say \\u{22}hi\\u{22}\\u{a}\"",
       R"("address": "/a b", "types": ",s", "args": ["say \"hi\"\n"])"},
      {Padded("/c") + Padded(",ccc") + Be32('\'') + Be32(0x1f600) + Be32(0xd800),
       "/c ,ccc '\\u{27}' '\xf0\x9f\x98\x80' '\\u{d800}'",
       R"("address": "/c", "types": ",ccc", "args": ["'", "😀", "\\u{d800}"])"},
      {Padded("/f") + Padded(",fff") + Float(nan) + Float(-inf) + Float(-0.0f),
       "/f ,fff nan -inf -0",
       R"("address": "/f", "types": ",fff", "args": ["nan", "-inf", -0])"},
      {Padded("/\xff") + Padded(",b") + Be32(0),
       "/\\xff ,b #",
       R"("address": "/\\xff", "types": ",b", "args": [""])"},
      {Padded("/e") + Padded(",[]"), "/e ,[] []", R"("address": "/e", "types": ",[]", "args": [[]])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineOf(Form::Text, c.message), "1700000000.000000123 127.0.0.1:9 " + c.text + "\n");
    EXPECT_EQ(LineOf(Form::Jsonl, c.message),
              "{\"t\": 1700000000.000000123, \"from\": \"127.0.0.1:9\", " + c.jsonl + "}\n");
  }
}

TEST(OscLogLine, whatIsNotAMessageSaysItsLengthAndWhy) {
  // Each case fails at a later step than the one before or for another reason: "/abc" is four
  // bytes with no ending zero, ",i" lacks its four bytes of data, ",q" has data but no known tag,
  // and ",[i" never closes its array.
  const std::pair<std::string, const char*> cases[] = {
      {"hello", "no address: it does not start with /"},
      {std::string("/abc", 4), "its address is not ended and padded"},
      {Padded("/a"), "no type tags"},
      {Padded("/a") + Padded(",i"), "its arguments do not match its type tags"},
      {Padded("/a") + Padded(",q") + Be32(1), "its arguments do not match its type tags"},
      {Padded("/a") + Padded(",[i") + Be32(1), "its arguments do not match its type tags"},
  };
  for (const auto& [message, why] : cases) {
    EXPECT_EQ(LineOf(Form::Text, message), "1700000000.000000123 127.0.0.1:9 (not OSC: " +
                                               std::to_string(message.size()) + " bytes, " + why + ")\n");
    EXPECT_EQ(LineOf(Form::Jsonl, message), std::string("{\"t\": 1700000000.000000123, \"from\": \"127.0.0.1:9\", ") +
                                                "\"error\": \"" + why + "\", \"bytes\": " +
                                                std::to_string(message.size()) + "}\n");
  }
  // A cause passed in is printed as the reason, and even a message of no bytes gets its line.
  EXPECT_EQ(LineOf(Form::Text, "", "a bundle whose sizes do not add up"),
            "1700000000.000000123 127.0.0.1:9 (not OSC: 0 bytes, a bundle whose sizes do not add up)\n");
}

TEST(OscLogLine, sendersOfEitherFamilyAndAListenerWhenThereAreSeveral) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9000);
  inet_pton(AF_INET, "10.0.0.7", &v4.sin_addr);
  EXPECT_EQ(QOROscLogLine::SenderName(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "10.0.0.7:9000");
  // An IPv6 address is itself full of colons, so brackets set it apart from the port.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9001);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_EQ(QOROscLogLine::SenderName(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[::1]:9001");
  EXPECT_EQ(QOROscLogLine::SenderName(nullptr, 0), "");

  // A lone comma is a valid tag string for no arguments, hence the empty args list below.
  const std::string message = Padded("/a") + Padded(",");
  // Stamp and sender stay at their defaults, which print as 0.000000000 and "-".
  QOROscLogLine::Record r;
  r.data = message.data();
  r.size = message.size();
  r.listener = "127.0.0.1:9000";
  std::string text, jsonl;
  QOROscLogLine::Append(text, Form::Text, r);
  QOROscLogLine::Append(jsonl, Form::Jsonl, r);
  EXPECT_EQ(text, "0.000000000 - 127.0.0.1:9000 /a ,\n");
  EXPECT_EQ(jsonl, "{\"t\": 0.000000000, \"from\": \"-\", \"to\": \"127.0.0.1:9000\", \"address\": \"/a\", \"types\": \",\", \"args\": []}\n");
}

}  // namespace
