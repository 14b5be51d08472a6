#pragma once
#include <QtGlobal>

#include <memory>
#include <string>

class QApplication;

// The Qt application a live run drives: the process's own if it has one (tests make theirs),
// else one made here and ended with the scope. While the scope lasts, Qt's diagnostics go
// through the program's own filter: chatter and the warnings that say nothing about the run stay
// quiet, any other warning reaches standard error as one escaped line of the program's.
class ApplicationScope {
 public:
  ApplicationScope();
  ~ApplicationScope();
  ApplicationScope(const ApplicationScope&) = delete;
  ApplicationScope& operator=(const ApplicationScope&) = delete;

  // False, with a one-line reason, when the process's application cannot show widgets.
  // headless: an application made here needs no display.
  bool Open(bool headless, std::string* error);

 private:
  std::unique_ptr<QApplication> owned_;
  QtMessageHandler previousHandler_ = nullptr;
};
