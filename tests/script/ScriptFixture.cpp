/*
 * Runs a script through a ScenarioRunner, gathers its status, streams and parsed JSON dumps into a
 * ScriptRun, and offers lookups that pick panel parts out of one dump. RunScenario reads a file
 * and hands its text to Run, while SetUp and TearDown compare the count of live objects around
 * each test. The lookups recognise parts by kind, position or first text, so moving something in
 * the panel can empty their results without an error.
 */
#include "ScriptFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "dialog/QORDlgDialog.h"
#include "vis/QORNavigation2DViewer.h"
#include "base/QORObject.h"
#include "vr/QORVRDispatcher.h"
#include "vr/QORVRService.h"
#include "script/ScenarioRunner.h"

const std::string kDeclarations = R"(
driver 7 "Left Hand"
event 7 A doubles=2 integers=1
event 7 B booleans=2
driver 9 Head
event 9 C doubles=1
broker host.example 42
)";
const std::string kRig = kDeclarations + "open\n";

void ScriptTest::SetUp() { aliveBefore_ = QORObject::AliveCount(); }

void ScriptTest::TearDown() {
  EXPECT_EQ(QORObject::AliveCount(), aliveBefore_);
  EXPECT_TRUE(QORDlgDialog::Instances().empty());
  EXPECT_TRUE(QORNavigation2DViewer::Instances().empty());
  EXPECT_EQ(QORVRDispatcher::LiveCount(), 0);
  EXPECT_TRUE(QORVRService::Get().GetSubscriptions().empty());
}

ScriptRun ScriptTest::Run(const std::string& text, const std::string& name) {
  ScriptRun run;
  std::ostringstream out;
  std::ostringstream err;
  {
    // The inner scope destroys the runner before the streams are read and before TearDown counts
    // what is still alive.
    ScenarioRunner runner(out, err);
    run.status = runner.RunText(text, name);
  }
  run.out = out.str();
  run.err = err.str();
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) run.dumps.push_back(json::parse(line));
  return run;
}

ScriptRun ScriptTest::RunScenario(const std::string& file) {
  const std::string path = std::string(VRMONITOR_SCENARIO_DIR) + "/" + file;
  std::ifstream in(path);
  // A failed expectation does not return, so an unreadable file still reaches Run, as empty text.
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return Run(text.str(), file);
}

float F(const json& number) { return static_cast<float>(number.get<double>()); }

const json& Root(const json& dump) {
  // Static because a reference to it is returned; at("children") on this null value throws, so an
  // empty scene fails the lookups that ask for children.
  static const json none;
  return dump.at("scene").empty() ? none : dump.at("scene").at(0);
}

namespace {
void CollectTexts(const json& rep, std::vector<json>* texts) {
  if (rep.is_null()) return;
  if (rep.at("kind") == "text") texts->push_back(rep);
  if (rep.contains("children"))
    for (const json& child : rep.at("children")) CollectTexts(child, texts);
}
}  // namespace

std::vector<json> Texts(const json& rep) {
  std::vector<json> texts;
  CollectTexts(rep, &texts);
  return texts;
}

json FindText(const json& dump, const std::string& text) {
  for (const json& rep : dump.at("scene"))
    for (const json& t : Texts(rep))
      if (t.at("text") == text) return t;
  return json();
}

std::vector<json> RootTextsAt(const json& dump, float x) {
  std::vector<json> texts;
  for (const json& child : Root(dump).at("children"))
    if (child.at("kind") == "text" && F(child.at("at").at(0)) == x) texts.push_back(child);
  return texts;
}

json EventBlock(const json& dump) {
  for (const json& child : Root(dump).at("children")) {
    if (child.at("kind") != "bag" || child.at("children").empty()) continue;
    const json& first = child.at("children").at(0);
    if (first.at("kind") == "text" && first.at("text") == "Event Infos") return child;
  }
  return json();
}

std::vector<CatalogueLine> Catalogue(const json& dump) {
  std::vector<CatalogueLine> lines;
  for (const json& child : Root(dump).at("children")) {
    if (child.at("kind") != "bag" || child.at("children").empty()) continue;
    const json& label = child.at("children").at(0);
    if (label.at("kind") != "text") continue;
    // The event block is also a bag led by a text, but its title stands at x 95, which keeps it
    // out.
    const float x = F(label.at("at").at(0));
    if (x == 0 || x == 5) lines.push_back({child, label});
  }
  // Y falls going down the panel, so descending order puts 0 before -5 before -10.
  std::stable_sort(lines.begin(), lines.end(), [](const CatalogueLine& a, const CatalogueLine& b) {
    return F(a.label.at("at").at(1)) > F(b.label.at("at").at(1));
  });
  return lines;
}

std::vector<float> CurveYs(const json& dump) {
  std::vector<float> ys;
  for (const json& child : Root(dump).at("children")) {
    if (child.at("kind") != "custom") continue;
    for (const json& primitive : child.at("primitives")) {
      // The frame and arrowheads are custom reps too, but their polylines are not shared.
      if (!primitive.at("shared").get<bool>()) continue;
      for (const json& point : primitive.at("points")) ys.push_back(F(point.at(1)));
    }
  }
  return ys;
}

std::vector<std::string> ExtremeLabels(const json& dump) {
  std::vector<std::string> labels;
  const std::vector<json> texts = RootTextsAt(dump, 75);
  EXPECT_TRUE(texts.empty() || texts.size() == 2) << texts.size();
  for (size_t i = 0; i < texts.size(); ++i) {
    // Relies on child order: the lower label, at -50, must precede the upper one, at 0.
    EXPECT_EQ(F(texts[i].at("at").at(1)), i == 0 ? -50.0f : 0.0f) << texts[i];
    EXPECT_EQ(texts[i].at("style"), 0);
    labels.push_back(texts[i].at("text"));
  }
  return labels;
}

// LeakSanitizer reads this hook when the tests run under it: the caches that Qt's font
// library keeps until the process ends (made by snapshots) are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
