// The source's own argument reader: every OSC 1.0 and 1.1 type read and well-formed messages
// never malformed, the values an event gets from each, what breaks the rules, and the same
// reading as liblo's wherever both read a message.
#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "OscTestSupport.h"
#include "osc/QOROscArguments.h"

using namespace osctest;
using Fate = QORTrafficRecord::Fate;

namespace {

std::string Be32(std::uint32_t value) {
  value = htonl(value);
  return std::string(reinterpret_cast<const char*>(&value), 4);
}
std::string Be64(std::uint64_t value) { return Be32(static_cast<std::uint32_t>(value >> 32)) + Be32(static_cast<std::uint32_t>(value)); }
std::string F32(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return Be32(bits);
}
std::string F64(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return Be64(bits);
}
std::string Str(const std::string& text) { return text + std::string(4 - text.size() % 4, '\0'); }
std::string Blob(const std::string& bytes) {
  return Be32(static_cast<std::uint32_t>(bytes.size())) + bytes + std::string((4 - bytes.size() % 4) % 4, '\0');
}
// A whole message: address, ",tags", then the argument bytes as given.
std::string Msg(const std::string& address, const std::string& tags, const std::string& arguments) {
  return Str(address) + Str("," + tags) + arguments;
}

QORDeviceMap ArgumentsMap() {
  QORDeviceMap map;
  map.broker = {"127.0.0.1", 0};
  map.drivers.push_back({1, "Args", {{"All", "/all"}, {"Keyed", "/keyed", std::string("K")}}});
  return map;
}

class OscArgumentsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    source.SetMap(ArgumentsMap());
    std::string error;
    ASSERT_TRUE(source.Declare(error)) << error;
    ASSERT_GT(recorder->Subscribe(dispatcher, {"All", "Keyed"}), 0);
  }
  // The fate the datagram's one message got, and its event if it made one.
  Fate Feed(const std::string& packet) {
    const QORTrafficRecord before = source.GetTraffic();
    recorder->got.clear();
    source.HandleDatagram(packet.data(), packet.size());
    QORDialogThread::Get().RunUntilIdle();
    const QORTrafficRecord after = source.GetTraffic();
    for (int i = 0; i < QORTrafficRecord::FateCount; ++i)
      if (after.fates[i] != before.fates[i]) return QORTrafficRecord::FateAt(i);
    ADD_FAILURE() << "no fate";
    return Fate::Malformed;
  }
  QOROscSource source;
};

// Each type alone, then together, in arrays and nested arrays: the values an event gets are
// f d (doubles), i h (integers, h clamped), T F (booleans), wherever they stand.
TEST_F(OscArgumentsTest, EveryTypeIsReadAndOnlyNumbersAndBooleansBecomeValues) {
  const std::string timeTag = Be64(0x83aa7e80'00000001ull);
  struct Case {
    const char* tags;
    std::string arguments;
    std::vector<double> doubles;
    std::vector<int> integers;
    std::vector<int> booleans;
  };
  const Case cases[] = {
      {"i", Be32(static_cast<std::uint32_t>(-7)), {}, {-7}, {}},
      {"f", F32(0.5f), {0.5}, {}, {}},
      {"s", Str("text"), {}, {}, {}},
      {"b", Blob("12345"), {}, {}, {}},
      {"b", Blob(""), {}, {}, {}},
      {"h", Be64(std::uint64_t{1} << 40), {}, {INT_MAX}, {}},
      {"h", Be64(static_cast<std::uint64_t>(-5)), {}, {-5}, {}},
      {"d", F64(-1.25), {-1.25}, {}, {}},
      {"t", timeTag, {}, {}, {}},
      {"S", Str("sym"), {}, {}, {}},
      {"c", Be32('A'), {}, {}, {}},
      {"r", Be32(0xff8000ffu), {}, {}, {}},
      {"m", std::string("\x00\x90\x3c\x64", 4), {}, {}, {}},
      {"T", "", {}, {}, {1}},
      {"F", "", {}, {}, {0}},
      {"N", "", {}, {}, {}},
      {"I", "", {}, {}, {}},
      {"[]", "", {}, {}, {}},
      {"[fi]", F32(1.5f) + Be32(3), {1.5}, {3}, {}},
      {"i[f[dT]s]F", Be32(1) + F32(2) + F64(3) + Str("in"), {2, 3}, {1}, {1, 0}},
      {"ifsbhdtScrmTFNI[fi]",
       Be32(4) + F32(0.25f) + Str("s") + Blob("xy") + Be64(9) + F64(8) + timeTag + Str("S") + Be32('c') +
           Be32(0x01020304) + Be32(0x00b04000) + F32(7) + Be32(6),
       {0.25, 8, 7}, {4, 9, 6}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    // Alone, then inside a bundle inside a bundle: the same reading.
    const std::string message = Msg("/all", c.tags, c.arguments);
    for (const std::string& packet : {message, BundleOf({BundleOf({message})})}) {
      ASSERT_EQ(Feed(packet), Fate::Delivered);
      ASSERT_EQ(recorder->got.size(), 1u);
      EXPECT_EQ(recorder->got[0].doubles, c.doubles);
      EXPECT_EQ(recorder->got[0].integers, c.integers);
      EXPECT_EQ(recorder->got[0].booleans, c.booleans);
    }
  }
}

// The key is the first string outside any array, wherever it stands after the other types.
TEST_F(OscArgumentsTest, TheKeyIsTheFirstStringOutsideArrays) {
  struct Case {
    const char* tags;
    std::string arguments;
    Fate fate;
  };
  const Case cases[] = {
      {"rtmcsf", Be32(1) + Be64(2) + Be32(3) + Be32('x') + Str("K") + F32(1), Fate::Delivered},
      {"b[S]Sf", Blob("abc") + Str("X") + Str("K") + F32(1), Fate::Delivered},
      {"[s]f", Str("K") + F32(1), Fate::NotMapped},  // a string in an array is no key
      {"NsS", Str("Other") + Str("K"), Fate::NotMapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    EXPECT_EQ(Feed(Msg("/keyed", c.tags, c.arguments)), c.fate);
    if (c.fate == Fate::Delivered) {
      ASSERT_EQ(recorder->got.size(), 1u);
      EXPECT_EQ(recorder->got[0].name, "Keyed");
    }
  }
}

TEST_F(OscArgumentsTest, WhatBreaksTheRulesIsMalformed) {
  struct Case {
    const char* why;
    const char* tags;
    std::string arguments;
  };
  const Case cases[] = {
      {"a type tag nobody defines", "x", Be32(1)},
      {"an array never closed", "[f", F32(1)},
      {"an array closed before it opened", "]", ""},
      {"arrays closed out of order", "f][", F32(1)},
      {"a blob longer than the message", "b", Be32(9) + "abcd"},
      {"a blob without room for its size", "fb", F32(1) + std::string(2, '\0')},
      {"a blob padded with a non-zero byte", "b", Be32(3) + "abcX"},
      {"a string padded with a non-zero byte", "s", std::string("ab\0X", 4)},
      {"a string without its end", "s", "abcd"},
      {"a time tag cut short", "t", Be32(1)},
      {"bytes left over", "i", Be32(1) + Be32(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Feed(Msg("/all", c.tags, c.arguments)), Fate::Malformed);
  }
}

// ---- the same reading as liblo's

// The messages of a datagram, bundles opened; nothing for a bundle whose sizes do not add up.
void Messages(const std::string& packet, std::vector<std::string>& out, int depth = 0) {
  if (packet.size() < 8 || packet.compare(0, 8, std::string("#bundle\0", 8)) != 0) {
    out.push_back(packet);
    return;
  }
  if (depth > 8 || packet.size() < 16) return;
  for (size_t at = 16; at + 4 <= packet.size();) {
    const std::uint32_t size = QOROscArguments::BigEndian32(packet.data() + at);
    if (size > packet.size() - at - 4) return;
    Messages(packet.substr(at + 4, size), out, depth + 1);
    at += 4 + size;
  }
}

// One argument as text, the same whoever read it.
std::string Shown(char tag, const std::string& bytes) { return std::string(1, tag) + ":" + bytes; }

// Ours: nullopt when refused. Values as bytes in the wire's order, strings and blobs as their bytes.
std::optional<std::vector<std::string>> OurReading(const std::string& message) {
  const size_t pathEnd = message.find('\0');
  if (pathEnd == std::string::npos || message.empty() || message[0] != '/') return std::nullopt;
  const size_t tagsAt = QOROscArguments::PaddedString(message.data(), message.size());
  if (tagsAt == 0 || tagsAt >= message.size() || message[tagsAt] != ',') return std::nullopt;
  const size_t tagsLength = QOROscArguments::PaddedString(message.data() + tagsAt, message.size() - tagsAt);
  if (tagsLength == 0) return std::nullopt;
  const std::string_view tags(message.data() + tagsAt + 1);
  std::vector<std::string> read;
  const size_t at = tagsAt + tagsLength;
  if (!QOROscArguments::Walk(message.data() + at, message.size() - at, tags,
                             [&](const QOROscArguments::Argument& a) {
                               // A character is the low byte of its 32 bits.
                               read.push_back(a.tag == 'c' ? Shown('c', std::string(1, a.bytes[3]))
                                                           : Shown(a.tag, std::string(a.bytes, a.size)));
                             }))
    return std::nullopt;
  return read;
}

// liblo reads a blob's size before it checks that four bytes are left: such a message is kept
// from it (ours must refuse it).
bool SafeForLiblo(const std::string& message) {
  const size_t tagsAt = QOROscArguments::PaddedString(message.data(), message.size());
  if (tagsAt == 0 || tagsAt >= message.size()) return true;
  const size_t tagsLength = QOROscArguments::PaddedString(message.data() + tagsAt, message.size() - tagsAt);
  if (tagsLength == 0) return true;
  size_t at = tagsAt + tagsLength;
  for (const char* tag = message.data() + tagsAt + 1; *tag; ++tag) {
    const size_t left = message.size() - at;
    size_t length = 0;
    switch (*tag) {
      case 'i': case 'f': case 'c': case 'm': length = 4; break;
      case 'h': case 'd': case 't': length = 8; break;
      case 's': case 'S': {
        const size_t end = message.find('\0', at);
        if (end == std::string::npos) return true;
        length = ((end - at) / 4 + 1) * 4;
        break;
      }
      case 'b':
        if (left < 4) return false;
        length = 4 + ((size_t{QOROscArguments::BigEndian32(message.data() + at)} + 3) & ~size_t{3});
        break;
      case 'T': case 'F': case 'N': case 'I': break;
      default: return true;
    }
    if (length > left) return true;
    at += length;
  }
  return true;
}

std::optional<std::vector<std::string>> LibloReading(const std::string& message) {
  std::vector<char> copy(message.begin(), message.end());  // liblo may write its byte order in place
  int result = 0;
  lo_message m = lo_message_deserialise(copy.data(), copy.size(), &result);
  if (!m) return std::nullopt;
  std::vector<std::string> read;
  const char* types = lo_message_get_types(m);
  lo_arg** argv = lo_message_get_argv(m);
  for (int i = 0; i < lo_message_get_argc(m); ++i) {
    // liblo's arguments sit at 4-byte offsets, so 64-bit ones may be misaligned: copied out.
    const char* at = reinterpret_cast<const char*>(argv[i]);
    auto copy = [at](auto& value) { std::memcpy(&value, at, sizeof value); };
    std::uint32_t word = 0;
    std::uint64_t wide = 0;
    switch (types[i]) {
      case 'i': case 'f':  // in the host's order now, as a 32-bit pattern
        copy(word);
        read.push_back(Shown(types[i], Be32(word)));
        break;
      case 'c': read.push_back(Shown('c', std::string(1, at[0]))); break;
      case 'm': read.push_back(Shown('m', std::string(at, 4))); break;
      case 'h': case 'd':
        copy(wide);
        read.push_back(Shown(types[i], Be64(wide)));
        break;
      case 't': {
        lo_timetag tag;
        copy(tag);
        read.push_back(Shown('t', Be32(tag.sec) + Be32(tag.frac)));
        break;
      }
      case 's': case 'S': read.push_back(Shown(types[i], at)); break;
      case 'b': {
        auto* blob = reinterpret_cast<lo_blob>(const_cast<char*>(at));
        read.push_back(Shown('b', std::string(static_cast<const char*>(lo_blob_dataptr(blob)),
                                              static_cast<size_t>(lo_blob_datasize(blob)))));
        break;
      }
      default: read.push_back(Shown(types[i], "")); break;  // T F N I
    }
  }
  lo_message_free(m);
  return read;
}

std::string Tags(const std::string& message) {
  const size_t tagsAt = QOROscArguments::PaddedString(message.data(), message.size());
  return tagsAt > 0 && tagsAt < message.size() ? std::string(message.c_str() + tagsAt) : std::string();
}

// Every message of the fuzz corpus, and deterministic mutations of each (bytes changed, cut
// short, grown, a type tag changed), read by both. Where both accept, every argument reads the
// same. Where one refuses, the difference must fall in a class explained here; any other fails.
TEST(OscArgumentsAgainstLiblo, BothReadTheSameOrDifferForAListedReason) {
  std::vector<std::string> messages;
  for (const auto& entry : std::filesystem::directory_iterator(QOR_FUZZ_OSC_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    Messages(std::string(std::istreambuf_iterator<char>(file), {}), messages);
  }
  ASSERT_GE(messages.size(), 9u);
  // The types liblo has no reading of, so that the first class below is met.
  messages.push_back(Msg("/a", "r[fi]", Be32(0xff0000ff) + F32(1) + Be32(2)));
  std::mt19937 random(18);
  const size_t seeds = messages.size();
  for (size_t s = 0; s < seeds; ++s) {
    for (int n = 0; n < 200; ++n) {
      std::string mutated = messages[s];
      switch (n % 4) {
        case 0: mutated[random() % mutated.size()] = static_cast<char>(random()); break;
        case 1: mutated.resize(random() % mutated.size()); break;
        case 2: mutated += std::string(1 + random() % 8, static_cast<char>(n & 1 ? 0 : random())); break;
        default:  // a type tag changed into another known one
          if (const size_t tagsAt = QOROscArguments::PaddedString(mutated.data(), mutated.size());
              tagsAt > 0 && tagsAt + 1 < mutated.size() && mutated[tagsAt + 1] != '\0')
            mutated[tagsAt + 1] = "ifsbhdtScrmTFNI[]"[random() % 17];
      }
      messages.push_back(std::move(mutated));
    }
  }

  int both = 0, ours = 0, theirsOnly = 0, neither = 0;
  for (const std::string& message : messages) {
    const std::string tags = Tags(message);
    SCOPED_TRACE(tags);
    const auto our = OurReading(message);
    if (!SafeForLiblo(message)) {
      EXPECT_FALSE(our.has_value()) << "a blob without room for its size";
      continue;
    }
    const auto theirs = LibloReading(message);
    if (our && theirs) {
      EXPECT_EQ(*our, *theirs);
      ++both;
    } else if (our) {
      // Types OSC 1.1 has and liblo 0.31 lacks: colours and arrays.
      EXPECT_NE(tags.find_first_of("r[]"), std::string::npos) << "only ours reads it";
      ++ours;
    } else if (theirs) {
      // Ours is stricter: an OSC address begins with '/', which liblo 0.31 does not check.
      EXPECT_NE(message[0], '/') << "only liblo reads it";
      ++theirsOnly;
    } else {
      ++neither;
    }
  }
  EXPECT_GT(both, 0);
  EXPECT_GT(ours, 0);
  EXPECT_GT(theirsOnly, 0);
  EXPECT_GT(neither, 0);
}

}  // namespace
