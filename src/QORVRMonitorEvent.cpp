/*
 * Draws one line of the monitor's catalogue and, for an event line, makes it clickable. The
 * constructor builds the label inside a group, hangs the group in the panel's model and attaches a
 * selector to it; activating that selector reaches ActivateCB, which passes the entry to the
 * panel. The panel answers by calling Highlight, which swaps the label and has the panel rebuild
 * its event block.
 */
#include "QORVRMonitorEvent.h"

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QORManipulator.h"
#include "vr/QORVRDeviceEvent.h"
#include "vr/QORVRManager.h"
#include "QORVRMonitorPanel.h"
#include "QORVRMonitorStyle.h"

QORVRMonitorEvent::QORVRMonitorEvent(QORVRMonitorPanel* owner, QORVRDeviceEvent* event, float* where, int driver)
    : QORCommand(nullptr, QORString()),
      selector(nullptr),
      itemRep(nullptr),
      panel(owner),
      driverId(driver),
      deviceEvent(nullptr),
      position{where ? where[0] : 0.0f, where ? where[1] : 0.0f} {
  if (event) deviceEvent = new QORVRDeviceEvent(event);

  if (!deviceEvent) {
    QORVRManager manager;
    QORUnicodeString text(manager.GetDeviceDriverName(driverId).CastToCharPtr());
    itemRep = new QOR2DBagRep;
    QOR2DAnnotationTextRep* label =
        QORVRMonitorStyle::MakeLabel(position[0], position[1], text, QORVRMonitorStyle::OutlinedStyle);
    label->SetColor(255);
    label->SetColorRGBA(250, 125, 0, 255);
    label->SetBoundingElement(QORVRMonitorStyle::LabelBox(position[0], position[1], text));
    itemRep->AddChild(label);
  } else {
    QORUnicodeString text(deviceEvent->GetEventName().CastToCharPtr());
    itemRep = new QOR2DBagRep;
    QOR2DAnnotationTextRep* label =
        QORVRMonitorStyle::MakeLabel(position[0], position[1], text, QORVRMonitorStyle::PlainStyle);
    itemRep->SetBoundingElement(QORVRMonitorStyle::LabelBox(position[0], position[1], text));
    itemRep->AddChild(label);
  }

  if (itemRep && panel && panel->GetModelRep()) panel->GetModelRep()->AddChild(itemRep);

  // A driver line gets no selector, so it cannot be activated, and Highlight ignores it for want
  // of an event.
  if (deviceEvent) {
    selector = new QORManipulator(this, "Selector", itemRep, nullptr);
    AddAnalyseNotificationCB(selector, QORManipulator::GetQORActivate(), &QORVRMonitorEvent::ActivateCB, nullptr);
  }
}

// The callback comes off before the selector is let go, since the selector's destruction is
// delayed and may come after this entry is gone. The group is only forgotten here: the panel's
// tree ends it.
QORVRMonitorEvent::~QORVRMonitorEvent() {
  if (selector) {
    RemoveAnalyseNotificationCB(selector, QORManipulator::GetQORActivate(), nullptr);
    selector->RequestDelayedDestruction();
  }
  itemRep = nullptr;
  panel = nullptr;
  selector = nullptr;
  delete deviceEvent;
  deviceEvent = nullptr;
}

QORVRDeviceEvent* QORVRMonitorEvent::GetDeviceEvent() { return deviceEvent; }

void QORVRMonitorEvent::ActivateCB(QORCommand*, QORNotification*, void*) {
  if (deviceEvent && panel) panel->AskForEvent(this);
}

void QORVRMonitorEvent::Highlight(int state) {
  if (!deviceEvent || !panel) return;
  QORUnicodeString text(deviceEvent->GetEventName().CastToCharPtr());

  // The group holds just the one label, so the first child is the line to replace. The group
  // itself stays, because the selector was built on it.
  if (itemRep) {
    const auto& children = itemRep->GetChildren();
    if (!children.empty() && children.front()) {
      QORRep* previous = children.front();
      itemRep->RemoveChild(previous);
      previous->Destroy();
    }
    QOR2DAnnotationTextRep* label;
    if (state == 1) {
      label = QORVRMonitorStyle::MakeLabel(position[0], position[1], text, QORVRMonitorStyle::OutlinedStyle);
      label->SetColor(255);
      label->SetColorRGBA(250, 0, 0, 255);
    } else {
      label = QORVRMonitorStyle::MakeLabel(position[0], position[1], text, QORVRMonitorStyle::PlainStyle);
    }
    itemRep->AddChild(label);
    itemRep->SetBoundingElement(QORVRMonitorStyle::LabelBox(position[0], position[1], text));
  }

  if (state == 1) {
    QORVRManager manager;
    const int port = manager.GetBrokerPort();
    panel->DrawEventInfo(manager.GetBrokerHost(), port);
  } else {
    panel->DrawEventInfo(QORUnicodeString(""), 0);
  }
}
