#include "vr/QORIntervalHistogram.h"

#include <bit>
#include <cmath>
#include <limits>

namespace {
using H = QORIntervalHistogram;
using SegmentTable = std::array<std::array<std::int64_t, H::SegmentsPerOctave + 1>, H::Octaves>;

// Where each octave's segments begin; the last column is the next octave.
constexpr SegmentTable MakeSegments() {
  constexpr double roots[H::SegmentsPerOctave + 1] = {1.0, 1.189207115002721, 1.414213562373095, 1.681792830507429,
                                                      2.0};
  SegmentTable table{};
  for (std::size_t k = 0; k < H::Octaves; ++k)
    for (std::size_t s = 0; s <= H::SegmentsPerOctave; ++s)
      table[k][s] = static_cast<std::int64_t>(static_cast<double>(H::Lowest << k) * roots[s] + 0.5);
  return table;
}
constexpr SegmentTable Segments = MakeSegments();

// Rounded up, so that IndexOf's rounded-down division lands every value in the bucket whose
// bounds hold it.
constexpr std::int64_t LogLower(int k, int s, int j) {
  const auto& segment = Segments[static_cast<std::size_t>(k)];
  const auto at = static_cast<std::size_t>(s);
  const std::int64_t low = segment[at], width = segment[at + 1] - low;
  return low + (width * j + H::BucketsPerSegment - 1) / H::BucketsPerSegment;
}

constexpr int CountLogBuckets() {
  int n = 0;
  for (int k = 0; k < H::Octaves; ++k)
    for (int s = 0; s < H::SegmentsPerOctave; ++s)
      for (int j = 0; j < H::BucketsPerSegment; ++j)
        if (LogLower(k, s, j) < H::Highest) ++n;
  return n;
}
static_assert(CountLogBuckets() == H::LogBuckets);

// Every log bucket's lower bound by its place (to the end of the last segment, past Highest),
// so that IndexOf finds a bucket within its segment by comparing rather than by a division:
// nanos >= LogLower(k, s, j) exactly when (nanos - low) * BucketsPerSegment / width >= j.
using BoundTable = std::array<std::int64_t, std::size_t{H::Octaves} * H::SegmentsPerOctave * H::BucketsPerSegment>;
constexpr BoundTable MakeBounds() {
  BoundTable table{};
  std::size_t at = 0;
  for (int k = 0; k < H::Octaves; ++k)
    for (int s = 0; s < H::SegmentsPerOctave; ++s)
      for (int j = 0; j < H::BucketsPerSegment; ++j) table[at++] = LogLower(k, s, j);
  return table;
}
constexpr BoundTable Bounds = MakeBounds();
static_assert((H::Lowest << (H::Octaves - 1)) < H::Highest && (H::Lowest << H::Octaves) > H::Highest);
}  // namespace

int QORIntervalHistogram::IndexOf(std::int64_t nanos) {
  if (nanos < Lowest) return nanos <= 0 ? 0 : static_cast<int>(nanos / FineWidth);
  if (nanos >= Highest) return BucketCount - 1;
  // At most 64 bits wide, and nanos / Lowest is at least 1 here.
  const int k = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(nanos / Lowest))) - 1;
  const auto& segment = Segments[static_cast<std::size_t>(k)];
  const int s = (nanos >= segment[1]) + (nanos >= segment[2]) + (nanos >= segment[3]);
  const int first = (k * SegmentsPerOctave + s) * BucketsPerSegment;
  const std::int64_t* bounds = Bounds.data() + first;
  int j = 0;
  for (int i = 1; i < BucketsPerSegment; ++i) j += nanos >= bounds[i];
  return FineBuckets + first + j;
}

std::int64_t QORIntervalHistogram::Lower(int index) {
  if (index <= 0) return 0;
  if (index < FineBuckets) return index * FineWidth;
  if (index >= BucketCount) return std::numeric_limits<std::int64_t>::max();
  if (index == BucketCount - 1) return Highest;
  const int log = index - FineBuckets;
  const int segment = log / BucketsPerSegment;
  return LogLower(segment / SegmentsPerOctave, segment % SegmentsPerOctave, log % BucketsPerSegment);
}

std::int64_t QORIntervalHistogram::Representative(int index) {
  if (index >= BucketCount - 1) return Highest;
  const double a = static_cast<double>(Lower(index)), b = static_cast<double>(Lower(index + 1));
  return static_cast<std::int64_t>(std::llround(2.0 * a * b / (a + b)));
}

std::int64_t QORIntervalHistogram::Total() const {
  std::int64_t total = 0;
  for (std::uint32_t count : counts_) total += count;
  return total;
}

std::int64_t QORIntervalHistogram::Percentile(double fraction) const {
  std::int64_t value = 0;
  Percentiles(&fraction, 1, &value);
  return value;
}

void QORIntervalHistogram::Percentiles(const double* fractions, int n, std::int64_t* values) const {
  const std::int64_t total = Total();
  int next = 0;
  if (total == 0) {
    for (; next < n; ++next) values[next] = 0;
    return;
  }
  auto rankOf = [&](double fraction) {
    const auto rank = static_cast<std::int64_t>(std::ceil(fraction * static_cast<double>(total)));
    return rank < 1 ? 1 : (rank > total ? total : rank);
  };
  // The rank sought is worked out once per fraction, not once per bucket.
  std::int64_t seen = 0, rank = rankOf(fractions[0]);
  for (int i = 0; i < BucketCount && next < n; ++i) {
    seen += counts_[static_cast<std::size_t>(i)];
    while (next < n && seen >= rank) {
      values[next++] = Representative(i);
      if (next < n) rank = rankOf(fractions[next]);
    }
  }
  for (; next < n; ++next) values[next] = Representative(BucketCount - 1);
}

std::int64_t QORIntervalHistogram::CountAbove(std::int64_t nanos) const {
  // Every bucket past the value's own starts above it; the value's own counts by its
  // representative.
  const int own = IndexOf(nanos);
  std::int64_t above = Representative(own) > nanos ? counts_[static_cast<std::size_t>(own)] : 0;
  for (int i = own + 1; i < BucketCount; ++i) above += counts_[static_cast<std::size_t>(i)];
  return above;
}
