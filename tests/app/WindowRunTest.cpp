#include <gtest/gtest.h>

#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "MonitorRun.h"
#include "QORDlgDialog.h"
#include "QORObject.h"
#include "QORVRMonitorPanel.h"
#include "QORViewerWindow.h"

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

WindowSession RunWindow(const std::function<void(QORViewerWindow*)>& leave) {
  WindowSession session;
  MonitorHooks hooks;
  hooks.windowShown = [&](QORViewerWindow* window) {
    ASSERT_NE(window, nullptr);
    session.windowShown = window->isVisible();
    // Past the first refresh of the status line, then leave.
    QTimer::singleShot(1300, window, [&session, window, leave] {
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
  // Give the window time to map and paint; look twice before giving up.
  long dark = 0, orange = 0, red = 0;
  for (int attempt = 0; attempt < 10 && (dark < 100000 || orange < 50); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
