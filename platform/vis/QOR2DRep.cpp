/*
 * Stores the box first, then lets Changed renew the group stamps.
 */
#include "vis/QOR2DRep.h"

QOR2DRep::~QOR2DRep() = default;

void QOR2DRep::SetBoundingElement(const QOR2DBoundingBox& box) {
  box_ = box;
  Changed();
}
