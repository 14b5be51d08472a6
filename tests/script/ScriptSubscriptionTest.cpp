#include "ScriptFixture.h"

namespace {
const json kLight = {{"colorIndex", 255}, {"color", {250, 250, 250, 255}}, {"thickness", 2}};
const json kDark = {{"colorIndex", 255}, {"color", {50, 50, 50, 255}}, {"thickness", 2}};

json LineNamed(const json& dump, const std::string& text) {
  for (const CatalogueLine& line : Catalogue(dump))
    if (line.label.at("text") == text) return line.label;
  return json();
}

void ExpectPlain(const json& dump, const std::string& name) {
  const json label = LineNamed(dump, name);
  ASSERT_FALSE(label.is_null()) << name;
  EXPECT_EQ(label.at("style"), 0) << name;
  EXPECT_TRUE(label.at("color").is_null()) << name;
  EXPECT_EQ(label.at("attributes"), json({nullptr, nullptr})) << name;
}

void ExpectSelected(const json& dump, const std::string& name) {
  const json label = LineNamed(dump, name);
  ASSERT_FALSE(label.is_null()) << name;
  EXPECT_EQ(label.at("style"), 1) << name;
  EXPECT_EQ(label.at("colorIndex"), 255) << name;
  EXPECT_EQ(label.at("color"), json({250, 0, 0, 255})) << name;
  EXPECT_EQ(label.at("attributes"), json({kLight, kDark})) << name;
}

std::vector<std::string> EventBlockTexts(const json& dump) {
  std::vector<std::string> texts;
  for (const json& t : Texts(EventBlock(dump))) texts.push_back(t.at("text"));
  return texts;
}

std::vector<std::string> SubscribedEvents(const json& dump) {
  std::vector<std::string> events;
  for (const json& s : dump.at("vr").at("subscriptions"))
    for (const json& e : s.at("events")) events.push_back(e);
  return events;
}

bool Flat(const json& dump) {
  for (float y : CurveYs(dump))
    if (y != -50) return false;
  return true;
}
}  // namespace

// Activating a line subscribes and highlights it; activating it again unsubscribes with the
// same identifier, restores it, empties the event block and the graph.
TEST_F(ScriptTest, ActivatingTheSameLineTwiceSubscribesThenUnsubscribes) {
  const ScriptRun run = Run(kRig +
                            "activate A\ndump\n"
                            "send A d=1,2 i=3\nidle\nsend A d=1,2 i=3\nwait 40\nsend A d=1,2 i=3\nwait 20\n"
                            "activate A\ndump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const json& watching = run.dumps.at(0);
  const json& idle = run.dumps.at(1);

  ExpectSelected(watching, "A");
  ASSERT_EQ(watching.at("vr").at("subscriptions").size(), 1u);
  const json& subscription = watching.at("vr").at("subscriptions").at(0);
  EXPECT_EQ(subscription.at("events"), json({"A"}));
  EXPECT_NE(subscription.at("id"), 0);
  EXPECT_EQ(watching.at("vr").at("added"), 1);
  EXPECT_EQ(watching.at("vr").at("removed"), 0);
  EXPECT_EQ(EventBlockTexts(watching),
            (std::vector<std::string>{"Event Infos", "HostName : host.example", "PortID : 42"}));
  const std::vector<json> block = Texts(EventBlock(watching));
  EXPECT_EQ(F(block[1].at("at").at(0)), 95.0f);
  EXPECT_EQ(F(block[1].at("at").at(1)), -70.0f);
  EXPECT_EQ(F(block[2].at("at").at(1)), -75.0f);

  ExpectPlain(idle, "A");
  EXPECT_EQ(idle.at("vr").at("subscriptions"), json::array());
  EXPECT_EQ(idle.at("vr").at("added"), 1);
  EXPECT_EQ(idle.at("vr").at("removed"), 1);
  EXPECT_EQ(EventBlockTexts(idle), std::vector<std::string>{"Event Infos"});
  EXPECT_TRUE(Flat(idle));
}

// Moving from A to B restores A before B lights up, empties the graph once and leaves the
// extreme labels of A until B makes its own. The scenario's intervals for A are 40, 10, 5, 20 ms.
TEST_F(ScriptTest, MovingToAnotherLineRestoresTheOldAndEmptiesTheGraph) {
  const ScriptRun run = RunScenario("subscription.vrs");
  ASSERT_EQ(run.status, 0) << run.err;
  const json& fed = run.dumps.at(1);
  const json& moved = run.dumps.at(2);

  EXPECT_FALSE(Flat(fed));
  EXPECT_FALSE(FindText(fed, "5 ms").is_null());
  EXPECT_FALSE(FindText(fed, "40 ms").is_null());

  ExpectPlain(moved, "A");
  ExpectSelected(moved, "B");
  EXPECT_EQ(SubscribedEvents(moved), std::vector<std::string>{"B"});
  EXPECT_EQ(moved.at("vr").at("added"), 2);
  EXPECT_EQ(moved.at("vr").at("removed"), 1);
  EXPECT_EQ(EventBlockTexts(moved),
            (std::vector<std::string>{"Event Infos", "HostName : host.example", "PortID : 42"}));
  EXPECT_TRUE(Flat(moved));
  EXPECT_FALSE(FindText(moved, "5 ms").is_null());
  EXPECT_FALSE(FindText(moved, "40 ms").is_null());
}

// A driver line has no selector: activating it leaves the whole scene as it was, whether or
// not something is watched.
TEST_F(ScriptTest, ActivatingADriverLineChangesNothing) {
  const ScriptRun run = Run(kRig +
                            "dump\nactivate-line 1\ndump\nactivate-line 2\ndump\nactivate-line 4\ndump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.dumps.at(1), run.dumps.at(0));
  ExpectSelected(run.dumps.at(2), "A");  // line 2 is the event line A
  EXPECT_EQ(run.dumps.at(3), run.dumps.at(2));
}

// When the service refuses a subscription the line still shows selected, but nothing is
// subscribed; the next activation has nothing to remove.
TEST_F(ScriptTest, RefusedSubscriptionShowsTheLineButHoldsNothing) {
  const ScriptRun run = Run(kRig +
                            "fail-subscribe on\nactivate A\nsend A d=1,2 i=3\ndump\n"
                            "fail-subscribe off\nactivate B\ndump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const json& refused = run.dumps.at(0);
  const json& next = run.dumps.at(1);

  ExpectSelected(refused, "A");
  EXPECT_EQ(refused.at("vr").at("subscriptions"), json::array());
  EXPECT_EQ(refused.at("vr").at("added"), 1);
  EXPECT_EQ(refused.at("vr").at("queued"), 0);  // nobody takes A's event
  EXPECT_EQ(EventBlockTexts(refused).size(), 3u);

  ExpectPlain(next, "A");
  ExpectSelected(next, "B");
  EXPECT_EQ(SubscribedEvents(next), std::vector<std::string>{"B"});
  EXPECT_EQ(next.at("vr").at("added"), 2);
  EXPECT_EQ(next.at("vr").at("removed"), 0);
}

// Whatever happened while it was open, closing the panel and idling brings the object count
// back to what it was before open, with the subscription and the queue gone with it.
TEST_F(ScriptTest, CloseLeavesNothingBehindWhateverHappened) {
  const ScriptRun run = Run(kDeclarations + "dump\nopen\n" +
                            "activate A\nsend A d=1,2 i=3\nidle\nsend A d=1e300 i=1\nwait 40\n"
                            "perf 3\nperf 9\nperf 1\nactivate B\nsend B b=1,0\nwait 7\n"
                            "fail-subscribe on\nactivate C\nfail-subscribe off\nactivate A\n"
                            "activate-line 4\nsend A d=1,2 i=3\ndump\nclose\ndump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const json& before = run.dumps.at(0);
  const json& busy = run.dumps.at(1);
  const json& closed = run.dumps.at(2);
  EXPECT_EQ(busy.at("vr").at("queued"), 1);
  EXPECT_EQ(SubscribedEvents(busy), std::vector<std::string>{"A"});
  EXPECT_TRUE(closed.at("dialog").is_null());
  EXPECT_EQ(closed.at("vr").at("subscriptions"), json::array());
  EXPECT_EQ(closed.at("vr").at("dispatchers"), 0);
  EXPECT_EQ(closed.at("vr").at("queued"), 0);
  EXPECT_EQ(closed.at("objects"), before.at("objects"));
}

// A runner destroyed with the panel still open closes it: the fixture checks that nothing is
// left alive after every test, this one included.
TEST_F(ScriptTest, RunnerClosesAPanelLeftOpen) {
  const ScriptRun run = Run(kRig + "activate A\nsend A d=1,2 i=3\n");
  EXPECT_EQ(run.status, 0) << run.err;
}
