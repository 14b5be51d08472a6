#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/QORExport.h"
#include "vr/QORIntervalHistogram.h"

class QORVRDeviceEvent;

// What every stream (event type) has done, kept as its events are pushed, watched or not: how
// many, how fast, how regular, how long silent, and what was lost. An event's time is its
// kernel receive stamp where it has one, else the transaction clock's present time (so the
// virtual clock makes scripted figures exact); a stream whose events change between the two
// starts its chain of intervals again, the two clocks having nothing in common.
//
// A stream's record is made by its first event, histogram included, and nothing is allocated
// for it afterwards; a type that never saw an event costs nothing here. Every operation is safe
// from any thread (the records have their own lock); readers get copies.
class QOR_FRAMEWORK_API QORStreamStats {
 public:
  struct Drops {
    std::int64_t queueFull = 0;  // given up by a full subscription queue
    std::int64_t source = 0;     // lost by the source before the service saw it, where it can tell
  };
  struct Bucket {
    std::int64_t from = 0, to = 0;  // nanoseconds, [from, to)
    std::int64_t count = 0;
  };
  // One stream as it stood when read. Intervals in nanoseconds; the figures of the interval
  // distribution are 0 until there are intervals.
  struct Snapshot {
    std::string name;
    std::int64_t count = 0;
    bool stamped = false;  // the latest event's time was a kernel receive stamp
    double hzLastSecond = 0;  // from the ten complete 100 ms bins before now
    double hzRun = 0;         // intervals over their sum
    std::optional<std::int64_t> sinceLast;  // none before the first event
    std::int64_t intervals = 0;
    std::int64_t outOfOrder = 0;  // events older than their stream's latest: no interval
    double mean = 0, stddev = 0;
    std::int64_t min = 0, p50 = 0, p95 = 0, p99 = 0, max = 0;
    std::int64_t stalls = 0;  // intervals longer than three times the median
    Drops drops;
    // The latest event as it arrived.
    int doubles = 0, integers = 0, booleans = 0;
    // Only from Find: the latest values and the histogram's nonempty buckets, in order.
    std::vector<double> lastDoubles;
    std::vector<int> lastIntegers, lastBooleans;
    std::vector<Bucket> buckets;
  };

  static constexpr std::int64_t BinNanos = 100'000'000;
  static constexpr int RateBins = 10;

  QORStreamStats();
  ~QORStreamStats();
  QORStreamStats(const QORStreamStats&) = delete;
  QORStreamStats& operator=(const QORStreamStats&) = delete;

  // Returns the time it counted the event at, in ns: its receive stamp, else the source's clock.
  std::int64_t Record(const QORVRDeviceEvent& event);
  // The oldest event of a full queue gave way to a newer one.
  void RecordQueueDrop(const QORVRDeviceEvent& dropped);
  // For sources that know what they lost and for which type.
  void RecordSourceDrops(const std::string& name, std::int64_t count);

  // Forgets one stream's figures (it starts again with its next event) or every stream.
  void Reset(const std::string& name);
  void Clear();
  // Forgets a stream altogether, as if it had never been heard (a type the discovery gave up).
  void Forget(const std::string& name);
  // Where several listeners feed the catalogue, the one a stream comes from, as its source
  // names it ("HOST:PORT", "*" for every one): for front ends that show it beside the figures.
  // Empty when not told. Kept until Clear or Forget.
  void SetListener(const std::string& name, const std::string& listener);
  std::string ListenerOf(const std::string& name) const;
  // Whether receive stamps are read against the transaction clock instead of the system
  // clock: a replay's stamps are the capture's, and its clock is the one set to them, so that
  // the time since a stream's last event and its rate over the last second are the capture's.
  void SetStampsOnSourceClock(bool onSourceClock) { stampsOnSourceClock_ = onSourceClock; }

  // Every stream that has seen an event or a drop, in no particular order, without values
  // or buckets.
  std::vector<Snapshot> All() const;
  // Where a reader of ChangedSince stands: pass the last answer's mark to the next call.
  struct Mark {
    std::uint64_t version = 0;  // 0: nothing read yet
    std::int64_t sourceNow = 0, realNow = 0;  // the clocks the snapshots were read at, in ns
  };
  struct Changes {
    Mark mark;
    // Every stream, and the reader forgets what it had: the first read, or the records were
    // cleared since.
    bool all = false;
    std::vector<Snapshot> streams;  // without values or buckets
  };
  // For a list that shows every stream and refreshes often: the streams whose figures may
  // differ from what the read at since gave, those that had an event, a drop or a reset since,
  // and those whose rate over the last second was still moving then. Of a stream at rest only
  // the time since its last event moves, which the reader knows from the marks' clocks
  // (sinceLast grows by the clock its stamped flag names). Costs a pass over the records but
  // the figures of those that changed only.
  Changes ChangedSince(const Mark& since) const;
  // One stream with its latest values and its buckets; nothing when it has no record.
  std::optional<Snapshot> Find(const std::string& name) const;
  size_t Size() const;

 private:
  struct Stream;
  Stream& StreamOf(const std::string& name);
  static void Fill(const Stream& stream, Snapshot& snapshot, std::int64_t sourceNow, std::int64_t realNow);

  std::int64_t StampNow() const;

  std::atomic<bool> stampsOnSourceClock_{false};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Stream>> streams_;
  std::unordered_map<std::string, std::string> listeners_;
  std::uint64_t version_ = 0;  // counts changes; each record keeps the count at its latest
  std::uint64_t clearedAt_ = 0;
};
