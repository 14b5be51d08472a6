#pragma once
#include <cstdint>

#include "dialog/QORCommand.h"

class QORRep;

// Turns a person's activation of a representation into a notification of type GetQORActivate,
// sent by the manipulator. The manipulator does not own the representation; destroying either
// detaches the two.
//
// Each manipulator has a handle, a number never given to another, by which a front end that
// keeps a copy of the tree (a picture painted on another thread) names it and finds it again on
// the dialog thread, where a handle whose manipulator has since gone finds nothing.
class QOR_FRAMEWORK_API QORManipulator : public QORCommand {
 public:
  using Handle = std::uint64_t;
  static constexpr Handle NoHandle = 0;

  QORManipulator(QORCommand* owner, const QORString& name, QORRep* rep, void* mediator);
  ~QORManipulator() override;

  static const char* GetQORActivate();

  QORRep* GetRep() const { return rep_; }
  Handle GetHandle() const { return handle_; }
  // What the front end does when the person activates the representation.
  void Activate();

  // The live manipulator with that handle, or null. Dialog thread only, like making and
  // destroying manipulators.
  static QORManipulator* Find(Handle handle);

 private:
  friend class QORRep;
  QORRep* rep_;
  Handle handle_;
};
