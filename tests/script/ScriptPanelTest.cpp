#include <cstdio>
#include <fstream>
#include <iterator>

#include "ScriptFixture.h"

namespace {
void ExpectFloats(const json& values, std::vector<float> expected) {
  ASSERT_TRUE(values.is_array()) << values;
  ASSERT_EQ(values.size(), expected.size()) << values;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(F(values.at(i)), expected[i]) << values;
}

void ExpectText(const json& text, const std::string& content, float x, float y, int style) {
  ASSERT_FALSE(text.is_null()) << content;
  EXPECT_EQ(text.at("text"), content);
  ExpectFloats(text.at("at"), {x, y});
  EXPECT_EQ(text.at("style"), style) << content;
  EXPECT_EQ(text.at("anchor"), 3) << content;
  EXPECT_EQ(F(text.at("size")), 5.0f) << content;
}

const json kLight = {{"colorIndex", 255}, {"color", {250, 250, 250, 255}}, {"thickness", 2}};
const json kDark = {{"colorIndex", 255}, {"color", {50, 50, 50, 255}}, {"thickness", 2}};
}  // namespace

// Opening builds the dialog, the viewer, the empty event block and the broker block; closing
// ends the dialog, the viewer, the tree and the dispatcher, and every object made in between.
TEST_F(ScriptTest, OpenBuildsThePanelAndCloseEndsAllOfIt) {
  const ScriptRun run = RunScenario("open_close.vrs");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.dumps.size(), 3u);
  const json& before = run.dumps[0];
  const json& open = run.dumps[1];
  const json& closed = run.dumps[2];

  EXPECT_TRUE(before.at("dialog").is_null());
  EXPECT_TRUE(before.at("viewer").is_null());

  EXPECT_EQ(open.at("dialog"), json({{"name", "VRMonitor"}, {"style", 1024}, {"okTitle", "Close"}}));
  const json& viewer = open.at("viewer");
  EXPECT_EQ(viewer.at("name"), "VRMonitor");
  EXPECT_EQ(viewer.at("style"), 786432);
  EXPECT_EQ(viewer.at("width"), 800);
  EXPECT_EQ(viewer.at("height"), 400);
  ExpectFloats(viewer.at("origin"), {90, -40});
  EXPECT_GE(viewer.at("draws").get<int>(), 1);

  ASSERT_EQ(open.at("scene").size(), 1u);
  EXPECT_EQ(Root(open).at("kind"), "bag");
  EXPECT_EQ(open.at("vr").at("dispatchers"), 1);
  EXPECT_EQ(open.at("vr").at("subscriptions"), json::array());

  const json block = EventBlock(open);
  ASSERT_EQ(block.at("children").size(), 1u);
  const json& title = block.at("children").at(0);
  ExpectText(title, "Event Infos", 95, -65, 2);
  ExpectFloats(title.at("bbox"), {95, 44, -65, 5});

  const std::vector<json> broker = RootTextsAt(open, 145);
  ASSERT_EQ(broker.size(), 3u);
  ExpectText(broker[0], "Broker Infos", 145, -65, 2);
  ExpectFloats(broker[0].at("bbox"), {145, 48, -65, 5});
  ExpectText(broker[1], "HostName : host.example", 145, -70, 0);
  ExpectFloats(broker[1].at("bbox"), {145, 92, -70, 5});  // 23 characters, 4 units each
  ExpectText(broker[2], "PortID : 42", 145, -75, 0);
  for (const json& text : Texts(Root(open))) EXPECT_EQ(text.at("attributes"), json({nullptr, nullptr}));

  EXPECT_TRUE(closed.at("dialog").is_null());
  EXPECT_TRUE(closed.at("viewer").is_null());
  EXPECT_EQ(closed.at("scene"), json::array());
  EXPECT_EQ(closed.at("vr").at("dispatchers"), 0);
  EXPECT_EQ(closed.at("objects"), before.at("objects"));
}

// Whichever broker the service names, a missing host or a port of 0 or below draws no line
// for it, and the other line keeps its place.
TEST_F(ScriptTest, BrokerBlockLeavesOutWhatIsNotSet) {
  struct Case {
    std::string broker;
    std::vector<std::pair<std::string, float>> lines;  // below the title
  };
  const Case cases[] = {
      {"broker \"\" 0", {}},
      {"broker \"\" 7", {{"PortID : 7", -75}}},
      {"broker h -3", {{"HostName : h", -70}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broker);
    const ScriptRun run = Run(c.broker + "\nopen\ndump\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<json> texts = RootTextsAt(run.dumps.at(0), 145);
    ASSERT_EQ(texts.size(), c.lines.size() + 1);
    EXPECT_EQ(texts[0].at("text"), "Broker Infos");
    for (size_t i = 0; i < c.lines.size(); ++i) ExpectText(texts[i + 1], c.lines[i].first, 145, c.lines[i].second, 0);
  }
}

// Drivers at x 0 in orange and outlined, their event types under them at x 5, plain and
// selectable, the bounding element on the text for a driver and on the group for an event.
TEST_F(ScriptTest, CatalogueListsDriversAndTheirEventTypesTopDown) {
  const ScriptRun run = RunScenario("catalogue.vrs");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Catalogue(run.dumps.at(0));
  struct Expected {
    std::string text;
    float x, y;
  };
  const Expected expected[] = {{"Left Hand", 0, 0}, {"A", 5, -5}, {"B", 5, -10}, {"Head", 0, -15}, {"C", 5, -20}};
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.text);
    const json& group = lines[i].group;
    const json& label = lines[i].label;
    const float width = 4.0f * static_cast<float>(e.text.size());
    EXPECT_EQ(group.at("children").size(), 1u);
    if (e.x == 0) {
      ExpectText(label, e.text, 0, e.y, 1);
      EXPECT_EQ(label.at("colorIndex"), 255);
      EXPECT_EQ(label.at("color"), json({250, 125, 0, 255}));
      EXPECT_EQ(label.at("attributes"), json({kLight, kDark}));
      ExpectFloats(label.at("bbox"), {0, width, e.y, 5});
      EXPECT_TRUE(group.at("bbox").is_null());
      EXPECT_FALSE(group.at("selectable").get<bool>());
    } else {
      ExpectText(label, e.text, 5, e.y, 0);
      EXPECT_TRUE(label.at("color").is_null());
      EXPECT_TRUE(label.at("bbox").is_null());
      ExpectFloats(group.at("bbox"), {5, width, e.y, 5});
      EXPECT_TRUE(group.at("selectable").get<bool>());
    }
    EXPECT_FALSE(label.at("selectable").get<bool>());
  }
}

TEST_F(ScriptTest, CatalogueOfDriversWithoutEventTypesOrOfNone) {
  struct Case {
    std::string declarations;
    std::vector<std::pair<std::string, float>> lines;  // text, y
  };
  const Case cases[] = {
      {"driver 1 Empty\ndriver 2 Next\nevent 2 E", {{"Empty", 0}, {"Next", -5}, {"E", -10}}},
      {"driver 1 Only", {{"Only", 0}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declarations);
    const ScriptRun run = Run(c.declarations + "\nopen\ndump\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = Catalogue(run.dumps.at(0));
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].label.at("text"), c.lines[i].first);
      EXPECT_EQ(F(lines[i].label.at("at").at(1)), c.lines[i].second);
    }
  }
}

// A dump written to a file is the same document as on standard output.
TEST_F(ScriptTest, DumpToFileMatchesDumpToOutput) {
  const std::string path = ScratchDir() + "script_dump_test.json";
  const ScriptRun run = Run(kRig + "dump\ndump \"" + path + "\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(path);
  ASSERT_TRUE(in);
  EXPECT_EQ(json::parse(in), run.dumps.at(0));
  std::remove(path.c_str());
}

// Snapshots go through the real picture writer, PNG or SVG by the file's extension; one it
// cannot write is the line's error.
TEST_F(ScriptTest, SnapshotWritesPngAndSvg) {
#ifndef VRMONITOR_WITH_QT
  // A build without Qt has no picture writer: the line says so, and nothing is written.
  const std::string lacking = ScratchDir() + "script_snapshot_lacking.png";
  const ScriptRun none = Run(kRig + "activate A\nsnapshot \"" + lacking + "\"\n", "s.vrs");
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("this build has no pictures"), std::string::npos) << none.err;
  EXPECT_FALSE(std::ifstream(lacking).good());
  return;
#endif
  const std::string png = ScratchDir() + "script_snapshot_test.png";
  const std::string svg = ScratchDir() + "script_snapshot_test.svg";
  const ScriptRun run = Run(kRig + "activate A\nsnapshot \"" + png + "\"\nsnapshot \"" + svg + "\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream pngFile(png, std::ios::binary);
  std::string signature(8, '\0');
  pngFile.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  std::ifstream svgFile(svg);
  const std::string svgText((std::istreambuf_iterator<char>(svgFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(svgText.find("<svg"), std::string::npos);
  std::remove(png.c_str());
  std::remove(svg.c_str());

  const ScriptRun bad = Run(kRig + "snapshot picture.bmp\n", "s.vrs");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("s.vrs:9: snapshot: ", 0), 0u) << bad.err;
}
