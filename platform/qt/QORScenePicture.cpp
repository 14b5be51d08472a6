#include "qt/QORScenePicture.h"

#include <typeinfo>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QOR2DCustomRep.h"
#include "vis/QOR2DPolylineGP.h"
#include "vis/QORNavigation2DViewer.h"

namespace {

using Node = QORScenePicture::Node;
using NodePtr = QORScenePicture::NodePtr;
using Run = QORScenePicture::Run;
using RunPtr = QORScenePicture::RunPtr;
using Group = QORScenePicture::Group;
using Reach = QORSceneIndex::Reach;

// How far ahead among the children of the picture before a new picture looks for a child it
// meets, when the group's list changed: enough for lines removed or moved a few at a time.
constexpr std::size_t MatchWindow = 16;

// While a picture is made for one paint of a known band of model heights (Within): the
// children that cannot draw there are left out as soon as they are made, so that a catalogue
// of a hundred thousand lines is a screenful of nodes at its largest, not the whole of it.
struct Band {
  double top;
  double bottom;
};
const Band* keepWithin = nullptr;

// What a representation is. The exact classes are told apart by their type alone, which is
// several times cheaper than a failed dynamic_cast over a catalogue of ten thousand lines;
// classes derived from them still take the slow road.
struct Classified {
  const QOR2DBagRep* bag = nullptr;
  const QOR2DAnnotationTextRep* text = nullptr;
  const QOR2DCustomRep* custom = nullptr;
};

Classified Classify(const QORRep* rep) {
  Classified is;
  if (!rep) return is;
  const std::type_info& type = typeid(*rep);
  // Comparing the addresses first spares the name comparison that type_info's equality
  // falls back to when the addresses differ.
  if (&type == &typeid(QOR2DAnnotationTextRep)) {
    is.text = static_cast<const QOR2DAnnotationTextRep*>(rep);
  } else if (&type == &typeid(QOR2DBagRep)) {
    is.bag = static_cast<const QOR2DBagRep*>(rep);
  } else if (&type == &typeid(QOR2DCustomRep)) {
    is.custom = static_cast<const QOR2DCustomRep*>(rep);
  } else {
    is.text = dynamic_cast<const QOR2DAnnotationTextRep*>(rep);
    if (!is.text) is.bag = dynamic_cast<const QOR2DBagRep*>(rep);
    if (!is.text && !is.bag) is.custom = dynamic_cast<const QOR2DCustomRep*>(rep);
  }
  return is;
}

QORManipulator::Handle HandleOf(const QORRep& rep) {
  return rep.GetManipulator() ? rep.GetManipulator()->GetHandle() : QORManipulator::NoHandle;
}

void CopyCommon(const QORRep& rep, const QOR2DRep* rep2, Node& node) {
  node.source = &rep;
  if (rep.GetColorIndex() || rep.GetColorRGBA())
    node.colours = std::make_unique<const Node::Colours>(Node::Colours{rep.GetColorIndex(), rep.GetColorRGBA()});
  if (rep2) node.box = rep2->GetBoundingElement();
  node.manipulator = HandleOf(rep);
}

bool SameAttributes(const std::optional<QORGraphicAttributeSet>& a, const std::optional<QORGraphicAttributeSet>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->GetColorIndex() == b->GetColorIndex() && a->GetColorRGBA() == b->GetColorRGBA() &&
                a->GetThickness() == b->GetThickness());
}

bool SameBox(const std::optional<QOR2DBoundingBox>& a, const std::optional<QOR2DBoundingBox>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->GetValues() == b->GetValues();
}

// Whether node, made from a text at the same address, still shows what rep shows: the
// address alone says nothing, a text being often made where the one it replaces lived.
bool ShowsText(const Node& node, const QOR2DAnnotationTextRep& rep) {
  const QORScenePicture::Text* text = node.AsText();
  return text && node.source == &rep && text->x == rep.GetX() && text->y == rep.GetY() &&
         text->anchor == rep.GetAnchor() && text->size == rep.GetSize() && text->style == rep.GetStyle() &&
         text->utf8 == rep.GetText().Utf8() &&
         (text->attributes == rep.GetAttributes() || (SameAttributes(text->First(), rep.GetFirstAttributes()) &&
                                                      SameAttributes(text->Second(), rep.GetSecondAttributes()))) &&
         node.ColorIndex() == rep.GetColorIndex() &&
         node.Color() == rep.GetColorRGBA() && SameBox(node.box, rep.GetBoundingElement()) &&
         node.manipulator == HandleOf(rep);
}

NodePtr MakeText(const QOR2DAnnotationTextRep& rep) {
  auto node = std::make_shared<QORScenePicture::NodeWith<QORScenePicture::Text>>();
  node->kind = Node::Kind::Text;
  CopyCommon(rep, &rep, *node);
  node->content = QORScenePicture::TextOf(rep);
  node->reach = Reach::OfText(node->content.y, node->content.size);
  return node;
}

// Copied at every picture: a polyline may draw from its caller's array, which changes unstamped.
NodePtr MakeCustom(const QOR2DCustomRep& rep) {
  auto node = std::make_shared<QORScenePicture::NodeWith<QORScenePicture::Custom>>();
  node->kind = Node::Kind::Custom;
  CopyCommon(rep, &rep, *node);
  QORScenePicture::Custom& custom = node->content;
  for (const QOR2DCustomRep::Primitive& primitive : rep.GetPrimitives()) {
    const auto* polyline = dynamic_cast<const QOR2DPolylineGP*>(primitive.gp);
    if (!polyline) continue;
    const float* points = polyline->GetPoints();
    custom.polylines.push_back({std::vector<float>(points, points + 2 * polyline->GetCount()), primitive.attributes});
  }
  node->reach = Reach::Always();
  node->changing = true;
  return node;
}

NodePtr MakeNothing(const QORRep& rep) {
  auto node = std::make_shared<Node>();
  CopyCommon(rep, dynamic_cast<const QOR2DRep*>(&rep), *node);
  return node;
}

NodePtr MakeGroup(const QOR2DBagRep& bag, const NodePtr* old);

// The node for rep, given the node made for the same address before, if any.
NodePtr MakeNode(const QORRep* rep, const NodePtr* old) {
  const Classified is = Classify(rep);
  if (is.bag) return MakeGroup(*is.bag, old);
  if (is.text) return old && ShowsText(**old, *is.text) ? *old : MakeText(*is.text);
  if (is.custom) return MakeCustom(*is.custom);
  return MakeNothing(*rep);
}

RunPtr MakeRun(QORScenePicture::List<NodePtr> nodes) {
  auto run = std::make_shared<Run>();
  run->nodes = std::move(nodes);
  for (std::size_t i = 0; i < run->nodes.size(); ++i) {
    const Node& node = *run->nodes[i];
    if (const Group* group = node.AsGroup())
      run->watch.push_back({static_cast<std::uint32_t>(i), node.changing ? 0 : group->stamp});
    else if (node.AsCustom())
      run->watch.push_back({static_cast<std::uint32_t>(i), 0});
    run->index.Append(node.reach);
  }
  return run;
}

NodePtr FinishGroup(const QOR2DBagRep& bag, Group group) {
  auto node = std::make_shared<QORScenePicture::NodeWith<Group>>();
  node->kind = Node::Kind::Group;
  CopyCommon(bag, &bag, *node);
  group.stamp = bag.GetStamp();
  group.childrenStamp = bag.GetChildrenStamp();
  for (const RunPtr& run : group.runs) {
    node->reach.Add(run->index.Whole());
    for (const Run::Watch& watch : run->watch) node->changing = node->changing || watch.stamp == 0;
  }
  // Most groups are a catalogue line's, of one run: a doubling list would hold room for two.
  group.runs.shrink_to_fit();
  node->content = std::move(group);
  return node;
}

// Whether a run needs making again for children[base...]: the same list as when it was made,
// so only its groups and custom representations can have changed.
bool RunIsStale(const Run& run, const std::vector<QORRep*>& children, std::size_t base) {
  for (const Run::Watch& watch : run.watch)
    if (watch.stamp == 0 || static_cast<const QOR2DBagRep*>(children[base + watch.position])->GetStamp() != watch.stamp)
      return true;
  return false;
}

// The group's own list is the one the old node was made from: runs whose children did not
// change are shared, the others made again from their changed children alone.
NodePtr RefreshGroup(const QOR2DBagRep& bag, const Node& old) {
  const std::vector<QORRep*>& children = bag.GetChildren();
  Group group;
  std::size_t base = 0;
  for (const RunPtr& run : old.AsGroup()->runs) {
    if (!RunIsStale(*run, children, base)) {
      group.runs.push_back(run);
    } else {
      QORScenePicture::List<NodePtr> nodes = run->nodes;
      for (const Run::Watch& watch : run->watch)
        nodes[watch.position] = MakeNode(children[base + watch.position], &run->nodes[watch.position]);
      group.runs.push_back(MakeRun(std::move(nodes)));
    }
    base += run->nodes.size();
  }
  return FinishGroup(bag, std::move(group));
}

// Whether children[from...] are exactly what run shows, so that it can be shared whole.
bool RunShows(const Run& run, const std::vector<QORRep*>& children, std::size_t from) {
  if (from + run.nodes.size() > children.size()) return false;
  for (std::size_t k = 0; k < run.nodes.size(); ++k) {
    const Node& node = *run.nodes[k];
    const QORRep* rep = children[from + k];
    if (node.source != rep || node.changing) return false;
    const Classified is = Classify(rep);
    if (const Group* group = node.AsGroup()) {
      if (!is.bag || is.bag->GetStamp() != group->stamp) return false;
    } else if (!is.text || !ShowsText(node, *is.text)) {
      return false;
    }
  }
  return true;
}

// The group's list changed (or there is no node to start from): the children are matched
// with the old ones in order, looking a little ahead for each, and what matches is shared.
NodePtr RebuildGroup(const QOR2DBagRep& bag, const Node* old) {
  const std::vector<QORRep*>& children = bag.GetChildren();
  std::vector<const NodePtr*> was;
  std::vector<const RunPtr*> runStartingAt;
  if (old) {
    for (const RunPtr& run : old->AsGroup()->runs) {
      runStartingAt.resize(was.size() + run->nodes.size(), nullptr);
      runStartingAt[was.size()] = &run;
      for (const NodePtr& node : run->nodes) was.push_back(&node);
    }
  }

  Group group;
  QORScenePicture::List<NodePtr> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    group.runs.push_back(MakeRun(std::move(pending)));
    pending.clear();
  };
  std::size_t j = 0;
  for (std::size_t i = 0; i < children.size();) {
    const QORRep* rep = children[i];
    const NodePtr* match = nullptr;
    for (std::size_t k = j; k < was.size() && k < j + MatchWindow; ++k) {
      if ((*was[k])->source == rep) {
        match = was[k];
        j = k;
        break;
      }
    }
    if (match && runStartingAt[j] && RunShows(**runStartingAt[j], children, i)) {
      flush();
      const RunPtr& run = *runStartingAt[j];
      group.runs.push_back(run);
      i += run->nodes.size();
      j += run->nodes.size();
      continue;
    }
    NodePtr made = MakeNode(rep, match);
    if (match) ++j;
    ++i;
    // The painter visits a group's children by their reach alone: one left out here is one
    // it would have passed over.
    if (keepWithin && !made->reach.Meets(keepWithin->top, keepWithin->bottom)) continue;
    pending.push_back(std::move(made));
    if (pending.size() == QORScenePicture::RunSize) flush();
  }
  flush();
  return FinishGroup(bag, std::move(group));
}

NodePtr MakeGroup(const QOR2DBagRep& bag, const NodePtr* old) {
  // Stamps are never handed out twice, so a node of the same address and stamp was made from
  // this very group, as it is now.
  const Node* was = old && (*old)->source == &bag && (*old)->AsGroup() ? old->get() : nullptr;
  const Group* group = was ? was->AsGroup() : nullptr;
  if (group && group->stamp == bag.GetStamp() && !was->changing) return *old;
  if (group && group->childrenStamp == bag.GetChildrenStamp()) return RefreshGroup(bag, *was);
  return RebuildGroup(bag, was);
}

}  // namespace

QORScenePicture QORScenePicture::FrameOf(const QORNavigation2DViewer& viewer) {
  QORScenePicture frame;
  frame.name = viewer.GetName().Str();
  frame.width = viewer.GetWidth();
  frame.height = viewer.GetHeight();
  frame.style = viewer.GetStyle();
  if (const QOR2DViewpoint* viewpoint = viewer.GetViewpoint(); viewpoint && viewpoint->GetOrigin())
    frame.origin = std::array<float, 2>{viewpoint->GetOrigin()->GetX(), viewpoint->GetOrigin()->GetY()};
  return frame;
}

std::shared_ptr<const QORScenePicture> QORScenePicture::Within(const QORNavigation2DViewer& viewer, double top,
                                                               double bottom) {
  const Band band{top, bottom};
  keepWithin = &band;
  struct Done {
    ~Done() { keepWithin = nullptr; }
  } done;
  return Of(viewer);
}

std::shared_ptr<const QORScenePicture> QORScenePicture::Of(const QORNavigation2DViewer& viewer,
                                                           const QORScenePicture* previous) {
  auto picture = std::make_shared<QORScenePicture>(FrameOf(viewer));
  picture->roots.reserve(viewer.GetReps().size());
  for (const QORRep* rep : viewer.GetReps()) {
    const NodePtr* old = nullptr;
    if (previous)
      for (const NodePtr& root : previous->roots)
        if (root->source == rep) old = &root;
    picture->roots.push_back(MakeNode(rep, old));
  }
  return picture;
}

QORScenePicture::Text QORScenePicture::TextOf(const QOR2DAnnotationTextRep& rep) {
  Text text;
  text.x = rep.GetX();
  text.y = rep.GetY();
  text.utf8 = rep.GetText().Utf8();
  text.length = rep.GetText().GetLengthInChar();
  text.anchor = rep.GetAnchor();
  text.size = rep.GetSize();
  text.style = rep.GetStyle();
  text.attributes = rep.GetAttributes();
  return text;
}

const std::optional<QORGraphicAttributeSet>& QORScenePicture::Text::First() const {
  static const std::optional<QORGraphicAttributeSet> none;
  return attributes ? attributes->first : none;
}

const std::optional<QORGraphicAttributeSet>& QORScenePicture::Text::Second() const {
  static const std::optional<QORGraphicAttributeSet> none;
  return attributes ? attributes->second : none;
}

const std::optional<int>& QORScenePicture::Node::ColorIndex() const {
  static const std::optional<int> none;
  return colours ? colours->index : none;
}

const std::optional<std::array<int, 4>>& QORScenePicture::Node::Color() const {
  static const std::optional<std::array<int, 4>> none;
  return colours ? colours->rgba : none;
}
