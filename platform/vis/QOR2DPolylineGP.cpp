/*
 * Holds a polyline's points by copy or by pointer; null points or a negative count give zero
 * points.
 */
#include "vis/QOR2DPolylineGP.h"

#include <algorithm>

QOR2DGP::~QOR2DGP() = default;

QOR2DPolylineGP::QOR2DPolylineGP(const float* points, int count, int copy) : count_(points ? std::max(count, 0) : 0) {
  if (copy || !points)
    copy_.assign(points, points + 2 * count_);
  else
    shared_ = points;
}

QOR2DPolylineGP::~QOR2DPolylineGP() = default;
