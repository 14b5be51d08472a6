#pragma once
#include <QStringList>
#include <QWidget>

class QLabel;

// What a window run shows before its panel opens: the source's lines for the person (where it
// listens, that it waits for a first message, how the listening goes), as standard error has
// them. Closing it ends the run, as closing the panel's window does.
class WaitingWindow : public QWidget {
 public:
  WaitingWindow();
  // A progress line takes the place of the one before it; every other line stays.
  void Show(const QString& line);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* label_;
  QStringList lines_;
};
