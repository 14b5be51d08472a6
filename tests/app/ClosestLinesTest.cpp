// The names offered for a --watch name the panel does not show: its event lines, closest first.
#include <gtest/gtest.h>

#include <sstream>

#include "script/ClosestLines.h"
#include "app/MonitorRun.h"

namespace {

TEST(ClosestLines, offersThePanelsEventLinesMostLikeTheName) {
  std::string offered, none;
  MonitorHooks hooks;
  hooks.panelOpened = [&](QORVRMonitorPanel* panel) {
    offered = ClosestEventLines(panel, "headpos");
    none = ClosestEventLines(nullptr, "headpos");
  };
  std::ostringstream out, err;
  ASSERT_EQ(RunMonitorCommand({"--simulate", "--headless", "--for", "50ms"}, out, err, &hooks), 0) << err.str();
  // Driver lines ("Headset") are not offered: only what --watch can take.
  EXPECT_EQ(offered, "; closest: 'HeadPose', 'LeftHandPose', 'LeftAxes'");
  EXPECT_EQ(none, "");
}

}  // namespace
