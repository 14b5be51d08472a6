#pragma once
#include "dialog/QORCommand.h"

class QOR2DBagRep;
class QORManipulator;
class QORVRDeviceEvent;
class QORVRMonitorPanel;

// One line of the panel's device catalogue: a driver line (no event, not selectable) or an
// event line, which carries its own copy of the event type and a selector that turns a
// person's activation of the line into a call of the panel's AskForEvent.
//
// The entry owns its copy of the event (deleted with the entry) and its selector (handed to
// delayed destruction with the entry). Its group belongs to the panel's graphics tree and ends
// with it. The panel hands the entry to delayed destruction when it closes.
class QORVRMonitorEvent : public QORCommand {
 public:
  QORVRMonitorEvent(QORVRMonitorPanel* panel, QORVRDeviceEvent* event, float* position, int driverId);
  ~QORVRMonitorEvent() override;

  QORVRDeviceEvent* GetDeviceEvent();
  void ActivateCB(QORCommand* command, QORNotification* notification, void* data);
  // State 1 draws the line selected (red, outlined) and shows the broker in the event block;
  // any other state draws it plain and empties the event block.
  void Highlight(int state);

 private:
  QORManipulator* selector;
  QOR2DBagRep* itemRep;
  QORVRMonitorPanel* panel;
  int driverId;
  QORVRDeviceEvent* deviceEvent;
  float position[2];
};
