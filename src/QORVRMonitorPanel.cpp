/*
 * Shows the catalogue of drivers and event types, lets one event type be watched at a time, and
 * graphs the time between its events. The constructor builds the graph, blocks and entries;
 * AskForEvent moves the subscription to the clicked entry; MotionCallback then shows the newest
 * values and passes each interval to AddPerfPoint. graphValues keeps the raw intervals and
 * graphPoints their drawn heights, so that the curve can be rescaled when an extreme moves. In
 * both extremes and samples, -1 means nothing yet.
 */
#include "QORVRMonitorPanel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QOR2DCustomRep.h"
#include "vis/QOR2DPolylineGP.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "vis/QORNavigation2DViewer.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRManager.h"
#include "QORVRMonitorEvent.h"
#include "QORVRMonitorStyle.h"
#include "vr/QORVRNotification.h"

namespace {
constexpr int DialogStyle = 1024;
constexpr int ViewerStyle = 786432;

// One value of the doubles line: in single precision, tiny magnitudes shown as 0, "%7.2f".
// A double beyond the single-precision range cannot be converted to float; it shows as an
// infinity of its sign, and a NaN as nan.
void AppendDouble(QORUnicodeString& line, double value) {
  QORUnicodeString field;
  if (std::isnan(value)) {
    field.BuildFromNum(std::numeric_limits<double>::quiet_NaN(), "%7.2f");
  } else if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    field.BuildFromNum(std::copysign(std::numeric_limits<double>::infinity(), value), "%7.2f");
  } else {
    float single = static_cast<float>(value);
    // Without this a tiny negative value such as -1e-20 would print as -0.00.
    if (std::fabs(single) < 1e-14f) single = 0;
    field.BuildFromNum(static_cast<double>(single), "%7.2f");
  }
  line.Append(field);
}

QORUnicodeString JoinInts(const int* values, int count) {
  QORUnicodeString line;
  QORUnicodeString field;
  for (int i = 0; i < count; ++i) {
    if (i > 0) line.Append(",");
    line.Append(field.BuildFromNum(values[i], "%d"));
  }
  return line;
}

// (new - last) in whole milliseconds, microseconds truncated toward zero. Worked in 64 bits so
// that stamps more than about 24 days apart do not overflow, then clamped to the int range.
int IntervalMilliseconds(const QORTimeValue& last, const QORTimeValue& now) {
  // The microseconds are truncated before the seconds are added: from 10 s 900000 us to 12 s
  // 100500 us gives -799500 / 1000 = -799, plus 2000, so 1201 ms.
  const std::int64_t ms =
      (static_cast<std::int64_t>(now.microseconds) - last.microseconds) / 1000 +
      (static_cast<std::int64_t>(now.seconds) - last.seconds) * 1000;
  if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (ms < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(ms);
}
}  // namespace

// An entry already in the list is ignored, so OKCB asks for each entry's destruction once. spare
// counts the free places at the end of storage; when none is left the array doubles, its capacity
// going 1, 2, 4, 8.
void QORVRMonitorPanel::ItemList::Append(QORVRMonitorEvent* entry) {
  if (!members.insert(entry).second) return;
  if (spare == 0) {
    const int grown = count == 0 ? 1 : count;
    auto** larger = new QORVRMonitorEvent*[static_cast<size_t>(count + grown)];
    if (count > 0) std::memcpy(larger, storage, sizeof(QORVRMonitorEvent*) * static_cast<size_t>(count));
    delete[] storage;
    storage = larger;
    spare = grown;
  }
  storage[count++] = entry;
  --spare;
}

QORVRMonitorPanel::QORVRMonitorPanel(QORDialog* parent, const QORString& name)
    : QORDlgDialog(parent, name, DialogStyle),
      itemList(),
      transactionTime(),
      lastEventTime(),
      sampleCount(60),
      originX(90),
      originY(-50),
      minValue(-1),
      maxValue(-1),
      modelRep(nullptr),
      viewer(nullptr),
      dispatcher(nullptr),
      graphPoints(nullptr),
      graphValues(nullptr),
      selectedItem(nullptr),
      minLabel(nullptr),
      maxLabel(nullptr),
      eventInfoRep(nullptr),
      doublesLabel(nullptr),
      integersLabel(nullptr),
      booleansLabel(nullptr),
      prototypeShown(0),
      timingState(-1),
      callbackId(0) {
  viewer = new QORNavigation2DViewer(this, "VRMonitor", ViewerStyle, 800, 400, 0);
  Attach4Sides(viewer);

  if (QOR2DViewpoint* viewpoint = viewer->GetMain2DViewpoint())
    viewpoint->SetOrigin(QORMathPoint2Df(originX, originY));

  SetOKTitle("Close");
  AddAnalyseNotificationCB(this, GetDiaOKNotification(), &QORVRMonitorPanel::OKCB, nullptr);

  modelRep = new QOR2DBagRep;
  viewer->AddRep(modelRep);

  if (QOR2DViewpoint* viewpoint = viewer->GetMain2DViewpoint())
    viewpoint->SetOrigin(QORMathPoint2Df(originX, originY + 10));

  DrawGraph(originX, originY);
  DrawEventInfo(QORUnicodeString(""), 0);
  // The dispatcher has to exist before DrawBrokerInfo, which draws nothing without one. Likewise
  // modelRep is made before the entries, which attach their groups to it as they are constructed.
  dispatcher = new QORVRDispatcherOnIdle;
  EnumVRDevices();
  DrawBrokerInfo();
  viewer->Draw();
}

QORVRMonitorPanel::~QORVRMonitorPanel() {
  // Only what the panel holds by value: the entries went to delayed destruction in OKCB.
  delete[] itemList.storage;
  itemList.storage = nullptr;
}

// Closes the panel. The members are nulled as they are released, so that AskForEvent and the
// drawing methods, which test them, do nothing if called before the delayed destruction happens.
void QORVRMonitorPanel::OKCB(QORCommand*, QORNotification*, void*) {
  delete[] graphPoints;
  graphPoints = nullptr;
  delete[] graphValues;
  graphValues = nullptr;

  // Releasing the dispatcher ends every delivery to MotionCallback.
  if (dispatcher) {
    dispatcher->Release();
    dispatcher = nullptr;
  }

  for (int i = 0; i < itemList.count && itemList.storage[i]; ++i) itemList.storage[i]->RequestDelayedDestruction();

  if (modelRep) {
    modelRep->Destroy();
    modelRep = nullptr;
  }
  if (viewer) {
    viewer->RequestDelayedDestruction();
    viewer = nullptr;
  }
  RequestDelayedDestruction();
}

QOR2DBagRep* QORVRMonitorPanel::GetModelRep() { return modelRep; }

QORNavigation2DViewer* QORVRMonitorPanel::GetViewer() { return viewer; }

// ---- interval graph

float QORVRMonitorPanel::MapInterval(float value) const {
  // Maps minValue to originY and maxValue to 0, which is 50 above the axis because originY is -50.
  // With extremes 10 and 30, an interval of 20 gives 50 - 75 = -25, halfway up. The extremes must
  // differ, or this divides by zero.
  return (originY * value) / (minValue - maxValue) - (originY * maxValue) / (minValue - maxValue);
}

void QORVRMonitorPanel::DrawGraph(float x, float y) {
  if (!modelRep) return;
  const QORGraphicAttributeSet frameAttributes = QORVRMonitorStyle::FrameAttributes();

  const float frame[] = {x, y + 55, x, y, x + 100, y};
  auto* frameRep = new QOR2DCustomRep(new QOR2DPolylineGP(frame, 3, 1), &frameAttributes);
  frameRep->SetBoundingElement(QOR2DBoundingBox(x, x + 100, y, y + 55));
  modelRep->AddChild(frameRep);

  const float up[] = {x - 2, y + 53, x, y + 55, x + 2, y + 53};
  auto* upRep = new QOR2DCustomRep(new QOR2DPolylineGP(up, 3, 1), &frameAttributes);
  upRep->SetBoundingElement(QOR2DBoundingBox(x - 2, x + 2, y + 53, y + 55));
  modelRep->AddChild(upRep);

  const float right[] = {x + 98, y + 2, x + 100, y, x + 98, y - 2};
  auto* rightRep = new QOR2DCustomRep(new QOR2DPolylineGP(right, 3, 1), &frameAttributes);
  rightRep->SetBoundingElement(QOR2DBoundingBox(x + 98, x + 100, y - 2, y + 2));
  modelRep->AddChild(rightRep);

  graphPoints = new float[static_cast<size_t>(2 * sampleCount)];
  graphValues = new float[static_cast<size_t>(sampleCount)];
  // The samples span the axis with one step fewer than there are points: 60 points are 100 / 59
  // apart, from originX to originX + 100.
  const float step = 100.0f / static_cast<float>(sampleCount - 1);
  for (int i = 0; i < sampleCount; ++i) {
    graphPoints[2 * i] = step * static_cast<float>(i) + originX;
    graphPoints[2 * i + 1] = originY;
    graphValues[i] = -1;
  }

  const QORGraphicAttributeSet curveAttributes = QORVRMonitorStyle::CurveAttributes();
  // The curve is built on graphPoints itself. AddPerfPoint and UpdateTimeStamps later change the
  // heights in that array, and nothing hands the curve new points.
  auto* curveRep = new QOR2DCustomRep;
  curveRep->AddGP(new QOR2DPolylineGP(graphPoints, sampleCount, 0), &curveAttributes);
  curveRep->SetBoundingElement(QOR2DBoundingBox(x, x + 100, y, y + 50));
  modelRep->AddChild(curveRep);
}

// The first interval only sets the maximum and the second only the minimum, whichever is larger;
// neither is plotted. Later ones move the extreme they pass. After 12 and 20 the extremes are max
// 12, min 20; then 15 moves both to 15 and is not plotted, as there is no range to scale by; then
// 18 raises the maximum and becomes the first point.
void QORVRMonitorPanel::AddPerfPoint(float value) {
  if (maxValue == -1) {
    maxValue = value;
    UpdateTimeStamps();
    return;
  }
  if (minValue == -1) {
    minValue = value;
    UpdateTimeStamps();
    return;
  }
  if (value > maxValue) {
    maxValue = value;
    UpdateTimeStamps();
    UpdateGraph(minValue, maxValue, originX, originY);
  }
  if (minValue > value) {
    minValue = value;
    UpdateTimeStamps();
    UpdateGraph(minValue, maxValue, originX, originY);
  }
  if (maxValue == minValue || !graphPoints || !graphValues) return;

  // The samples move one place left and the oldest falls out. Only heights and raw values move;
  // the x coordinates stay as DrawGraph set them.
  for (int i = 0; i < sampleCount - 1; ++i) {
    graphPoints[2 * i + 1] = graphPoints[2 * (i + 1) + 1];
    graphValues[i] = graphValues[i + 1];
  }
  if (minValue - maxValue != 0) graphPoints[2 * (sampleCount - 1) + 1] = MapInterval(value);
  graphValues[sampleCount - 1] = value;
}

void QORVRMonitorPanel::UpdateTimeStamps() {
  // Recomputes the heights from the raw intervals after an extreme has moved, so that old and new
  // points share one scale. Unused samples stay on the axis.
  if (maxValue == minValue || !graphPoints || !graphValues || maxValue == -1 || minValue == -1) return;
  for (int i = 0; i < sampleCount; ++i) {
    if (graphValues[i] == -1)
      graphPoints[2 * i + 1] = originY;
    else if (minValue - maxValue != 0)
      graphPoints[2 * i + 1] = MapInterval(graphValues[i]);
  }
}

void QORVRMonitorPanel::UpdateGraph(float minimum, float maximum, float x, float y) {
  if (!modelRep) return;
  // The labels sit at the heights MapInterval gives the two extremes. Each old one leaves the
  // model before it is destroyed, so the model never holds a dead child.
  if (minLabel) {
    modelRep->RemoveChild(minLabel);
    minLabel->Destroy();
    minLabel = nullptr;
  }
  if (maxLabel) {
    modelRep->RemoveChild(maxLabel);
    maxLabel->Destroy();
    maxLabel = nullptr;
  }

  QORUnicodeString text;
  text.BuildFromNum(static_cast<double>(minimum), "%g").Append(" ms");
  minLabel = QORVRMonitorStyle::MakeLabel(x - 15, y, text, QORVRMonitorStyle::PlainStyle);
  minLabel->SetBoundingElement(QORVRMonitorStyle::LabelBox(x - 15, y, text));
  modelRep->AddChild(minLabel);

  text.BuildFromNum(static_cast<double>(maximum), "%g").Append(" ms");
  maxLabel = QORVRMonitorStyle::MakeLabel(x - 15, y + 50, text, QORVRMonitorStyle::PlainStyle);
  maxLabel->SetBoundingElement(QORVRMonitorStyle::LabelBox(x - 15, y + 50, text));
  modelRep->AddChild(maxLabel);

  if (viewer) viewer->Draw();
}

// ---- catalogue

void QORVRMonitorPanel::EnumVRDevices() {
  QORVRManager manager;
  QORRawCollint drivers = manager.GetDeviceDriverList();
  // y runs on through all drivers, 5 down per line: a driver with two events takes 0, -5 and -10,
  // and the next driver starts at -15. The lists count from 1.
  float y = 0;
  for (int d = 1; d <= drivers.Size(); ++d) {
    const int id = drivers[d];
    float driverAt[2] = {0, y};
    itemList.Append(new QORVRMonitorEvent(this, nullptr, driverAt, id));
    y -= 5;
    QORListValQORVRDeviceEvent events = manager.GetEventList(id);
    for (int e = 1; e <= events.Size(); ++e) {
      float eventAt[2] = {5, y};
      itemList.Append(new QORVRMonitorEvent(this, events[e], eventAt, id));
      y -= 5;
    }
  }
}

// ---- subscription

void QORVRMonitorPanel::AskForEvent(QORVRMonitorEvent* entry) {
  if (!dispatcher || !entry || !viewer) return;
  QORVRDeviceEvent* event = entry->GetDeviceEvent();
  if (!event) return;

  // Ends the current subscription and wipes its graph, so that intervals of two event types never
  // mix. With timingState at -1 the next event only starts the clock, and the gap between the
  // subscriptions is not counted as an interval.
  if (callbackId != 0) {
    dispatcher->RemoveDeviceCallback(callbackId);
    callbackId = 0;
    timingState = -1;
    minValue = -1;
    maxValue = -1;
    if (graphPoints && graphValues) {
      for (int i = 0; i < sampleCount; ++i) {
        graphPoints[2 * i + 1] = originY;
        graphValues[i] = -1;
      }
    }
  }

  // The old entry must be dimmed before the new one is lit: both calls rebuild the event block,
  // and in the other order it would end up without the broker lines.
  if (selectedItem) selectedItem->Highlight(0);

  // Activating the selected entry again switches it off; the subscription has already ended above.
  if (entry == selectedItem) {
    selectedItem = nullptr;
    viewer->Draw();
    return;
  }

  QORListValQORVRDeviceEvent wanted;
  wanted.Append(event);
  callbackId = dispatcher->AddDeviceCallback(this, &wanted, &QORVRMonitorPanel::MotionCallback, nullptr);
  selectedItem = entry;
  entry->Highlight(1);
  viewer->Draw();
}

// ---- information blocks

// An information block: its title at (x, y), then the host line and the port line below it,
// each only when there is something to show; a missing host line leaves the port line in place.
static void DrawInfoBlock(QOR2DBagRep* group, float x, float y, const char* title, float titleWidth,
                   const QORUnicodeString& host, int port) {
  QOR2DAnnotationTextRep* heading = QORVRMonitorStyle::MakeLabel(x, y, title, QORVRMonitorStyle::TitleStyle);
  heading->SetBoundingElement(QOR2DBoundingBox(x, titleWidth, y, 5));
  group->AddChild(heading);

  auto line = [&](const QORUnicodeString& text, float at) {
    QOR2DAnnotationTextRep* label = QORVRMonitorStyle::MakeLabel(x, at, text, QORVRMonitorStyle::PlainStyle);
    label->SetBoundingElement(QORVRMonitorStyle::LabelBox(x, at, text));
    group->AddChild(label);
  };
  if (host.GetLengthInChar() > 0) {
    QORUnicodeString text("HostName : ");
    line(text.Append(host), y - 5);
  }
  if (port > 0) {
    QORUnicodeString number;
    QORUnicodeString text("PortID : ");
    line(text.Append(number.BuildFromNum(port, "%d")), y - 10);
  }
}

// This block is drawn once, by the constructor, and ends with the model.
void QORVRMonitorPanel::DrawBrokerInfo() {
  if (!dispatcher || !modelRep) return;
  QORVRManager manager;
  // The title widths are the label estimate worked out for the two titles.
  DrawInfoBlock(modelRep, originX + 55, originY - 15, "Broker Infos", 48, manager.GetBrokerHost(),
                manager.GetBrokerPort());
}

// Replaces the whole event block. The value labels are children of the old block, so their
// pointers are cleared with it; otherwise the next delivery would try to remove labels from a
// block they never belonged to. Clearing prototypeShown makes that delivery write the prototype
// line again.
void QORVRMonitorPanel::DrawEventInfo(QORUnicodeString hostName, int port) {
  if (eventInfoRep && modelRep) {
    prototypeShown = 0;
    modelRep->RemoveChild(eventInfoRep);
    eventInfoRep->Destroy();
    eventInfoRep = nullptr;
    doublesLabel = nullptr;
    integersLabel = nullptr;
    booleansLabel = nullptr;
  }
  eventInfoRep = new QOR2DBagRep;
  DrawInfoBlock(eventInfoRep, originX + 5, originY - 15, "Event Infos", 44, hostName, port);
  if (modelRep) modelRep->AddChild(eventInfoRep);
}

// ---- live readout

void QORVRMonitorPanel::MotionCallback(char*, void*, QORNotification* notification, void*, int) {
  if (!notification) return;
  auto* delivery = static_cast<QORVRNotification*>(notification);
  QORVRDeviceEvent* oldest = delivery->Oldest();
  if (!oldest) return;

  const float anchorX = originX + 5;
  const float anchorY = originY - 35;

  // Written once for each event block, from the oldest event's sizes: 3 doubles, 2 integers and 1
  // boolean read "Prototype : 3D 2I 1B".
  if (eventInfoRep && prototypeShown == 0) {
    prototypeShown = 1;
    QORUnicodeString number;
    QORUnicodeString text("Prototype : ");
    text.Append(number.BuildFromNum(oldest->GetDoubleSize(), "%d")).Append("D ");
    text.Append(number.BuildFromNum(oldest->GetIntegerSize(), "%d")).Append("I ");
    text.Append(number.BuildFromNum(oldest->GetBooleanSize(), "%d")).Append("B");
    QOR2DAnnotationTextRep* line = QORVRMonitorStyle::MakeLabel(anchorX, anchorY, text, QORVRMonitorStyle::PlainStyle);
    line->SetBoundingElement(QORVRMonitorStyle::LabelBox(anchorX, anchorY, text));
    eventInfoRep->AddChild(line);
  }

  // The value lines of one event, in place of the ones shown before.
  auto showValues = [&](const QORVRDeviceEvent& event) {
    if (eventInfoRep) {
      for (QOR2DAnnotationTextRep** label : {&doublesLabel, &integersLabel, &booleansLabel}) {
        if (!*label) continue;
        eventInfoRep->RemoveChild(*label);
        (*label)->Destroy();
      }
    }
    doublesLabel = integersLabel = booleansLabel = nullptr;

    // Kinds without values take no line, so the ones after them move up: an event with only
    // integers and booleans shows them at -90 and -95.
    float y = anchorY - 5;
    // A line that no group would hold could never be ended: without an event block none is drawn.
    auto drawLine = [&](const QORUnicodeString& text) -> QOR2DAnnotationTextRep* {
      if (!eventInfoRep) return nullptr;
      QOR2DAnnotationTextRep* line = QORVRMonitorStyle::MakeLabel(anchorX, y, text, QORVRMonitorStyle::PlainStyle);
      line->SetBoundingElement(QORVRMonitorStyle::LabelBox(anchorX, y, text));
      eventInfoRep->AddChild(line);
      return line;
    };

    if (event.GetDoubleSize() > 0) {
      QORUnicodeString text;
      const double* values = event.GetDoubleValue();
      for (int i = 0; i < event.GetDoubleSize(); ++i) {
        if (i > 0) text.Append(",");
        AppendDouble(text, values[i]);
      }
      doublesLabel = drawLine(text);
      y -= 5;
    }
    if (event.GetIntegerSize() > 0) {
      integersLabel = drawLine(JoinInts(event.GetIntegerValue(), event.GetIntegerSize()));
      y -= 5;
    }
    if (event.GetBooleanSize() > 0) booleansLabel = drawLine(JoinInts(event.GetBooleanValue(), event.GetBooleanSize()));
  };

  // Every event of the delivery adds its interval, but only the newest one's values stay on show:
  // the lines are made for it alone, not made and ended again for each older one.
  int left = delivery->Size();
  for (QORVRDeviceEvent* event = delivery->Current(); event; event = delivery->Newer()) {
    if (--left == 0) showValues(*event);

    // The clock is read here, as each event is handled, not taken from the event. Within one
    // delivery an interval therefore measures the handling of the event before, and only between
    // deliveries does it include the wait.
    QORTransactionTime::SetNewTransactionTime();
    // The first event after subscribing only gives a starting time, so n events make n - 1
    // intervals. A first delivery of three events makes two, which set the extremes and plot
    // nothing.
    if (timingState == -1) {
      transactionTime.GetTransactionTime(lastEventTime, nullptr);
      timingState = 1;
    } else {
      QORTimeValue now;
      transactionTime.GetTransactionTime(now, nullptr);
      AddPerfPoint(static_cast<float>(IntervalMilliseconds(lastEventTime, now)));
      if (viewer) viewer->Draw();
      lastEventTime = now;
    }
  }
}
