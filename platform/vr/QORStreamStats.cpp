#include "vr/QORStreamStats.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/QORTransactionTime.h"
#include "vr/QORVRDeviceEvent.h"

namespace {
std::int64_t SourceNow() { return QORTransactionTime::Now().ToNanos(); }

// Receive stamps count from the system clock's epoch.
std::int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SlotOf(std::int64_t nanos) { return nanos > 0 ? nanos / QORStreamStats::BinNanos : 0; }
}  // namespace

struct QORStreamStats::Stream {
  // Ten complete bins and the one filling, by slot modulo their number (SlotOf is never negative).
  static constexpr int Bins = RateBins + 1;

  std::int64_t count = 0;
  std::uint64_t changed = 0;  // the records' version at this stream's latest change
  std::int64_t last = 0;  // the latest event's time, in its clock
  bool stamped = false;
  bool chained = false;  // last holds a time to measure the next interval from
  std::int64_t outOfOrder = 0;
  std::int64_t intervals = 0;
  double mean = 0, m2 = 0;  // Welford's running mean and sum of squared deviations
  std::int64_t min = 0, max = 0;
  std::int64_t firstSlot = 0, slot = 0;  // of the chain's first event and of the latest bin
  std::array<std::uint32_t, Bins> bins{};
  Drops drops;
  int doubles = 0, integers = 0, booleans = 0;
  std::vector<double> lastDoubles;
  std::vector<int> lastIntegers, lastBooleans;
  QORIntervalHistogram histogram;

  void Count(std::int64_t eventSlot) {
    if (eventSlot > slot) {
      for (std::int64_t s = std::max(slot + 1, eventSlot - Bins + 1); s <= eventSlot; ++s) bins[static_cast<std::size_t>(s % Bins)] = 0;
      slot = eventSlot;
    }
    if (eventSlot > slot - Bins) ++bins[static_cast<std::size_t>(eventSlot % Bins)];
  }

  void ResetFigures() {
    count = 0;
    chained = false;
    outOfOrder = intervals = 0;
    mean = m2 = 0;
    min = max = 0;
    firstSlot = slot = 0;
    bins.fill(0);
    drops = Drops{};
    doubles = integers = booleans = 0;
    histogram.Clear();
    // Cleared, not freed: a reset stream allocates nothing when it starts again.
    lastDoubles.clear();
    lastIntegers.clear();
    lastBooleans.clear();
  }
};

QORStreamStats::QORStreamStats() = default;
QORStreamStats::~QORStreamStats() = default;

QORStreamStats::Stream& QORStreamStats::StreamOf(const std::string& name) {
  auto it = streams_.find(name);
  if (it == streams_.end()) it = streams_.emplace(name, std::make_unique<Stream>()).first;
  return *it->second;
}

std::int64_t QORStreamStats::Record(const QORVRDeviceEvent& event) {
  const std::int64_t stamp = event.GetReceiveTime();
  const bool stamped = stamp != 0;
  const std::int64_t time = stamped ? stamp : SourceNow();

  std::lock_guard<std::mutex> lock(mutex_);
  Stream& s = StreamOf(event.GetEventName().Str());
  const std::int64_t eventSlot = SlotOf(time);
  if (!s.chained || stamped != s.stamped) {
    s.bins.fill(0);
    s.slot = s.firstSlot = eventSlot;
    s.last = time;
    s.stamped = stamped;
    s.chained = true;
  } else if (time < s.last) {
    ++s.outOfOrder;
  } else {
    const std::int64_t interval = time - s.last;
    s.last = time;
    s.histogram.Add(interval);
    if (s.intervals == 0 || interval < s.min) s.min = interval;
    if (interval > s.max) s.max = interval;
    ++s.intervals;
    const double delta = static_cast<double>(interval) - s.mean;
    s.mean += delta / static_cast<double>(s.intervals);
    s.m2 += delta * (static_cast<double>(interval) - s.mean);
  }
  s.Count(eventSlot);
  ++s.count;
  s.changed = ++version_;

  s.doubles = event.GetDoubleSize();
  s.integers = event.GetIntegerSize();
  s.booleans = event.GetBooleanSize();
  // Within the room the stream's largest event made: no allocation once it has been seen.
  s.lastDoubles.assign(event.GetDoubleValue(), event.GetDoubleValue() + s.doubles);
  s.lastIntegers.assign(event.GetIntegerValue(), event.GetIntegerValue() + s.integers);
  s.lastBooleans.assign(event.GetBooleanValue(), event.GetBooleanValue() + s.booleans);
  return time;
}

void QORStreamStats::RecordQueueDrop(const QORVRDeviceEvent& dropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stream& s = StreamOf(dropped.GetEventName().Str());
  ++s.drops.queueFull;
  s.changed = ++version_;
}

void QORStreamStats::RecordSourceDrops(const std::string& name, std::int64_t count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Stream& s = StreamOf(name);
  s.drops.source += count;
  s.changed = ++version_;
}

void QORStreamStats::Reset(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return;
  it->second->ResetFigures();
  it->second->changed = ++version_;
}

void QORStreamStats::SetListener(const std::string& name, const std::string& listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_[name] = listener;
}

std::string QORStreamStats::ListenerOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = listeners_.find(name);
  return it == listeners_.end() ? std::string() : it->second;
}

void QORStreamStats::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.clear();
  listeners_.clear();
  clearedAt_ = ++version_;
}

void QORStreamStats::Forget(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(name);
  if (streams_.erase(name) == 0) return;
  // A reader of the changes cannot learn of a stream that went: it reads everything again.
  clearedAt_ = ++version_;
}

std::int64_t QORStreamStats::StampNow() const { return stampsOnSourceClock_ ? SourceNow() : RealNow(); }

size_t QORStreamStats::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

void QORStreamStats::Fill(const Stream& s, Snapshot& out, std::int64_t sourceNow, std::int64_t realNow) {
  out.count = s.count;
  out.stamped = s.stamped;
  out.intervals = s.intervals;
  out.outOfOrder = s.outOfOrder;
  out.drops = s.drops;
  out.doubles = s.doubles;
  out.integers = s.integers;
  out.booleans = s.booleans;
  if (!s.chained) return;

  const std::int64_t now = s.stamped ? realNow : sourceNow;
  out.sinceLast = std::max<std::int64_t>(now - s.last, 0);

  // The complete bins of the last second, none from before the chain's first (partial) one.
  const std::int64_t nowSlot = SlotOf(now);
  const std::int64_t high = nowSlot - 1;
  const std::int64_t low = std::max(nowSlot - RateBins, s.firstSlot + 1);
  if (low <= high) {
    std::int64_t events = 0;
    for (std::int64_t slot = low; slot <= high; ++slot)
      if (slot <= s.slot && slot > s.slot - Stream::Bins) events += s.bins[static_cast<std::size_t>(slot % Stream::Bins)];
    out.hzLastSecond = static_cast<double>(events) * 1e9 / static_cast<double>((high - low + 1) * BinNanos);
  } else if (s.intervals > 0 && s.mean > 0) {
    out.hzLastSecond = 1e9 / s.mean;  // younger than two bins: the run so far is all there is
  }

  if (s.intervals == 0) return;
  out.hzRun = s.mean > 0 ? 1e9 / s.mean : 0;
  out.mean = s.mean;
  out.stddev = s.intervals > 1 ? std::sqrt(s.m2 / static_cast<double>(s.intervals - 1)) : 0;
  out.min = s.min;
  out.max = s.max;
  // Representatives stay within what was seen: the extremes are exact. Past the histogram's
  // range the bucket knows only "longer", and the longest is what there is to say.
  auto clamp = [&](std::int64_t value) {
    return value >= QORIntervalHistogram::Highest ? s.max : std::clamp(value, s.min, s.max);
  };
  constexpr double fractions[] = {0.50, 0.95, 0.99};
  std::int64_t values[3];
  s.histogram.Percentiles(fractions, 3, values);
  out.p50 = clamp(values[0]);
  out.p95 = clamp(values[1]);
  out.p99 = clamp(values[2]);
  out.stalls = s.histogram.CountAbove(3 * out.p50);
}

std::vector<QORStreamStats::Snapshot> QORStreamStats::All() const {
  const std::int64_t sourceNow = SourceNow(), realNow = StampNow();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Snapshot> all;
  all.reserve(streams_.size());
  for (const auto& [name, stream] : streams_) {
    Snapshot& snapshot = all.emplace_back();
    snapshot.name = name;
    Fill(*stream, snapshot, sourceNow, realNow);
  }
  return all;
}

QORStreamStats::Changes QORStreamStats::ChangedSince(const Mark& since) const {
  Changes changes;
  changes.mark.sourceNow = SourceNow();
  changes.mark.realNow = StampNow();
  const std::int64_t sourceSlot = SlotOf(since.sourceNow), realSlot = SlotOf(since.realNow);
  std::lock_guard<std::mutex> lock(mutex_);
  changes.mark.version = version_ + 1;  // never 0, which means "nothing read yet"
  changes.all = since.version == 0 || since.version <= clearedAt_;
  for (const auto& [name, stream] : streams_) {
    const Stream& s = *stream;
    // At the last read, its last second still held events (or was filling): it has moved since.
    const bool moving = s.chained && (s.stamped ? realSlot : sourceSlot) <= s.slot + RateBins;
    if (!changes.all && s.changed < since.version && !moving) continue;
    Snapshot& snapshot = changes.streams.emplace_back();
    snapshot.name = name;
    Fill(s, snapshot, changes.mark.sourceNow, changes.mark.realNow);
  }
  return changes;
}

std::optional<QORStreamStats::Snapshot> QORStreamStats::Find(const std::string& name) const {
  const std::int64_t sourceNow = SourceNow(), realNow = StampNow();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return std::nullopt;
  const Stream& s = *it->second;
  Snapshot snapshot;
  snapshot.name = name;
  Fill(s, snapshot, sourceNow, realNow);
  snapshot.lastDoubles = s.lastDoubles;
  snapshot.lastIntegers = s.lastIntegers;
  snapshot.lastBooleans = s.lastBooleans;
  for (int i = 0; i < QORIntervalHistogram::BucketCount; ++i)
    if (const std::uint32_t count = s.histogram.Count(i))
      snapshot.buckets.push_back({QORIntervalHistogram::Lower(i), QORIntervalHistogram::Lower(i + 1), count});
  return snapshot;
}
