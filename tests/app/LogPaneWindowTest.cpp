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

#include <atomic>
#include <sstream>
#include <thread>

#include "OscTestSupport.h"
#include "app/MonitorRun.h"
#include "frontend/QORLogPane.h"
#include "frontend/QORViewerWindow.h"

namespace {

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

std::string Light(int room, float value) {
  lo_message message = lo_message_new();
  lo_message_add_float(message, value);
  lo_message_add_string(message, room % 2 ? "warm" : "cold");
  return osctest::Serialise(("/lights/" + std::to_string(room) + (room % 3 ? "/value" : "/hue")).c_str(), message);
}

TEST(LogPaneWindow, showsWhatArrivesNarrowedByFilterAndTheBox) {
  const int port = FreeUdpPort();
  std::atomic<bool> sending{true};
  std::thread sender;
  QStringList shown, boxed;
  QImage picture;
  MonitorHooks hooks;
  hooks.panelOpened = [&](QORVRMonitorPanel*) {
    sender = std::thread([&, port] {
      const osctest::Sender from;
      for (int i = 0; sending; ++i) {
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
    QObject::connect(look, &QTimer::timeout, window, [&, look, clock, window] {
      auto* pane = static_cast<QORLogPane*>(window->findChild<QWidget*>(QORLogPane::ObjectName));
      if ((!pane || pane->Shown().size() < 40) && clock->elapsed() < 10000) return;
      look->stop();
      sending = false;
      if (!pane) {
        window->close();
        return;
      }
      shown = pane->Shown();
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
  sending = false;
  if (sender.joinable()) sender.join();
  EXPECT_EQ(status, 0) << err.str();
  ASSERT_GE(shown.size(), 40);
  // Only what --filter lets through, each line whole, in the order sent.
  float last = -1;
  for (const QString& line : shown) {
    const QStringList fields = line.split(QLatin1Char(' '));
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
  EXPECT_LT(boxed.size(), shown.size());
  ASSERT_FALSE(picture.isNull());
  if (const char* path = std::getenv("VRMONITOR_LOG_PANE_PICTURE")) {
    EXPECT_TRUE(picture.save(path, "PNG")) << path;
  }
}

}  // namespace
