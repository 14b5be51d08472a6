// The log pane in the program's window, fed by a real socket: the messages that arrive are its
// lines, in order, --filter's narrowing included, and its filter box narrows further. With
// VRMONITOR_LOG_PANE_PICTURE set, the window's picture is saved there (how the README's
// picture of the pane is made).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "OscTestSupport.h"
#include "app/MonitorRun.h"
#include "frontend/QORLogPane.h"
#include "frontend/QORStreamList.h"
#include "frontend/QORStreamListModel.h"
#include "frontend/QORViewerWindow.h"

namespace {

// The port is left at zero, so bind picks a free one and getsockname reads it back. The socket is
// closed before returning, because the program under test has to bind the port itself.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The room number decides both the address and the word: room 1 gives /lights/1/value with "warm",
// room 3 gives /lights/3/hue with "warm", room 4 gives /lights/4/value with "cold". Of rooms 0 to
// 7, five end in /value (1, 2, 4, 5, 7).
std::string Light(int room, float value) {
  lo_message message = lo_message_new();
  lo_message_add_float(message, value);
  lo_message_add_string(message, room % 2 ? "warm" : "cold");
  return osctest::Serialise(("/lights/" + std::to_string(room) + (room % 3 ? "/value" : "/hue")).c_str(), message);
}

// RunMonitorCommand returns only after the window has closed, so the test acts through hooks: the
// first starts a sending thread, the second a timer that looks at the pane, takes its lines and
// closes the window.
TEST(LogPaneWindow, showsWhatArrivesNarrowedByFilterAndTheBox) {
  const int port = FreeUdpPort();
  // Atomic because the sending thread reads it while the timer's callback clears it.
  std::atomic<bool> sending{true};
  std::thread sender;
  QStringList shown, boxed;
  QImage picture;
  MonitorHooks hooks;
  hooks.panelOpened = [&](QORVRMonitorPanel*) {
    sender = std::thread([&, port] {
      const osctest::Sender from;
      for (int i = 0; sending; ++i) {
        // The value grows by 0.25 with each message, which a float holds exactly, so the order of
        // arrival can be checked from the values alone.
        from.Send(port, Light(i % 8, static_cast<float>(i) / 4));
        from.Send(port, osctest::TimeMessage(static_cast<float>(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a sender's pace, not a wait for a state
      }
    });
  };
  hooks.windowShown = [&](QORViewerWindow* window) {
    window->resize(1500, 700);
    auto* look = new QTimer(window);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    // The callback runs after the hook has returned, so the hook's own locals (look, clock,
    // window) are captured by value; the test's variables outlive the run and are captured by
    // reference.
    QObject::connect(look, &QTimer::timeout, window, [&, look, clock, window] {
      auto* pane = static_cast<QORLogPane*>(window->findChild<QWidget*>(QORLogPane::ObjectName));
      // Waits for 40 lines, but no longer than ten seconds: a pane that stays empty then fails the
      // checks below instead of keeping the window open for ever.
      if ((!pane || pane->Shown().size() < 40) && clock->elapsed() < 10000) return;
      look->stop();
      sending = false;
      if (!pane) {
        window->close();
        return;
      }
      shown = pane->Shown();
      // The lines are taken before and after the box is set within one callback, so the narrowing
      // has to take effect at once.
      pane->GetFilterBox()->setText(QStringLiteral("/lights/[1-4]/value"));
      boxed = pane->Shown();
      window->repaint();
      picture = window->grab().toImage();
      window->close();
    });
    look->start(10);
  };
  std::ostringstream out, err;
  const int status = RunMonitorCommand(
      {"--window", "--osc", "127.0.0.1:" + std::to_string(port), "--map", "vmc", "--filter", "/lights/*/value"}, out,
      err, &hooks);
  // Cleared again in case the timer never got that far; otherwise join would wait for ever. If the
  // panel never opened there is no thread to join. The fatal checks come after the join, since
  // leaving the test with a joinable thread would terminate the program.
  sending = false;
  if (sender.joinable()) sender.join();
  EXPECT_EQ(status, 0) << err.str();
  ASSERT_GE(shown.size(), 40);
  // Only what --filter lets through, each line whole, in the order sent.
  float last = -1;
  for (const QString& line : shown) {
    const QStringList fields = line.split(QLatin1Char(' '));
    // The six fields are time, sender, address, type tags, value and word, for example an address
    // /lights/1/value followed by ,fs 0.25 "warm".
    ASSERT_EQ(fields.size(), 6) << line.toStdString();
    EXPECT_TRUE(fields[2].startsWith(QStringLiteral("/lights/")) && fields[2].endsWith(QStringLiteral("/value")))
        << line.toStdString();
    EXPECT_EQ(fields[3], QStringLiteral(",fs"));
    const float value = fields[4].toFloat();
    EXPECT_GT(value, last) << line.toStdString();
    last = value;
  }
  ASSERT_FALSE(boxed.isEmpty());
  for (const QString& line : boxed) EXPECT_TRUE(line.contains(QRegularExpression(" /lights/[1-4]/value "))) << line.toStdString();
  // Rooms 5 and 7 pass --filter but not [1-4], so the box must leave strictly fewer lines.
  EXPECT_LT(boxed.size(), shown.size());
  ASSERT_FALSE(picture.isNull());
  if (const char* path = std::getenv("VRMONITOR_LOG_PANE_PICTURE")) {
    EXPECT_TRUE(picture.save(path, "PNG")) << path;
  }
}

// A name and seven floats; only x varies between messages, the rest of the position and the
// rotation stay fixed.
std::string Pose(const char* address, const char* bone, float x) {
  lo_message message = lo_message_new();
  lo_message_add_string(message, bone);
  for (float v : {x, 1.f, 2.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(message, v);
  return osctest::Serialise(address, message);
}

// Walks the two levels of the model, drivers and the streams beneath them, and returns the stream
// texts in row order. They are copies, so they can still be compared after the window has closed.
std::vector<std::string> Listed(const QORStreamListModel& model) {
  std::vector<std::string> names;
  for (int d = 0; d < model.rowCount(); ++d) {
    const QModelIndex driver = model.index(d, 0);
    for (int e = 0; e < model.rowCount(driver); ++e) names.push_back(model.LineAt(model.index(e, 0, driver))->text);
  }
  return names;
}

// --filter narrows the window's stream list by each stream's address, as it narrows the log,
// streams heard outside the catalogue included ("Tracker Tracker1"); the box then chooses among
// what is left.
TEST(LogPaneWindow, theStreamListIsNarrowedByFilterUnderItsBox) {
  // Everything a run uses is declared inside the loop, so the second run starts with a new port,
  // thread and lists.
  for (const bool filtered : {true, false}) {
    SCOPED_TRACE(filtered ? "--filter /VMC/Ext/Bone/Pos" : "no --filter");
    const int port = FreeUdpPort();
    std::atomic<bool> sending{true};
    std::thread sender;
    std::vector<std::string> listed, boxed, tracker, cleared;
    MonitorHooks hooks;
    hooks.panelOpened = [&](QORVRMonitorPanel*) {
      sender = std::thread([&, port] {
        const osctest::Sender from;
        for (int i = 0; sending; ++i) {
          from.Send(port, Pose("/VMC/Ext/Bone/Pos", i % 2 ? "Head" : "Hips", static_cast<float>(i)));
          from.Send(port, Pose("/VMC/Ext/Tra/Pos", "Tracker1", static_cast<float>(i)));
          from.Send(port, osctest::TimeMessage(static_cast<float>(i)));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a sender's pace, not a wait for a state
        }
      });
    };
    hooks.windowShown = [&](QORViewerWindow* window) {
      auto* look = new QTimer(window);
      auto clock = std::make_shared<QElapsedTimer>();
      clock->start();
      QObject::connect(look, &QTimer::timeout, window, [&, look, clock, window] {
        int heard = 0;
        // Four streams are sent: Head, Hips, the tracker and the time. They are counted in the
        // service, not in the list, because with --filter the list never shows all of them.
        for (const auto& stream : QORVRService::Get().GetStreams().All()) heard += stream.count > 0;
        if (heard < 4 && clock->elapsed() < 10000) return;
        look->stop();
        sending = false;
        QORStreamList* list = window->GetStreamList();
        // Refreshed explicitly, so that the list read next includes the streams just counted.
        list->Refresh();
        listed = Listed(*list->GetModel());
        list->GetFilter()->setText(QStringLiteral("head"));
        boxed = Listed(*list->GetModel());
        list->GetFilter()->setText(QStringLiteral("/VMC/Ext/Tra/P?s"));
        tracker = Listed(*list->GetModel());
        list->GetFilter()->clear();
        cleared = Listed(*list->GetModel());
        window->close();
      });
      look->start(10);
    };
    std::vector<std::string> args{"--window", "--osc", "127.0.0.1:" + std::to_string(port), "--map", "vmc"};
    if (filtered) args.insert(args.end(), {"--filter", "/VMC/Ext/Bone/Pos"});
    std::ostringstream out, err;
    const int status = RunMonitorCommand(args, out, err, &hooks);
    sending = false;
    if (sender.joinable()) sender.join();
    EXPECT_EQ(status, 0) << err.str();
    const auto bone = [](const std::string& name) { return name.rfind("Bone ", 0) == 0; };
    EXPECT_NE(std::find(listed.begin(), listed.end(), "Bone Head"), listed.end());
    // With --filter every line must be a bone; without it at least one must not be. An empty list
    // would also satisfy all_of, which is why "Bone Head" is looked for first.
    EXPECT_EQ(std::all_of(listed.begin(), listed.end(), bone), filtered) << "the tracker, the time and the rest";
    // The box was given "head" in lower case, so plain text has to match regardless of case, and
    // "Bone Hips" has to drop out.
    EXPECT_EQ(boxed, std::vector<std::string>{"Bone Head"});
    EXPECT_EQ(cleared, listed);
    // A pattern in the box finds the map's tracker line by its address, where --filter lets it.
    EXPECT_EQ(tracker, filtered ? std::vector<std::string>{} : std::vector<std::string>{"Tracker"});
  }
}

}  // namespace
