// The names offered when a typed one is not found: closest first, a handful at most.
#include <gtest/gtest.h>

#include "text/QORClosestNames.h"

namespace {

TEST(ClosestNames, offersTheLikeliestFirstAndAtMostAsManyAsAsked) {
  const std::vector<std::string> catalogue = {"Root",          "Bone Hips",   "Bone LeftHand", "Tracker LHR-1",
                                              "Tracker LHR-2", "Blend Blink", "Time"};
  struct Case {
    std::string wanted;
    std::vector<std::string> closest;
  };
  const Case cases[] = {
      {"Tracker", {"Tracker LHR-1", "Tracker LHR-2", "Time"}},     // a part of a name comes first
      {"bone hips", {"Bone Hips", "Bone LeftHand", "Blend Blink"}},             // case is ignored, kept in the answer
      {"Bone LeftHnad", {"Bone LeftHand", "Bone Hips", "Blend Blink"}},
      {"", {"Root", "Time", "Bone Hips"}},
  };
  for (const auto& c : cases) EXPECT_EQ(QORClosestNames::Find(c.wanted, catalogue), c.closest) << c.wanted;
  EXPECT_EQ(QORClosestNames::Find("adress", {"name", "address", "key"}, 1), std::vector<std::string>{"address"});
  EXPECT_TRUE(QORClosestNames::Find("x", {}).empty());
  EXPECT_EQ(QORClosestNames::Distance("kitten", "Sitting"), 3u);
}

}  // namespace
