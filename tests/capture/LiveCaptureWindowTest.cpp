// A capture in the window, the dialog thread on a thread of its own watching the capture's
// doorbell: a rescan listens to the capture again and opens a new panel on what it heard, and
// no stream misses a message meanwhile, while a receiver of the test's holds the port.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "CaptureFiles.h"
#include "app/MonitorRun.h"
#include "dialog/QORDialogThread.h"
#include "frontend/QORViewerWindow.h"

namespace fs = std::filesystem;

namespace {

// Runs the whole monitor command inside the test process against loopback traffic, and judges it
// by its output and the JSON report it leaves. A sender thread feeds one port about every 10 ms,
// at first with one address and, once a window is shown, with a second. The window hook drives the
// dialog: its first call clicks Rescan, a later one clicks OK, which lets the command return. The
// sender measures its own longest pause, so the reported intervals are held against what the
// traffic really did.
TEST(LiveCaptureWindow, rescanHearsANewSenderAndNoStreamMissesAMessage) {
  // The receiving app: holds the port, reads nothing.
  const int app = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(app, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(app, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  getsockname(app, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  std::atomic<bool> sending{true}, secondSender{false};
  std::atomic<std::int64_t> longestGap{0};  // between two sends, in ns
  std::thread sender([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto last = std::chrono::steady_clock::time_point{};
    for (float x = 0; sending; ++x) {
      const auto now = std::chrono::steady_clock::now();
      // The pause is measured rather than taken as 10 ms, since a busy machine can stretch the
      // sleep. The first turn has no earlier send to measure from, so it is left out.
      if (x > 0) longestGap = std::max<std::int64_t>(longestGap, std::chrono::nanoseconds(now - last).count());
      last = now;
      for (const char* path : {"/fader/1", "/knob/2"}) {
        if (path[1] == 'k' && !secondSender) continue;
        const std::string message = capturetest::Osc(path, {x});
        sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });

  const std::string report =
      (fs::temp_directory_path() / ("vrmonitor-capture-rescan-" + std::to_string(getpid()) + ".json")).string();
  int windows = 0;
  MonitorHooks hooks;
  hooks.windowShown = [&](QORViewerWindow* window) {
    ++windows;
    QPushButton* rescan = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>())
      if (button->text() == "Rescan") rescan = button;
    ASSERT_NE(rescan, nullptr);
    if (windows == 1) {
      // Set half a second before the click, so the second address is already being sent while the
      // rescan listens; the first listening was over before it started.
      secondSender = true;
      QTimer::singleShot(500, window, [rescan] { rescan->click(); });
    } else {
      QTimer::singleShot(500, window, [window] { window->GetOKButton()->click(); });
    }
  };
  std::ostringstream out, err;
  const int status = RunMonitorCommand({"--window", "--capture", "lo", "--port", std::to_string(port), "--discover",
                                        "300ms", "--watch", "/fader/1", "--report", report},
                                       out, err, &hooks);
  sending = false;
  // The sender has to be joined before an assertion can return from the test: destroying a
  // std::thread that is still joinable ends the process.
  sender.join();
  close(app);
  QORDialogThread::Get().RunUntilIdle();
  if (err.str().find("no permission to capture") != std::string::npos) GTEST_SKIP() << err.str();
  ASSERT_EQ(status, 0) << err.str();
  EXPECT_EQ(windows, 2);
  EXPECT_NE(out.str().find("/knob/2"), std::string::npos) << "the second listening heard the new sender\n" << out.str();
  EXPECT_NE(out.str().find("watched: /fader/1"), std::string::npos) << out.str();
  std::ifstream file(report);
  ASSERT_TRUE(file) << err.str();
  const nlohmann::json figures = nlohmann::json::parse(file);
  fs::remove(report);
  int checked = 0;
  for (const auto& stream : figures["streams"]) {
    // A stream with fewer than two messages has no interval to judge, yet checked must still reach
    // 2, one for each address. If the sender's longest pause was 12 ms, the bound below is 62 ms,
    // far under the 300 ms of a listening.
    if (stream["count"].get<std::int64_t>() < 2) continue;
    ++checked;
    EXPECT_EQ(stream["receiveStamps"], true);
    // A gap the rescan made would be its listening (300 ms) or more.
    EXPECT_LE(stream["intervals"]["max"].get<double>(), static_cast<double>(longestGap) / 1e6 + 50.0)
        << stream["name"] << ": an interval the traffic did not have";
    EXPECT_EQ(stream["outOfOrder"], 0);
  }
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(figures["traffic"]["lostInTheKernel"], 0);
}

}  // namespace
