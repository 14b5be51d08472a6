// Names from outside as the program shows them: kept raw inside (the service, the report, the
// dump), escaped once where they are printed, whoever named them (a map, a script, discovery),
// and shown in the form that --watch takes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "OscTestSupport.h"
#include "RunOutput.h"
#include "app/RunSummary.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

TEST(Escaping, theSummaryEscapesEachNameOnceWhoeverNamedIt) {
  struct Case {
    std::string name;   // as the service holds it
    const char* shown;  // as the summary prints it
  };
  const Case cases[] = {
      {"Knob", "Knob"},
      {"Knob\x1b[2J", "Knob\\u{1b}[2J"},                  // a control character
      {"Knob\\u{1b}[2J", "Knob\\\\u{1b}[2J"},                // its escaped form, as a name of its own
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

// Discovery names a type by the device's own key. One key holds a control character, the
// other its escaped form as plain text: two names, kept apart everywhere, printed apart, and
// --watch with the text of the second (which is also the escaped form of the first) watches
// the second and says so.
TEST(Escaping, discoveredNamesStayRawInsideAndArePrintedEscapedOnce) {
  const fs::path dir = fs::temp_directory_path() / ("vrmonitor-escaping-raw-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string control = "/pad/knob a\x1b[2J", plain = "/pad/knob a\\u{1b}[2J";
  ChildProcess child(VRMONITOR_BINARY,
                     {"--osc", "127.0.0.1:0", "--headless", "--discover", "300ms", "--for", "3s", "--watch", plain,
                      "--report", (dir / "report.json").string(), "--dump", (dir / "scene.json").string()});
  ASSERT_TRUE(child.Started());
  const std::string listening = child.WaitForErrLine("listening for OSC on 127.0.0.1:", 20s);
  const int port = std::stoi(listening.substr(listening.rfind(':') + 1));
  osctest::Sender sender;
  for (const std::string& key : {control.substr(10), plain.substr(10)}) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, key.c_str());
    lo_message_add_float(m, 1.f);
    ASSERT_TRUE(sender.Send(port, osctest::Serialise("/pad/knob", m)));
  }
  const ChildResult run = child.Wait(30s);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string shownControl = "/pad/knob a\\u{1b}[2J", shownPlain = "/pad/knob a\\\\u{1b}[2J";
  EXPECT_NE(run.out.find(": " + shownControl + ", " + shownPlain + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(SummaryFields(run.out)["watched"], shownPlain + " (1D 0I 0B)");
  EXPECT_NE(run.out.find("\n  * " + shownPlain + " "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n    " + shownControl + " "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_NE(run.err.find("vrmonitor: --watch: two lines match: '" + shownPlain + "' (its text as given) and '" +
                         shownControl + "' (in its escaped form); watching '" + shownPlain + "'\n"),
            std::string::npos)
      << run.err;

  std::ifstream reportFile(dir / "report.json");
  const json report = json::parse(reportFile, nullptr, false);
  std::vector<std::string> names;
  for (const auto& stream : report["streams"]) names.push_back(stream["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{plain, control}));
  EXPECT_EQ(report["watched"], plain);
  std::ifstream sceneFile(dir / "scene.json");
  const std::vector<std::string> shown = ShownTexts(json::parse(sceneFile, nullptr, false));
  for (const std::string& name : {control, plain})
    EXPECT_NE(std::find(shown.begin(), shown.end(), name), shown.end()) << name;
  fs::remove_all(dir);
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
