#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QWheelEvent>
#include <arpa/inet.h>
#include <atomic>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ChildProcess.h"
#include "OscTestSupport.h"
#include "dialog/QORDialogThread.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"
#include "qt/QORViewerWidget.h"
#include "app/MonitorRun.h"
#include "app/WaitingWindow.h"
#include "dialog/QORDlgDialog.h"
#include "base/QORObject.h"
#include "QORVRMonitorPanel.h"
#include "frontend/QORViewerWindow.h"
#include "frontend/QORStreamList.h"
#include "frontend/QORStreamListModel.h"
#include <QTreeView>

namespace fs = std::filesystem;

namespace {
// The window run in this process, on the offscreen platform: a person looks at the status
// line for a while, then ends the dialog one way or another.
struct WindowSession {
  QString statusSeen;
  bool windowShown = false;
  int status = -1;
  std::string out, err;
};

// On the GUI thread, as a person at the window: looks every few milliseconds until ready()
// holds (or ten seconds have passed), then does what then says once.
void WhenReady(QObject* owner, std::function<bool()> ready, std::function<void()> then) {
  auto* look = new QTimer(owner);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(look, &QTimer::timeout, owner, [look, clock, ready, then] {
    if (!ready() && clock->elapsed() < 10000) return;
    look->stop();
    then();
  });
  look->start(10);
}

WindowSession RunWindow(const std::function<void(QORViewerWindow*)>& leave) {
  WindowSession session;
  MonitorHooks hooks;
  hooks.windowShown = [&](QORViewerWindow* window) {
    ASSERT_NE(window, nullptr);
    session.windowShown = window->isVisible();
    // Once the status line has counted traffic, leave.
    WhenReady(
        window,
        [window] {
          const QString status = window->GetStatus();
          return status.startsWith("received ") && !status.startsWith("received 0,");
        },
        [&session, window, leave] {
          session.statusSeen = window->GetStatus();
          leave(window);
        });
  };
  std::ostringstream out, err;
  session.status = RunMonitorCommand({"--window", "--watch", "HeadPose"}, out, err, &hooks);
  session.err = err.str();
  session.out = out.str();
  return session;
}

TEST(WindowRun, closeButtonEndsTheProgramWithStatusZero) {
  const long before = QORObject::AliveCount();
  const WindowSession session = RunWindow([](QORViewerWindow* window) { window->GetOKButton()->click(); });
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_TRUE(session.windowShown);
  // "received N, delivered N, dropped N", with traffic counted by then.
  EXPECT_TRUE(session.statusSeen.startsWith("received ")) << session.statusSeen.toStdString();
  EXPECT_FALSE(session.statusSeen.startsWith("received 0,")) << session.statusSeen.toStdString();
  EXPECT_TRUE(session.statusSeen.contains("delivered ")) << session.statusSeen.toStdString();
  // The person who watched keeps the figures: the same summary a headless run prints.
  EXPECT_NE(session.out.find("watched: HeadPose"), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("intervals: "), std::string::npos) << session.out;
  EXPECT_TRUE(QORDlgDialog::Instances().empty());
  EXPECT_EQ(QORObject::AliveCount(), before);
}

TEST(WindowRun, closingTheWindowEndsTheProgramToo) {
  const long before = QORObject::AliveCount();
  const WindowSession session = RunWindow([](QORViewerWindow* window) { window->close(); });
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_TRUE(QORDlgDialog::Instances().empty());
  EXPECT_EQ(QORObject::AliveCount(), before);
}

// The program's window with its stream list: every simulated stream listed live under its
// driver, the watched one marked, its histogram drawn. With VRMONITOR_WINDOW_PICTURE set, the
// window's picture is saved there (how the README's picture is made).
TEST(WindowRun, theStreamListShowsEveryStreamLiveWithTheWatchedOneMarked) {
  std::vector<std::string> rows;
  std::string watched;
  int silent = -1;
  bool histogram = false;
  QImage picture;
  MonitorHooks hooks;
  hooks.windowShown = [&](QORViewerWindow* window) {
    // Once every stream has sent and the watched one has a histogram.
    auto ready = [window] {
      QORStreamList* list = window->GetStreamList();
      list->Refresh();
      QORStreamListModel* model = list->GetModel();
      int events = 0;
      for (int d = 0; d < model->rowCount(); ++d)
        for (int e = 0; e < model->rowCount(model->index(d, 0)); ++e, ++events)
          if (model->IsSilent(model->index(e, 0, model->index(d, 0)))) return false;
      return events == 8 && list->GetWatchedFigures() && !list->GetWatchedFigures()->buckets.empty();
    };
    WhenReady(window, ready, [&, window] {
      QORStreamList* list = window->GetStreamList();
      list->Refresh();
      QORStreamListModel* model = list->GetModel();
      silent = 0;
      for (int d = 0; d < model->rowCount(); ++d) {
        const QModelIndex driver = model->index(d, 0);
        rows.push_back(driver.data().toString().toStdString());
        for (int e = 0; e < model->rowCount(driver); ++e) {
          const QModelIndex event = model->index(e, 0, driver);
          rows.push_back("  " + event.data().toString().toStdString());
          if (model->IsSilent(event)) ++silent;
        }
      }
      watched = model->Watched();
      histogram = list->GetWatchedFigures() && !list->GetWatchedFigures()->buckets.empty();
      list->GetView()->setCurrentIndex(model->IndexOfEvent("LeftHandPose"));
      window->repaint();
      picture = window->grab().toImage();
      window->close();
    });
  };
  std::ostringstream out, err;
  ASSERT_EQ(RunMonitorCommand({"--window", "--watch", "HeadPose"}, out, err, &hooks), 0) << err.str();
  EXPECT_EQ(rows, (std::vector<std::string>{"Headset", "  HeadPose", "Left Controller", "  LeftHandPose",
                                            "  LeftButtons", "  LeftAxes", "Right Controller", "  RightHandPose",
                                            "  RightButtons", "  RightAxes", "Tracker", "  WaistPose"}));
  EXPECT_EQ(watched, "HeadPose");
  EXPECT_EQ(silent, 0) << "every simulated device sends";
  EXPECT_TRUE(histogram);
  ASSERT_FALSE(picture.isNull());
  EXPECT_GT(picture.width(), 800);
  if (const char* path = std::getenv("VRMONITOR_WINDOW_PICTURE")) {
    EXPECT_TRUE(picture.save(path, "PNG")) << path;
  }
}

// Receives the watched type beside the panel, and notes where and how it is called.
class DeliveryCheck : public QORCommand {
 public:
  DeliveryCheck() : QORCommand(nullptr, "DeliveryCheck"), dialog_(std::this_thread::get_id()) {}
  void Delivered(char*, void*, QORNotification*, void*, int count) {
    if (std::this_thread::get_id() != dialog_) ++elsewhere;
    if (inside_.exchange(true)) ++overlapping;
    events += count;
    ++deliveries;
    inside_ = false;
  }
  long events = 0, deliveries = 0, elsewhere = 0, overlapping = 0;

 private:
  std::thread::id dialog_;
  std::atomic<bool> inside_{false};
};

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

// One OSC message as liblo writes it: a string first when key is given, then the floats.
std::string Datagram(const char* address, const char* key, std::initializer_list<float> values) {
  lo_message message = lo_message_new();
  if (key) lo_message_add_string(message, key);
  for (float value : values) lo_message_add_float(message, value);
  return osctest::Serialise(address, message);
}

// A person zooms, resizes and grabs the window while events come from a thread of their own
// (pushed into the service) and from the socket; then leaves mid-flood, by the button or by
// closing the window. Every delivery stays on the dialog thread, one at a time, and the run
// ends with nothing left.
TEST(WindowRun, withSeveralListenersTheStreamListSaysWhichFeedsEachStream) {
  int first = 0, second = 0;
  {
    osctest::Sender a, b;  // two ports the system just handed out, free again once closed
    first = a.Port();
    second = b.Port();
  }
  const std::string map = (std::filesystem::temp_directory_path() /
                           ("vrmonitor-window-listeners-" + std::to_string(getpid()) + ".json"))
                              .string();
  std::ofstream(map) << R"({"broker": {"host": "127.0.0.1", "port": 9}, "drivers": [
      {"id": 1, "name": "Motion", "port": )" << second << R"(, "events": [{"name": "Hip", "address": "/hip"}]},
      {"id": 2, "name": "Any", "events": [{"name": "Wave", "address": "/wave"}]}]})";
  std::vector<std::string> rows;
  MonitorHooks hooks;
  hooks.windowShown = [&](QORViewerWindow* window) {
    WhenReady(
        window,
        [window] {
          window->GetStreamList()->Refresh();
          return window->GetStreamList()->GetModel()->rowCount() == 2;
        },
        [&, window] {
          QORStreamListModel* model = window->GetStreamList()->GetModel();
          for (int d = 0; d < model->rowCount(); ++d) {
            const QModelIndex driver = model->index(d, 0);
            rows.push_back(driver.data().toString().toStdString());
            for (int e = 0; e < model->rowCount(driver); ++e)
              rows.push_back("  " + model->index(e, 0, driver).data().toString().toStdString());
          }
          window->close();
        });
  };
  std::ostringstream out, err;
  const int status = RunMonitorCommand({"--window", "--devices", map, "--osc", "127.0.0.1:" + std::to_string(first),
                                        "--osc", "127.0.0.1:" + std::to_string(second)},
                                       out, err, &hooks);
  std::filesystem::remove(map);
  ASSERT_EQ(status, 0) << err.str();
  EXPECT_EQ(rows, (std::vector<std::string>{"Motion", "  Hip  (127.0.0.1:" + std::to_string(second) + ")", "Any",
                                            "  Wave  (every listener)"}));
}

TEST(WindowRun, deliveriesStayOnTheDialogThreadWhileTheWindowIsBusyAndLeavingMidFloodEndsCleanly) {
  for (const bool byButton : {true, false}) {
    SCOPED_TRACE(byButton ? "the Close button" : "the window's close");
    const long before = QORObject::AliveCount();
    const int port = FreeUdpPort();
    std::atomic<bool> flooding{true}, pushing{true};
    std::thread pusher;
    std::vector<std::thread> load;
    DeliveryCheck* check = nullptr;
    QORVRDispatcherOnIdle* dispatcher = nullptr;
    MonitorHooks hooks;
    hooks.panelOpened = [&](QORVRMonitorPanel*) {
      check = new DeliveryCheck;
      dispatcher = new QORVRDispatcherOnIdle;
      QORListValQORVRDeviceEvent wanted;
      wanted.Append(QORVRDeviceEvent("Tracker", 0, 0, 0));
      dispatcher->AddDeviceCallback(check, &wanted, &DeliveryCheck::Delivered, nullptr);
      pusher = std::thread([&] {
        QORVRDeviceEvent event("Tracker", 7, 0, 0);
        while (pushing) QORVRService::Get().Push(event);
      });
      load.emplace_back([&, port] {
        const osctest::Sender sender;
        for (float x = 0; flooding; ++x)
          sender.Send(port, Datagram("/VMC/Ext/Tra/Pos", "Tracker1", {x, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}));
      });
    };
    hooks.windowShown = [&](QORViewerWindow* window) {
      auto* busy = new QTimer(window);
      QObject::connect(busy, &QTimer::timeout, window, [window, step = 0]() mutable {
        QORViewerWidget* viewer = window->GetViewerWidget();
        const QPointF at(viewer->width() / 2.0, viewer->height() / 2.0);
        QWheelEvent wheel(at, viewer->mapToGlobal(at), QPoint(), QPoint(0, step % 2 ? -120 : 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewer, &wheel);
        window->resize(step % 2 ? QSize(400, 200) : QSize(1200, 700));
        window->grab();
        ++step;
      });
      busy->start(20);
      // Busy for a while, and until the status line shows the watched stream delivered.
      auto busyFor = std::make_shared<QElapsedTimer>();
      busyFor->start();
      auto delivering = [window, busyFor] {
        static const QRegularExpression delivered("delivered [1-9]");
        return busyFor->elapsed() >= 700 && window->GetStatus().contains(delivered);
      };
      WhenReady(window, delivering, [&, window, byButton] {
        // The pushing thread stops here, so that what it pushed is all delivered while the
        // session runs; the socket keeps flooding as the person leaves.
        pushing = false;
        pusher.join();
        if (byButton)
          window->GetOKButton()->click();
        else
          window->close();
      });
    };
    std::ostringstream out, err;
    const int status = RunMonitorCommand({"--window", "--osc", "127.0.0.1:" + std::to_string(port), "--map", "vmc", "--watch", "Tracker"},
                                         out, err, &hooks);
    flooding = false;
    for (auto& thread : load) thread.join();
    EXPECT_EQ(status, 0) << err.str();
    ASSERT_NE(check, nullptr);
    EXPECT_GT(check->events, 0);
    EXPECT_EQ(check->elsewhere, 0) << "deliveries off the dialog thread";
    EXPECT_EQ(check->overlapping, 0) << "deliveries overlapping";
    EXPECT_NE(out.str().find("watched: Tracker"), std::string::npos) << out.str();
    // This thread is the dialog thread again once the run is over.
    QORDialogThread& loop = QORDialogThread::Get();
    dispatcher->Release();
    loop.RunCallback([check] { check->RequestDelayedDestruction(); });
    loop.RunUntilIdle();
    EXPECT_TRUE(QORDlgDialog::Instances().empty());
    EXPECT_EQ(QORObject::AliveCount(), before);
  }
}


// With the catalogue built from the traffic, Rescan listens again and opens a new panel (in a
// new window) on what it heard, watching the same stream again. A sender first heard while the
// first panel is open is listed at once as one that Rescan adds; every stream goes on through
// the rescan, with no interval longer than the sender's own longest gap.
TEST(WindowRun, rescanOpensANewPanelOnWhatIsHeardNowAndNoStreamMissesAMessage) {
  const long before = QORObject::AliveCount();
  const int port = FreeUdpPort();
  std::atomic<bool> sending{true}, secondSender{false};
  std::atomic<std::int64_t> longestGap{0};  // between two sends of /fader/1, in ns
  std::thread sender([&] {
    const osctest::Sender socket;
    auto last = std::chrono::steady_clock::time_point{};
    for (float x = 0; sending; ++x) {
      const auto now = std::chrono::steady_clock::now();
      if (x > 0) longestGap = std::max<std::int64_t>(longestGap, std::chrono::nanoseconds(now - last).count());
      last = now;
      for (const char* address : {"/fader/1", "/knob/2"})
        if (address[1] != 'k' || secondSender) socket.Send(port, Datagram(address, nullptr, {x}));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string report = (fs::temp_directory_path() / ("vrmonitor-rescan-" + std::to_string(getpid()) + ".json")).string();
  int windows = 0;
  bool listedAsRescanAdds = false;
  // What the person chose of the first window's list, and what the second's has.
  const QORStreamList::Choices chosen{QStringLiteral("/*/?"), QORStreamListModel::LastSeenColumn, Qt::DescendingOrder};
  QORStreamList::Choices kept;
  MonitorHooks hooks;
  hooks.windowShown = [&](QORViewerWindow* window) {
    ++windows;
    QPushButton* rescan = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>())
      if (button->text() == "Rescan") rescan = button;
    ASSERT_NE(rescan, nullptr);
    EXPECT_TRUE(rescan->isVisible());
    if (windows == 1) {
      secondSender = true;  // a sender the first listening did not hear
      QTimer::singleShot(500, window, [&, window, rescan] {
        QORStreamList* list = window->GetStreamList();
        list->Refresh();
        const QModelIndex knob = list->GetModel()->IndexOfEvent("/knob/2");
        listedAsRescanAdds = knob.isValid() && list->GetModel()->IsOutsideCatalogue(knob) &&
                             knob.parent().data().toString() == QORStreamListModel::RescanAddsName;
        list->SetChoices(chosen);
        rescan->click();
      });
    } else {
      kept = window->GetStreamList()->GetChoices();
      QTimer::singleShot(500, window, [window] { window->GetOKButton()->click(); });
    }
  };
  std::ostringstream out, err;
  const int status = RunMonitorCommand({"--window", "--osc", "127.0.0.1:" + std::to_string(port), "--discover", "300ms",
                                        "--watch", "/fader/1", "--report", report},
                                       out, err, &hooks);
  sending = false;
  sender.join();
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(windows, 2);
  EXPECT_TRUE(listedAsRescanAdds);
  EXPECT_EQ(kept.filter, chosen.filter);
  EXPECT_EQ(kept.sortColumn, chosen.sortColumn);
  EXPECT_EQ(kept.sortOrder, chosen.sortOrder);
  EXPECT_NE(out.str().find("/knob/2"), std::string::npos) << "the second listening heard the new sender\n" << out.str();
  EXPECT_NE(out.str().find("watched: /fader/1"), std::string::npos) << out.str();
  std::ifstream file(report);
  const nlohmann::json figures = nlohmann::json::parse(file);
  fs::remove(report);
  int checked = 0;
  for (const auto& stream : figures["streams"]) {
    if (stream["count"].get<std::int64_t>() < 2) continue;
    ++checked;
    // The kernel's stamps of two sends are no further apart than the sends, give or take what a
    // loaded machine puts between reading the clock and sending; a gap the rescan made would be
    // its listening (300 ms) or more.
    EXPECT_LE(stream["intervals"]["max"].get<double>(), static_cast<double>(longestGap) / 1e6 + 50.0)
        << stream["name"] << ": an interval the traffic did not have";
    EXPECT_EQ(stream["outOfOrder"], 0);
  }
  EXPECT_EQ(checked, 2);
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(QORDlgDialog::Instances().empty());
  EXPECT_EQ(QORObject::AliveCount(), before);
}

// Before a catalogue built from the traffic exists, the window run shows what standard error
// says: where it listens and that it waits; closing that window ends the run cleanly.
TEST(WindowRun, beforeThePanelOpensAWindowSaysWhereItListensAndClosingItEndsTheRun) {
  const long before = QORObject::AliveCount();
  const int port = FreeUdpPort();
  std::vector<QString> seen;
  MonitorHooks hooks;
  hooks.waitingShown = [&](QWidget* waiting) {
    const QLabel* label = waiting->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    seen.push_back(label->text());
    if (seen.size() == 1) QTimer::singleShot(500, waiting, [waiting] { waiting->close(); });
  };
  hooks.windowShown = [](QORViewerWindow* window) { window->close(); };
  std::ostringstream out, err;
  const int status = RunMonitorCommand({"--window", "--osc", "127.0.0.1:" + std::to_string(port)}, out, err, &hooks);
  EXPECT_EQ(status, 0) << err.str();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().startsWith("listening for OSC on 127.0.0.1:" + QString::number(port))) << seen.back().toStdString();
  EXPECT_TRUE(seen.back().contains("\nwaiting for the first message")) << seen.back().toStdString();
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(QORDlgDialog::Instances().empty());
  EXPECT_EQ(QORObject::AliveCount(), before);
}

// The waiting window holds all its text as lines come, however long; the latest progress line
// shows under the others, each in the place of the one before.
TEST(WaitingWindowTest, itsSizeHoldsItsTextAndTheLatestProgressLine) {
  bool closed = false;
  WaitingWindow waiting([&] { closed = true; });
  waiting.show();
  const QStringList lines = {
      "listening for OSC on 127.0.0.1:8000 (receive buffer 8388608 bytes, capped by net.core.rmem_max)",
      "waiting for the first message (VMC senders use port 39539, social-VR trackers 9000, TouchOSC 8000; Ctrl-C ends)",
      "listening: 1 address, 1 message, 2.0 s left", "listening: 150 addresses, 9000 messages, 1.0 s left",
      "a line from a sender with a very long name " + QString(300, QLatin1Char('x'))};
  auto holds = [](const QLabel* label) {
    const QRect room = label->contentsRect();
    const QFontMetrics metrics(label->font());
    const QRect needed = metrics.boundingRect(room.adjusted(0, 0, 0, 100000), Qt::TextWordWrap | Qt::AlignLeft,
                                              label->text());
    return label->isVisible() && needed.width() <= room.width() && needed.height() <= room.height() &&
           label->geometry().bottom() < label->parentWidget()->height();
  };
  for (const QString& line : lines) {
    SCOPED_TRACE(line.toStdString());
    waiting.Show(line);
    QCoreApplication::processEvents();
    EXPECT_TRUE(holds(waiting.GetLines()));
    if (line.startsWith("listening:")) {
      EXPECT_EQ(waiting.GetProgress()->text(), line);
      EXPECT_TRUE(holds(waiting.GetProgress()));
    }
  }
  EXPECT_EQ(waiting.GetLines()->text().count('\n'), 2) << "progress lines are not among the others";
  EXPECT_GT(waiting.height(), 100);
  waiting.close();
  EXPECT_TRUE(closed);
}

// The real binary with its window on the offscreen platform, without a runtime directory: a
// hang-up ends it with its summary, and nothing of Qt's own chatter reaches standard error.
TEST(WindowRun, aHangUpEndsTheWindowRunWithItsSummaryAndQtStaysQuiet) {
  ChildProcess monitor(VRMONITOR_BINARY, {"--window", "--osc", "127.0.0.1:0", "--map", "vmc", "--watch", "Root"},
                       {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", ""}});
  ASSERT_TRUE(monitor.Started());
  // Signalled once the panel has taken a message: the window is up and drawing by then.
  std::smatch port;
  const std::string listening = monitor.WaitForErrLine("listening for OSC on ", std::chrono::seconds(20));
  ASSERT_TRUE(std::regex_search(listening, port, std::regex(R"(127\.0\.0\.1:(\d+))"))) << listening;
  const osctest::Sender sender;
  ASSERT_TRUE(sender.Send(std::stoi(port[1]), Datagram("/VMC/Ext/Root/Pos", "root", {1, 2, 3, 0, 0, 0, 1})));
  ASSERT_TRUE(WaitUntil([&] { return UdpBytesWaiting(std::stoi(port[1])) == 0; }));
  monitor.Signal(SIGHUP);
  const ChildResult run = monitor.Wait(std::chrono::seconds(20));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("watched: Root"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("events: received 1, delivered 1,"), std::string::npos) << run.out;
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{listening});
}

// The real binary on a real X server: the window appears with the panel in it. Skipped where
// no Xvfb is installed.
class XvfbDisplay {
 public:
  XvfbDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    // -displayfd: the server picks a free display and writes its number when it is ready.
    server_ = std::make_unique<ChildProcess>(
        Program(), std::vector<std::string>{"-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{});
    close(fds[1]);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c;
    while (poll(&ready, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  // Terminated, not killed, so that the server removes its lock file and socket.
  ~XvfbDisplay() {
    if (!server_ || !server_->Started()) return;
    server_->Signal(SIGTERM);
    server_->Wait(std::chrono::seconds(10));
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  static std::string Program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (fs::exists(fs::path(dir) / "Xvfb")) return (fs::path(dir) / "Xvfb").string();
    return "";
  }
  const std::string& Display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

TEST(WindowRun, underXvfbTheWindowShowsThePanel) {
  if (XvfbDisplay::Program().empty()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  const std::map<std::string, std::string> env = {{"DISPLAY", x.Display()}, {"QT_QPA_PLATFORM", "xcb"},
                                                  {"WAYLAND_DISPLAY", ""}};

  // The front end is the window by default, since a display exists.
  ChildProcess monitor(VRMONITOR_BINARY, {"--watch", "HeadPose"}, env);
  ASSERT_TRUE(monitor.Started());

  const std::string shot = (fs::temp_directory_path() / ("vrmonitor-xvfb-" + std::to_string(getpid()) + ".png")).string();
  // Looks until the window has mapped and painted, for five seconds at most.
  long dark = 0, orange = 0, red = 0;
  for (int attempt = 0; attempt < 50 && (dark <= 800 * 400 / 2 || orange <= 50 || red <= 20); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ChildResult grab = ChildProcess::Run(VRMONITOR_SCREENSHOT, {shot}, env, std::chrono::seconds(20));
    ASSERT_EQ(grab.status, 0) << grab.err;
    QImage image(QString::fromStdString(shot));
    ASSERT_FALSE(image.isNull());
    dark = orange = red = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() == 0x1b && c.green() == 0x1d && c.blue() == 0x22) ++dark;
        // The driver lines' orange and the watched line's red, antialiased.
        if (c.red() > 200 && c.green() > 90 && c.green() < 160 && c.blue() < 60) ++orange;
        if (c.red() > 200 && c.green() < 50 && c.blue() < 50) ++red;
      }
    }
  }
  fs::remove(shot);
  EXPECT_GT(dark, 800 * 400 / 2) << "the panel's background";
  EXPECT_GT(orange, 50) << "the driver lines";
  EXPECT_GT(red, 20) << "the watched line and the curve";

  // A terminate request takes the panel down as "Close" would.
  monitor.Signal(SIGTERM);
  const ChildResult run = monitor.Wait(std::chrono::seconds(20));
  EXPECT_EQ(run.status, 0) << run.err;
}
}  // namespace
