#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/QORExport.h"

// The distribution of one stream's intervals, in nanoseconds, in fixed buckets: 10 µs wide
// below 0.1 ms, then log-linear up to 60 s (each octave cut into four segments of equal ratio,
// each segment into ten equal buckets), then one bucket for everything longer. A bucket's
// representative value is within RelativeError of every interval it holds, from 0.1 ms to
// 60 s. The counts live inline, so a histogram costs one allocation with the object that holds
// it and none per interval.
class QOR_FRAMEWORK_API QORIntervalHistogram {
 public:
  static constexpr std::int64_t FineWidth = 10'000;  // below Lowest, linear
  static constexpr int FineBuckets = 10;
  static constexpr std::int64_t Lowest = 100'000;  // 0.1 ms
  static constexpr std::int64_t Highest = 60'000'000'000;  // 60 s
  static constexpr int Octaves = 20;  // Lowest << Octaves is past Highest
  static constexpr int SegmentsPerOctave = 4;
  static constexpr int BucketsPerSegment = 10;
  static constexpr double RelativeError = 0.01;

  // Log-linear buckets below Highest: 19 whole octaves and the first eight of the next
  // (checked where the bounds are computed).
  static constexpr int LogBuckets = 768;
  static constexpr int BucketCount = FineBuckets + LogBuckets + 1;  // the last: Highest and over

  static int IndexOf(std::int64_t nanos);
  // The bucket holds [Lower(index), Lower(index + 1)); Lower(BucketCount) is the int64 maximum.
  static std::int64_t Lower(int index);
  // The value reported for the bucket's intervals: the point of least relative error,
  // 2ab/(a+b) for [a, b); Highest for the last bucket, which holds no bound above.
  static std::int64_t Representative(int index);

  void Add(std::int64_t nanos) {
    std::uint32_t& count = counts_[static_cast<std::size_t>(IndexOf(nanos))];
    if (count != UINT32_MAX /* saturates rather than wraps */) ++count;
  }
  void Clear() { counts_.fill(0); }
  std::uint32_t Count(int index) const { return counts_[static_cast<std::size_t>(index)]; }
  std::int64_t Total() const;
  // The representative value of the interval at that fraction of the sorted intervals
  // (0.5 the median, by the nearest-rank rule); 0 when there are none.
  std::int64_t Percentile(double fraction) const;
  // Several at once, in one walk: fractions ascending, count of them n.
  void Percentiles(const double* fractions, int n, std::int64_t* values) const;
  // How many intervals lie above the value, a bucket counting as above when its
  // representative is.
  std::int64_t CountAbove(std::int64_t nanos) const;

 private:
  std::array<std::uint32_t, BucketCount> counts_{};
};
