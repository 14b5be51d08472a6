#include "app/LiveCaptureSource.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <netinet/in.h>

#include "capture/QORLiveCapture.h"
#include "dialog/QORDialogThread.h"
#include "osc/QORDatagramQueue.h"
#include "osc/QORDatagramReader.h"
#include "text/QORSafeText.h"
#include "vr/QORVRService.h"

namespace {
using Fate = QORTrafficRecord::Fate;

constexpr std::chrono::milliseconds TurnMost(100);
constexpr std::chrono::milliseconds PlainProgressEvery(1000);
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

QORDeviceMap KnownMaps() {
  QORDeviceMap map = QORDeviceMap::BuiltInVmc();
  QORDeviceMap trackers = QORDeviceMap::BuiltInTrackers();
  const int shift = static_cast<int>(map.drivers.size());
  for (auto& driver : trackers.drivers) driver.id += shift;
  std::string error;
  map.Merge(trackers, error);  // the two tables share no identifier and no name
  return map;
}

std::string Seconds(std::chrono::milliseconds left) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(left.count()) / 1000.0);
  return text;
}

std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

size_t TypeCount(const QORDeviceMap& map) {
  size_t count = 0;
  for (const auto& driver : map.drivers) count += driver.events.size();
  return count;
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

// The reader's thread and what it shares with the dialog thread: the queue (one side each),
// the doorbell, and counts that only it writes. The capture is the thread's own while it runs.
struct LiveCaptureSource::Reading {
  QORLiveCapture capture;
  QORDatagramQueue queue;
  std::thread thread;
  QORDatagramReader::Doorbell stop;      // rung: the thread ends
  QORDatagramReader::Doorbell doorbell;  // rung: datagrams wait, or the capture failed
  std::atomic<bool> stopping{false};
  // As the socket's reader: ring for what is pushed next only when the consumer was told of
  // nothing it has not taken, and pass both sides' store and check through one
  // read-modify-write, so that a datagram pushed while the doorbell is quieted is rung.
  std::atomic<bool> armed{true};
  std::atomic<int> order{0};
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

  explicit Reading(size_t bytes) : queue(bytes) {}

  void Ring() {
    order.fetch_add(0, std::memory_order_acq_rel);
    if (armed.exchange(false)) doorbell.Ring();
  }

  void Rearm() {
    if (!queue.Empty()) return;  // still readable: the loop calls again
    doorbell.Quiet();
    armed.store(true);
    order.fetch_add(0, std::memory_order_acq_rel);
    if (!queue.Empty() && armed.exchange(false)) doorbell.Ring();
  }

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

LiveCaptureSource::LiveCaptureSource(Settings settings) : settings_(std::move(settings)) {}

LiveCaptureSource::~LiveCaptureSource() { Stop(); }

std::string LiveCaptureSource::Ports() const {
  std::string ports;
  for (int port : settings_.ports) ports += (ports.empty() ? "" : ",") + std::to_string(port);
  return ports;
}

std::string LiveCaptureSource::Describe() const {
  std::string what = "capture on " + QORSafeText(settings_.interfaceName) + " of UDP port" +
                     (settings_.ports.size() == 1 ? " " : "s ") + Ports();
  if (!settings_.devicesFile.empty()) return what + ", device map " + QORSafeText(settings_.devicesFile);
  if (settings_.mapName == "vmc") return what + ", built-in VMC map";
  if (settings_.mapName == "trackers") return what + ", built-in tracker map";
  return what + ", catalogue from the traffic";
}

std::chrono::milliseconds LiveCaptureSource::Left(Clock::time_point until) const {
  if (runEnds_) until = std::min(until, *runEnds_);
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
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
  if (settings_.runMicros) runEnds_ = Clock::now() + std::chrono::microseconds(*settings_.runMicros);
  notice_ = context.notice;
  std::string failure;
  QORDeviceMap map;
  fromTraffic_ = settings_.devicesFile.empty() && settings_.mapName != "vmc" && settings_.mapName != "trackers";
  if (!settings_.devicesFile.empty()) {
    if (!QORDeviceMap::Load(settings_.devicesFile, map, failure)) {
      *error = failure;
      return false;
    }
  } else if (settings_.mapName == "vmc") {
    map = QORDeviceMap::BuiltInVmc();
  } else if (settings_.mapName == "trackers") {
    map = QORDeviceMap::BuiltInTrackers();
  } else {
    map = KnownMaps();
  }
  const bool discovering = fromTraffic_ || settings_.discoverMicros;
  QOROscDiscovery::Settings found;
  found.max = settings_.discoverMax;
  found.addresses = discovering;
  found.keepUnheard = !fromTraffic_;
  discovery_ = std::make_unique<QOROscDiscovery>(map, found);

  const std::vector<std::string>& allow = settings_.allow ? *settings_.allow : map.allow;
  if (!source_.SetAllow(allow, failure)) {
    *error = (settings_.allow ? "--allow: " : "allow: ") + failure;
    return false;
  }
  source_.SetMap(discovery_->Routing());
  source_.SetDiscoverer([this](const QOROscSource::MessageView& m) { return Discovered(m); }, found.addresses);

  auto reading = std::make_unique<Reading>(settings_.queueBytes);
  if (!reading->stop.Valid() || !reading->doorbell.Valid()) {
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
  if (!settings_.recordFile.empty()) {
    recorder_ = std::make_unique<CaptureRecorder>(context.notice, context.endingSignals);
    if (!recorder_->Open(settings_.recordFile, settings_.recordLimitBytes, failure)) {
      recorder_.reset();
      *error = failure;
      return false;
    }
  }
  if (settings_.log) {
    log_ = MessageLog::AttachTo(source_, *settings_.log, context.notice, context.endingSignals, failure);
    if (!log_) {
      if (recorder_) recorder_->Close();
      recorder_.reset();
      *error = failure;
      return false;
    }
  }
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

QOROscSource::Discovered LiveCaptureSource::Discovered(const QOROscSource::MessageView& message) {
  QOROscDiscovery::Made made;
  std::optional<QOROscDiscovery::GivenUp> gone;
  switch (discovery_->Make(message, made, gone)) {
    case QOROscDiscovery::Outcome::No: return QOROscSource::Discovered::No;
    case QOROscDiscovery::Outcome::Full: return QOROscSource::Discovered::Full;
    case QOROscDiscovery::Outcome::Made: break;
  }
  QORVRService& service = QORVRService::Get();
  if (gone) {
    source_.RemoveRoute(gone->type);
    service.GetStreams().Forget(gone->type.name);
    source_.GiveUp(gone->messages);
  }
  source_.AddRoute(made.type);
  if (declared_) {
    if (!service.FindDriver(made.driverId)) service.AddDriver(made.driverId, QORString(made.driverName));
    service.AddEventType(made.driverId, QORVRDeviceEvent(QORString(made.type.name), made.type.doubles,
                                                         made.type.integers, made.type.booleans));
  }
  return QOROscSource::Discovered::Made;
}

bool LiveCaptureSource::DeclareCatalogue(std::string& error) {
  QORDeviceMap catalogue = discovery_->Catalogue();
  // The broker shown is where the traffic was watched: the interface and the first port.
  catalogue.broker = {settings_.interfaceName, settings_.ports.front()};
  if (!catalogue.Declare(error)) return false;
  discovery_->Fix();
  declared_ = true;
  if (fromTraffic_)
    source_.SetMessageObserver([this](const QOROscSource::MessageView& m) {
      const QOROscDiscovery::FirstHeard first = discovery_->Hear(m);
      QORVRService& service = QORVRService::Get();
      if (!first.type || service.FindEventType(first.type->name)) return;
      if (!service.FindDriver(first.driver->id)) service.AddDriver(first.driver->id, QORString(first.driver->name));
      service.AddEventType(first.driver->id, QORVRDeviceEvent(QORString(first.type->name), first.type->doubles,
                                                              first.type->integers, first.type->booleans));
    });
  else
    source_.SetMessageObserver(nullptr);
  return true;
}

bool LiveCaptureSource::WaitForFirstDatagram(const StartContext& context) {
  if (context.notice)
    context.notice("waiting for the first message to port" + std::string(settings_.ports.size() == 1 ? " " : "s ") +
                   Ports() + " (Ctrl-C ends)");
  const auto noLimit = Clock::now() + std::chrono::hours(24 * 365);
  while (!(context.interrupted && context.interrupted()) && !reading_->failed.load()) {
    const auto left = Left(noLimit);
    if (left.count() <= 0) return false;
    if (Turn(left) && discovery_->Messages() > 0) return true;
  }
  return false;
}

void LiveCaptureSource::Discover(const StartContext& context, bool waitForFirst) {
  declared_ = false;
  source_.SetMessageObserver([this](const QOROscSource::MessageView& m) { discovery_->Hear(m); });
  const bool heard = !fromTraffic_ || !waitForFirst || WaitForFirstDatagram(context);
  auto progress = [&](std::chrono::milliseconds left) {
    std::string line = "listening: " + Count(static_cast<std::int64_t>(discovery_->Addresses()), "address", "addresses") +
                       ", " + Count(discovery_->Messages(), "message", "messages") + ", " + Seconds(left) + " left";
    if (discovery_->Full()) line += " (full: " + Count(discovery_->Ignored(), "message", "messages") + " left out)";
    return line;
  };
  const auto until = Clock::now() + std::chrono::microseconds(settings_.discoverMicros.value_or(2'000'000));
  auto nextShown = Clock::now();
  while (heard && !(context.interrupted && context.interrupted()) && !reading_->failed.load()) {
    const auto left = Left(until);
    if (Clock::now() >= nextShown || left.count() <= 0) {
      if (context.progress) {
        context.progress(progress(left));
        nextShown = Clock::now() + TurnMost;
      } else if (context.notice && left.count() > 0) {
        context.notice(progress(left));
        nextShown = Clock::now() + PlainProgressEvery;
      }
    }
    if (left.count() <= 0) break;
    Turn(left);
  }
  if (context.progress) context.progress("");
  if (context.notice) {
    const QORDeviceMap catalogue = discovery_->Catalogue();
    std::string line = "heard " + Count(static_cast<std::int64_t>(discovery_->Addresses()), "address", "addresses") +
                       " in " + Count(discovery_->Messages(), "message", "messages") + ": " +
                       Count(static_cast<std::int64_t>(TypeCount(catalogue)), "event type", "event types");
    if (discovery_->Full())
      line += "; discovery is full (" + std::to_string(discovery_->Max()) + " new types), " +
              Count(discovery_->Ignored(), "message", "messages") + " left out: --discover-max raises the cap";
    context.notice(line);
  }
}

bool LiveCaptureSource::Rescan(const StartContext& context, std::string* error) {
  if (!fromTraffic_ || !reading_) return false;
  QORVRService::Get().ClearCatalogue();
  Discover(context, false);
  std::string failure;
  if (!DeclareCatalogue(failure)) {
    *error = failure;
    return false;
  }
  return true;
}

void LiveCaptureSource::Stop() {
  if (watch_) QORDialogThread::Get().Unwatch(watch_);
  watch_ = 0;
  if (reading_) {
    // The thread joined, then what it handed over taken: every datagram read has its fate.
    reading_->stopping.store(true, std::memory_order_relaxed);
    reading_->stop.Ring();
    if (reading_->thread.joinable()) reading_->thread.join();
    while (Drain() > 0) {
    }
    reading_->capture.Close();
    const std::int64_t fragments = reading_->fragments.load(), other = reading_->other.load();
    if (notice_ && (fragments || other))
      notice_("--capture: skipped " + Count(fragments, "fragmented datagram", "fragmented datagrams") + " and " +
              Count(other, "other packet", "other packets") + " (not whole UDP over IP)");
  }
  source_.SetMessageObserver(nullptr);
  source_.SetDiscoverer(nullptr, false);
  source_.SetMessageLog(nullptr);
  if (recorder_) recorder_->Close();
  if (log_) log_->Close();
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
  if (log_ && !log_->GetSettings().path.empty())
    traffic.logLeftOut = std::max(log_->LeftOut(), log_->GetFigures().leftOut);
  return traffic;
}

std::map<std::string, std::string> LiveCaptureSource::Addresses() const {
  std::map<std::string, std::string> out;
  if (!discovery_) return out;
  for (const auto& driver : discovery_->Catalogue().drivers)
    for (const auto& type : driver.events) out.emplace(type.name, type.address);
  return out;
}

std::string LiveCaptureSource::UnknownWatchHint() const {
  return " (a serial or name first heard later has no line until it is heard: listen first with --discover)";
}

bool LiveCaptureSource::OutputFailed() const {
  return (recorder_ && recorder_->GetFigures().failed) || (log_ && log_->GetFigures().failed);
}

bool LiveCaptureSource::Failed() const { return reading_ && reading_->failed.load(); }
