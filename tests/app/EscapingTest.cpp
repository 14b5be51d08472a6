// Names from outside as the program shows them: escaped once, whoever named them (a map, a
// script, discovery), and shown in the form that --watch takes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "RunOutput.h"
#include "RunSummary.h"

namespace fs = std::filesystem;

namespace {

TEST(Escaping, theSummaryEscapesEachNameOnceWhoeverNamedIt) {
  struct Case {
    std::string name;   // as the service holds it
    const char* shown;  // as the summary prints it
  };
  const Case cases[] = {
      {"Knob", "Knob"},
      {"Knob\x1b[2J", "Knob\\u{1b}[2J"},          // from a map or a script: raw
      {"/name/tag \\u{1b}[2J", "/name/tag \\u{1b}[2J"},  // from discovery: escaped already
      {"rtl\xe2\x80\xae" "txt", "rtl\\u{202e}txt"},
      {"zw\xe2\x80\x8bsp", "zw\\u{200b}sp"},
      {"C:\\dir", "C:\\\\dir"},                    // a backslash that starts no escape
      {"bad\xff", "bad\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    RunSummary summary;
    summary.catalogue = {{1, c.name, {c.name}}};
    summary.watched = c.name;
    std::ostringstream out;
    summary.Write(out);
    EXPECT_NE(out.str().find("\n  1 " + std::string(c.shown) + ": " + c.shown + "\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\nwatched: " + std::string(c.shown) + " ("), std::string::npos) << out.str();
  }
}

TEST(Escaping, watchTakesANameAsTheSummaryShowsIt) {
  const fs::path map = fs::temp_directory_path() / ("vrmonitor-escaping-" + std::to_string(getpid()) + ".json");
  std::ofstream(map) << R"({"broker": {"host": "127.0.0.1", "port": 9},
    "drivers": [{"id": 1, "name": "Pad", "events": [
      {"name": "Knob\u001b[2J", "address": "/pad/knob", "integers": 1},
      {"name": "rtl\u202etxt", "address": "/pad/rtl", "doubles": 2}]}]})";
  for (const auto& [watch, shown] : {std::pair{"Knob\\u{1b}[2J", "Knob\\u{1b}[2J (0D 1I 0B)"},
                                     std::pair{"rtl\\u{202e}txt", "rtl\\u{202e}txt (2D 0I 0B)"},
                                     std::pair{"rtl\xe2\x80\xaetxt", "rtl\\u{202e}txt (2D 0I 0B)"}}) {
    SCOPED_TRACE(watch);
    const ChildResult run =
        RunVRMonitor({"--osc", "127.0.0.1:0", "--devices", map.string(), "--headless", "--for", "100ms", "--watch", watch});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(SummaryFields(run.out)["watched"], shown) << run.out;
    EXPECT_NE(run.out.find("\n  1 Pad: Knob\\u{1b}[2J, rtl\\u{202e}txt\n"), std::string::npos) << run.out;
  }
  fs::remove(map);
}

}  // namespace
