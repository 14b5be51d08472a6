#include <map>
#include <sstream>

#include "ScriptFixture.h"

namespace {
std::vector<json> Customs(const json& dump) {
  std::vector<json> customs;
  for (const json& child : Root(dump).at("children"))
    if (child.at("kind") == "custom") customs.push_back(child);
  return customs;
}

// The curve's y for a value, worked as the panel works it: in single precision, each product
// divided on its own.
float MapInterval(float value, float minValue, float maxValue) {
  const float originY = -50;
  return (originY * value) / (minValue - maxValue) - (originY * maxValue) / (minValue - maxValue);
}

std::string PerfScript(const std::vector<float>& values) {
  std::ostringstream script;
  script << "open\n";
  for (float v : values) script << "perf " << v << "\n";
  script << "dump\n";
  return script.str();
}

}  // namespace

// The frame and both arrowheads are copied polylines in the frame's colours; the curve draws
// from the panel's own array of 60 vertices, 100/59 apart in single precision, flat at -50.
TEST_F(ScriptTest, GraphFrameArrowsAndFlatCurve) {
  const ScriptRun run = Run("open\ndump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> customs = Customs(run.dumps.at(0));
  ASSERT_EQ(customs.size(), 4u);
  const json frameAttributes = {{"colorIndex", 255}, {"color", {250, 250, 250, 255}}, {"thickness", 2}};
  struct Fixed {
    std::vector<std::pair<float, float>> points;
    std::vector<float> bbox;
  };
  const Fixed fixed[] = {
      {{{90, 5}, {90, -50}, {190, -50}}, {90, 190, -50, 5}},
      {{{88, 3}, {90, 5}, {92, 3}}, {88, 92, 3, 5}},
      {{{188, -48}, {190, -50}, {188, -52}}, {188, 190, -52, -48}},
  };
  for (size_t i = 0; i < std::size(fixed); ++i) {
    SCOPED_TRACE(i);
    const json& rep = customs[i];
    ASSERT_EQ(rep.at("primitives").size(), 1u);
    const json& polyline = rep.at("primitives").at(0);
    EXPECT_EQ(polyline.at("kind"), "polyline");
    EXPECT_FALSE(polyline.at("shared").get<bool>());
    EXPECT_EQ(polyline.at("attributes"), frameAttributes);
    ASSERT_EQ(polyline.at("points").size(), fixed[i].points.size());
    for (size_t p = 0; p < fixed[i].points.size(); ++p) {
      EXPECT_EQ(F(polyline.at("points").at(p).at(0)), fixed[i].points[p].first);
      EXPECT_EQ(F(polyline.at("points").at(p).at(1)), fixed[i].points[p].second);
    }
    for (size_t b = 0; b < 4; ++b) EXPECT_EQ(F(rep.at("bbox").at(b)), fixed[i].bbox[b]);
  }

  const json& curve = customs[3];
  for (size_t b = 0; b < 4; ++b) EXPECT_EQ(F(curve.at("bbox").at(b)), (std::vector<float>{90, 190, -50, 0}[b]));
  const json& polyline = curve.at("primitives").at(0);
  EXPECT_TRUE(polyline.at("shared").get<bool>());
  EXPECT_EQ(polyline.at("attributes"), json({{"colorIndex", 255}, {"color", {250, 0, 0, 255}}, {"thickness", 2}}));
  ASSERT_EQ(polyline.at("points").size(), 60u);
  const float step = 100.0f / 59.0f;
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(F(polyline.at("points").at(i).at(0)), step * static_cast<float>(i) + 90.0f) << i;
    EXPECT_EQ(F(polyline.at("points").at(i).at(1)), -50.0f) << i;
  }
  EXPECT_EQ(F(polyline.at("points").at(59).at(0)), 190.0f);
  // Written as the shortest decimal that reads back as the same float.
  EXPECT_NE(run.out.find("[91.694916,-50]"), std::string::npos);
}

// The first two values only set the extremes; from the third on each value scrolls in, a new
// extreme rescales every slot and rewrites both labels, and a value equal to both extremes is
// not stored.
TEST_F(ScriptTest, PerfPointsSetExtremesScrollAndRescale) {
  struct Case {
    std::vector<float> values;
    std::map<int, float> slots;  // slot -> y; every other slot at -50
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{12, 8}, {}, {}},
      {{12, 8, 10}, {{59, -25}}, {}},
      {{12, 8, 10, 20}, {{58, MapInterval(10, 8, 20)}, {59, 0}}, {"8 ms", "20 ms"}},
      {{5, 9, 7}, {}, {"7 ms", "7 ms"}},
      {{10, 10, 10, 10}, {}, {}},
      {{10, 10, 10, 4}, {{59, MapInterval(4, 4, 10)}}, {"4 ms", "10 ms"}},
      {{10, 10, 10, 4, 7}, {{58, MapInterval(4, 4, 10)}, {59, MapInterval(7, 4, 10)}}, {"4 ms", "10 ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    const ScriptRun run = Run(PerfScript(c.values));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<float> ys = CurveYs(run.dumps.at(0));
    ASSERT_EQ(ys.size(), 60u);
    for (int i = 0; i < 60; ++i) {
      const auto it = c.slots.find(i);
      EXPECT_EQ(ys[static_cast<size_t>(i)], it == c.slots.end() ? -50.0f : it->second) << "slot " << i;
    }
    EXPECT_EQ(ExtremeLabels(run.dumps.at(0)), c.labels);
  }
  EXPECT_EQ(MapInterval(10, 8, 20), -41.666668f);
}

// With the extremes 0 and 100 fixed first, 61 stored values push the first one out: slot i
// holds the (i + 2)-th value, the newest in the last slot.
TEST_F(ScriptTest, SixtyOneValuesScrollTheFirstOut) {
  std::vector<float> values = {100, 0};
  for (int k = 1; k <= 61; ++k) values.push_back(static_cast<float>(k));
  const ScriptRun run = Run(PerfScript(values));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> ys = CurveYs(run.dumps.at(0));
  ASSERT_EQ(ys.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(ys[static_cast<size_t>(i)], MapInterval(static_cast<float>(i + 2), 0, 100));
  EXPECT_EQ(ys[59], -19.5f);
}
