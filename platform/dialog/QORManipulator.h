#pragma once
#include "QORCommand.h"

class QORRep;

// Turns a person's activation of a representation into a notification of type GetQORActivate,
// sent by the manipulator. The manipulator does not own the representation; destroying either
// detaches the two.
class QOR_FRAMEWORK_API QORManipulator : public QORCommand {
 public:
  QORManipulator(QORCommand* owner, const QORString& name, QORRep* rep, void* mediator);
  ~QORManipulator() override;

  static const char* GetQORActivate();

  QORRep* GetRep() const { return rep_; }
  // What the front end does when the person activates the representation.
  void Activate();

 private:
  friend class QORRep;
  QORRep* rep_;
};
