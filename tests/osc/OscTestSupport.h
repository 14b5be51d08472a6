// What the OSC suites share: real senders (oscsend, a raw UDP socket), a recording subscriber,
// and a pump that runs the source and the dialog thread the way the host's loop does.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lo/lo.h>

#include "dialog/QORDialogThread.h"
#include "vr/QORListValQORVRDeviceEvent.h"
#include "osc/QOROscSource.h"
#include "vr/QORVRDispatcherOnIdle.h"
#include "vr/QORVRNotification.h"
#include "vr/QORVRService.h"

extern char** environ;

namespace osctest {

// Runs oscsend to 127.0.0.1:port and waits for it; its datagram is in the socket's queue
// once it has exited. Returns its exit status.
inline int OscSend(int port, const std::vector<std::string>& words) {
  std::vector<std::string> args = {QOR_OSCSEND, "localhost", std::to_string(port)};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends one datagram of arbitrary bytes from a fresh loopback socket, bound to from (any
// address of 127/8) when given.
inline void RawSend(int port, const std::string& bytes, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, from, &local.sin_addr), 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << "cannot bind " << from;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size()));
}

// The bytes of a message as liblo writes them; takes the message.
inline std::string Serialise(const char* path, lo_message message) {
  size_t size = 0;
  void* bytes = lo_message_serialise(message, path, nullptr, &size);
  std::string out(static_cast<char*>(bytes), size);
  free(bytes);
  lo_message_free(message);
  return out;
}

// The map's "Time" (/VMC/Ext/T): one float.
inline std::string TimeMessage(float value) {
  lo_message m = lo_message_new();
  lo_message_add_float(m, value);
  return Serialise("/VMC/Ext/T", m);
}

// A bundle of these elements, time tag "immediately".
inline std::string BundleOf(const std::vector<std::string>& elements) {
  std::string out("#bundle\0\0\0\0\0\0\0\0\1", 16);
  for (const auto& element : elements) {
    uint32_t size = htonl(static_cast<uint32_t>(element.size()));
    out.append(reinterpret_cast<const char*>(&size), 4);
    out += element;
  }
  return out;
}

// A UDP socket on loopback, bound to a given local address, for senders that must come from
// somewhere other than 127.0.0.1 (the whole of 127/8 is loopback).
class Sender {
 public:
  explicit Sender(const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Sender() {
    if (fd_ >= 0) close(fd_);
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int Port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : 0;
  }

  bool Send(int port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
};

struct Got {
  std::string name;
  std::vector<double> doubles;
  std::vector<int> integers;
  std::vector<int> booleans;
  std::int64_t receiveTime = 0;
};

// Subscribes to event types by name and keeps every event delivered to it.
class Recorder : public QORCommand {
 public:
  Recorder() : QORCommand(nullptr, "Recorder") {}

  void EventCallback(char*, void*, QORNotification* notification, void*, int) {
    auto* delivery = static_cast<QORVRNotification*>(notification);
    for (QORVRDeviceEvent* e = delivery->Oldest(); e; e = delivery->Newer())
      got.push_back({e->GetEventName().Str(),
                     {e->GetDoubleValue(), e->GetDoubleValue() + e->GetDoubleSize()},
                     {e->GetIntegerValue(), e->GetIntegerValue() + e->GetIntegerSize()},
                     {e->GetBooleanValue(), e->GetBooleanValue() + e->GetBooleanSize()},
                     e->GetReceiveTime()});
    ++deliveries;
  }

  int Subscribe(QORVRDispatcher* dispatcher, const std::vector<std::string>& names) {
    QORListValQORVRDeviceEvent list;
    for (const auto& n : names) list.Append(QORVRDeviceEvent(n.c_str(), 0, 0, 0));
    return dispatcher->AddDeviceCallback(this, &list, &Recorder::EventCallback, nullptr);
  }

  std::vector<Got> got;
  int deliveries = 0;
};

// One turn of the host's loop: read what the socket holds, then let the dialog thread deliver.
inline void Turn(QOROscSource& source, int waitMs) {
  pollfd watch{source.GetReadyFd(), POLLIN, 0};
  if (poll(&watch, 1, waitMs) > 0) source.ReceiveAvailable();
  QORDialogThread::Get().RunUntilIdle();
}

// Turns the loop until done() holds or two seconds have passed; returns done().
inline bool PumpUntil(QOROscSource& source, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done() && std::chrono::steady_clock::now() < deadline) Turn(source, 20);
  return done();
}

// Reads from the socket, delivering nothing, until the source has read datagrams in all (two
// seconds at most); returns whether it has.
inline bool ReadUntil(QOROscSource& source, std::int64_t datagrams) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (source.GetTraffic().datagrams < datagrams && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{source.GetReadyFd(), POLLIN, 0};
    if (poll(&watch, 1, 20) > 0) source.ReceiveAvailable();
  }
  return source.GetTraffic().datagrams >= datagrams;
}

// A subscriber and a dispatcher on a clean service, ended in TearDown as the framework asks.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QORVRService::Get().ResetCatalogue();
    QORVRService::Get().SetQueueLimit(QORVRService::DefaultQueueLimit);
    dispatcher = new QORVRDispatcherOnIdle;
    recorder = new Recorder;
  }
  void TearDown() override {
    dispatcher->Release();
    recorder->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
    QORVRService::Get().SetQueueLimit(QORVRService::DefaultQueueLimit);
  }

  QORVRDispatcher* dispatcher = nullptr;
  Recorder* recorder = nullptr;
};

}  // namespace osctest
