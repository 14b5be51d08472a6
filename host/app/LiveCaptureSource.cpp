#include "app/LiveCaptureSource.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <netinet/in.h>

#include "capture/QORLiveCapture.h"
#include "dialog/QORDialogThread.h"
#include "osc/QORDatagramHandOff.h"
#include "osc/QORDatagramReader.h"
#include "text/QORSafeText.h"
#include "vr/QORVRService.h"

namespace {
using Fate = QORTrafficRecord::Fate;

// Packets read per call of the capture, and datagrams taken per wake-up of the dialog thread.
constexpr int Batch = QORDatagramReader::Batch;
constexpr int PacketsPerCall = QOROscSource::DefaultPacketsPerCall;
// How often the reader's thread asks libpcap for the kernel's drops while packets flow.
constexpr std::chrono::milliseconds DropsEvery(100);
// At the stop, what is left in the capture's buffer is read, up to this many batches.
constexpr int LastBatches = 256;

// Both ends of a datagram as the queue carries them, in its sender's place: the capture
// knows its receiver too, which the recording keeps. An IPv6 address holds an IPv4 one.
struct Ends {
  sockaddr_in6 sender;
  sockaddr_in6 receiver;
};
static_assert(sizeof(Ends) <= sizeof(sockaddr_storage));

void PackEnd(sockaddr_in6& to, const sockaddr_storage& from) {
  std::memset(&to, 0, sizeof to);
  const size_t length = from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : from.ss_family == AF_INET ? sizeof(sockaddr_in) : 0;
  std::memcpy(&to, &from, length);
}

sockaddr_storage UnpackEnd(const sockaddr_in6& from) {
  sockaddr_storage to{};
  std::memcpy(&to, &from, sizeof from);
  return to;
}

std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The program's own path, for the command that gives it the right to capture.
std::string ProgramPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "vrmonitor";
  const std::string found(path, static_cast<size_t>(length));
  // As a shell reads it back, for the line a person pastes.
  if (found.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-") == std::string::npos)
    return found;
  std::string quoted = "'";
  for (char c : found) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
}  // namespace

// The reader's thread and what it shares with the dialog thread: the hand-off (the queue, one
// side each, and the doorbell, rung as the socket's reader rings it), and counts that only it
// writes. The capture is the thread's own while it runs.
struct LiveCaptureSource::Reading : QORDatagramHandOff {
  QORLiveCapture capture;
  std::thread thread;
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> kernelDropped{0};
  std::atomic<std::int64_t> fragments{0};
  std::atomic<std::int64_t> other{0};
  // failure is written before failed is raised, and read only once it is.
  std::atomic<bool> failed{false};
  std::string failure;
  // The thread's own, for one batch.
  std::int64_t pushed = 0;
  std::int64_t noRoom = 0;

  explicit Reading(size_t bytes) : QORDatagramHandOff(bytes) {}

  static void Push(void* context, const QORPcapReader::Datagram& d) {
    auto* self = static_cast<Reading*>(context);
    Ends ends;
    PackEnd(ends.sender, d.sender);
    PackEnd(ends.receiver, d.receiver);
    const QORDatagramQueue::Entry entry{.data = reinterpret_cast<const char*>(d.payload),
                                        .stored = d.size,
                                        .size = d.size,
                                        .truncated = false,
                                        .sender = reinterpret_cast<const sockaddr*>(&ends),
                                        .senderLength = sizeof ends,
                                        .stampNanos = d.stampNanos};
    if (self->queue.Push(entry)) ++self->pushed;
    else ++self->noRoom;
  }

  void Publish() {
    if (const auto dropped = capture.Dropped()) kernelDropped.store(*dropped, std::memory_order_relaxed);
    fragments.store(capture.GetCounts().fragments, std::memory_order_relaxed);
    other.store(capture.GetCounts().other, std::memory_order_relaxed);
  }

  void Run() {
    auto published = std::chrono::steady_clock::now();
    while (!stopping.load(std::memory_order_relaxed) && QORDatagramReader::WaitReadable(capture.Fd(), stop)) {
      // Full batches mean more is waiting: read on without waiting again.
      for (int got = Batch; got == Batch;) {
        pushed = noRoom = 0;
        got = capture.Read(Batch, &Reading::Push, this);
        if (got < 0) {
          failure = capture.Error();
          Publish();
          failed.store(true);
          doorbell.Ring();
          return;
        }
        if (noRoom) refused.fetch_add(noRoom, std::memory_order_relaxed);
        if (pushed) Ring();
        if (const auto now = std::chrono::steady_clock::now(); now - published >= DropsEvery) {
          Publish();
          published = now;
        }
        if (stopping.load(std::memory_order_relaxed)) break;
      }
    }
    // What the kernel captured before the stop is read too, as a socket's buffer is not: the
    // capture saw it as the app received it, so it is part of the traffic watched.
    for (int batches = 0; batches < LastBatches && !failed.load(std::memory_order_relaxed); ++batches) {
      pushed = noRoom = 0;
      const int got = capture.Read(Batch, &Reading::Push, this);
      if (noRoom) refused.fetch_add(noRoom, std::memory_order_relaxed);
      if (got < Batch) break;
    }
    Publish();
  }
};

LiveCaptureSource::LiveCaptureSource(Settings settings)
    : OscListeningSource(settings), settings_(std::move(settings)) {}

LiveCaptureSource::~LiveCaptureSource() { Stop(); }

std::string LiveCaptureSource::Ports() const {
  std::string ports;
  for (int port : settings_.ports) ports += (ports.empty() ? "" : ",") + std::to_string(port);
  return ports;
}

std::string LiveCaptureSource::Describe() const {
  std::string what = "capture on " + QORSafeText(settings_.interfaceName) + " of UDP port" +
                     (settings_.ports.size() == 1 ? " " : "s ") + Ports();
  return what + ", " + CatalogueName();
}

int LiveCaptureSource::Drain() {
  Reading* reading = reading_.get();
  if (!reading) return 0;
  int taken = 0;
  QORDatagramQueue::Entry entry;
  while (taken < PacketsPerCall && reading->queue.Front(entry)) {
    Ends ends;
    std::memcpy(&ends, entry.sender, sizeof ends);
    const sockaddr_storage sender = UnpackEnd(ends.sender);
    const sockaddr_storage receiver = UnpackEnd(ends.receiver);
    if (recorder_) recorder_->Add(QOROscSource::Datagram{entry.data, entry.stored, sender, receiver, entry.stampNanos});
    source_.HandleReadDatagram(entry.data, entry.size, sender, entry.stampNanos);
    reading->queue.Pop();
    ++taken;
  }
  reading->Rearm();
  if (!failureTold_ && reading->failed.load()) {
    failureTold_ = true;
    if (notice_)
      notice_("--capture: the capture on " + QORSafeText(settings_.interfaceName) +
              " ended: " + QORSafeText(reading->failure));
  }
  return taken;
}

bool LiveCaptureSource::Turn(std::chrono::milliseconds most) {
  pollfd watch{reading_->doorbell.Fd(), POLLIN, 0};
  const bool readable = poll(&watch, 1, static_cast<int>(std::min(most, TurnMost).count())) > 0;
  if (readable) Drain();
  QORDialogThread::Get().RunUntilIdle();
  return readable;
}

bool LiveCaptureSource::Start(const StartContext& context, std::string* error) {
  StartClock();
  notice_ = context.notice;
  std::string failure;
  QORDeviceMap map;
  if (!ChooseMap(map, error)) return false;
  const bool discovering = Discovering();
  const QOROscDiscovery::Settings found = DiscoverySettings();
  discovery_ = std::make_unique<QOROscDiscovery>(map, found);

  const std::vector<std::string>& allow = settings_.allow ? *settings_.allow : map.allow;
  if (!source_.SetAllow(allow, failure)) {
    *error = (settings_.allow ? "--allow: " : "allow: ") + failure;
    return false;
  }
  source_.SetMap(discovery_->Routing());
  source_.SetDiscoverer([this](const QOROscSource::MessageView& m) { return Discovered(m); }, found.addresses);

  auto reading = std::make_unique<Reading>(settings_.queueBytes);
  if (!reading->Valid()) {
    *error = std::string("--capture: cannot make the reader's doorbell: ") + std::strerror(errno);
    return false;
  }
  QORLiveCapture::Failure why = QORLiveCapture::Failure::None;
  if (!reading->capture.Open({.interfaceName = settings_.interfaceName, .ports = settings_.ports}, failure, &why)) {
    *error = "--capture: " + failure;
    if (why == QORLiveCapture::Failure::Permission)
      *error += ": run as root, or give the program the right to capture once with: sudo setcap "
                "cap_net_raw,cap_net_admin=eip " + ProgramPath();
    return false;
  }
  if (!OpenRecording(context, error) || !OpenLog(context, {&source_}, {}, error)) return false;
  if (!discovering && !DeclareCatalogue(failure)) {
    *error = failure;
    return false;
  }
  Reading* r = reading.get();
  try {
    reading->thread = QORDatagramReader::StartThread([r] { r->Run(); });
  } catch (const std::system_error& failed) {
    *error = std::string("--capture: cannot start the reader's thread: ") + failed.what();
    return false;
  }
  reading_ = std::move(reading);
  if (context.notice)
    context.notice("capturing OSC on " + QORSafeText(settings_.interfaceName) + " (" + reading_->capture.LinkName() +
                   ") for UDP to port" + (settings_.ports.size() == 1 ? " " : "s ") + Ports() +
                   ", beside the app that receives it");

  if (discovering) {
    Discover(context, true);
    if (!DeclareCatalogue(failure)) {
      *error = failure;
      return false;
    }
  }
  watch_ = QORDialogThread::Get().WatchReadable(reading_->doorbell.Fd(), [this] { Drain(); });
  return true;
}

void LiveCaptureSource::Unroute(const QOROscDiscovery::GivenUp& gone) {
  source_.RemoveRoute(gone.type);
  source_.GiveUp(gone.messages);
}

QORDeviceMap::Broker LiveCaptureSource::Broker() const {
  // The broker shown is where the traffic was watched: the interface and the first port.
  return {settings_.interfaceName, settings_.ports.front()};
}

bool LiveCaptureSource::StillReading() const { return !reading_->failed.load(); }

std::string LiveCaptureSource::WaitingLine() const {
  return "waiting for the first message to port" + std::string(settings_.ports.size() == 1 ? " " : "s ") + Ports() +
         " (Ctrl-C ends)";
}

void LiveCaptureSource::Stop() {
  if (watch_) QORDialogThread::Get().Unwatch(watch_);
  watch_ = 0;
  if (reading_) {
    // The thread joined, then what it handed over taken: every datagram read has its fate.
    reading_->RequestStop();
    if (reading_->thread.joinable()) reading_->thread.join();
    while (Drain() > 0) {
    }
    reading_->capture.Close();
    const std::int64_t fragments = reading_->fragments.load(), other = reading_->other.load();
    if (notice_ && (fragments || other))
      notice_("--capture: skipped " + Count(fragments, "fragmented datagram", "fragmented datagrams") + " and " +
              Count(other, "other packet", "other packets") + " (not whole UDP over IP)");
  }
  CloseOutputs();
  notice_ = nullptr;
}

QORTrafficRecord LiveCaptureSource::GetCounters() const {
  QORTrafficRecord traffic = source_.GetTraffic();
  if (!reading_) return traffic;
  if (const std::int64_t full = reading_->refused.load(std::memory_order_relaxed)) {
    traffic.datagrams += full;
    traffic.messages += full;  // refused whole, never looked into: one message each
    traffic[Fate::ReaderFull] += full;
  }
  traffic.kernelDropped = reading_->kernelDropped.load(std::memory_order_relaxed);
  CountLogLeftOut(traffic);
  return traffic;
}

bool LiveCaptureSource::Failed() const { return reading_ && reading_->failed.load(); }
