#include "app/OscSource.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "dialog/QORDialogThread.h"
#include "vr/QORVRService.h"
#include "osc/QOROscDiscovery.h"
#include "osc/QORSafeText.h"

namespace {
// Listening turns at least this often, so that Ctrl-C and the progress line are not held up.
constexpr std::chrono::milliseconds TurnMost(100);
// Where standard error is no terminal, progress is a plain line this often.
constexpr std::chrono::milliseconds PlainProgressEvery(1000);

std::string HostAndPort(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return QORSafeText(shown) + ":" + std::to_string(port);
}

// What the traffic is named by: the VMC map, then the tracker map, its drivers numbered on.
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
}  // namespace

OscSource::OscSource(Settings settings) : settings_(std::move(settings)) {}

OscSource::~OscSource() { Stop(); }

std::string OscSource::Describe() const {
  if (!settings_.devicesFile.empty()) return "OSC, device map " + QORSafeText(settings_.devicesFile);
  if (settings_.mapName == "vmc") return "OSC, built-in VMC map";
  if (settings_.mapName == "trackers") return "OSC, built-in tracker map";
  return "OSC, catalogue from the traffic";
}

std::chrono::milliseconds OscSource::Left(Clock::time_point until) const {
  if (runEnds_) until = std::min(until, *runEnds_);
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

bool OscSource::Turn(std::chrono::milliseconds most) {
  pollfd watch{source_.GetSocketFd(), POLLIN, 0};
  const bool readable = poll(&watch, 1, static_cast<int>(std::min(most, TurnMost).count())) > 0;
  if (readable) source_.ReceiveAvailable();
  // Before the panel opens the dialog thread's loop is not running yet: what was posted to it
  // meanwhile runs here.
  QORDialogThread::Get().RunUntilIdle();
  return readable;
}

bool OscSource::Start(const StartContext& context, std::string* error) {
  if (settings_.runMicros) runEnds_ = Clock::now() + std::chrono::microseconds(*settings_.runMicros);
  std::string failure;
  QORDeviceMap map;
  const bool fromTraffic = settings_.devicesFile.empty() && settings_.mapName != "vmc" && settings_.mapName != "trackers";
  fromTraffic_ = fromTraffic;
  if (!settings_.devicesFile.empty()) {
    if (!QORDeviceMap::Load(settings_.devicesFile, map, failure)) {
      *error = failure;  // names the file already
      return false;
    }
  } else if (settings_.mapName == "vmc") {
    map = QORDeviceMap::BuiltInVmc();
  } else if (settings_.mapName == "trackers") {
    map = QORDeviceMap::BuiltInTrackers();
  } else {
    map = KnownMaps();
  }

  QOROscSource::Options options;
  options.host = settings_.host;
  options.port = settings_.port;
  options.allow = settings_.allow;
  if (!source_.Open(map, options, failure)) {
    *error = "--osc: " + failure;
    return false;
  }
  if (!settings_.recordFile.empty()) {
    // From the first datagram on, discovery's included.
    recorder_ = std::make_unique<CaptureRecorder>(context.notice, context.endingSignals);
    if (!recorder_->Open(settings_.recordFile, settings_.recordLimitBytes, failure)) {
      source_.Close();
      recorder_.reset();
      *error = failure;
      return false;
    }
    source_.SetDatagramTap([recorder = recorder_.get()](const QOROscSource::Datagram& d) { recorder->Add(d); });
  }
  // The catalogue is ready before anyone is told where to send: nothing reads the socket
  // until it is, and declaring a large map takes a while. A discovery adds to the map, so it
  // declares once it has listened.
  auto declare = [&] {
    if (source_.Declare(failure)) return true;
    source_.Close();
    *error = failure;
    return false;
  };
  const bool discovering = fromTraffic || settings_.discoverMicros;
  if (!discovering && !declare()) return false;
  if (context.notice) {
    // Linux reports twice the room it grants, its bookkeeping included: a report under twice
    // the request means the system's ceiling cut it, and a person who sees bursts lost knows
    // which knob to turn.
    const std::int64_t granted = source_.GetReceiveBufferBytes();
    std::string buffer = "receive buffer " + std::to_string(granted) + " bytes";
    if (granted < 2 * static_cast<std::int64_t>(options.receiveBufferBytes)) buffer += ", capped by net.core.rmem_max";
    context.notice("listening for OSC on " + HostAndPort(source_.GetHost(), source_.GetPort()) + " (" + buffer + ")");
  }

  if (discovering) {
    Discover(context, fromTraffic);
    if (!declare()) return false;
  }
  // From now on the catalogue is fixed: what no type takes is remembered for the summary.
  if (discovery_) source_.SetMessageObserver([this](const QOROscSource::MessageView& m) { discovery_->HearLate(m); });

  // Level-triggered: while datagrams wait after a bounded batch, the loop calls again on its
  // next turn, after whatever else is due.
  watch_ = QORDialogThread::Get().WatchReadable(source_.GetSocketFd(), [this] { source_.ReceiveAvailable(); });
  return true;
}

bool OscSource::WaitForFirstDatagram(const StartContext& context) {
  if (context.notice)
    context.notice("waiting for the first message (VMC senders use port 39539, social-VR trackers 9000, "
                   "TouchOSC 8000; Ctrl-C ends)");
  const auto noLimit = Clock::now() + std::chrono::hours(24 * 365);
  while (source_.IsOpen() && !(context.interrupted && context.interrupted())) {
    const auto left = Left(noLimit);
    if (left.count() <= 0) return false;
    if (Turn(left) && discovery_->Messages() > 0) return true;
  }
  return false;
}

void OscSource::Discover(const StartContext& context, bool fromTraffic, bool waitForFirst) {
  discovery_ = std::make_unique<QOROscDiscovery>(source_.GetMap(), !fromTraffic);
  bool changed = false;
  source_.SetMessageObserver([&](const QOROscSource::MessageView& message) {
    if (discovery_->Hear(message, message.sender)) changed = true;
    // Heard before its type could route it: the discovery's, not an unknown address.
    if (!message.routed && discovery_->Takes(message)) ++heardBeforeRouted_;
  }, true);
  const bool heard = !fromTraffic || !waitForFirst || WaitForFirstDatagram(context);

  auto progress = [&](std::chrono::milliseconds left) {
    std::string line = "listening: " + Count(static_cast<std::int64_t>(discovery_->Addresses()), "address", "addresses") +
                       ", " + Count(discovery_->Messages(), "message", "messages") + ", " + Seconds(left) + " left";
    if (discovery_->Full()) line += " (full: " + Count(discovery_->Ignored(), "message", "messages") + " ignored)";
    return line;
  };
  const auto until = Clock::now() + std::chrono::microseconds(settings_.discoverMicros.value_or(DefaultDiscoverMicros));
  auto nextShown = Clock::now();
  while (heard && source_.IsOpen() && !(context.interrupted && context.interrupted())) {
    const auto left = Left(until);
    // A flood wakes the loop for every batch; the line changes no faster than a person reads.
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
    // What was made routes from the next read on, so that it is taken, not counted unknown.
    if (changed) source_.SetMap(discovery_->Routing());
    changed = false;
  }
  source_.SetMessageObserver(nullptr);
  if (context.progress) context.progress("");

  const QORDeviceMap catalogue = discovery_->Catalogue();
  source_.SetMap(catalogue);
  if (context.notice) {
    std::string line = "heard " + Count(static_cast<std::int64_t>(discovery_->Addresses()), "address", "addresses") +
                       " in " + Count(discovery_->Messages(), "message", "messages") + ": " +
                       Count(static_cast<std::int64_t>(TypeCount(catalogue)), "event type", "event types");
    if (discovery_->Full())
      line += "; discovery is full (" + std::to_string(QOROscDiscovery::MaxDiscovered) + " new types), " +
              Count(discovery_->Ignored(), "message", "messages") + " ignored";
    context.notice(line);
  }
}

bool OscSource::CanRescan() const { return fromTraffic_; }

bool OscSource::Rescan(const StartContext& context, std::string* error) {
  if (!fromTraffic_ || !source_.IsOpen()) return false;
  // Heard afresh: the known maps name what they know, the traffic decides the rest. No wait for
  // a first message, so that a silent rig ends the rescan with what the maps alone give.
  source_.SetMessageObserver(nullptr);
  source_.SetMap(KnownMaps());
  QORVRService::Get().ClearCatalogue();
  Discover(context, true, false);
  std::string failure;
  if (!source_.Declare(failure)) {
    *error = failure;
    return false;
  }
  source_.SetMessageObserver([this](const QOROscSource::MessageView& m) { discovery_->HearLate(m); });
  return true;
}

void OscSource::Stop() {
  if (watch_) QORDialogThread::Get().Unwatch(watch_);
  watch_ = 0;
  source_.SetMessageObserver(nullptr);
  source_.Close();
  source_.SetDatagramTap(nullptr);
  if (recorder_) recorder_->Close();  // the file complete, whatever ended the run
}

bool OscSource::OutputFailed() const { return recorder_ && recorder_->GetFigures().failed; }

OscSource::LateArrivals OscSource::GetLateArrivals() const {
  if (!discovery_) return {};
  return {discovery_->Late(), discovery_->LateMore()};
}

QORTrafficRecord OscSource::GetCounters() const {
  QORTrafficRecord traffic = source_.GetTraffic();
  // What the discovery heard before it could route it was heard, not lost: nobody watched it.
  traffic[QORTrafficRecord::Fate::UnknownAddress] -= heardBeforeRouted_;
  traffic[QORTrafficRecord::Fate::NotWatched] += heardBeforeRouted_;
  return traffic;
}
