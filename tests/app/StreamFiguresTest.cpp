// The stream figures as a run leaves them: the summary's table, the --report file and the
// --histogram and --plot pictures, each read back as a script or a person would read it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <map>
#include <sstream>

#include "ChildProcess.h"
#include "app/CommandLine.h"
#include "app/MonitorRun.h"
#include "script/PanelScene.h"
#include "dialog/QORDialog.h"
#include "dialog/QORDialogThread.h"
#include "base/QORTransactionTime.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"
#include "RunOutput.h"
#include "frontend/QORValuesPicture.h"
#include "app/RunSummary.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
class StreamFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrmonitor-streams-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Pixels of the bars' blue inside the plot.
int BarPixels(const QImage& image) {
  int bars = 0;
  for (int y = 72; y < image.height() - 52; ++y)
    for (int x = 65; x < image.width() - 24; ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - 58) < 8 && std::abs(c.green() - 110) < 8 && std::abs(c.blue() - 165) < 8) ++bars;
    }
  return bars;
}

TEST_F(StreamFigures, headlessRunWritesAReportAndAHistogramThatAgreeWithItsSummary) {
  const std::string report = Path("streams.json"), png = Path("intervals.png"), svg = Path("intervals.svg");
  std::ostringstream out, err;
  ASSERT_EQ(RunMonitorCommand({"--headless", "--watch", "HeadPose", "--for", "1s", "--report", report, "--histogram",
                               png},
                              out, err),
            0)
      << err.str();
  EXPECT_EQ(err.str(), "");

  const json doc = json::parse(Read(report));
  EXPECT_EQ(doc["watched"], "HeadPose");
  ASSERT_EQ(doc["streams"].size(), 8u) << "every type of the simulated rig";
  const json& head = doc["streams"][0];
  EXPECT_EQ(head["name"], "HeadPose");
  EXPECT_TRUE(head["watched"].get<bool>());
  for (size_t i = 1; i < doc["streams"].size(); ++i) EXPECT_FALSE(doc["streams"][i]["watched"].get<bool>());
  const std::int64_t count = head["count"], intervals = head["intervals"]["count"];
  EXPECT_GT(count, 60);
  EXPECT_EQ(intervals, count - 1);
  // The rig's 90 Hz, loosely: on a loaded machine its timer fires late and catches up, which
  // moves the run's rate more than the median interval. This is no timing test.
  EXPECT_NEAR(head["intervals"]["p50"].get<double>(), 1000.0 / 90, 0.5);
  EXPECT_NEAR(head["hz"]["run"].get<double>(), 90, 9);
  EXPECT_EQ(head["last"], (json{{"doubles", 7}, {"integers", 0}, {"booleans", 0}}));

  // The buckets hold every interval, in order, and the percentiles lie among them.
  std::int64_t inBuckets = 0;
  double previousTo = 0;
  for (const json& bucket : doc["histogram"]["buckets"]) {
    inBuckets += bucket["count"].get<std::int64_t>();
    EXPECT_GE(bucket["from"].get<double>(), previousTo);
    previousTo = bucket["to"].get<double>();
  }
  EXPECT_EQ(inBuckets, intervals);
  EXPECT_EQ(doc["histogram"]["relativeError"], 0.01);

  // The summary's table says the same, the watched row first and marked.
  const auto lines = Lines(out.str());
  auto row = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("  * ", 0) == 0; });
  ASSERT_NE(row, lines.end()) << out.str();
  std::istringstream fields(row->substr(4));
  std::string name;
  std::int64_t shownCount = 0;
  fields >> name >> shownCount;
  EXPECT_EQ(name, "HeadPose");
  EXPECT_EQ(shownCount, count);
  EXPECT_EQ(SummaryFields(out.str()).at("streams"), "8 (intervals in ms, Hz over the run)");

  const QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(800, 400));
  EXPECT_GT(BarPixels(image), 100) << "bars are drawn";

  // The same picture as SVG; and a run that watches nothing still draws its (empty) frame.
  std::ostringstream again, againErr;
  ASSERT_EQ(RunMonitorCommand({"--headless", "--for", "200ms", "--histogram", svg}, again, againErr), 0) << againErr.str();
  const std::string text = Read(svg);
  EXPECT_NE(text.find("<svg"), std::string::npos);
  EXPECT_NE(text.find("nothing watched"), std::string::npos);

  // The report on standard output; the summary then goes to standard error.
  std::ostringstream reportOut, summaryErr;
  ASSERT_EQ(RunMonitorCommand({"--headless", "--for", "200ms", "--report", "-"}, reportOut, summaryErr), 0)
      << summaryErr.str();
  EXPECT_EQ(json::parse(reportOut.str())["streams"].size(), 8u);
  EXPECT_EQ(SummaryFields(summaryErr.str()).at("streams"), "8 (intervals in ms, Hz over the run)");
}

TEST_F(StreamFigures, optionsAreCheckedAndAFileThatCannotBeWrittenIsRefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--report", "figures.txt"}, "--report: 'figures.txt' is not a .json file (or - for standard output)"},
      {{"--histogram", "intervals.jpg"}, "--histogram: 'intervals.jpg' is neither .png nor .svg"},
      {{"--script", "a.vrs", "--report", "a.json"}, "--report does not apply to --script"},
      {{"--script", "a.vrs", "--histogram", "a.png"}, "--histogram does not apply to --script"},
      {{"--plot", "values.gif"}, "--plot: 'values.gif' is neither .png nor .svg"},
      {{"--script", "a.vrs", "--plot", "a.svg"}, "--plot does not apply to --script"},
      {{"--report"}, "--report needs a value"},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = CommandLine::Parse(c.args, false);
    EXPECT_FALSE(parsed.ok) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
  const ParsedCommandLine good = CommandLine::Parse({"--report", "a.JSON", "--histogram", "b.svg"}, false);
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.line.reportFile, "a.JSON");
  EXPECT_EQ(good.line.histogramFile, "b.svg");

  const std::string missing = Path("no/such/folder/");
  for (const char* option : {"--report", "--histogram", "--plot"}) {
    const std::string file = missing + (std::string(option) == "--report" ? "r.json" : "h.png");
    const ChildResult run = RunVRMonitor({"--headless", "--watch", "HeadPose", "--for", "100ms", option, file});
    EXPECT_EQ(run.status, 2) << option;
    const auto errors = Lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    // Refused before the run, like --dump and --snapshot, rather than found wrong at its end.
    EXPECT_EQ(errors[0].rfind(std::string("vrmonitor: ") + option + ": " + file + ": the folder", 0), 0u) << errors[0];
    EXPECT_EQ(run.out, "") << "nothing ran";
  }
}

// The lines of an SVG picture by the stroke of the group that draws each.
std::map<std::string, int> PolylinesByStroke(const std::string& svg) {
  std::map<std::string, int> lines;
  std::string stroke;
  for (std::size_t at = 0; (at = svg.find('<', at)) != std::string::npos; ++at) {
    if (svg.compare(at, 3, "<g ") == 0) {
      const std::size_t from = svg.find("stroke=\"", at);
      const std::size_t close = svg.find('>', at);
      stroke = from < close ? svg.substr(from + 8, 7) : "";
    } else if (svg.compare(at, 9, "<polyline") == 0) {
      ++lines[stroke];
    }
  }
  return lines;
}

// --plot draws the watched type's values over the last seconds: one line for each value, in
// its lane's colour, as PNG or SVG.
TEST_F(StreamFigures, plotDrawsALineForEachValueOfTheWatchedType) {
  struct Case {
    const char* watch;
    const char* file;
    int values;
  };
  const Case cases[] = {{"HeadPose", "values.png", 7}, {"RightButtons", "values.svg", 0}, {"RightAxes", "axes.svg", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watch);
    const std::string file = Path(c.file);
    std::ostringstream out, err;
    ASSERT_EQ(RunMonitorCommand({"--headless", "--watch", c.watch, "--for", "600ms", "--plot", file}, out, err), 0)
        << err.str();
    // The lanes are the watched type's values as they arrived: the summary's sizes.
    const std::string watched = SummaryFields(out.str()).at("watched");
    int d = 0, i = 0, b = 0;
    ASSERT_EQ(std::sscanf(watched.c_str() + watched.find('(') + 1, "%dD %dI %dB", &d, &i, &b), 3) << watched;
    const int values = d + i + b;
    ASSERT_GT(values, 0);
    if (c.values) {
      EXPECT_EQ(values, c.values);
    }
    if (std::string(c.file).ends_with(".svg")) {
      const std::string text = Read(file);
      ASSERT_NE(text.find("<svg"), std::string::npos);
      EXPECT_NE(text.find(c.watch), std::string::npos) << "titled";
      const auto lines = PolylinesByStroke(text);
      for (int lane = 0; lane < values; ++lane) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(lines.count(QORValuesPicture::LaneColor(lane).name().toStdString()), 1u);
        EXPECT_EQ(lines.at(QORValuesPicture::LaneColor(lane).name().toStdString()), 1) << "one line a value";
      }
      EXPECT_EQ(lines.count(QORValuesPicture::LaneColor(values).name().toStdString()), 0u) << "no more lines";
      continue;
    }
    const QImage image(QString::fromStdString(file));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), QORValuesPicture::Width);
    EXPECT_EQ(image.height(), QORValuesPicture::HeightFor(values));
    // Each lane's colour is drawn, within its own lane, right of the labels.
    const int laneHeight = (image.height() - 64) / values;
    for (int lane = 0; lane < values; ++lane) {
      SCOPED_TRACE(lane);
      const QColor color = QORValuesPicture::LaneColor(lane);
      int pixels = 0;
      for (int y = 34 + lane * laneHeight; y < 34 + (lane + 1) * laneHeight; ++y)
        for (int x = 160; x < image.width(); ++x) {
          const QColor p = image.pixelColor(x, y);
          pixels += std::abs(p.red() - color.red()) + std::abs(p.green() - color.green()) +
                        std::abs(p.blue() - color.blue()) < 60;
        }
      EXPECT_GT(pixels, 20);
    }
  }
  // Nothing watched: the picture says so.
  std::ostringstream out, err;
  ASSERT_EQ(RunMonitorCommand({"--headless", "--for", "200ms", "--plot", Path("none.svg")}, out, err), 0) << err.str();
  EXPECT_NE(Read(Path("none.svg")).find("nothing watched"), std::string::npos);
}

// The summary in-process on the virtual clock, so that its table is known to the character,
// and the watched type's sizes come from what arrived, not from what was declared.
TEST_F(StreamFigures, summaryShowsTheLatestEventsSizesAndATableOfEveryStream) {
  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  QORTransactionTime::UseVirtualClock({2000, 0});
  ASSERT_TRUE(service.AddDriver(7, "Rig"));
  ASSERT_TRUE(service.AddEventType(7, QORVRDeviceEvent("Tracker", 7, 0, 0)));
  ASSERT_TRUE(service.AddEventType(7, QORVRDeviceEvent("Idle", 0, 1, 0)));
  QORDialogThread& loop = QORDialogThread::Get();
  auto* parent = new QORDialog(nullptr, "vrmonitor");
  auto* panel = new QORVRMonitorPanel(parent, "VRMonitor");
  ASSERT_TRUE(PanelScene(panel).ActivateEventLine("Tracker"));
  loop.RunUntilIdle();

  QORVRDeviceEvent integers("Tracker", 0, 3, 0);
  integers.Integers() = {3, 1, 0};
  for (int i = 0; i <= 10; ++i) {
    service.Push(integers);
    loop.RunUntilIdle();
    QORTransactionTime::AdvanceVirtualTime(10'000);
  }
  service.Push(QORVRDeviceEvent("Stray", 1, 0, 0));
  loop.RunUntilIdle();

  RunSummary summary;
  summary.Capture(service, panel, "Tracker");
  summary.CaptureStreams(service, "Tracker");
  std::ostringstream out;
  summary.Write(out);
  loop.RunCallback([panel] { panel->PressOK(); });
  loop.RunCallback([parent] { parent->RequestDelayedDestruction(); });
  loop.RunUntilIdle();
  QORTransactionTime::UseMonotonicClock();
  service.ResetCatalogue();

  const auto fields = SummaryFields(out.str());
  EXPECT_EQ(fields.at("watched"), "Tracker (0D 3I 0B)");
  EXPECT_EQ(fields.at("values").rfind("integers ", 0), 0u) << fields.at("values");
  const std::string table =
      "streams: 3 (intervals in ms, Hz over the run)\n"
      "    name       count       Hz      p50      p95      p99      max   stalls    drops\n"
      "  * Tracker       11    100.0    10.00    10.00    10.00    10.00        0        0\n"
      "    Idle           0        -        -        -        -        -        0        0\n"
      "    Stray          1        -        -        -        -        -        0        0\n";
  EXPECT_NE(out.str().find(table), std::string::npos) << out.str();
}
}  // namespace
