#pragma once
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;

// What a window run shows before its panel opens: the source's lines for the person (where it
// listens, that it waits for a first message), as standard error has them, and under them the
// latest line of how the listening goes, each new one in the place of the one before. The
// window grows to hold its text as lines come (it never shrinks under a person's eyes, nor
// past most of the screen, where the lines wrap instead). Closing it ends the run (closed), as
// closing the panel's window does.
class WaitingWindow : public QWidget {
 public:
  explicit WaitingWindow(std::function<void()> closed);
  // A progress line ("listening: ...") takes the place of the one before it; every other line stays.
  void Show(const QString& line);

  QLabel* GetLines() const { return label_; }
  QLabel* GetProgress() const { return progress_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Fit();

  QLabel* label_;
  QLabel* progress_;
  QStringList lines_;
  std::function<void()> closed_;
};
