/*
 * Stores primitives with copies of their attributes and deletes them at the end, so each may be
 * added only once, to one representation; null is ignored.
 */
#include "vis/QOR2DCustomRep.h"

#include "vis/QOR2DPolylineGP.h"

QOR2DCustomRep::QOR2DCustomRep(QOR2DGP* gp, const QORGraphicAttributeSet* attributes) { AddGP(gp, attributes); }

void QOR2DCustomRep::AddGP(QOR2DGP* gp, const QORGraphicAttributeSet* attributes) {
  if (!gp) return;
  Primitive primitive{gp, std::nullopt};
  if (attributes) primitive.attributes = *attributes;
  primitives_.push_back(primitive);
}

QOR2DCustomRep::~QOR2DCustomRep() {
  for (Primitive& primitive : primitives_) delete primitive.gp;
}
