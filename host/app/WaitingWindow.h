#pragma once
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;

// What a window run shows before its panel opens: the source's lines for the person (where it
// listens, that it waits for a first message, how the listening goes), as standard error has
// them. Closing it ends the run (closed), as closing the panel's window does.
class WaitingWindow : public QWidget {
 public:
  explicit WaitingWindow(std::function<void()> closed);
  // A progress line takes the place of the one before it; every other line stays.
  void Show(const QString& line);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* label_;
  QStringList lines_;
  std::function<void()> closed_;
};
