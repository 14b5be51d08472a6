/*
 * Walks the framework's live objects and turns them into nested JSON through one JsonWriter.
 * SceneDump::Write fixes the order of the top-level keys and calls a helper for most of their
 * values; WriteRep calls itself to follow the tree of representations down. The helpers share a
 * contract: the caller writes the key, and the helper then writes exactly one complete value, with
 * null standing for something absent. ToString runs Write into memory, and Save sends that
 * finished text to its destination.
 */
#include "script/SceneDump.h"

#include <sstream>

#include "script/JsonWriter.h"
#include "base/QOROutputFile.h"
#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QOR2DCustomRep.h"
#include "vis/QOR2DPolylineGP.h"
#include "dialog/QORDlgDialog.h"
#include "vis/QORNavigation2DViewer.h"
#include "base/QORObject.h"
#include "vr/QORVRDispatcher.h"
#include "vr/QORVRService.h"

namespace {
// Writes a value in both cases, because the caller has already written the key and a key without a
// value would break the document.
void WriteOptionalInt(JsonWriter& json, const std::optional<int>& value) {
  if (value)
    json.Int(*value);
  else
    json.Null();
}

void WriteOptionalColor(JsonWriter& json, const std::optional<std::array<int, 4>>& color) {
  if (!color) {
    json.Null();
    return;
  }
  json.BeginArray();
  for (int channel : *color) json.Int(channel);
  json.EndArray();
}

void WritePoint(JsonWriter& json, float x, float y) {
  json.BeginArray();
  json.Float(x);
  json.Float(y);
  json.EndArray();
}

// Absence shows at two levels: null means there is no attribute set at all, while an object with
// null members means a set exists but leaves those attributes unset.
void WriteAttributes(JsonWriter& json, const std::optional<QORGraphicAttributeSet>& attributes) {
  if (!attributes) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("colorIndex");
  WriteOptionalInt(json, attributes->GetColorIndex());
  json.Key("color");
  WriteOptionalColor(json, attributes->GetColorRGBA());
  json.Key("thickness");
  if (attributes->GetThickness())
    json.Float(*attributes->GetThickness());
  else
    json.Null();
  json.EndObject();
}

// The kind is found by the primitive's runtime type. A type not known here still gets its
// attributes written, under the kind "unknown".
void WritePrimitive(JsonWriter& json, const QOR2DCustomRep::Primitive& primitive) {
  json.BeginObject();
  if (const auto* polyline = dynamic_cast<const QOR2DPolylineGP*>(primitive.gp)) {
    json.Key("kind");
    json.String("polyline");
    json.Key("points");
    json.BeginArray();
    // A shared polyline reads its owner's array now, which is the point of dumping it.
    const float* points = polyline->GetPoints();
    // GetCount counts points, not floats: the array holds x and y in turn, so a count of 3 reads
    // indices 0 to 5.
    for (int i = 0; i < polyline->GetCount(); ++i) WritePoint(json, points[2 * i], points[2 * i + 1]);
    json.EndArray();
    json.Key("shared");
    json.Bool(polyline->IsShared());
  } else {
    json.Key("kind");
    json.String("unknown");
  }
  json.Key("attributes");
  WriteAttributes(json, primitive.attributes);
  json.EndObject();
}

// rep must not be null, since its colour and selectable state are read without a check; both
// callers skip null entries first.
void WriteRep(JsonWriter& json, const QORRep* rep) {
  const auto* bag = dynamic_cast<const QOR2DBagRep*>(rep);
  const auto* text = dynamic_cast<const QOR2DAnnotationTextRep*>(rep);
  const auto* custom = dynamic_cast<const QOR2DCustomRep*>(rep);
  const auto* rep2d = dynamic_cast<const QOR2DRep*>(rep);

  json.BeginObject();
  json.Key("kind");
  // The tests run in the same order as the branches further down, so the kind named here matches
  // the members that follow. An "unknown" representation ends after the common members.
  json.String(bag ? "bag" : text ? "text" : custom ? "custom" : "unknown");
  json.Key("bbox");
  if (rep2d && rep2d->GetBoundingElement()) {
    json.BeginArray();
    for (float value : rep2d->GetBoundingElement()->GetValues()) json.Float(value);
    json.EndArray();
  } else {
    json.Null();
  }
  json.Key("colorIndex");
  WriteOptionalInt(json, rep->GetColorIndex());
  json.Key("color");
  WriteOptionalColor(json, rep->GetColorRGBA());
  json.Key("selectable");
  json.Bool(rep->IsSelectable());

  if (bag) {
    json.Key("children");
    json.BeginArray();
    // Null children are left out, so a position in the output can differ from the one in the bag:
    // children a, null, b give two entries.
    for (const QORRep* child : bag->GetChildren())
      if (child) WriteRep(json, child);
    json.EndArray();
  } else if (text) {
    json.Key("text");
    json.String(text->GetText().Utf8());
    json.Key("at");
    WritePoint(json, text->GetX(), text->GetY());
    json.Key("anchor");
    json.Int(static_cast<int>(text->GetAnchor()));
    json.Key("size");
    json.Float(text->GetSize());
    json.Key("style");
    json.Int(text->GetStyle());
    json.Key("attributes");
    json.BeginArray();
    // Both sets are written even when absent, so the array has two entries and the position tells
    // the first from the second.
    WriteAttributes(json, text->GetFirstAttributes());
    WriteAttributes(json, text->GetSecondAttributes());
    json.EndArray();
  } else if (custom) {
    json.Key("primitives");
    json.BeginArray();
    for (const auto& primitive : custom->GetPrimitives())
      if (primitive.gp) WritePrimitive(json, primitive);
    json.EndArray();
  }
  json.EndObject();
}

void WriteDialog(JsonWriter& json) {
  const auto& dialogs = QORDlgDialog::Instances();
  // Returning here also protects front() below, which is undefined on an empty container.
  if (dialogs.empty()) {
    json.Null();
    return;
  }
  const QORDlgDialog* dialog = dialogs.front();
  json.BeginObject();
  json.Key("name");
  json.String(dialog->GetName().Str());
  json.Key("style");
  json.Int(dialog->GetStyle());
  json.Key("okTitle");
  json.String(dialog->GetOKTitle().Utf8());
  json.EndObject();
}

void WriteViewer(JsonWriter& json, const QORNavigation2DViewer* viewer) {
  if (!viewer) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("name");
  json.String(viewer->GetName().Str());
  json.Key("style");
  json.Int(viewer->GetStyle());
  json.Key("width");
  json.Int(viewer->GetWidth());
  json.Key("height");
  json.Int(viewer->GetHeight());
  json.Key("origin");
  const QOR2DViewpoint* viewpoint = viewer->GetViewpoint();
  // The origin is null both when the viewer has no viewpoint and when the viewpoint has no origin.
  if (viewpoint && viewpoint->GetOrigin())
    WritePoint(json, viewpoint->GetOrigin()->GetX(), viewpoint->GetOrigin()->GetY());
  else
    json.Null();
  json.Key("draws");
  json.Int(viewer->GetDrawCount());
  json.EndObject();
}

void WriteService(JsonWriter& json) {
  const QORVRService& service = QORVRService::Get();
  // The local copy means added and removed come from the same reading of the counters; the queue
  // length is read separately, later.
  const QORVRService::Stats stats = service.GetStats();
  json.BeginObject();
  json.Key("dispatchers");
  json.Int(QORVRDispatcher::LiveCount());
  json.Key("subscriptions");
  json.BeginArray();
  for (const auto& subscription : service.GetSubscriptions()) {
    json.BeginObject();
    json.Key("id");
    json.Int(subscription.id);
    json.Key("events");
    json.BeginArray();
    for (const auto& name : subscription.events) json.String(name);
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
  json.Key("added");
  json.Int(stats.added);
  json.Key("removed");
  json.Int(stats.removed);
  json.Key("queued");
  json.Int(static_cast<std::int64_t>(service.Queued()));
  json.EndObject();
}
}  // namespace

void SceneDump::Write(std::ostream& out) {
  const auto& viewers = QORNavigation2DViewer::Instances();
  const QORNavigation2DViewer* viewer = viewers.empty() ? nullptr : viewers.front();

  JsonWriter json(out);
  json.BeginObject();
  json.Key("dialog");
  WriteDialog(json);
  json.Key("viewer");
  WriteViewer(json, viewer);
  json.Key("scene");
  json.BeginArray();
  // Without a viewer the scene is an empty array rather than null, so a reader can loop over it in
  // either case.
  if (viewer)
    for (const QORRep* rep : viewer->GetReps())
      if (rep) WriteRep(json, rep);
  json.EndArray();
  json.Key("vr");
  WriteService(json);
  json.Key("objects");
  json.Int(QORObject::AliveCount());
  json.EndObject();
  out << '\n';
}

bool SceneDump::Save(const std::string& file, std::ostream& out, std::string* error) {
  // The whole text is built before the destination is touched, so both branches write the same
  // finished document.
  const std::string text = ToString();
  if (file == "-") {
    out << text;
    // A stream may hold text in its buffer, so a failed write may show only at the flush; its
    // result is therefore the one returned.
    return QOROutputFile::Flush(out, error);
  }
  return QOROutputFile::Write(file, text, error);
}

std::string SceneDump::ToString() {
  std::ostringstream out;
  Write(out);
  return out.str();
}
