#pragma once
#include <unordered_set>

#include "QORDlgDialog.h"
#include "QORTimeValue.h"
#include "QORTransactionTime.h"
#include "QORUnicodeString.h"

class QOR2DAnnotationTextRep;
class QOR2DBagRep;
class QORNavigation2DViewer;
class QORNotification;
class QORVRDispatcherOnIdle;
class QORVRMonitorEvent;

#if defined(_WIN32) && defined(QORVisVRMonitor_EXPORTS)
#define QOR_VRMONITOR_API __declspec(dllexport)
#elif defined(_WIN32)
#define QOR_VRMONITOR_API __declspec(dllimport)
#else
#define QOR_VRMONITOR_API __attribute__((visibility("default")))
#endif

// The module's marker: returns 1 and does nothing else.
extern "C" QOR_VRMONITOR_API int VELTRIKA_ZANT_INTERNAL_QORVisVRMonitor();

// The VR monitor panel: a dialog holding one 800 by 400 viewer in which it lists the VR
// device service's drivers and event types, shows the broker, the watched event type's
// prototype and latest values, and graphs the last 60 intervals between its events.
//
// The host makes the panel with the framework's allocation; from then until OKCB the panel
// owns its viewer, its root group (and through it every graphic), its dispatcher, its entries
// and its two graph arrays. Pressing "Close" runs OKCB, which ends all of them and hands the
// panel to the framework's delayed destruction. The panel never deletes itself directly and
// reports nothing: a call that lacks what it needs returns without effect.
class QOR_VRMONITOR_API QORVRMonitorPanel : public QORDlgDialog {
 public:
  QORVRMonitorPanel(QORDialog* parent, const QORString& name);
  virtual ~QORVRMonitorPanel();

  // The "Close" button's callback; the arguments are ignored.
  virtual void OKCB(QORCommand* command, QORNotification* notification, void* data);

  void AddPerfPoint(float value);
  void AskForEvent(QORVRMonitorEvent* entry);
  void DrawBrokerInfo();
  void DrawEventInfo(QORUnicodeString hostName, int port);
  void DrawGraph(float x, float y);
  QOR2DBagRep* GetModelRep();
  QORNavigation2DViewer* GetViewer();
  void MotionCallback(char* eventName, void* dispatcher, QORNotification* notification, void* data, int count);
  void UpdateGraph(float minimum, float maximum, float x, float y);
  void UpdateTimeStamps();

 private:
  friend class QORVRMonitorPanelInspector;  // tests look at the fields the tree cannot show

  // The catalogue's entries in creation order. The list does not own them.
  struct QOR_VRMONITOR_API ItemList {
    int count = 0;
    int spare = 0;
    QORVRMonitorEvent** storage = nullptr;
    // What storage holds, so that refusing a repeat does not cost a walk of the list: a walk
    // per entry made opening a large catalogue quadratic.
    std::unordered_set<const QORVRMonitorEvent*> members;

    // Appends entry unless it is already there; a full list grows by its own size.
    void Append(QORVRMonitorEvent* entry);
  };

  void EnumVRDevices();
  float MapInterval(float value) const;

  ItemList itemList;
  QORTransactionTime transactionTime;
  QORTimeValue lastEventTime;
  int sampleCount;
  float originX;
  float originY;
  float minValue;
  float maxValue;
  QOR2DBagRep* modelRep;
  QORNavigation2DViewer* viewer;
  QORVRDispatcherOnIdle* dispatcher;
  float* graphPoints;
  float* graphValues;
  QORVRMonitorEvent* selectedItem;
  QOR2DAnnotationTextRep* minLabel;
  QOR2DAnnotationTextRep* maxLabel;
  QOR2DBagRep* eventInfoRep;
  QOR2DAnnotationTextRep* doublesLabel;
  QOR2DAnnotationTextRep* integersLabel;
  QOR2DAnnotationTextRep* booleansLabel;
  int prototypeShown;
  int timingState;
  int callbackId;
};
