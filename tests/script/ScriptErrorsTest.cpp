#include <algorithm>
#include <sstream>

#include "base/QORBudget.h"
#include "script/ScenarioRunner.h"
#include "script/ScenarioScript.h"
#include "ScriptFixture.h"

namespace {
struct BadScript {
  std::string body;      // its last line is the bad one
  std::string fragment;  // what the message must say
};

std::string WithRig(const std::string& tail) { return kRig + tail; }

std::string Values(int count) {
  std::string list = "1";
  for (int i = 1; i < count; ++i) list += ",1";
  return list;
}

std::vector<BadScript> BadScripts() {
  return {
      // words and arguments
      {"frobnicate", "unknown command \"frobnicate\""},
      {"Open", "unknown command \"Open\""},
      {"\x01oops", "unknown command \"\\u{1}oops\""},
      {"driver 7", "missing arguments; expected driver ID NAME"},
      {"driver 7 A extra", "too many arguments"},
      {"driver x A", "driver: ID \"x\" is not a whole number"},
      {"driver 99999999999 A", "out of range"},
      {"event 7 A doubles=-1", "doubles=: \"-1\" is out of range"},
      {"event 7 A colour=2", "unknown argument \"colour=2\""},
      {"event 7 A doubles=1 doubles=2", "doubles= is given twice"},
      {"broker host", "missing arguments"},
      {"broker host port", "PORT \"port\" is not a whole number"},
      {"open \"Monitor", "a quoted word is not closed"},
      {"open \"a\\q\"", "backslash"},
      {"open ab\"c\"", "a quote may only open a word"},
      {"open \"ab\"c", "a closing quote must end its word"},
      {"activate-line 0", "N \"0\" is out of range"},
      {"wait -1", "MS \"-1\" is out of range"},
      {"wait 1.5", "is not a whole number"},
      {"clock 1000 1000000", "USEC \"1000000\" is out of range (0 to 999999)"},
      {"clock 1000", "missing arguments"},
      {"perf abc", "VALUE \"abc\" is not a number"},
      {"perf 1e39", "out of range"},
      {"fail-subscribe maybe", "expected on or off"},
      {"idle now", "too many arguments"},
      {"close 1", "too many arguments"},
      {"snapshot \"\"", "FILE is empty"},
      // what the values of an event say
      {WithRig("send Z"), "send: no event type \"Z\" is declared"},
      {WithRig("send A d=1,,2"), "d= needs a value"},
      {WithRig("send A d="), "d= needs a value"},
      {WithRig("send A i=1.5"), "i=: \"1.5\" is not a whole number"},
      {WithRig("send A b=yes"), "b=: \"yes\" is not a whole number"},
      {WithRig("send A x=1"), "unknown argument \"x=1\""},
      {WithRig("send A d=1e999"), "d=: \"1e999\" is out of range"},
      {WithRig("send A d=1 d=2"), "d= is given twice"},
      // lines the catalogue does not hold
      {WithRig("activate Nope"), "activate: no event line reads \"Nope\""},
      {WithRig("activate Head"), "no event line reads \"Head\"; closest: \"A\", \"B\", \"C\""},
      {WithRig("activate-line 6"), "line 6 is beyond the catalogue (5 lines)"},
      // the panel's life
      {"driver 1 D\nevent 1 A\nactivate A", "activate: the panel is not open yet"},
      {"activate-line 1", "the panel is not open yet"},
      {"perf 1", "perf: the panel is not open yet"},
      {"close", "close: the panel is not open yet"},
      {"snapshot x.png", "snapshot: the panel is not open yet"},
      {WithRig("close\nactivate A"), "activate: the panel is closed"},
      {WithRig("close\nperf 1"), "perf: the panel is closed"},
      {WithRig("close\nclose"), "close: the panel is closed"},
      {WithRig("close\nsnapshot x.png"), "snapshot: the panel is closed"},
      {WithRig("open"), "open: the panel is already open"},
      {WithRig("close\nopen"), "open: the panel was closed"},
      // declarations
      {WithRig("driver 2 X"), "driver: declarations come before open"},
      {WithRig("event 7 Q"), "event: declarations come before open"},
      {WithRig("broker h 1"), "broker: declarations come before open"},
      {WithRig("close\ndriver 2 X"), "declarations come before open"},
      {"driver 7 A\ndriver 7 B", "driver 7 is already declared"},
      {"event 8 A", "no driver 8 is declared"},
      {"driver 7 D\nevent 7 E\nevent 7 E", "the event type \"E\" is already declared"},
      // the clock
      {"clock 999 0", "clock: 999 s 0 us is before the clock's present time, 1000 s 0 us"},
      {"wait 5\nclock 1000 0", "before the clock's present time, 1000 s 5000 us"},
      {"wait 2147483647000", "the clock would run past its end"},
      // bounds: a name of 257 characters, a value list of 65 values
      {"driver 1 " + std::string(257, 'n'), "driver: the name is longer than 256 characters"},
      {"driver 1 D\nevent 1 " + std::string(257, 'n'), "event: the name is longer than 256 characters"},
      {"broker " + std::string(257, 'h') + " 1", "broker: the name is longer than 256 characters"},
      {WithRig("activate " + std::string(257, 'A')), "activate: the name is longer than 256 characters"},
      {WithRig("send A d=" + Values(65)), "send: d= holds more than 64 values"},
      {WithRig("send A i=" + Values(65)), "send: i= holds more than 64 values"},
      {WithRig("activate A\\u{1b}"), "no event line reads \"A\\\\u{1b}\""},  // escaped, and no such line
      // files
      {"dump /nonexistent-dir/x.json", "dump: cannot write \"/nonexistent-dir/x.json\""},
      {WithRig("snapshot /nonexistent-dir/x.png"), "snapshot: "},
  };
}
}  // namespace

// Every bad script: status 2, one line naming the script and the bad line, the lines before it
// run (the dump on line 1 is written) and none after it (the final dump is not).
TEST_F(ScriptTest, BadLineStopsTheRunWithOneMessageNamingIt) {
  for (const BadScript& bad : BadScripts()) {
    SCOPED_TRACE(bad.body);
    const int badLine = 2 + static_cast<int>(std::count(bad.body.begin(), bad.body.end(), '\n'));
    const ScriptRun run = Run("dump\n" + bad.body + "\ndump\n", "bad.vrs");
    EXPECT_EQ(run.status, 2);
    const std::string prefix = "bad.vrs:" + std::to_string(badLine) + ": ";
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(bad.fragment), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.dumps.size(), 1u);
  }
}

// The longest name and the longest value list are still taken.
TEST_F(ScriptTest, NamesAndValueListsAtTheirBoundsAreTaken) {
  const std::string name(256, 'n');
  const ScriptRun run = Run("driver 1 D\nevent 1 " + name + " doubles=64\nopen\nactivate " + name + "\nsend " + name +
                            " d=" + Values(64) + "\nidle\n");
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(ScriptTest, GoodScriptSucceedsSilently) {
  const ScriptRun run = Run(WithRig("activate A\nsend A d=1,2 i=3\nwait 10\nclose\n"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}

TEST_F(ScriptTest, UnreadableFileIsOneLineNamingIt) {
  for (const std::string& path : {std::string("/nonexistent-dir/s.vrs"), ScratchDir()}) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunScenarioFile(path, out, err), 2);
    const std::string message = err.str();
    EXPECT_EQ(message.rfind(path + ": cannot read the script", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
  }
}

// Words: blanks and tabs split, quotes keep blanks, \" and \\ inside quotes, # outside quotes
// starts a comment, CRLF line ends are blanks. The names come back intact through the dump's
// string escaping, and text that is not UTF-8 still gives a valid document.
TEST_F(ScriptTest, QuotedWordsAndCommentsReachThePanelIntact) {
  const ScriptRun run = Run(
      "# a rig with awkward names\r\n"
      "\n"
      "driver\t7  \"Left \\\"Index\\\" \\\\ Hand\"   # trailing comment\r\n"
      "event 7 \"A#1\" doubles=1\n"
      "event 7 \"\"\n"
      "driver 8 \"tab\tbell\x07\"\n"
      "driver 9 \"bad \xff byte\"\n"
      "open \"My Panel\"\n"
      "activate \"A#1\"\n"
      "dump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const json& dump = run.dumps.at(0);
  const auto lines = Catalogue(dump);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].label.at("text"), "Left \"Index\" \\ Hand");
  EXPECT_EQ(lines[1].label.at("text"), "A#1");
  EXPECT_EQ(lines[1].label.at("style"), 1);  // activated by its quoted name
  EXPECT_EQ(lines[2].label.at("text"), "");
  EXPECT_EQ(lines[3].label.at("text"), "tab\tbell\x07");
  EXPECT_EQ(lines[4].label.at("text"), "bad \xef\xbf\xbd byte");
  EXPECT_EQ(dump.at("dialog").at("name"), "My Panel");
}

// activate takes a name as written or in the escaped form the summary and messages show; a line
// that reads exactly what was written wins over one whose escaped form it is, and the run says
// so in one line.
TEST_F(ScriptTest, ActivateTakesTheEscapedFormOfAName) {
  struct Case {
    std::string word;  // as the script writes it
    size_t line;       // the catalogue line it activates (0 is the driver)
    bool twoMatch = false;
  };
  const std::string rig =
      "driver 1 D\n"
      "event 1 \"bell\x07\"\n"
      "event 1 \"rtl\xe2\x80\xae" "x\"\n"
      "event 1 \"bad\xff\"\n"
      "event 1 \"back\\\\slash\"\n"
      "event 1 \"bell\\\\u{7}\"\n"  // the escaped form of line 1, as a name of its own
      "open\n";
  const Case cases[] = {
      {"bell\x07", 1},        // raw
      {"rtl\\u{202e}x", 2},   // escaped
      {"bad\\xff", 3},
      {"back\\slash", 4},     // raw: no escape at all, and still the line's text
      {"back\\\\slash", 4},  // escaped
      {"bell\\u{7}", 5, true},  // exactly line 5's text, though it is also line 1's escaped form
      {"bell\\\\u{7}", 5},   // line 5's escaped form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const ScriptRun run = Run(rig + "activate " + c.word + "\ndump\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = Catalogue(run.dumps.at(0));
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].label.at("style") == 1, i == c.line) << i;
    EXPECT_EQ(run.err, c.twoMatch ? "t.vrs:8: activate: two lines match: \"bell\\\\u{7}\" (its text as given) and "
                                    "\"bell\\u{7}\" (in its escaped form); activated \"bell\\\\u{7}\"\n"
                                  : "");
  }
}

// A script's event types and commands are counted as it is read: at the limits it loads, one
// over stops it on that line. A leading byte-order mark is skipped.
TEST_F(ScriptTest, AScriptAtItsLimitsLoadsOneOverStopsOnThatLine) {
  const auto types = [](size_t count) {
    std::string text = "driver 1 D\n";
    for (size_t i = 0; i < count; ++i) text += "event 1 t" + std::to_string(i) + "\n";
    return text;
  };
  struct Case {
    std::string text;
    int badLine;  // 0: none
    const char* says;
  };
  std::string idles;
  for (size_t i = 0; i < QORBudget::MaxScriptCommands; ++i) idles += "idle\n";
  const Case cases[] = {
      {types(QORBudget::MaxEventTypes), 0, ""},
      {types(QORBudget::MaxEventTypes + 1), static_cast<int>(QORBudget::MaxEventTypes) + 2,
       "more than 100000 event types, the most a catalogue holds"},
      {idles, 0, ""},
      {idles + "# a comment is no command\nidle\n", static_cast<int>(QORBudget::MaxScriptCommands) + 2,
       "more than 500000 commands, the most a script may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.badLine);
    const ScenarioScript script = ScenarioScript::Parse(c.text, "big.vrs");
    if (!c.badLine) {
      EXPECT_FALSE(script.GetError()) << script.GetError()->message;
      continue;
    }
    ASSERT_TRUE(script.GetError());
    EXPECT_EQ(script.GetError()->line, c.badLine);
    EXPECT_EQ(script.GetError()->message, c.says);
  }
  const ScriptRun run = Run("\xEF\xBB\xBF" + WithRig("activate A\nsend A d=1,2 i=3\n"));
  EXPECT_EQ(run.status, 0) << run.err;
}
