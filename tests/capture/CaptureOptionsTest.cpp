// The options of recording and replaying: sizes as people write them, and every mistake one
// clear line and status 2.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "app/CommandLine.h"

namespace {

// A bare letter or an iB suffix multiplies by powers of 1024, while KB, MB and GB multiply by
// powers of ten: "100k" is 100 * 1024 = 102400, "100KB" is 100000.
TEST(CaptureOptions, sizesReadInBinaryAndDecimalUnits) {
  // The shifts are worked out as int before they widen to 64 bits: 1 << 30 fits, but 2 << 30 would
  // overflow, so a larger binary size needs a 64-bit operand.
  const std::pair<const char*, std::int64_t> good[] = {
      {"7", 7},          {"300B", 300},   {"100k", 102400},       {"100KiB", 102400}, {"100KB", 100000},
      {"500M", 500 << 20}, {"500MB", 500'000'000}, {"1G", 1 << 30}, {"1GiB", 1 << 30}, {"2GB", 2'000'000'000}};
  for (const auto& [text, bytes] : good) EXPECT_EQ(CommandLine::ParseSize(text), bytes) << text;
  // Case counts: "100k" is read above, yet "10m" and "10Gb" are refused, as are a missing number,
  // a fraction, a sign and an inner space.
  for (const char* bad : {"", "k", "1.5G", "-1", "10 M", "10m", "10Gb", "1T"})
    EXPECT_FALSE(CommandLine::ParseSize(bad)) << bad;
}

TEST(CaptureOptions, mistakesExitWithStatusTwoAndOneLine) {
  // Each row pairs the arguments with a fragment of the expected message. The test writes no
  // x.pcap, so the rows that replay it count on the option being refused before the file is
  // needed.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--simulate", "--record", "x.pcap"}, "--record needs --osc"},
      {{"--osc", "0", "--record-limit", "1G"}, "--record-limit needs --record"},
      {{"--osc", "0", "--record", "x.pcap", "--record-limit", "lots"}, "--record-limit: bad size 'lots'"},
      {{"--osc", "0", "--record", "-", "--dump", "-"}, "would both write to standard output"},
      {{"--osc", "0", "--port", "9000"}, "--port needs --replay or --capture"},
      {{"--replay", "x.pcap", "--port", "0"}, "--port: bad port '0'"},
      {{"--replay", "x.pcap", "--port", "9000,9001"}, "--port takes one port with --replay"},
      {{"--capture", "lo", "--headless"}, "--capture needs --port N[,N...]"},
      {{"--capture", "lo", "--port", "9000,x"}, "--port: bad port 'x'"},
      {{"--capture", "lo", "--port", "9000,9000"}, "--port: port 9000 is given twice"},
      {{"--capture", "lo", "--port", "9000", "--osc", "0"}, "two sources: --capture and --osc"},
      {{"--capture", "no/such", "--port", "9000"}, "--capture: 'no/such' is no interface name"},
      {{"--capture", "nosuch0", "--port", "9000", "--headless"}, "--capture: no interface 'nosuch0'"},
      {{"--replay", "x.pcap", "--headless", "--speed", "2"}, "--speed paces a replay in the window"},
      {{"--replay", "x.pcap", "--window", "--speed", "fast"}, "--speed: bad speed 'fast'"},
      {{"--replay", "-", "--headless", "--discover", "1s"}, "--discover: standard input cannot be read twice"},
      {{"--replay", "x.pcap", "--osc", "0"}, "two sources: --replay and --osc"},
      {{"--osc", "0", "--headless", "--record", "/nonexistent/dir/x.pcap"}, "--record: /nonexistent/dir/x.pcap: No such file"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(args.back());
    const ChildResult run = RunVRMonitor(args);
    EXPECT_EQ(run.status, 2);
    const auto lines = Lines(run.err);
    // An assertion, because back() on an empty vector is undefined; it ends the whole test,
    // leaving later rows unrun, whereas the EXPECT checks carry on.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(says), std::string::npos) << run.err;
    EXPECT_EQ(lines.size(), 1u) << run.err;
  }
}

}  // namespace
