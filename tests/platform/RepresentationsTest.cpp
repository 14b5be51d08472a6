// The retained tree of graphics and its viewer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QOR2DCustomRep.h"
#include "vis/QOR2DPolylineGP.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "vis/QORNavigation2DViewer.h"

namespace {

// Builds small trees of groups and texts, changes them, and checks ownership, parent links, change
// stamps and attributes afterwards. Destroying a group ends everything below it, while a removed
// child or a rep shown in a viewer remains the caller's to destroy. Viewers and manipulators are
// commands and end through the dialog thread, so the fixture runs that until idle before it
// compares the number of living objects with the number at the start. This helper supplies the
// plain text leaves, without attributes, and hands ownership to the caller.
QOR2DAnnotationTextRep* Text(const char* s) {
  return new QOR2DAnnotationTextRep(0, 0, s, QORAnchorBaseLeft, 5, 0, nullptr, nullptr);
}

class RepresentationsTest : public ::testing::Test {
 protected:
  void SetUp() override { before = QORObject::AliveCount(); }
  void TearDown() override {
    // Viewers and manipulators whose destruction was requested are still alive until this runs, so
    // counting first would report them as leaks.
    QORDialogThread::Get().RunUntilIdle();
    EXPECT_EQ(QORObject::AliveCount(), before);
  }
  long before = 0;
};

TEST_F(RepresentationsTest, DestroyEndsTheSubtreeAndDetachesItFromParentViewerAndManipulator) {
  auto* viewer = new QORNavigation2DViewer(nullptr, "V", QORNavigation2DViewer::ViewpointStyle, 800, 400, 0);
  auto* root = new QOR2DBagRep;
  auto* keep = Text("keep");
  auto* group = new QOR2DBagRep;
  group->AddChild(Text("a"));
  auto* nested = new QOR2DBagRep;
  nested->AddChild(Text("b"));
  group->AddChild(nested);
  root->AddChild(keep);
  root->AddChild(group);
  viewer->AddRep(root);
  // Attaching a manipulator to the group is what makes it selectable here; nothing else in the
  // test asks for it.
  auto* selector = new QORManipulator(nullptr, "Selector", group, nullptr);
  EXPECT_TRUE(group->IsSelectable());

  // Taken once everything is built, so the difference of 4 is due to the group's subtree alone;
  // keep, the viewer and the selector must survive.
  const long withTree = QORObject::AliveCount();
  group->Destroy();  // group, "a", nested, "b"
  EXPECT_EQ(QORObject::AliveCount(), withTree - 4);
  ASSERT_EQ(root->GetChildren().size(), 1u);
  EXPECT_EQ(root->GetChildren()[0], keep);
  // The manipulator outlives its rep and must have dropped the pointer, not kept one to freed
  // memory.
  EXPECT_EQ(selector->GetRep(), nullptr);

  root->Destroy();
  // Destroying the root also takes it off the viewer's list, and keep ends with it as its
  // remaining child.
  EXPECT_TRUE(viewer->GetReps().empty());
  selector->RequestDelayedDestruction();
  viewer->RequestDelayedDestruction();
}

TEST_F(RepresentationsTest, RemovedChildBelongsToTheCallerAndAddingMovesIt) {
  auto* first = new QOR2DBagRep;
  auto* second = new QOR2DBagRep;
  auto* child = Text("c");
  first->AddChild(child);
  // No RemoveChild is needed first: adding takes the child out of its old parent's list, so it is
  // never held by two groups that would both destroy it.
  second->AddChild(child);  // moves
  EXPECT_TRUE(first->GetChildren().empty());
  EXPECT_EQ(child->GetParent(), second);
  // After this neither group owns the child, so destroying both leaves it alive and it needs a
  // Destroy of its own below.
  second->RemoveChild(child);
  EXPECT_EQ(child->GetParent(), nullptr);
  first->Destroy();
  second->Destroy();
  child->Destroy();
}

TEST_F(RepresentationsTest, GroupStampsChangeWithTheChildrenBelowAndNeverRepeat) {
  auto* root = new QOR2DBagRep;
  auto* middle = new QOR2DBagRep;
  auto* leaf = new QOR2DBagRep;
  auto* other = new QOR2DBagRep;
  std::set<std::uint64_t> seen = {root->GetStamp(), middle->GetStamp(), leaf->GetStamp(), other->GetStamp()};
  EXPECT_EQ(seen.size(), 4u) << "every group starts with a stamp of its own";
  root->AddChild(middle);
  middle->AddChild(leaf);
  // Recording the root's stamp covers the middle group too, since adding the leaf gave one new
  // value to the whole chain above it.
  seen.insert(root->GetStamp());
  auto* text = Text("t");
  // Filled by the "add to the middle" step and used by the recolour step after it, so those two
  // rows must keep their order.
  QORRep* inMiddle = nullptr;
  struct Stamps {
    std::uint64_t root, rootChildren, middle, middleChildren, leaf, other;
  };
  // Copies the stamps by value, so that a snapshot taken before a step is not altered by it.
  auto now = [&] {
    return Stamps{root->GetStamp(),  root->GetChildrenStamp(), middle->GetStamp(), middle->GetChildrenStamp(),
                  leaf->GetStamp(), other->GetStamp()};
  };
  // Each step and whose stamps it must renew: the group whose list changed and all above it.
  const struct {
    const char* step;
    std::function<void()> change;
    // True where the step must change the stamp, false where it must leave it alone, so needless
    // renewals fail as well as missing ones.
    bool root, rootChildren, middle, middleChildren, leaf, other;
  } cases[] = {
      {"add below", [&] { leaf->AddChild(text); }, true, false, true, false, true, false},
      {"move to another tree", [&] { other->AddChild(text); }, true, false, true, false, true, true},
      {"move back", [&] { leaf->AddChild(text); }, true, false, true, false, true, true},
      {"add again to the same group", [&] { leaf->AddChild(text); }, false, false, false, false, false, false},
      {"remove a stranger", [&] { middle->RemoveChild(text); }, false, false, false, false, false, false},
      {"destroy below", [&] { text->Destroy(); }, true, false, true, false, true, false},
      {"add to the middle", [&] { middle->AddChild(inMiddle = Text("m")); }, true, false, true, true, false, false},
      // What a child shows is part of its group's list; a group's own look is its own.
      {"recolour a text", [&] { inMiddle->SetColorRGBA(1, 2, 3, 4); }, true, false, true, true, false, false},
      {"recolour a group", [&] { middle->SetColor(3); }, true, false, true, false, false, false},
      {"bound a group", [&] { middle->SetBoundingElement(QOR2DBoundingBox(0, 1, 0, 1)); }, true, false, true, false,
       false, false},
      {"add to the root", [&] { root->AddChild(Text("r")); }, true, true, false, false, false, false},
      {"a loop is refused", [&] { leaf->AddChild(root); }, false, false, false, false, false, false},
  };
  // The rows share one tree and each starts from what the row before left. Moving the text from
  // leaf to other, for example, renews leaf, middle and root for the loss and other for the gain,
  // while middle's children stamp stays, because its own list still holds the same leaf.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const Stamps before = now();
    c.change();
    const Stamps after = now();
    EXPECT_EQ(after.root != before.root, c.root);
    EXPECT_EQ(after.rootChildren != before.rootChildren, c.rootChildren);
    EXPECT_EQ(after.middle != before.middle, c.middle);
    EXPECT_EQ(after.middleChildren != before.middleChildren, c.middleChildren);
    EXPECT_EQ(after.leaf != before.leaf, c.leaf);
    EXPECT_EQ(after.other != before.other, c.other);
    // What a step renews it renews to a value never held before (one value up the chain).
    std::set<std::uint64_t> renewed;
    const std::pair<std::uint64_t, std::uint64_t> pairs[] = {{before.root, after.root},
                                                             {before.middle, after.middle},
                                                             {before.leaf, after.leaf},
                                                             {before.other, after.other}};
    // A set, because groups on one chain are given the same new value: inserting root, middle and
    // leaf into seen one by one would wrongly report the second as a repeat.
    for (const auto& [was, is] : pairs)
      if (was != is) renewed.insert(is);
    for (std::uint64_t stamp : renewed) EXPECT_TRUE(seen.insert(stamp).second) << "a stamp came back: " << stamp;
  }
  // The refused loop must also have left the existing link untouched.
  EXPECT_EQ(leaf->GetParent(), middle);

  // A group made where a destroyed one lived still gets a stamp never seen.
  for (int i = 0; i < 8; ++i) {
    other->Destroy();
    other = new QOR2DBagRep;
    EXPECT_TRUE(seen.insert(other->GetStamp()).second);
  }
  other->Destroy();
  root->Destroy();
}

// Texts share equal attributes among themselves, yet each keeps what it was given: made in
// turns with different sets, with one set only, with none, and outliving the set it was made from.
TEST_F(RepresentationsTest, TextsKeepTheAttributesTheyWereMadeWith) {
  // Puts the number to recognise in the red channel and leaves the thickness unset when none is
  // given, so "no thickness" can be told from a value.
  auto set = [](int colour, std::optional<float> thickness) {
    QORGraphicAttributeSet a;
    a.SetColorRGBA(colour, 0, 0, 255);
    if (thickness) a.SetThickness(*thickness);
    return a;
  };
  // Gives -1 for absent attributes, which none of the colours used here equals.
  auto colourOf = [](const std::optional<QORGraphicAttributeSet>& a) { return a ? (*a->GetColorRGBA())[0] : -1; };
  struct Case {
    std::optional<int> first, second;
    std::optional<float> thickness;
  };
  // Neighbouring rows repeat a pair, change just the second set, change just the thickness, return
  // to the first pair, then leave out one set or both. Sharing that compared too little, or reused
  // the previous text's sets, would show up in a later row.
  const Case cases[] = {{1, 2, std::nullopt}, {1, 2, std::nullopt}, {1, 3, std::nullopt}, {1, 2, 1.5f},
                        {1, 2, std::nullopt}, {4, std::nullopt, std::nullopt}, {std::nullopt, 5, std::nullopt},
                        {std::nullopt, std::nullopt, std::nullopt}};
  std::vector<QOR2DAnnotationTextRep*> texts;
  for (const Case& c : cases) {
    // Local to one round of the loop, so a text that kept the pointer it was given would refer to
    // a dead object by the time it is checked.
    std::optional<QORGraphicAttributeSet> first, second;
    if (c.first) first = set(*c.first, c.thickness);
    if (c.second) second = set(*c.second, c.thickness);
    texts.push_back(new QOR2DAnnotationTextRep(0, 0, "t", QORAnchorBaseLeft, 5, 0, first ? &*first : nullptr,
                                               second ? &*second : nullptr));
  }
  // Checks start after all texts exist, so a later text that altered attributes shared with an
  // earlier one is noticed.
  for (size_t i = 0; i < texts.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(colourOf(texts[i]->GetFirstAttributes()), c.first.value_or(-1)) << i;
    EXPECT_EQ(colourOf(texts[i]->GetSecondAttributes()), c.second.value_or(-1)) << i;
    if (c.first) {
      EXPECT_EQ(texts[i]->GetFirstAttributes()->GetThickness(), c.thickness) << i;
    }
    texts[i]->Destroy();
  }
}

TEST_F(RepresentationsTest, PolylineCopiesOrSharesItsPoints) {
  float points[] = {1, 2, 3, 4};
  // The last argument chooses: 1 copies the two x, y pairs, 0 keeps the caller's pointer. Writing
  // 20 into points[1] therefore leaves 2 in the copy and shows as 20 in the shared one.
  auto* copied = new QOR2DPolylineGP(points, 2, 1);
  // The array has to outlive this primitive; here both end within the test, the primitive first.
  auto* shared = new QOR2DPolylineGP(points, 2, 0);
  points[1] = 20;
  EXPECT_FALSE(copied->IsShared());
  EXPECT_EQ(copied->GetPoints()[1], 2);
  EXPECT_TRUE(shared->IsShared());
  EXPECT_EQ(shared->GetPoints()[1], 20);
  EXPECT_EQ(shared->GetPoints(), points);

  QORGraphicAttributeSet red;
  red.SetColorRGBA(250, 0, 0, 255);
  auto* rep = new QOR2DCustomRep(copied, &red);
  rep->AddGP(shared, nullptr);
  ASSERT_EQ(rep->GetPrimitives().size(), 2u);
  EXPECT_TRUE(rep->GetPrimitives()[0].attributes.has_value());
  EXPECT_FALSE(rep->GetPrimitives()[1].attributes.has_value());
  // The rep took over both primitives when they were given to it, so deleting them here as well
  // would end them twice.
  rep->Destroy();  // ends both primitives
}

TEST_F(RepresentationsTest, ViewerCountsDrawsAndHasAViewpointOnlyWhenItsStyleAsks) {
  auto* with = new QORNavigation2DViewer(nullptr, "V", QORNavigation2DViewer::ViewpointStyle, 800, 400, 0);
  auto* without = new QORNavigation2DViewer(nullptr, "W", 0, 10, 10, 0);
  EXPECT_NE(with->GetMain2DViewpoint(), nullptr);
  EXPECT_EQ(without->GetMain2DViewpoint(), nullptr);
  with->GetMain2DViewpoint()->SetOrigin(QORMathPoint2Df(90, -40));
  with->Draw();
  with->Draw();
  EXPECT_EQ(with->GetDrawCount(), 2);
  // Set through one accessor and read through the other, which shows that both lead to the same
  // viewpoint.
  EXPECT_EQ(with->GetViewpoint()->GetOrigin()->GetY(), -40);

  auto* rep = new QOR2DBagRep;
  with->AddRep(rep);
  with->RequestDelayedDestruction();
  without->RequestDelayedDestruction();
  // Destroys the viewer while the rep is still on its list. The rep survives, as a viewer does not
  // own what it shows, and must have lost its link back before Destroy runs.
  QORDialogThread::Get().RunUntilIdle();
  rep->Destroy();  // the viewer is gone; the rep must not reach for it
}

}  // namespace
