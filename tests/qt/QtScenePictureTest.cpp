// A picture made from the one before it must show exactly what a picture made afresh shows,
// whatever was changed in between: random edits of every kind, each followed by both pictures.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QOR2DCustomRep.h"
#include "vis/QOR2DPolylineGP.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"
#include "qt/QORScenePicture.h"

namespace {

using Node = QORScenePicture::Node;

// Two absent sets count as the same and one absent as different; past the first check both are
// present or both absent, so testing a alone is enough before reading b.
bool SameAttributes(const std::optional<QORGraphicAttributeSet>& a, const std::optional<QORGraphicAttributeSet>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->GetColorIndex() == b->GetColorIndex() && a->GetColorRGBA() == b->GetColorRGBA() &&
                a->GetThickness() == b->GetThickness());
}

// Where two pictures differ, or empty when they show the same.
std::string Compare(const Node& a, const Node& b, const std::string& at) {
  // This has to come first: the branches below ask only a what it is and then use b as the same
  // kind without a null check.
  if (a.kind != b.kind) return at + ": kinds differ";
  if (a.Color() != b.Color() || a.ColorIndex() != b.ColorIndex()) return at + ": colours differ";
  if (a.box.has_value() != b.box.has_value() || (a.box && a.box->GetValues() != b.box->GetValues()))
    return at + ": bounding elements differ";
  if (a.manipulator != b.manipulator) return at + ": manipulators differ";
  if (const auto* ta = a.AsText()) {
    const auto* tb = b.AsText();
    if (ta->utf8 != tb->utf8 || ta->x != tb->x || ta->y != tb->y || ta->size != tb->size || ta->style != tb->style ||
        ta->anchor != tb->anchor || ta->length != tb->length || !SameAttributes(ta->First(), tb->First()) ||
        !SameAttributes(ta->Second(), tb->Second()))
      return at + ": texts differ (" + ta->utf8 + ", " + tb->utf8 + ")";
  } else if (const auto* ca = a.AsCustom()) {
    const auto* cb = b.AsCustom();
    if (ca->polylines.size() != cb->polylines.size()) return at + ": polyline counts differ";
    for (std::size_t i = 0; i < ca->polylines.size(); ++i)
      if (ca->polylines[i].points != cb->polylines[i].points ||
          !SameAttributes(ca->polylines[i].attributes, cb->polylines[i].attributes))
        return at + ": polylines differ";
  } else if (const auto* ga = a.AsGroup()) {
    // Children are flattened out of their runs, so only their order and content count: three
    // children in runs of two and one equal the same three in a single run.
    std::vector<const Node*> na, nb;
    for (const auto& run : ga->runs)
      for (const auto& node : run->nodes) na.push_back(node.get());
    for (const auto& run : b.AsGroup()->runs)
      for (const auto& node : run->nodes) nb.push_back(node.get());
    if (na.size() != nb.size()) return at + ": child counts differ";
    // The path grows by one index per level, so "root/3/0" names the first child of the root's
    // fourth; the first difference found ends the walk.
    for (std::size_t i = 0; i < na.size(); ++i)
      if (std::string d = Compare(*na[i], *nb[i], at + "/" + std::to_string(i)); !d.empty()) return d;
  }
  if (a.reach.kind != b.reach.kind || a.reach.low != b.reach.low || a.reach.high != b.reach.high)
    return at + ": reaches differ";
  return {};
}

TEST(QtScenePictureTest, APictureMadeFromTheLastShowsWhatOneMadeAfreshShows) {
  // Taken before anything is created, since the last check expects the count to return to exactly
  // this.
  const long before = QORObject::AliveCount();
  // The fixed seed makes each run perform the same edits, so a failure at a given step can be
  // repeated.
  std::mt19937 random(20261224);
  // n must not be zero; callers with a list that may be empty check it first.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };

  auto* viewer = new QORNavigation2DViewer(nullptr, "Random", 0, 400, 300, 0);
  auto* root = new QOR2DBagRep;
  viewer->AddRep(root);
  std::vector<QOR2DBagRep*> groups{root};
  std::vector<QORManipulator*> manipulators;
  // The polyline is handed a pointer into this vector, so the vector must keep its size while
  // values are written in place.
  std::vector<float> shared(8, 0.0f);
  int made = 0;
  // The counter gives every text its own string and varies the rest: the 51st is "T51" at (1,
  // -51).
  auto text = [&] {
    ++made;
    return new QOR2DAnnotationTextRep(static_cast<float>(made % 50), -static_cast<float>(made % 997),
                                      ("T" + std::to_string(made)).c_str(), QORAnchorBaseLeft, 1 + made % 5,
                                      made % 3, nullptr, nullptr);
  };
  for (int i = 0; i < 200; ++i) {
    auto* line = new QOR2DBagRep;
    line->AddChild(text());
    root->AddChild(line);
    groups.push_back(line);
  }
  root->AddChild(new QOR2DCustomRep(new QOR2DPolylineGP(shared.data(), 4, 0), nullptr));

  // Every representation below root that is still alive, found afresh each time.
  auto all = [&] {
    // Walks with an explicit stack and leaves root out, so no edit can pick root to be destroyed
    // or moved. Pointers kept from an earlier step could name something destroyed since.
    std::vector<QORRep*> reps;
    std::vector<QOR2DBagRep*> open{root};
    while (!open.empty()) {
      QOR2DBagRep* bag = open.back();
      open.pop_back();
      for (QORRep* child : bag->GetChildren()) {
        reps.push_back(child);
        if (auto* group = dynamic_cast<QOR2DBagRep*>(child)) open.push_back(group);
      }
    }
    return reps;
  };
  auto liveGroups = [&] {
    // Root goes in first because all() omits it; the list is thus never empty and can always be
    // picked from.
    std::vector<QOR2DBagRep*> out{root};
    for (QORRep* rep : all())
      if (auto* group = dynamic_cast<QOR2DBagRep*>(rep)) out.push_back(group);
    return out;
  };

  std::shared_ptr<const QORScenePicture> last = QORScenePicture::Of(*viewer);
  for (int step = 0; step < 1500; ++step) {
    const std::vector<QORRep*> reps = all();
    const std::vector<QOR2DBagRep*> bags = liveGroups();
    QORRep* some = reps.empty() ? nullptr : reps[pick(reps.size())];
    QOR2DBagRep* bag = bags[pick(bags.size())];
    switch (pick(10)) {
      case 0:
        bag->AddChild(text());
        break;
      case 1: {
        auto* group = new QOR2DBagRep;
        group->AddChild(text());
        bag->AddChild(group);
        break;
      }
      case 2:  // a line's text replaced, often where the old one lived
        if (!bag->GetChildren().empty()) {
          QORRep* old = bag->GetChildren().front();
          if (!dynamic_cast<QOR2DBagRep*>(old) && !dynamic_cast<QOR2DCustomRep*>(old)) {
            bag->RemoveChild(old);
            // Destroyed before the new text is allocated, so the allocator may hand out the same
            // address again. A picture that recognised representations by address alone would then
            // show the old text.
            old->Destroy();
            bag->AddChild(text());
          }
        }
        break;
      case 3:
        if (some && some->GetParent()) some->Destroy();
        break;
      case 4:
        if (some) some->SetColorRGBA(static_cast<int>(pick(256)), 0, 0, 255);
        break;
      case 5:
        if (auto* rep2 = dynamic_cast<QOR2DRep*>(some))
          rep2->SetBoundingElement(QOR2DBoundingBox(0, 1, 0, static_cast<float>(step)));
        break;
      case 6:
        // The manipulator stays in this list even if its representation is destroyed in a later
        // step, and is destroyed through the list, either by the next case or at the end.
        if (some && !some->GetManipulator()) manipulators.push_back(new QORManipulator(nullptr, "M", some, nullptr));
        break;
      case 7:
        if (!manipulators.empty()) {
          const std::size_t i = pick(manipulators.size());
          manipulators[i]->RequestDelayedDestruction();
          manipulators.erase(manipulators.begin() + static_cast<std::ptrdiff_t>(i));
          // The destruction is only requested above; running the dialog thread until idle carries
          // it out before the next picture is made.
          QORDialogThread::Get().RunUntilIdle();
        }
        break;
      case 8:  // moved to another group (a group is never moved below itself)
        if (some && some != bag) bag->AddChild(some);
        break;
      case 9:
        // Writes straight into the polyline's points without calling any representation, so
        // nothing announces the change. Once the custom representation has been destroyed, this
        // edit has no effect on the picture.
        shared[pick(shared.size())] = static_cast<float>(step);
        break;
    }
    if (pick(4) == 0) continue;  // several edits between two pictures, now and then
    // The previous picture lives until the new one is returned and is then released, so whatever
    // the new one took over must outlive it.
    last = QORScenePicture::Of(*viewer, last.get());
    const auto fresh = QORScenePicture::Of(*viewer);
    ASSERT_EQ(last->roots.size(), 1u);
    const std::string difference = Compare(*last->roots.front(), *fresh->roots.front(), "root");
    ASSERT_EQ(difference, "") << "after step " << step;
  }

  // The requests are carried out by RunUntilIdle below, before the count is read. The last picture
  // is still held at that point, so one that kept an object alive would show up there.
  for (QORManipulator* manipulator : manipulators) manipulator->RequestDelayedDestruction();
  root->Destroy();
  viewer->RequestDelayedDestruction();
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_EQ(QORObject::AliveCount(), before);
}

// The picture's lists hold their first item in place of a pointer: every way an item moves
// between the two (growing past one, copying, moving, shrinking back) keeps the items, in
// order, and each exactly once.
TEST(QtScenePictureTest, ListsKeepTheirItemsThroughGrowingCopyingMovingAndShrinking) {
  using List = QORScenePicture::List<std::shared_ptr<int>>;
  auto contents = [](const List& list) {
    std::vector<int> out;
    for (const auto& item : list) out.push_back(*item);
    return out;
  };
  // Covers the empty list, the single item held in place, the first growth past it, and both sides
  // of 64.
  for (int count : {0, 1, 2, 3, 64, 65}) {
    SCOPED_TRACE(count);
    std::vector<int> expected;
    std::vector<std::shared_ptr<int>> items;
    List list;
    for (int i = 0; i < count; ++i) {
      items.push_back(std::make_shared<int>(i));
      list.push_back(items.back());
      expected.push_back(i);
    }
    EXPECT_EQ(contents(list), expected);
    List copy = list;
    EXPECT_EQ(contents(copy), expected);
    List moved = std::move(copy);
    // Reading the list after it was moved from is deliberate: it must be left empty, or the counts
    // below would include its references.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(contents(moved), expected);
    moved = moved;  // NOLINT: assigning a list to itself keeps it
    EXPECT_EQ(contents(moved), expected);
    // Shows both faults that contents alone would hide: a reference left behind in copy would give
    // 4, one lost in the self-assignment 2.
    for (const auto& item : items) EXPECT_EQ(item.use_count(), 3) << "held by items, list and moved";
    // Drops the last item on each pass, so 65 items take 64 passes to reach one; lists of none or
    // one skip the loop.
    while (moved.size() > 1) {
      List shorter;
      for (std::size_t i = 0; i + 1 < moved.size(); ++i) shorter.push_back(moved[i]);
      shorter.shrink_to_fit();
      // Assigning over a filled list must release what it held, or the final counts would stay
      // above 1.
      moved = std::move(shorter);
    }
    moved.shrink_to_fit();
    // Nothing remains for a count of 0, and just the first item, 0, for every other count.
    EXPECT_EQ(contents(moved), std::vector<int>(expected.begin(), expected.begin() + std::min(count, 1)));
    list.clear();
    moved.clear();
    // With both lists cleared only items still holds each integer; a higher count would mean a
    // leaked reference.
    for (const auto& item : items) EXPECT_EQ(item.use_count(), 1);
  }
}

}  // namespace
