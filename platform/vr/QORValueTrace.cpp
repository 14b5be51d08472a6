/*
 * Keeps a ring of time bins for every subscribed event type and hands out copies of it in time
 * order. Start creates or rejoins a trace; Add turns an event's time into a slot, empties the bins
 * passed on the way and folds the values into that slot's cells; Read unrolls the ring, oldest bin
 * first. The public methods take mutex_ before they touch a trace, and Trace's own methods rely on
 * that and take no lock.
 */
#include "vr/QORValueTrace.h"

#include <algorithm>
#include <cmath>

#include "vr/QORVRDeviceEvent.h"

namespace {
int Capped(int size, int room) { return std::clamp(size, 0, std::max(room, 0)); }

// NaN and infinities are skipped, so a count of 0 means no finite value fell in the bin. The first
// value sets all four figures, as the zeros of a fresh cell would distort min and max. After 3, 1,
// 2 the cell holds first 3, last 2, min 1, max 3.
void Put(QORValueTrace::Cell& cell, double value) {
  if (!std::isfinite(value)) return;
  if (cell.count++ == 0) {
    cell.first = cell.last = cell.min = cell.max = value;
    return;
  }
  cell.last = value;
  cell.min = std::min(cell.min, value);
  cell.max = std::max(cell.max, value);
}
}  // namespace

QORValueTrace::Handle QORValueTrace::Start(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new trace ends what the ones left behind had to say.
  for (auto it = traces_.begin(); it != traces_.end();)
    it = it->second.subscribers == 0 && it->first != name ? traces_.erase(it) : std::next(it);
  // The sweep spares name's own trace, so a type subscribed to again goes on with the values it
  // still has.
  Trace& trace = traces_[name];
  if (trace.shape.name.empty()) trace.shape.name = name;
  ++trace.subscribers;
  return Handle(&trace);
}

void QORValueTrace::Stop(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = traces_.find(name);
  if (it != traces_.end() && it->second.subscribers > 0) --it->second.subscribers;
}

bool QORValueTrace::IsTraced(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = traces_.find(name);
  return it != traces_.end() && it->second.subscribers > 0;
}

void QORValueTrace::Trace::Restart(const QORVRDeviceEvent& event, bool stamped) {
  shape.stamped = stamped;
  shape.events = 0;
  slot = -1;
  // Doubles take lanes first, then integers, then booleans, each from what is left of MaxLanes: 60
  // doubles, 10 integers and 3 booleans get 60, 4 and 0 lanes.
  const int doubles = Capped(event.GetDoubleSize(), MaxLanes);
  const int integers = Capped(event.GetIntegerSize(), MaxLanes - doubles);
  const int booleans = Capped(event.GetBooleanSize(), MaxLanes - doubles - integers);
  shape.doubles = doubles;
  shape.integers = integers;
  shape.booleans = booleans;
  ring.assign(static_cast<std::size_t>(Bins * shape.Lanes()), Cell{});
}

void QORValueTrace::Trace::Relayout(int doubles, int integers, int booleans) {
  // Lanes keep their kind and index: an event with fewer values leaves the rest alone.
  const int lanes = doubles + integers + booleans;
  std::vector<Cell> cells(static_cast<std::size_t>(Bins * lanes));
  const int oldLanes = shape.Lanes();
  // Maps an old lane to its new place. Growing from 2D 1I 1B to 3D 1I 1B moves the integer from
  // lane 2 to 3 and the boolean from lane 3 to 4; the new double's lane 2 starts empty.
  auto moved = [&](int lane) {
    if (lane < shape.doubles) return lane;
    if (lane < shape.doubles + shape.integers) return doubles + lane - shape.doubles;
    return doubles + integers + lane - shape.doubles - shape.integers;
  };
  for (int bin = 0; bin < Bins; ++bin)
    for (int lane = 0; lane < oldLanes; ++lane)
      cells[static_cast<std::size_t>(bin * lanes + moved(lane))] = ring[static_cast<std::size_t>(bin * oldLanes + lane)];
  ring = std::move(cells);
  shape.doubles = doubles;
  shape.integers = integers;
  shape.booleans = booleans;
}

void QORValueTrace::Add(const QORVRDeviceEvent& event, std::int64_t time, bool stamped) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = traces_.find(event.GetEventName().Str());
  if (it == traces_.end() || it->second.subscribers == 0) return;
  it->second.Add(event, time, stamped);
}

void QORValueTrace::Add(Handle handle, const QORVRDeviceEvent& event, std::int64_t time, bool stamped) {
  if (!handle) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle.trace_->subscribers > 0) handle.trace_->Add(event, time, stamped);
}

void QORValueTrace::Trace::Add(const QORVRDeviceEvent& event, std::int64_t time, bool stamped) {
  // Two clocks have nothing in common: the line starts again on the new one.
  if (slot < 0 || stamped != shape.stamped || ring.empty()) Restart(event, stamped);
  const int doubles = std::max(shape.doubles, Capped(event.GetDoubleSize(), MaxLanes));
  const int integers = std::max(shape.integers, Capped(event.GetIntegerSize(), MaxLanes - doubles));
  const int booleans = std::max(shape.booleans, Capped(event.GetBooleanSize(), MaxLanes - doubles - integers));
  if (doubles != shape.doubles || integers != shape.integers || booleans != shape.booleans)
    Relayout(doubles, integers, booleans);
  const int lanes = shape.Lanes();
  if (lanes == 0) return;

  const std::int64_t at = std::max<std::int64_t>(time, 0) / BinNanos;
  if (slot < 0) slot = at;
  // At most one ring's worth of bins is emptied: going from slot 500 to 503 clears 501 to 503,
  // while going from 500 to 2000 clears only 1001 to 2000. A late event still within the ring goes
  // into its own older bin.
  if (at > slot) {
    // The bins the line moved past are emptied for their new times.
    for (std::int64_t s = std::max(slot + 1, at - Bins + 1); s <= at; ++s)
      std::fill_n(ring.begin() + static_cast<std::ptrdiff_t>((s % Bins) * lanes), lanes, Cell{});
    slot = at;
  } else if (at <= slot - Bins) {
    return;  // older than what is kept
  }
  ++shape.events;
  shape.newest = std::max(shape.newest, time);
  Cell* cells = ring.data() + (at % Bins) * lanes;
  int lane = 0;
  // Both bounds are needed: the trace may have more lanes than this event has values, and the
  // event more values than lanes were granted.
  for (int i = 0; i < shape.doubles && i < event.GetDoubleSize(); ++i) Put(cells[lane + i], event.GetDoubleValue()[i]);
  lane += shape.doubles;
  for (int i = 0; i < shape.integers && i < event.GetIntegerSize(); ++i)
    Put(cells[lane + i], event.GetIntegerValue()[i]);
  lane += shape.integers;
  for (int i = 0; i < shape.booleans && i < event.GetBooleanSize(); ++i)
    Put(cells[lane + i], event.GetBooleanValue()[i] != 0 ? 1.0 : 0.0);
}

std::optional<QORValueTrace::Window> QORValueTrace::Read(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = traces_.find(name);
  if (it == traces_.end()) return std::nullopt;
  const Trace& trace = it->second;
  Window window = trace.shape;
  const int lanes = window.Lanes();
  if (trace.slot < 0 || lanes == 0) {
    window.cells.clear();
    window.firstBin = 0;
    return window;
  }
  const std::int64_t first = trace.slot - Bins + 1;
  window.firstBin = first * BinNanos;
  window.cells.resize(static_cast<std::size_t>(Bins * lanes));
  for (int bin = 0; bin < Bins; ++bin) {
    const std::int64_t slot = first + bin;
    // Early on, the window reaches back before time 0. With the newest slot at 123 it starts at
    // slot -876, so its first 876 bins stay empty; a negative remainder would index before the
    // ring.
    if (slot < 0) continue;
    std::copy_n(trace.ring.begin() + static_cast<std::ptrdiff_t>((slot % Bins) * lanes), lanes,
                window.cells.begin() + static_cast<std::ptrdiff_t>(bin * lanes));
  }
  return window;
}

void QORValueTrace::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = traces_.begin(); it != traces_.end();) {
    if (it->second.subscribers == 0) {
      it = traces_.erase(it);
      continue;
    }
    // A subscribed trace is reset in place rather than erased, because handles point at it. Slot
    // -1 makes the next event lay the lanes out afresh.
    Trace& trace = it->second;
    trace.slot = -1;
    trace.ring.clear();
    trace.shape = Window{};
    trace.shape.name = it->first;
    ++it;
  }
}
