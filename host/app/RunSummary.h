#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vr/QORStreamStats.h"
#include "vr/QORTrafficRecord.h"

class QORVRDeviceEvent;
class QORVRMonitorPanel;
class QORVRService;

// What a headless run reports on standard output when it ends: the catalogue, the watched event
// type with its latest values, the intervals seen, and for a live source what came in and what
// the service did with it. Gathered in two steps, because the panel is gone by the time the
// last counters are final: Capture reads the panel's catalogue and the service just before
// "Close", Write runs after it.
// Names are held raw, as the service holds them; every text that came from a device is
// escaped once (QORSafeText) as it is written, in the form --watch takes back.
struct RunSummary {
  struct Driver {
    int id = 0;
    std::string name;
    std::vector<std::string> events;
  };
  struct ValueLine {
    std::string kind;  // "doubles", "integers", "booleans"
    std::string text;
  };

  std::string source;
  std::string brokerHost;
  int brokerPort = 0;
  std::vector<Driver> catalogue;
  std::string watched;  // empty when nothing was watched
  // As the latest event of the watched type had them; as declared before any arrived.
  int prototypeDoubles = 0, prototypeIntegers = 0, prototypeBooleans = 0;
  // The latest event delivered to the watched subscription, a line per kind it carries.
  std::vector<ValueLine> values;
  // The watched subscription's timing as the framework recorded it (its intervals since the
  // type was activated, and the extremes the panel's graph is labelled with), in whole ms.
  std::int64_t intervals = 0;
  std::optional<std::int64_t> smallest, largest;

  // What came in and what became of it, as the source recorded it.
  std::optional<QORTrafficRecord> traffic;

  // "received R, delivered D, waiting W, not watched N, dropped X", and when anything was
  // dropped, its nonzero causes: "dropped 3: 1 malformed, 2 unknown address". For the window's
  // status line; every fate of the record, found by walking them.
  static std::string TrafficLine(const QORTrafficRecord& traffic);

  // Framework callbacks that an exception ended during the run (counted by the dialog thread).
  std::int64_t failedCallbacks = 0;

  // The catalogue as the panel built it (the service's without a panel), the broker as the
  // service holds it, and what the service delivered of the watched event type. Call while the
  // panel is open.
  void Capture(const QORVRService& service, QORVRMonitorPanel* panel, const std::string& watchedName);
  // The lines an event's values make (doubles, integers, booleans, those it carries), each
  // written as the panel writes it.
  static std::vector<ValueLine> ValuesOf(const QORVRDeviceEvent& event);
  void Write(std::ostream& out) const;

  // Every stream's row: the watched type first, then the catalogue's types in its order
  // (those never heard included), then types heard but never declared, by name. A row holds
  // its name and, once its type was heard, where its figures are in heard: a catalogue of a
  // hundred thousand silent types is a hundred thousand names, not as many snapshots. The
  // watched type's own snapshot carries its histogram's buckets, for the report and the picture.
  struct StreamRow {
    std::string name;
    std::uint32_t figures = NotHeard;  // in heard
    static constexpr std::uint32_t NotHeard = ~std::uint32_t{0};
  };
  std::vector<StreamRow> streams;
  std::vector<QORStreamStats::Snapshot> heard;
  // Calls each(snapshot) for every row in order; a silent row's snapshot is its name alone,
  // made for the call.
  template <class Each>
  void ForEachStream(Each&& each) const {
    QORStreamStats::Snapshot silent;
    for (const StreamRow& row : streams) {
      if (row.figures != StreamRow::NotHeard) {
        each(static_cast<const QORStreamStats::Snapshot&>(heard[row.figures]));
      } else {
        silent.name = row.name;
        each(static_cast<const QORStreamStats::Snapshot&>(silent));
      }
    }
  }
  std::optional<QORStreamStats::Snapshot> watchedStream;
  // --filter: the address pattern the streams were narrowed to (empty for none); the
  // traffic's totals stay whole.
  std::string filter;
  // The listener ("HOST:PORT", "*" for every one) that feeds each stream of a live OSC run; the
  // table shows it where there are several.
  std::map<std::string, std::string> listeners;
  bool severalListeners = false;
  // Call as the run ends; the table goes at the end of Write.
  void CaptureStreams(const QORVRService& service, const std::string& watchedName);
  void WriteStreams(std::ostream& out) const;
};
