// The window's log pane as a person meets it: lines in order, newest at the bottom, bounded;
// the filter box taking patterns and substrings (and saying what is wrong with a bad
// pattern), pause, clear, and copy of the selected lines.
#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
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

// Where a row's text lies in a picture of the view: the first and last columns, and the count,
// of the pixels that are not the row's background (its leftmost pixel, clear of the text).
struct Ink {
  int left = -1, right = -1, pixels = 0;
};
Ink InkOf(const QImage& image, const QRect& row) {
  Ink ink;
  const QRect inside = row.adjusted(0, 1, 0, -1) & image.rect();
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const QRgb background = image.pixel(inside.left(), y);
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (std::abs(qGray(pixel) - qGray(background)) < 64) continue;
      if (ink.left < 0 || x < ink.left) ink.left = x;
      ink.right = std::max(ink.right, x);
      ++ink.pixels;
    }
  }
  return ink;
}

// The pane paints its rows itself, each line laid out once: what it paints is what the style's
// own item painting gives, row for row (each line's text where the style puts it, the selected
// row's colours), the rows' lines having come and gone before (a filter, a clear, lines let go),
// and for a line the font's plain glyphs cannot set as well.
TEST(LogPane, paintsEachRowAsTheStylesItemPaintingDoes) {
  Feed feed;
  QORLogPane pane(feed.Take());
  pane.resize(700, 400);
  pane.show();
  for (int i = 0; i < 50; ++i) feed.waiting.push_back(Line(i, i % 2 ? "/odd" : "/even"));
  pane.Pull();
  pane.SetFilter("/odd");
  QCoreApplication::processEvents();
  pane.SetFilter("");
  pane.Clear();
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) lines.push_back(Line(i * 997, "/" + std::string(static_cast<size_t>(i * 3 + 1), 'w')));
  lines[5] = "1798194325.100000000 127.0.0.1:5000 /caf\xc3\xa9 ,s \"caf\xc3\xa9 \xe2\x86\x92 \xce\xa9\"";
  feed.waiting = lines;
  pane.Pull();
  QListView* view = pane.GetView();
  view->selectionModel()->select(view->model()->index(2, 0), QItemSelectionModel::Select);
  QCoreApplication::processEvents();

  const QImage ours = view->viewport()->grab().toImage();
  QAbstractItemDelegate* own = view->itemDelegate();
  QStyledItemDelegate style;
  view->setItemDelegate(&style);
  const QImage theirs = view->viewport()->grab().toImage();
  view->setItemDelegate(own);

  for (int row = 0; row < static_cast<int>(lines.size()); ++row) {
    SCOPED_TRACE(lines[static_cast<size_t>(row)]);
    const QRect rect = view->visualRect(view->model()->index(row, 0));
    const Ink mine = InkOf(ours, rect), wanted = InkOf(theirs, rect);
    ASSERT_GT(wanted.pixels, 0);
    EXPECT_NEAR(mine.left, wanted.left, 1);
    EXPECT_NEAR(mine.right, wanted.right, 2);
    EXPECT_NEAR(mine.pixels, wanted.pixels, wanted.pixels / 10 + 2);
    // The selection's colour fills the row's own background.
    EXPECT_EQ(ours.pixel(rect.left() + 1, rect.center().y()), theirs.pixel(rect.left() + 1, rect.center().y()));
  }

  // Its scroll bars are painted from a picture while they look the same: as the style paints
  // one, after a batch that left the handle where it was and after one that moved it.
  for (int batch : {0, 400, 0}) {
    for (int i = 0; i < batch; ++i) feed.waiting.push_back(Line(i, "/more"));
    pane.Pull();
    QCoreApplication::processEvents();
    QScrollBar* bar = view->verticalScrollBar();
    QScrollBar plain(Qt::Vertical);
    plain.setStyle(bar->style());
    plain.setRange(bar->minimum(), bar->maximum());
    plain.setPageStep(bar->pageStep());
    plain.setValue(bar->value());
    plain.resize(bar->size());
    SCOPED_TRACE(bar->maximum());
    EXPECT_EQ(bar->grab().toImage().convertToFormat(QImage::Format_RGB32),
              plain.grab().toImage().convertToFormat(QImage::Format_RGB32));
  }
}

}  // namespace
