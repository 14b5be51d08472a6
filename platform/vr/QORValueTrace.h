#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/QORExport.h"

class QORVRDeviceEvent;

// The values of the watched event types over the last ten seconds, as their events arrived,
// timed as the stream figures time them: the kernel's receive stamp where the event has one,
// else the transaction clock. Each value of an event is a lane (its doubles, then its integers,
// then its booleans); time is cut into bins of BinNanos, and a bin keeps of each lane its first,
// last, smallest and largest value. A line through every event drawn at one bin a pixel or
// coarser is a line through these, so that the memory is bounded by the lanes, whatever the
// rate: at most MaxLanes × Bins cells a traced type.
//
// The VR device service traces the types its subscriptions take, from the first subscription
// to one; the last one's end leaves that type's trace for a reader to find (the run's end
// draws it) until another type is traced. Every operation is safe from any thread (its own
// lock); readers get copies.
class QOR_FRAMEWORK_API QORValueTrace {
  struct Trace;

 public:
  static constexpr std::int64_t SpanNanos = 10'000'000'000;
  static constexpr int Bins = 1000;
  static constexpr std::int64_t BinNanos = SpanNanos / Bins;
  static constexpr int MaxLanes = 64;

  struct Cell {
    std::uint32_t count = 0;  // the lane's finite values in the bin; the rest says nothing then
    double first = 0, last = 0, min = 0, max = 0;
  };
  // One type's trace as it stood when read.
  struct Window {
    std::string name;
    bool stamped = false;  // times are receive stamps, else the transaction clock's
    int doubles = 0, integers = 0, booleans = 0;  // the lanes, in this order
    std::int64_t events = 0;  // since the trace began
    std::int64_t newest = 0;  // the latest event's time, in ns
    std::int64_t firstBin = 0;  // the first bin's start, in ns
    std::vector<Cell> cells;  // Bins bins, oldest first, each its lanes in order
    int Lanes() const { return doubles + integers + booleans; }
    const Cell& At(int bin, int lane) const { return cells[static_cast<std::size_t>(bin * Lanes() + lane)]; }
  };

  // One traced type's place, held by whoever adds its events so that adding finds the trace
  // without looking its name up. Good from the Start that gave it until the matching Stop.
  class Handle {
   public:
    Handle() = default;
    explicit operator bool() const { return trace_ != nullptr; }

   private:
    friend class QORValueTrace;
    explicit Handle(Trace* trace) : trace_(trace) {}
    Trace* trace_ = nullptr;
  };

  // A subscription to name began or ended.
  Handle Start(const std::string& name);
  void Stop(const std::string& name);
  // Whether name's events are traced now.
  bool IsTraced(const std::string& name) const;
  // time in ns, on the clock stamped says. The event's name picks the trace, or the handle.
  void Add(const QORVRDeviceEvent& event, std::int64_t time, bool stamped);
  void Add(Handle trace, const QORVRDeviceEvent& event, std::int64_t time, bool stamped);
  // name's trace, traced now or the last one left; nothing for a type never traced.
  std::optional<Window> Read(const std::string& name) const;
  // Forgets every trace's values; the types traced stay traced.
  void Clear();

 private:
  struct Trace {
    int subscribers = 0;
    Window shape;  // name, clock, lanes, counts; its cells unused
    std::int64_t slot = -1;  // the newest bin's, by time / BinNanos; -1 before the first event
    std::vector<Cell> ring;  // by slot % Bins
    void Restart(const QORVRDeviceEvent& event, bool stamped);
    void Relayout(int doubles, int integers, int booleans);
    void Add(const QORVRDeviceEvent& event, std::int64_t time, bool stamped);
  };

  mutable std::mutex mutex_;
  // A node map, so that a handle's trace stays where it is while others come and go; a trace
  // with subscribers is never erased.
  std::unordered_map<std::string, Trace> traces_;
};
