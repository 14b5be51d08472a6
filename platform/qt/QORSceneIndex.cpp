#include "qt/QORSceneIndex.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// The float nearest value on the side away from the band's middle, so that the band never
// shrinks in the rounding.
float Below(double value) {
  float near = static_cast<float>(value);
  if (static_cast<double>(near) > value) near = std::nextafter(near, -std::numeric_limits<float>::infinity());
  return near;
}
float Above(double value) {
  float near = static_cast<float>(value);
  if (static_cast<double>(near) < value) near = std::nextafter(near, std::numeric_limits<float>::infinity());
  return near;
}
}  // namespace

QORSceneIndex::Reach QORSceneIndex::Reach::OfText(double y, double size) {
  const double reach = 1.5 * std::abs(size);
  const double low = y - reach;
  const double high = y + reach;
  // A text without a finite reach cannot be placed; the painter's own test decides for it.
  Reach r{Kind::Texts, Below(low), Above(high)};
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
  if (count_ == 1) reaches_.push_back(whole_);  // the first node's reach, kept as the whole
  if (count_ >= 1) reaches_.push_back(reach);
  whole_.Add(reach);
  ++count_;
}

void QORSceneIndex::Select(double top, double bottom, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (!whole_.Meets(top, bottom)) return;
  if (count_ == 1) {
    out.push_back(0);
    return;
  }
  for (std::size_t i = 0; i < reaches_.size(); ++i)
    if (reaches_[i].Meets(top, bottom)) out.push_back(static_cast<std::uint32_t>(i));
}
