#include "app/LiveOscSource.h"


#include <algorithm>
#include <cstdio>

#include "dialog/QORDialogThread.h"
#include "osc/QORDatagramReader.h"
#include "vr/QORVRService.h"
#include "osc/QOROscDiscovery.h"
#include "text/QORSafeText.h"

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

LiveOscSource::LiveOscSource(Settings settings) : settings_(std::move(settings)) {}

LiveOscSource::~LiveOscSource() { Stop(); }

std::string LiveOscSource::Describe() const {
  if (!settings_.devicesFile.empty()) return "OSC, device map " + QORSafeText(settings_.devicesFile);
  if (settings_.mapName == "vmc") return "OSC, built-in VMC map";
  if (settings_.mapName == "trackers") return "OSC, built-in tracker map";
  return "OSC, catalogue from the traffic";
}

std::chrono::milliseconds LiveOscSource::Left(Clock::time_point until) const {
  if (runEnds_) until = std::min(until, *runEnds_);
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

bool LiveOscSource::Turn(std::chrono::milliseconds most) {
  const bool readable =
      QORDatagramReader::WaitReadable(source_.GetReadyFd(), static_cast<int>(std::min(most, TurnMost).count()));
  if (readable) source_.ReceiveAvailable();
  // Before the panel opens the dialog thread's loop is not running yet: what was posted to it
  // meanwhile runs here.
  QORDialogThread::Get().RunUntilIdle();
  return readable;
}

bool LiveOscSource::Start(const StartContext& context, std::string* error) {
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

  const bool discovering = fromTraffic || settings_.discoverMicros;
  QOROscDiscovery::Settings found;
  found.max = settings_.discoverMax;
  // Without a listening first, only the keys of a split address (serials, blend shapes) make
  // types of their own; a map opened as it is keeps every line it has.
  found.addresses = discovering;
  found.keepUnheard = !fromTraffic;
  discovery_ = std::make_unique<QOROscDiscovery>(map, found);

  QOROscSource::Options options;
  options.host = settings_.host;
  options.port = settings_.port;
  options.allow = settings_.allow;
  if (!source_.Open(discovery_->Routing(), options, failure)) {
    *error = "--osc: " + failure;
    return false;
  }
  source_.SetDiscoverer([this](const QOROscSource::MessageView& m) { return Discovered(m); }, found.addresses);
  takesEverything_ = found.addresses;
#ifdef HAVE_OSCQUERY
  if (settings_.oscquery) {
    // Told where to send before anything is read: what comes meanwhile waits in the socket.
    oscQuery_ = std::make_unique<OscQueryService>();
    if (!oscQuery_->Start({{source_.GetHost(), source_.GetPort()}}, discovery_->Catalogue(), takesEverything_,
                          settings_.allow ? *settings_.allow : map.allow, context.notice, failure)) {
      oscQuery_.reset();
      source_.Close();
      *error = "--oscquery: " + failure;
      return false;
    }
  }
#endif
#ifdef VRMONITOR_WITH_PCAP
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
  if (settings_.log) {
    // From the first datagram on too.
    log_ = MessageLog::AttachTo(source_, *settings_.log, context.notice, context.endingSignals, failure);
    if (!log_) {
      source_.Close();
      if (recorder_) recorder_->Close();
      recorder_.reset();
      *error = failure;
      return false;
    }
  }
#endif
  // The catalogue is ready before anyone is told where to send: nothing reads the socket
  // until it is, and declaring a large map takes a while. A discovery adds to the map, so it
  // declares once it has listened.
  auto declare = [&] {
    if (DeclareCatalogue(failure)) return true;
    source_.Close();
    *error = failure;
    return false;
  };
  if (!discovering && !declare()) return false;
  // Read on a thread of its own from here on (until then the socket's buffer holds what
  // comes): discovery and rescans listen through the same hand-off as the panel.
  if (!source_.StartReading(failure)) {
    source_.Close();
    *error = "--osc: " + failure;
    return false;
  }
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
    Discover(context, true);
    if (!declare()) return false;
  }

  // Level-triggered: while datagrams wait after a bounded batch, the doorbell stays readable
  // and the loop calls again on its next turn, after whatever else is due.
  watch_ = QORDialogThread::Get().WatchReadable(source_.GetReadyFd(), [this] { source_.ReceiveAvailable(); });
  return true;
}

QOROscSource::Discovered LiveOscSource::Discovered(const QOROscSource::MessageView& message) {
  QOROscDiscovery::Made made;
  std::optional<QOROscDiscovery::GivenUp> gone;
  switch (discovery_->Make(message, made, gone)) {
    case QOROscDiscovery::Outcome::No: return QOROscSource::Discovered::No;
    case QOROscDiscovery::Outcome::Full: return QOROscSource::Discovered::Full;
    case QOROscDiscovery::Outcome::Made: break;
  }
  QORVRService& service = QORVRService::Get();
  if (gone) {
    // Heard less than the one taking its place, and never declared: as if never heard.
    source_.RemoveRoute(gone->type);
    service.GetStreams().Forget(gone->type.name);
    source_.GiveUp(gone->messages);
  }
  source_.AddRoute(made.type);
  // What OSCQuery apps read follows what discovery makes, remade at most once a second so that
  // a burst of new addresses does not hold the dialog thread.
#ifdef HAVE_OSCQUERY
  if (oscQuery_ && !oscQueryTimer_)
    oscQueryTimer_ = QORDialogThread::Get().AddTimer(std::chrono::seconds(1), [this] {
      oscQueryTimer_ = 0;
      if (oscQuery_) oscQuery_->Publish(discovery_->Catalogue(), takesEverything_);
    });
#endif
  // Once the catalogue is declared, a new stream is declared at once: the stream list, the
  // summary and the report show it, and the next panel (a rescan) lists it.
  if (declared_) {
    if (!service.FindDriver(made.driverId)) service.AddDriver(made.driverId, QORString(made.driverName));
    service.AddEventType(made.driverId, QORVRDeviceEvent(QORString(made.type.name), made.type.doubles,
                                                         made.type.integers, made.type.booleans));
  }
  return QOROscSource::Discovered::Made;
}

bool LiveOscSource::DeclareCatalogue(std::string& error) {
  QORDeviceMap catalogue = discovery_->Catalogue();
  catalogue.broker = {source_.GetHost(), source_.GetPort()};
  if (!catalogue.Declare(error)) return false;
  discovery_->Fix();
  declared_ = true;
#ifdef HAVE_OSCQUERY
  if (oscQuery_) oscQuery_->Publish(catalogue, takesEverything_);
#endif
  // A catalogue from the traffic goes on hearing what is sent, for the next rescan's.
  if (fromTraffic_)
    source_.SetMessageObserver([this](const QOROscSource::MessageView& m) {
      // A type the known maps name, first heard now: a stream of the catalogue from now on.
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

bool LiveOscSource::WaitForFirstDatagram(const StartContext& context) {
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

void LiveOscSource::Discover(const StartContext& context, bool waitForFirst) {
  declared_ = false;
  source_.SetMessageObserver([this](const QOROscSource::MessageView& m) { discovery_->Hear(m); });
  const bool heard = !fromTraffic_ || !waitForFirst || WaitForFirstDatagram(context);

  auto progress = [&](std::chrono::milliseconds left) {
    std::string line = "listening: " + Count(static_cast<std::int64_t>(discovery_->Addresses()), "address", "addresses") +
                       ", " + Count(discovery_->Messages(), "message", "messages") + ", " + Seconds(left) + " left";
    if (discovery_->Full()) line += " (full: " + Count(discovery_->Ignored(), "message", "messages") + " left out)";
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

bool LiveOscSource::CanRescan() const { return fromTraffic_; }

bool LiveOscSource::Rescan(const StartContext& context, std::string* error) {
  if (!fromTraffic_ || !source_.IsOpen()) return false;
  // Heard afresh: what is heard now, and what was heard while the last panel was open, make
  // the new catalogue. Every route stays, so that no stream misses a message while it listens,
  // and a stream with the same address and key is the same stream, its figures going on. No
  // wait for a first message, so that a silent rig ends the rescan with what it had.
  QORVRService::Get().ClearCatalogue();
  Discover(context, false);
  std::string failure;
  if (!DeclareCatalogue(failure)) {
    *error = failure;
    return false;
  }
  return true;
}

void LiveOscSource::Stop() {
  if (watch_) QORDialogThread::Get().Unwatch(watch_);
  watch_ = 0;
  // Withdrawn first: no app is told to send to a listener that is closing.
#ifdef HAVE_OSCQUERY
  if (oscQueryTimer_) QORDialogThread::Get().CancelTimer(oscQueryTimer_);
  oscQueryTimer_ = 0;
  if (oscQuery_) oscQuery_->Stop();
  oscQuery_.reset();
#endif
  // The reader's thread joined, and what it read handled (recorded too) before anything is
  // unhooked: every datagram read has its fate, and none comes after.
  source_.Close();
  source_.SetMessageObserver(nullptr);
  source_.SetDiscoverer(nullptr, false);
  source_.SetDatagramTap(nullptr);
  source_.SetMessageLog(nullptr);
#ifdef VRMONITOR_WITH_PCAP
  if (recorder_) recorder_->Close();  // the file complete, whatever ended the run
  if (log_) log_->Close();
#endif
}

std::string LiveOscSource::UnknownWatchHint() const {
  return " (a serial or name first heard later has no line until it is heard: listen first with --discover)";
}

bool LiveOscSource::OutputFailed() const {
#ifdef VRMONITOR_WITH_PCAP
  return (recorder_ && recorder_->GetFigures().failed) || (log_ && log_->GetFigures().failed);
#else
  return false;
#endif
}

QORTrafficRecord LiveOscSource::GetCounters() const {
  QORTrafficRecord traffic = source_.GetTraffic();
#ifdef VRMONITOR_WITH_PCAP
  // The pane alone keeps no count of its own here: it says in the window what it let go.
  if (log_ && !log_->GetSettings().path.empty())
    traffic.logLeftOut = std::max(log_->LeftOut(), log_->GetFigures().leftOut);
#endif
  return traffic;
}

std::map<std::string, std::string> LiveOscSource::Addresses() const {
  std::map<std::string, std::string> out;
  if (!discovery_) return out;
  for (const auto& driver : discovery_->Catalogue().drivers)
    for (const auto& type : driver.events) out.emplace(type.name, type.address);
  return out;
}
