#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using nlohmann::json;

// What one scenario run left: its status, its two streams, and every dump it wrote to
// standard output, parsed.
// GoogleTest's scratch folder with forward slashes, which every system takes: a script quotes
// a path, and inside its quotes a backslash (Windows' own separator) starts an escape.
inline std::string ScratchDir() {
  std::string dir = ::testing::TempDir();
  for (char& c : dir)
    if (c == '\\') c = '/';
  return dir;
}

struct ScriptRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<json> dumps;
};

// Runs scripts through a fresh runner each, and checks after every test that the runner left
// no framework object, dialog, viewer or dispatcher alive.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static ScriptRun Run(const std::string& text, const std::string& name = "t.vrs");
  static ScriptRun RunScenario(const std::string& file);


 private:
  long aliveBefore_ = 0;
};

// Two drivers, three event types with prototypes, a broker; kRig opens the panel after them.
extern const std::string kDeclarations;
extern const std::string kRig;

// A dumped number as the float it stands for.
float F(const json& number);

// The one root group the panel adds to its viewer.
const json& Root(const json& dump);
// Every text below rep, depth first.
std::vector<json> Texts(const json& rep);
// The text rep reading text anywhere in the scene; null json when there is none.
json FindText(const json& dump, const std::string& text);
// Texts of the root (not in any group) standing at x.
std::vector<json> RootTextsAt(const json& dump, float x);
// The group whose first child is the "Event Infos" title.
json EventBlock(const json& dump);

struct CatalogueLine {
  json group;
  json label;
};
// Groups under the root whose label stands at x 0 or 5, top first.
std::vector<CatalogueLine> Catalogue(const json& dump);

// The texts of the two "ms" labels beside the vertical axis, bottom then top, or none; checks
// that they stand where the labels belong.
std::vector<std::string> ExtremeLabels(const json& dump);

// The y values of the graph's curve (the shared polyline), slot 0 first.
std::vector<float> CurveYs(const json& dump);
