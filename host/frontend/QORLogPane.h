#pragma once
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osc/QOROscPattern.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QTimer;

// The window's message log: the log's text lines as they arrive, newest at the bottom, with
// pause, clear, copy of the selected lines and a filter box (text holding any of *?[]{} is an
// OSC address pattern matched against each line's address, other text a substring of it). It
// keeps the newest MaxLines lines, filtered or not, so that a filter changed later shows what
// it matches among them.
//
// Lines come from take, called on the GUI thread every FrameMs: what arrived since the last
// call, and how many lines were let go before the pane could take them. The pane appends them
// as one batch, so that a flood costs one update of the view a batch, never a wait on the
// thread that makes them. Lives on the GUI thread.
class QORLogPane : public QWidget {
 public:
  static constexpr int MaxLines = 10000;
  static constexpr int FrameMs = 100;
  // Its object name, to find it in a window (the project's widgets carry no meta-object).
  static constexpr const char* ObjectName = "messageLog";
  using Take = std::function<void(std::vector<std::string>& lines, std::int64_t& missed)>;

  explicit QORLogPane(Take take, QWidget* parent = nullptr);
  ~QORLogPane() override;

  // Takes what waits now (the frame timer does this by itself).
  void Pull();
  void SetFilter(const QString& text);
  void SetPaused(bool paused);
  void Clear();
  // The selected lines, oldest first, one a line; also put on the clipboard by Copy.
  QString SelectedText() const;
  void Copy();

  QStringList Shown() const;
  QString FilterError() const { return filterError_; }
  QListView* GetView() const { return view_; }
  QLineEdit* GetFilterBox() const { return filter_; }

 private:
  class Lines;
  class Painter;
  // A line as it came, made into text for the view only when a row of it is shown.
  struct Kept {
    std::string text;
    std::uint32_t addressAt = 0, addressLength = 0;  // in text; no length for what is not OSC
    std::int64_t sequence = 0;                       // its place among every line kept
    std::string_view Address() const { return std::string_view(text).substr(addressAt, addressLength); }
  };
  bool Matches(const Kept& line) const;
  void UpdateCount();

  Take take_;
  std::deque<Kept> kept_;
  Lines* model_ = nullptr;
  QListView* view_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QPushButton* pause_ = nullptr;
  QLabel* count_ = nullptr;
  QTimer* timer_ = nullptr;
  std::optional<QOROscPattern> pattern_;
  std::string substring_;
  QString filterError_;
  bool paused_ = false;
  std::int64_t sequence_ = 0;
  std::int64_t missed_ = 0;     // let go before the pane took them
  std::int64_t notShown_ = 0;   // came while paused
  std::vector<std::string> batch_;
};
