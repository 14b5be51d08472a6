#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include "dialog/QORDialogThread.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "base/QORObject.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"

using namespace std::chrono_literals;

namespace {

// Something the loop can watch that becomes readable when written to: a pipe, or where the
// loop waits on sockets only (Windows), a loopback UDP socket connected to itself, whose
// datagrams of one byte each read as a pipe's bytes do.
#ifdef _WIN32
struct Readable {
  SOCKET s = INVALID_SOCKET;
  Readable() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self);
    getsockname(s, reinterpret_cast<sockaddr*>(&self), &length);
    connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self);
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  ~Readable() { closesocket(s); }
  bool Valid() const { return s != INVALID_SOCKET; }
  int Fd() const { return static_cast<int>(s); }
  bool Write(const char* text) {
    for (; *text; ++text)
      if (send(s, text, 1, 0) != 1) return false;
    return true;
  }
  bool ReadByte(char* c) { return recv(s, c, 1, 0) == 1; }
};
#else
struct Readable {
  int fds[2] = {-1, -1};
  Readable() { [[maybe_unused]] const int made = pipe(fds); }
  ~Readable() {
    close(fds[0]);
    close(fds[1]);
  }
  bool Valid() const { return fds[0] >= 0; }
  int Fd() const { return fds[0]; }
  bool Write(const char* text) {
    const ssize_t length = static_cast<ssize_t>(std::strlen(text));
    return write(fds[1], text, static_cast<size_t>(length)) == length;
  }
  bool ReadByte(char* c) { return read(fds[0], c, 1) == 1; }
};
#endif

// The loop's own waiting, run on the thread of the test and, where it matters, on a thread of
// its own while other threads post and push, as the program does beside a window.
class DialogLoopTest : public ::testing::Test {
 protected:
  QORDialogThread& loop = QORDialogThread::Get();
  void TearDown() override {
    loop.BindToCurrentThread();
    loop.RunUntilIdle();
  }
};

TEST_F(DialogLoopTest, TimersRunInDeadlineOrderAndQuitEndsTheRun) {
  std::vector<int> order;
  loop.AddTimer(20ms, [&] { order.push_back(2); });
  loop.AddTimer(5ms, [&] { order.push_back(1); });
  const int cancelled = loop.AddTimer(10ms, [&] { order.push_back(99); });
  loop.CancelTimer(cancelled);
  loop.AddTimer(30ms, [&] { loop.Quit(); });
  const auto begun = std::chrono::steady_clock::now();
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 30ms);
  EXPECT_FALSE(loop.IsRunning());
}

TEST_F(DialogLoopTest, ARepeatingTimerKeepsItsPeriodAndAReadableFdIsServedUntilDrained) {
  Readable readable;
  ASSERT_TRUE(readable.Valid());
  int ticks = 0;
  bool counting = false;
  const int ticker = loop.AddTimer(1ms, [&] {
    if (++ticks >= 10 && counting) loop.Quit();
  }, 1ms);
  std::string got;
  const int watch = loop.WatchReadable(readable.Fd(), [&] {
    char c;
    // One byte a call: level-triggered, the loop comes back for the rest.
    if (readable.ReadByte(&c)) got += c;
    if (got == "abc") loop.Quit();
  });
  ASSERT_TRUE(readable.Write("abc"));
  loop.Run();
  EXPECT_EQ(got, "abc");
  loop.Unwatch(watch);
  // It goes on firing: ten more ticks come, however busy the machine (the deadline only keeps
  // a broken timer from hanging the test; this is no timing test).
  bool late = false;
  const int deadline = loop.AddTimer(10s, [&] {
    late = true;
    loop.Quit();
  });
  ticks = 0;
  counting = true;
  loop.Run();
  loop.CancelTimer(ticker);
  loop.CancelTimer(deadline);
  EXPECT_FALSE(late);
  EXPECT_GE(ticks, 10);
}

// A receiver of device events for the cross-thread case.
class Counter : public QORCommand {
 public:
  Counter() : QORCommand(nullptr, "counter") {}
  void Motion(char*, void*, QORNotification* n, void*, int) {
    auto* notification = static_cast<QORVRNotification*>(n);
    for (auto* e = notification->Oldest(); e; e = notification->Newer()) {
      EXPECT_TRUE(QORDialogThread::Get().IsDialogThread());
      EXPECT_FALSE(inside) << "deliveries overlap";
      inside = true;
      ++events;
      inside = false;
    }
  }
  int events = 0;
  bool inside = false;
};

TEST_F(DialogLoopTest, PushesAndPostsFromOtherThreadsAreDeliveredOnTheLoopsThreadOneAtATime) {
  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  ASSERT_TRUE(service.AddDriver(1, "rig"));
  ASSERT_TRUE(service.AddEventType(1, QORVRDeviceEvent("Pose", 3, 0, 0)));
  auto* counter = new Counter;
  auto* dispatcher = new QORVRDispatcherOnIdle;
  QORListValQORVRDeviceEvent types;
  types.Append(QORVRDeviceEvent("Pose", 3, 0, 0));
  ASSERT_NE(dispatcher->AddDeviceCallback(counter, &types, &Counter::Motion, nullptr), 0);

  constexpr int PerThread = 2000;
  std::atomic<int> posted{0};
  std::thread dialog([&] { loop.Run(); });
  while (!loop.IsRunning()) std::this_thread::yield();
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t)
    pushers.emplace_back([&] {
      QORVRDeviceEvent event("Pose", 3, 0, 0);
      for (int i = 0; i < PerThread; ++i) {
        service.Push(event);
        if (i % 100 == 0) loop.Post([&] { posted.fetch_add(1); });
      }
    });
  for (auto& t : pushers) t.join();
  // The loop delivers everything pending before it looks at Quit.
  loop.Post([&] { loop.Quit(); });
  dialog.join();
  loop.BindToCurrentThread();
  loop.RunUntilIdle();
  EXPECT_EQ(counter->events, 3 * PerThread);
  EXPECT_EQ(posted.load(), 3 * (PerThread / 100));
  dispatcher->Release();
  counter->RequestDelayedDestruction();
  loop.RunUntilIdle();
  service.ResetCatalogue();
}

}  // namespace
