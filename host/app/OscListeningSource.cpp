#include "app/OscListeningSource.h"

#include <algorithm>
#include <cstdio>

#include "text/QORSafeText.h"
#include "vr/QORVRService.h"

namespace {
// Where standard error is no terminal, progress is a plain line this often.
constexpr std::chrono::milliseconds PlainProgressEvery(1000);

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

void DeclareFirstHeard(const QOROscDiscovery::FirstHeard& first) {
  QORVRService& service = QORVRService::Get();
  if (!first.type || service.FindEventType(first.type->name)) return;
  if (!service.FindDriver(first.driver->id)) service.AddDriver(first.driver->id, QORString(first.driver->name));
  service.AddEventType(first.driver->id, QORVRDeviceEvent(QORString(first.type->name), first.type->doubles,
                                                          first.type->integers, first.type->booleans));
}
}  // namespace

bool OscListeningSource::ChooseMap(QORDeviceMap& map, std::string* error) {
  fromTraffic_ = listening_.devicesFile.empty() && listening_.mapName != "vmc" && listening_.mapName != "trackers";
  std::string failure;
  if (!listening_.devicesFile.empty()) {
    if (!QORDeviceMap::Load(listening_.devicesFile, map, failure)) {
      *error = failure;  // names the file already
      return false;
    }
  } else if (listening_.mapName == "vmc") {
    map = QORDeviceMap::BuiltInVmc();
  } else if (listening_.mapName == "trackers") {
    map = QORDeviceMap::BuiltInTrackers();
  } else {
    map = KnownMaps();
  }
  return true;
}

void OscListeningSource::StartClock() {
  if (listening_.runMicros) runEnds_ = Clock::now() + std::chrono::microseconds(*listening_.runMicros);
}

std::string OscListeningSource::CatalogueName() const {
  if (!listening_.devicesFile.empty()) return "device map " + QORSafeText(listening_.devicesFile);
  if (listening_.mapName == "vmc") return "built-in VMC map";
  if (listening_.mapName == "trackers") return "built-in tracker map";
  return "catalogue from the traffic";
}

QOROscDiscovery::Settings OscListeningSource::DiscoverySettings() const {
  QOROscDiscovery::Settings found;
  found.max = listening_.discoverMax;
  // Without a listening first, only the keys of a split address (serials, blend shapes) make
  // types of their own; a map opened as it is keeps every line it has.
  found.addresses = Discovering();
  found.keepUnheard = !fromTraffic_;
  return found;
}

std::chrono::milliseconds OscListeningSource::Left(Clock::time_point until) const {
  if (runEnds_) until = std::min(until, *runEnds_);
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

QOROscSource::Discovered OscListeningSource::Discovered(const QOROscSource::MessageView& message) {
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
    Unroute(*gone);
    service.GetStreams().Forget(gone->type.name);
  }
  Route(made.type);
  Grew();
  // Once the catalogue is declared, a new stream is declared at once: the stream list, the
  // summary and the report show it, and the next panel (a rescan) lists it.
  if (declared_) {
    if (!service.FindDriver(made.driverId)) service.AddDriver(made.driverId, QORString(made.driverName));
    service.AddEventType(made.driverId, QORVRDeviceEvent(QORString(made.type.name), made.type.doubles,
                                                         made.type.integers, made.type.booleans));
  }
  return QOROscSource::Discovered::Made;
}

bool OscListeningSource::DeclareCatalogue(std::string& error) {
  QORDeviceMap catalogue = discovery_->Catalogue();
  catalogue.broker = Broker();
  if (!catalogue.Declare(error)) return false;
  discovery_->Fix();
  declared_ = true;
  Declared(catalogue);
  // A catalogue from the traffic goes on hearing what is sent, for the next rescan's: a type
  // the known maps name, first heard now, is a stream of the catalogue from now on.
  ForEachIntake([this](QOROscSource& intake) {
    if (fromTraffic_)
      intake.SetMessageObserver([this](const QOROscSource::MessageView& m) { DeclareFirstHeard(discovery_->Hear(m)); });
    else
      intake.SetMessageObserver(nullptr);
  });
  return true;
}

bool OscListeningSource::WaitForFirstDatagram(const StartContext& context) {
  if (context.notice) context.notice(WaitingLine());
  const auto noLimit = Clock::now() + std::chrono::hours(24 * 365);
  while (StillReading() && !(context.interrupted && context.interrupted())) {
    const auto left = Left(noLimit);
    if (left.count() <= 0) return false;
    if (Turn(left) && discovery_->Messages() > 0) return true;
  }
  return false;
}

void OscListeningSource::Discover(const StartContext& context, bool waitForFirst) {
  declared_ = false;
  ForEachIntake([this](QOROscSource& intake) {
    intake.SetMessageObserver([this](const QOROscSource::MessageView& m) { discovery_->Hear(m); });
  });
  const bool heard = !fromTraffic_ || !waitForFirst || WaitForFirstDatagram(context);

  auto progress = [&](std::chrono::milliseconds left) {
    std::string line = "listening: " + Count(static_cast<std::int64_t>(discovery_->Addresses()), "address", "addresses") +
                       ", " + Count(discovery_->Messages(), "message", "messages") + ", " + Seconds(left) + " left";
    if (discovery_->Full()) line += " (full: " + Count(discovery_->Ignored(), "message", "messages") + " left out)";
    return line;
  };
  const auto until = Clock::now() + std::chrono::microseconds(listening_.discoverMicros.value_or(DefaultDiscoverMicros));
  auto nextShown = Clock::now();
  while (heard && StillReading() && !(context.interrupted && context.interrupted())) {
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

bool OscListeningSource::Rescan(const StartContext& context, std::string* error) {
  if (!fromTraffic_ || !CanListenAgain()) return false;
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

bool OscListeningSource::OpenRecording(const StartContext& context, std::string* error) {
#ifdef VRMONITOR_WITH_PCAP
  if (listening_.recordFile.empty()) return true;
  std::string failure;
  recorder_ = std::make_unique<CaptureRecorder>(context.notice, context.endingSignals);
  if (!recorder_->Open(listening_.recordFile, listening_.recordLimitBytes, failure)) {
    recorder_.reset();
    *error = failure;
    return false;
  }
#else
  (void)context;
  (void)error;
#endif
  return true;
}

bool OscListeningSource::OpenLog(const StartContext& context, const std::vector<QOROscSource*>& intakes,
                                 const std::vector<std::string>& labels, std::string* error) {
  if (!listening_.log || intakes.empty()) return true;
  MessageLog::Settings log = *listening_.log;
  if (intakes.size() > 1) log.listeners = labels;
  std::string failure;
  log_ = MessageLog::AttachTo(*intakes.front(), std::move(log), context.notice, context.endingSignals, failure);
  if (!log_) {
#ifdef VRMONITOR_WITH_PCAP
    if (recorder_) recorder_->Close();
    recorder_.reset();
#endif
    *error = failure;
    return false;
  }
  for (size_t i = 1; i < intakes.size(); ++i) log_->Tap(*intakes[i], static_cast<std::uint32_t>(i));
  return true;
}

void OscListeningSource::CloseOutputs() {
  ForEachIntake([](QOROscSource& intake) {
    intake.SetMessageObserver(nullptr);
    intake.SetDiscoverer(nullptr, false);
    intake.SetDatagramTap(nullptr);
    intake.SetMessageLog(nullptr);
  });
#ifdef VRMONITOR_WITH_PCAP
  if (recorder_) recorder_->Close();  // the file complete, whatever ended the run
#endif
  if (log_) log_->Close();
}

void OscListeningSource::CountLogLeftOut(QORTrafficRecord& traffic) const {
  // The pane alone keeps no count of its own here: it says in the window what it let go.
  if (log_ && !log_->GetSettings().path.empty())
    traffic.logLeftOut = std::max(log_->LeftOut(), log_->GetFigures().leftOut);
}

bool OscListeningSource::OutputFailed() const {
#ifdef VRMONITOR_WITH_PCAP
  if (recorder_ && recorder_->GetFigures().failed) return true;
#endif
  return log_ && log_->GetFigures().failed;
}

std::map<std::string, std::string> OscListeningSource::Addresses() const {
  std::map<std::string, std::string> out;
  if (!discovery_) return out;
  for (const auto& driver : discovery_->Catalogue().drivers)
    for (const auto& type : driver.events) out.emplace(type.name, type.address);
  return out;
}

std::string OscListeningSource::UnknownWatchHint() const {
  return " (a serial or name first heard later has no line until it is heard: listen first with --discover)";
}
