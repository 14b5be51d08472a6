// The window's log pane as a person meets it: lines in order, newest at the bottom, bounded;
// the filter box taking patterns and substrings (and saying what is wrong with a bad
// pattern), pause, clear, and copy of the selected lines.
#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/QORLogPane.h"

namespace {

// What a log's writer would hand over, taken by the pane at its next frame.
struct Feed {
  std::vector<std::string> waiting;
  std::int64_t missed = 0;
  QORLogPane::Take Take() {
    return [this](std::vector<std::string>& lines, std::int64_t& gone) {
      for (auto& line : waiting) lines.push_back(std::move(line));
      waiting.clear();
      gone += missed;
      missed = 0;
    };
  }
};

std::string Line(int i, const std::string& address) {
  return "1798194325." + std::to_string(100000000 + i) + " 127.0.0.1:5000 " + address + " ,i " + std::to_string(i);
}

TEST(LogPane, filtersByPatternOrSubstringAmongTheLinesKept) {
  Feed feed;
  QORLogPane pane(feed.Take());
  feed.waiting = {Line(1, "/lights/1/value"), Line(2, "/lights/kitchen/value"), Line(3, "/lights/1/hue"),
                  "1798194325.000000004 127.0.0.1:5000 (not OSC: 5 bytes, empty)"};
  pane.Pull();
  ASSERT_EQ(pane.Shown().size(), 4);
  EXPECT_EQ(pane.Shown().back().toStdString(), "1798194325.000000004 127.0.0.1:5000 (not OSC: 5 bytes, empty)");

  pane.SetFilter(QStringLiteral("/lights/*/value"));
  EXPECT_EQ(pane.Shown(), (QStringList{QString::fromStdString(Line(1, "/lights/1/value")),
                                       QString::fromStdString(Line(2, "/lights/kitchen/value"))}));
  // Later lines pass the same filter.
  feed.waiting = {Line(5, "/lights/2/value"), Line(6, "/other")};
  pane.Pull();
  EXPECT_EQ(pane.Shown().size(), 3);
  EXPECT_EQ(pane.Shown().back().toStdString(), Line(5, "/lights/2/value"));

  pane.SetFilter(QStringLiteral("hue"));  // no pattern characters: a substring of the address
  EXPECT_EQ(pane.Shown(), QStringList{QString::fromStdString(Line(3, "/lights/1/hue"))});

  // A malformed pattern keeps the filter as it was and says why.
  pane.SetFilter(QStringLiteral("/lights/[1"));
  EXPECT_TRUE(pane.FilterError().contains(QStringLiteral("never closed"))) << pane.FilterError().toStdString();
  EXPECT_EQ(pane.Shown().size(), 1);
  pane.SetFilter(QString());
  EXPECT_TRUE(pane.FilterError().isEmpty());
  EXPECT_EQ(pane.Shown().size(), 6);
}

TEST(LogPane, keepsTheNewestLinesPausesClearsAndCopiesTheSelection) {
  Feed feed;
  QORLogPane pane(feed.Take());
  for (int i = 0; i < QORLogPane::MaxLines + 500; ++i) feed.waiting.push_back(Line(i, "/a"));
  pane.Pull();
  ASSERT_EQ(pane.Shown().size(), QORLogPane::MaxLines);
  EXPECT_EQ(pane.Shown().front().toStdString(), Line(500, "/a"));
  EXPECT_EQ(pane.Shown().back().toStdString(), Line(QORLogPane::MaxLines + 499, "/a"));

  pane.SetPaused(true);
  feed.waiting = {Line(-1, "/paused")};
  pane.Pull();
  EXPECT_EQ(pane.Shown().back().toStdString(), Line(QORLogPane::MaxLines + 499, "/a"));
  pane.SetPaused(false);

  pane.Clear();
  EXPECT_TRUE(pane.Shown().isEmpty());
  feed.waiting = {Line(1, "/x"), Line(2, "/y"), Line(3, "/z")};
  pane.Pull();
  QItemSelectionModel* selection = pane.GetView()->selectionModel();
  const QAbstractItemModel* model = pane.GetView()->model();
  // Selected out of order: copied in the log's order.
  selection->select(model->index(2, 0), QItemSelectionModel::Select);
  selection->select(model->index(0, 0), QItemSelectionModel::Select);
  EXPECT_EQ(pane.SelectedText().toStdString(), Line(1, "/x") + "\n" + Line(3, "/z"));
  pane.Copy();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), Line(1, "/x") + "\n" + Line(3, "/z") + "\n");
}

}  // namespace
