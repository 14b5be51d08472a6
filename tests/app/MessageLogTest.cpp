// The message log of the real program: one message of every argument type, bundles nested,
// what is not OSC, read back from --log - in both forms; --filter narrowing the log and the
// report but no count; a log file that cannot be written, said and failed; and the options'
// mistakes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "ChildProcess.h"
#include "OscTestSupport.h"
#include "app/CommandLine.h"
#include "app/MessageLog.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// OSC by hand, so that every type can be sent (oscsend knows no time tags, no nested bundles).
std::string Padded(std::string text) {
  text.push_back('\0');
  while (text.size() % 4) text.push_back('\0');
  return text;
}
std::string Be32(std::uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string Be64(std::uint64_t v) { return Be32(static_cast<std::uint32_t>(v >> 32)) + Be32(static_cast<std::uint32_t>(v)); }
std::string Float(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return Be32(bits);
}
std::string Double(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Be64(bits);
}
std::string Blob(const std::string& bytes) {
  std::string out = Be32(static_cast<std::uint32_t>(bytes.size())) + bytes;
  while (out.size() % 4) out.push_back('\0');
  return out;
}
std::string Message(const std::string& address, const std::string& tags, const std::string& arguments) {
  return Padded(address) + Padded("," + tags) + arguments;
}
std::string Bundle(const std::vector<std::string>& elements) {
  std::string out = Padded("#bundle") + Be64(1);
  for (const auto& e : elements) out += Be32(static_cast<std::uint32_t>(e.size())) + e;
  return out;
}

// One message of every argument type, an array nested in an array among them.
const std::string kEveryType = Message(
    "/all", "ihfdsSbcrmtTFNI[if[s]]fd",
    Be32(static_cast<std::uint32_t>(-7)) + Be64(123456789012) + Float(0.1f) + Double(0.1) + Padded("h\xc3\xa9llo") +
        Padded("tab\there") + Blob(std::string("\x00\xff\x10", 3)) + Be32('A') + Be32(0xff00ff80) + Be32(0x0090407f) +
        Be64(0x0000000100000002) + Be32(1) + Float(0.5f) + Padded("x") + Float(-std::numeric_limits<float>::infinity()) +
        Double(std::numeric_limits<double>::quiet_NaN()));
const std::string kNested =
    Bundle({Message("/b/one", "i", Be32(1)), Bundle({Message("/b/two", "s", Padded("q\"uote\\"))})});
const std::string kNotOsc = "hello";
const std::string kNotUtf8 = Message("/b/bad", "s", Padded("\xff"));

class MessageLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrmonitor-log-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the program listening on a free port, sends each datagram from one socket once it
  // listens, and waits for the run's end.
  ChildResult RunWith(const std::vector<std::string>& args, const std::vector<std::string>& datagrams, int* senderPort = nullptr) {
    std::vector<std::string> full = {"--osc", "127.0.0.1:0", "--map", "vmc", "--headless", "--for", "1s"};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess child(VRMONITOR_BINARY, full);
    const std::string listening = child.WaitForErrLine("listening for OSC on ", 20s);
    std::smatch m;
    if (!std::regex_search(listening, m, std::regex(R"(on 127\.0\.0\.1:(\d+))"))) {
      ADD_FAILURE() << "not listening: " << listening;
      return child.Wait(30s);
    }
    osctest::Sender sender;
    if (senderPort) *senderPort = sender.Port();
    for (const auto& d : datagrams) sender.Send(std::stoi(m[1]), d);
    return child.Wait(30s);
  }

  fs::path dir_;
};

// What follows the receive time and the sender, which the test checks apart.
std::vector<std::string> Bodies(const std::string& out, int senderPort) {
  std::vector<std::string> bodies;
  const std::regex head(R"(^\d{10}\.\d{9} 127\.0\.0\.1:(\d+) (.*)$)");
  for (const auto& line : Lines(out)) {
    std::smatch m;
    if (!std::regex_match(line, m, head)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    EXPECT_EQ(std::stoi(m[1]), senderPort);
    bodies.push_back(m[2]);
  }
  return bodies;
}

TEST_F(MessageLog, everyArgumentTypeReadsBackExactlyInOrderEscapedOnce) {
  const std::vector<std::string> sent = {kEveryType, kNested, kNotOsc, kNotUtf8};
  int port = 0;
  const ChildResult text = RunWith({"--log", "-"}, sent, &port);
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> expected = {
      "/all ,ihfdsSbcrmtTFNI[if[s]]fd -7 123456789012 0.1 0.1 \"h\xc3\xa9llo\" \"tab\\u{9}here\" #00ff10 'A' "
      "#ff00ff80 0090407f 0000000100000002 true false nil impulse [1 0.5 [\"x\"]] -inf nan",
      "/b/one ,i 1",
      "/b/two ,s \"q\\u{22}uote\\\\\"",
      "(not OSC: 5 bytes, no address: it does not start with /)",
      "/b/bad ,s \"\\xff\"",
  };
  EXPECT_EQ(Bodies(text.out, port), expected) << text.out;
  // The summary keeps out of the log's way.
  EXPECT_NE(text.err.find("catalogue:"), std::string::npos);
  EXPECT_NE(text.err.find("--log: 5 lines written to standard output"), std::string::npos) << text.err;

  const ChildResult jsonl = RunWith({"--log", "-", "--log-format", "jsonl"}, sent, &port);
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  std::vector<json> lines;
  for (const auto& line : Lines(jsonl.out)) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 5u) << jsonl.out;
  for (const auto& line : lines) {
    EXPECT_EQ(line["from"], "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(line["t"].is_number()) << line;
    EXPECT_FALSE(line.contains("to")) << "one listener: no listener named";
  }
  EXPECT_EQ(lines[0]["address"], "/all");
  EXPECT_EQ(lines[0]["types"], ",ihfdsSbcrmtTFNI[if[s]]fd");
  EXPECT_EQ(lines[0]["args"], json::parse(R"([-7, 123456789012, 0.1, 0.1, "h\u00e9llo", "tab\there", "00ff10", "A",
      "#ff00ff80", "0090407f", "0000000100000002", true, false, null, "impulse", [1, 0.5, ["x"]], "-inf", "nan"])"));
  // The float's shortest form, not the double it widens to.
  EXPECT_NE(Lines(jsonl.out)[0].find("123456789012, 0.1, 0.1,"), std::string::npos);
  EXPECT_EQ(lines[1]["args"], json::array({1}));
  EXPECT_EQ(lines[2]["args"], json::array({"q\"uote\\"}));
  EXPECT_EQ(lines[3]["error"], "no address: it does not start with /");
  EXPECT_EQ(lines[3]["bytes"], 5);
  EXPECT_EQ(lines[4]["args"], json::parse(R"([{"bytes": "ff"}])"));
}

TEST_F(MessageLog, filterNarrowsTheLogAndTheReportButNoCount) {
  const std::string time = osctest::TimeMessage(1.5f);
  const std::string report = Path("report.json");
  int port = 0;
  const ChildResult run =
      RunWith({"--log", "-", "--filter", "/VMC/Ext/{T,Cam}", "--report", report}, {kNested, time, kNotOsc, time}, &port);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Bodies(run.out, port), (std::vector<std::string>{"/VMC/Ext/T ,f 1.5", "/VMC/Ext/T ,f 1.5"})) << run.out;
  std::ifstream file(report);
  const json r = json::parse(file);
  EXPECT_EQ(r["filter"], "/VMC/Ext/{T,Cam}");
  std::vector<std::string> names;
  for (const auto& s : r["streams"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Camera", "Time"}));
  // Every message counted, those the filter passed over too.
  EXPECT_EQ(r["traffic"]["received"], 5);
  EXPECT_EQ(r["traffic"]["logLeftOut"], 0);
}

TEST_F(MessageLog, aLogThatCannotBeWrittenSaysSoAndFailsTheRun) {
  const ChildResult run = RunWith({"--log", "/dev/full"}, {kNested, kNested});
  EXPECT_EQ(run.status, 1) << run.err;
  // Said once: as the run goes on if a line comes after the failure, else as the log closes.
  EXPECT_TRUE(std::regex_search(run.err, std::regex("--log: (writing to /dev/full failed|stopped writing to "
                                                    "/dev/full: writing failed)")))
      << run.err;
  EXPECT_NE(run.err.find("--log: 0 lines written to /dev/full, 4 left out"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("log: 4 lines left out"), std::string::npos) << run.out;
}

// The window's pane alone (no file) is given at most its share of each tenth of a second, the
// first lines of it, and told how many it was not given; a file's log gets every line.
TEST(MessageLogPane, aFloodGivesThePaneItsShareOfEachWindowAndCountsTheRest) {
  const std::string message = Message("/flood", "i", Be32(1));
  constexpr std::int64_t Window = ::MessageLog::PaneWindowNanos;
  constexpr int Share = ::MessageLog::PaneLinesPerWindow;
  const struct {
    const char* name;
    int windows;    // tenths of a second the messages fall in
    int perWindow;  // messages in each
  } cases[] = {{"a trickle", 5, Share / 4}, {"at the share", 3, Share}, {"a flood", 4, Share * 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::int64_t given = 0;
    std::int64_t letGo = 0;
    ::MessageLog log(nullptr);
    ::MessageLog::Settings settings;
    settings.pane = [&](const std::string& lines, std::int64_t) {
      const std::lock_guard<std::mutex> lock(mutex);
      given += static_cast<std::int64_t>(std::count(lines.begin(), lines.end(), '\n'));
    };
    settings.paneLetGo = [&](std::int64_t lines) { letGo += lines; };
    std::string error;
    ASSERT_TRUE(log.Open(std::move(settings), error)) << error;
    const std::int64_t start = std::int64_t{1'700'000'000} * 1'000'000'000;
    for (int w = 0; w < c.windows; ++w)
      for (int i = 0; i < c.perWindow; ++i) {
        const std::int64_t stamp = start + w * Window + (Window - 1) * i / c.perWindow;
        log.Add({message.data(), message.size(), nullptr, nullptr, 0, stamp});
      }
    log.Close();
    const std::int64_t sent = std::int64_t{c.windows} * c.perWindow;
    const std::int64_t share = std::int64_t{c.windows} * std::min(c.perWindow, Share);
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(given, share);
    EXPECT_EQ(letGo, sent - share);
    EXPECT_EQ(log.GetFigures().leftOut, sent - share);
  }
}

TEST(MessageLogOptions, mistakesAreRefusedWithTheirCause) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--log", "-"}, "--log needs --osc"},
      {{"--osc", "9000", "--log-format", "jsonl"}, "--log-format needs --log"},
      {{"--osc", "9000", "--log", "-", "--log-format", "xml"}, "'xml' is neither text nor jsonl"},
      {{"--osc", "9000", "--filter", "/a/[b"}, "the set opened at character 4 is never closed"},
      {{"--osc", "9000", "--log", "-", "--dump", "-"}, "would both write to standard output"},
  };
  for (const auto& [args, error] : cases) {
    const ParsedCommandLine parsed = CommandLine::Parse(args, false);
    EXPECT_FALSE(parsed.ok) << args[0];
    EXPECT_NE(parsed.error.find(error), std::string::npos) << parsed.error;
  }
  const ParsedCommandLine ok = CommandLine::Parse({"--replay", "x.pcap", "--log", "l.jsonl", "--log-format", "jsonl",
                                                   "--filter", "/a/*"}, false);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.line.logJsonl);
  EXPECT_EQ(ok.line.filter, "/a/*");
}

}  // namespace
