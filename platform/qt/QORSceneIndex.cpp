#include "qt/QORSceneIndex.h"

#include <algorithm>
#include <cmath>

QORSceneIndex::Reach QORSceneIndex::Reach::OfText(double y, double size) {
  const double reach = 1.5 * std::abs(size);
  Reach r{Kind::Texts, y - reach, y + reach};
  // A text without a finite reach cannot be placed; the painter's own test decides for it.
  if (!std::isfinite(r.low) || !std::isfinite(r.high)) return Always();
  return r;
}

void QORSceneIndex::Reach::Add(const Reach& other) {
  if (other.kind == Kind::Nothing || kind == Kind::Always) return;
  if (other.kind == Kind::Always || kind == Kind::Nothing) {
    *this = other;
    return;
  }
  low = std::min(low, other.low);
  high = std::max(high, other.high);
}

bool QORSceneIndex::Reach::Meets(double top, double bottom) const {
  switch (kind) {
    case Kind::Nothing:
      return false;
    case Kind::Always:
      return true;
    case Kind::Texts:
      // As the painter's own test for a text, so that a band of no size (a NaN) meets all.
      return !(high < top || low > bottom);
  }
  return true;
}

void QORSceneIndex::Append(const Reach& reach) {
  reaches_.push_back(reach);
  whole_.Add(reach);
}

void QORSceneIndex::Select(double top, double bottom, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (!whole_.Meets(top, bottom)) return;
  for (std::size_t i = 0; i < reaches_.size(); ++i)
    if (reaches_[i].Meets(top, bottom)) out.push_back(static_cast<std::uint32_t>(i));
}
