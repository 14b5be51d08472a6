// The window with its log pane shown under a flood: 100,000 messages a second of the watched
// type for 10 s (--rate, --seconds), the window on Qt's offscreen platform. Prints the frames
// the viewer painted (one for each picture the publisher made and the painter took) per second
// over the flood, the lines the pane showed and let go, and what the watched type lost.
//
//   log_pane_bench [--rate N] [--seconds S] [--pane-filter TEXT] [--hide-pane yes]
//   log_pane_bench --frame-cost N     the pane alone, shown: the GUI thread's time to append one
//                                     frame's batch of N lines (100,000/s at 60 frames/s: 1667)
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "BenchOsc.h"
#include "app/MonitorRun.h"
#include "frontend/QORLogPane.h"
#include "frontend/QORViewerWindow.h"
#include "qt/QORQtApplication.h"
#include "qt/QORViewerWidget.h"

namespace {

using bench::Append32;
using bench::AppendFloat;
using bench::AppendString;

// The watched bone's pose, as the end-to-end flood sends it.
std::string Pose(float x) {
  std::string out;
  AppendString(out, "/VMC/Ext/Bone/Pos");
  AppendString(out, ",sfffffff");
  AppendString(out, "LeftHand");
  for (float v : {x, 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}) AppendFloat(out, v);
  return out;
}

}  // namespace

// The pane's own share of a frame, without the run around it: batches of lines as the log's
// writer makes them, appended and painted, frame after frame, once the pane is full.
int FrameCost(int lines) {
  std::vector<std::string> batch;
  QORLogPane pane([&batch](std::vector<std::string>& out, std::int64_t&) {
    for (auto& line : batch) out.push_back(std::move(line));
    batch.clear();
  });
  pane.resize(600, 700);
  pane.show();
  QCoreApplication::processEvents();
  std::int64_t n = 0;
  std::vector<double> micros;
  for (int frame = 0; frame < 360; ++frame) {
    for (int i = 0; i < lines; ++i, ++n)
      batch.push_back("1798194325." + std::to_string(100000000 + n) +
                      " 127.0.0.1:40162 /VMC/Ext/Bone/Pos ,sfffffff \"LeftHand\" " + std::to_string(n) +
                      " 2 3 0 0 0 1");
    const auto begin = std::chrono::steady_clock::now();
    pane.Pull();
    pane.repaint();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  // The first second fills the pane; the rest are frames of a full one.
  std::sort(micros.begin() + 60, micros.end());
  const auto at = [&](double q) { return micros[60 + static_cast<size_t>(q * static_cast<double>(micros.size() - 61))]; };
  std::printf("log_pane_bench: a frame of %d lines, the pane full (%d kept): p50 %.0f us, p95 %.0f us, max %.0f us\n",
              lines, QORLogPane::MaxLines, at(0.5), at(0.95), at(1.0));
  return 0;
}

int main(int argc, char** argv) {
  long rate = 100000;
  double seconds = 10;
  std::string paneFilter;
  bool hidePane = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rate") rate = std::stol(argv[i + 1]);
    else if (option == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (option == "--pane-filter") paneFilter = argv[i + 1];
    else if (option == "--hide-pane") hidePane = std::string(argv[i + 1]) == "yes";
    else if (option == "--frame-cost") {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      QORQtApplication::Ensure();
      return FrameCost(std::stoi(argv[i + 1]));
    }
    else {
      std::cerr << "usage: log_pane_bench [--rate N] [--seconds S] [--pane-filter TEXT]\n";
      return 2;
    }
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QORQtApplication::Ensure();
  const int port = bench::FreeUdpPort();
  std::atomic<bool> go{false}, done{false};
  std::atomic<long> sent{0};
  std::thread sender;
  int framesAtStart = 0, frames = 0;
  qint64 elapsedMs = 0;
  long paneLines = 0;
  MonitorHooks hooks;
  hooks.panelOpened = [&](QORVRMonitorPanel*) {
    sender = std::thread([&, port] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (const char* tool = std::getenv("LOG_PANE_BENCH_OSC_SEND")) {
        const long count = static_cast<long>(static_cast<double>(rate) * seconds);
        const std::string command = std::string(tool) + " --to 127.0.0.1:" + std::to_string(port) +
                                    " --address /VMC/Ext/Bone/Pos --key LeftHand --rate " + std::to_string(rate) +
                                    " --count " + std::to_string(count) + " > /dev/null";
        if (std::system(command.c_str()) == 0) sent = count;
        done = true;
        return;
      }
      // Paced by the clock: each millisecond's share, sent as the millisecond begins.
      const auto start = std::chrono::steady_clock::now();
      const long total = static_cast<long>(static_cast<double>(rate) * seconds);
      long n = 0;
      while (n < total) {
        const auto now = std::chrono::steady_clock::now();
        const double at = std::chrono::duration<double>(now - start).count();
        const long due = std::min(total, static_cast<long>(at * static_cast<double>(rate)) + 1);
        for (; n < due; ++n) {
          const std::string pose = Pose(static_cast<float>(n));
          sendto(fd, pose.data(), pose.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sent = n;
      close(fd);
      done = true;
    });
  };
  hooks.windowShown = [&](QORViewerWindow* window) {
    if (std::getenv("LOG_PANE_BENCH_RESIZE")) window->resize(1500, 800);
    auto* pane = static_cast<QORLogPane*>(window->findChild<QWidget*>(QORLogPane::ObjectName));
    if (pane && !paneFilter.empty()) pane->GetFilterBox()->setText(QString::fromStdString(paneFilter));
    if (pane && hidePane) pane->hide();
    auto clock = std::make_shared<QElapsedTimer>();
    auto* look = new QTimer(window);
    QObject::connect(look, &QTimer::timeout, window, [&, window, pane, clock, look] {
      if (!go) {
        framesAtStart = window->GetViewerWidget()->GetRepaintCount();
        clock->start();
        go = true;
        return;
      }
      if (!done) return;
      look->stop();
      elapsedMs = clock->elapsed();
      frames = window->GetViewerWidget()->GetRepaintCount() - framesAtStart;
      if (pane) paneLines = pane->Shown().size();
      if (const char* picture = std::getenv("LOG_PANE_BENCH_PICTURE")) window->grab().save(QString::fromUtf8(picture));
      window->close();
    });
    look->start(5);
  };
  std::ostringstream out, err;
  const int status = RunMonitorCommand({"--window", "--osc", "127.0.0.1:" + std::to_string(port), "--map", "vmc",
                                        "--watch", "Bone LeftHand"},
                                       out, err, &hooks);
  if (sender.joinable()) sender.join();
  std::smatch m;
  const std::string summary = out.str();
  long delivered = -1;
  if (std::regex_search(summary, m, std::regex(R"(events: received \d+, delivered (\d+))"))) delivered = std::stol(m[1]);
  std::printf("log_pane_bench: %ld messages/s for %.1f s; status %d\n", rate, seconds, status);
  std::printf("frames painted %d in %.2f s: %.1f frames/s\n", frames, static_cast<double>(elapsedMs) / 1000,
              elapsedMs ? 1000.0 * frames / static_cast<double>(elapsedMs) : 0.0);
  std::printf("watched type: sent %ld, delivered %ld, lost %ld\n", sent.load(), delivered, sent.load() - delivered);
  std::printf("pane: %ld lines shown at the end\n", paneLines);
  const std::string e = err.str();
  if (status != 0) std::fputs(e.c_str(), stderr);
  return status;
}
