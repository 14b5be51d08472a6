#include "app/ReplaySource.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "app/LiveSession.h"
#include "dialog/QORDialogThread.h"
#include "osc/QOROscDiscovery.h"
#include "text/QORSafeText.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRService.h"

namespace {
// Datagrams fed by one turn of the loop at most, so that "Close", a signal or the window's
// requests wait no longer than this many.
constexpr int BatchLimit = 4096;
// Deliveries made by one turn at most: what a delivery leaves behind (ended labels, requests
// the window posted) waits no longer than this many.
constexpr int DeliveryLimit = 256;
// The virtual clock's start when the capture holds no datagram at all (a script's).
constexpr QORTimeValue EmptyCaptureStart{1000, 0};
// A capture that starts this close to the end of the clock's seconds is moved to its start.
constexpr std::int64_t ClockHeadroomSeconds = 100'000'000;

bool LooksLikeOsc(const unsigned char* data, size_t size) {
  static constexpr char bundle[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
  if (size < 4 || size % 4 != 0) return false;
  return data[0] == '/' || (size >= 16 && std::memcmp(data, bundle, 8) == 0);
}
}  // namespace

ReplaySource::ReplaySource(Settings settings) : settings_(std::move(settings)) {}

ReplaySource::~ReplaySource() { Stop(); }

std::string ReplaySource::Describe() const {
  return "replay of " + QORSafeText(settings_.file) +
         (settings_.devicesFile.empty() ? ", built-in VMC map" : ", device map " + QORSafeText(settings_.devicesFile));
}

bool ReplaySource::Start(const StartContext& context, std::string* error) {
  notice_ = context.notice;
  std::string failure;
  QORDeviceMap map;
  if (settings_.devicesFile.empty()) {
    map = QORDeviceMap::BuiltInVmc();
  } else if (!QORDeviceMap::Load(settings_.devicesFile, map, failure)) {
    *error = failure;
    return false;
  }
  struct stat status {};
  if (settings_.discoverMicros &&
      (settings_.file == "-" || (stat(settings_.file.c_str(), &status) == 0 && !S_ISREG(status.st_mode)))) {
    *error = std::string("--discover: ") + (settings_.file == "-" ? "standard input" : "a pipe") +
             " cannot be read twice; replay a file";
    return false;
  }
  // A FIFO or a pipe with no writer yet: the run waits for its capture, and a signal ends
  // the wait (and the run, with its summary).
  QORPcapReader::Waiting waiting;
  waiting.interrupted = context.interrupted;
  waiting.waiting = [this] {
    if (notice_) notice_("replay: waiting for " + Named() + " to bring a capture (Ctrl-C ends the run)");
  };
  if (!reader_.Open(settings_.file, failure, waiting)) {
    *error = "--replay: " + failure;
    return false;
  }
  const std::vector<std::string>& allow = settings_.allow ? *settings_.allow : map.allow;
  if (!source_.SetAllow(allow, failure)) {
    *error = (settings_.allow ? "--allow: " : "allow: ") + failure;
    return false;
  }
  // As live: the keys of a split address (serials, blend shapes) are streams of their own,
  // and with --discover so is every address heard, before the panel opens or after.
  QOROscDiscovery::Settings found;
  found.max = settings_.discoverMax;
  found.addresses = settings_.discoverMicros.has_value();
  found.keepUnheard = true;
  discovery_ = std::make_unique<QOROscDiscovery>(map, found);
  if (settings_.discoverMicros && !Discover(allow, failure)) {
    *error = failure;
    return false;
  }
  source_.SetMap(discovery_->Routing());
  // The broker shown is the map's, on the port the replay takes.
  QORDeviceMap declared = discovery_->Catalogue();
  if (settings_.port) declared.broker.port = *settings_.port;
  if (!declared.Declare(failure)) {
    *error = failure;
    return false;
  }
  discovery_->Fix();
  source_.SetDiscoverer([this](const QOROscSource::MessageView& m) { return Discovered(source_, m, true); },
                        found.addresses);
  // The stamps are the capture's, and so is the clock they are read against.
  QORVRService::Get().GetStreams().SetStampsOnSourceClock(true);

  // The panel opens at the first datagram's moment, so that its first interval is the
  // capture's first.
  const bool any = ReadNext();
  // The virtual clock's seconds are 32 bits: a capture that starts near their end or past it
  // (from 2034 on, a saturated stamp) is shown from EmptyCaptureStart on, its intervals kept.
  constexpr std::int64_t Second = 1'000'000'000;
  if (any && (next_.stampNanos / Second > std::numeric_limits<std::int32_t>::max() - ClockHeadroomSeconds))
    clockBase_ = next_.stampNanos / Second * Second - EmptyCaptureStart.ToNanos();
  QORTransactionTime::UseVirtualClock(any ? QORTimeValue::FromNanos(next_.stampNanos - clockBase_) : EmptyCaptureStart);
  firstStamp_ = lastStamp_ = any ? next_.stampNanos : 0;
  if (notice_) {
    char factor[32];
    std::snprintf(factor, sizeof factor, "%g", settings_.speed);
    const std::string pace = settings_.speed > 0 ? std::string("at ") + factor + " times its pace" : "at full speed";
    if (reader_.GetEnding() != QORPcapReader::Ending::Interrupted)
      notice_("replaying " + Named() + " (" + reader_.LinkName() + ") on the virtual clock, " + pace);
  }
  if (settings_.log) {
    log_ = MessageLog::AttachTo(source_, *settings_.log, context.notice, context.endingSignals, failure);
    if (!log_) {
      *error = failure;
      return false;
    }
  }
  started_ = true;
  Arm(std::chrono::microseconds(0));
  return true;
}

QOROscSource::Discovered ReplaySource::Discovered(QOROscSource& source, const QOROscSource::MessageView& message,
                                                  bool declare) {
  QOROscDiscovery::Made made;
  std::optional<QOROscDiscovery::GivenUp> gone;
  switch (discovery_->Make(message, made, gone)) {
    case QOROscDiscovery::Outcome::No: return QOROscSource::Discovered::No;
    case QOROscDiscovery::Outcome::Full: return QOROscSource::Discovered::Full;
    case QOROscDiscovery::Outcome::Made: break;
  }
  if (gone) source.RemoveRoute(gone->type);  // only the dry pass gives types up: nothing was pushed
  source.AddRoute(made.type);
  if (declare) {
    QORVRService& service = QORVRService::Get();
    if (!service.FindDriver(made.driverId)) service.AddDriver(made.driverId, QORString(made.driverName));
    service.AddEventType(made.driverId, QORVRDeviceEvent(QORString(made.type.name), made.type.doubles,
                                                         made.type.integers, made.type.booleans));
  }
  return QOROscSource::Discovered::Made;
}

bool ReplaySource::Takes(const QORPcapReader::Datagram& datagram) const {
  return settings_.port ? datagram.port == *settings_.port : LooksLikeOsc(datagram.payload, datagram.size);
}

bool ReplaySource::ReadNext() {
  while (reader_.Next(next_)) {
    if (!Takes(next_)) {
      ++(settings_.port ? skipped_.otherPort : skipped_.notOsc);
      continue;
    }
    if (!settings_.port) {
      // A capture is mostly one port: its count is found once, not once a datagram.
      if (!portCount_ || next_.port != countedPort_) {
        countedPort_ = next_.port;
        portCount_ = &ports_[countedPort_];
      }
      ++*portCount_;
    }
    pending_ = true;
    return true;
  }
  pending_ = false;
  return false;
}

bool ReplaySource::Discover(const std::vector<std::string>& allow, std::string& error) {
  // A pass of its own, through a source of its own that pushes nothing, so that every
  // datagram is counted once, by the replay.
  QORPcapReader pass;
  if (!pass.Open(settings_.file, error)) {
    error = "--replay: " + error;
    return false;
  }
  QOROscSource probe;
  probe.SetDryRun(true);
  probe.SetMap(discovery_->Routing());
  if (!probe.SetAllow(allow, error)) return false;
  probe.SetMessageObserver([this](const QOROscSource::MessageView& message) { discovery_->Hear(message); });
  probe.SetDiscoverer([&](const QOROscSource::MessageView& m) { return Discovered(probe, m, false); }, true);
  const int before = discovery_->Types();
  std::int64_t heard = 0, first = -1, last = 0;
  QORPcapReader::Datagram datagram;
  while (pass.Next(datagram)) {
    if (!Takes(datagram)) continue;
    if (first < 0) first = datagram.stampNanos;
    if (datagram.stampNanos - first > *settings_.discoverMicros * 1000) break;
    last = datagram.stampNanos;
    probe.HandleReadDatagram(datagram.payload, datagram.size, datagram.sender, datagram.stampNanos);
    ++heard;
  }
  probe.SetMessageObserver(nullptr);
  probe.SetDiscoverer(nullptr, false);
  if (notice_) {
    char span[32];
    std::snprintf(span, sizeof span, "%.3f", first < 0 ? 0.0 : static_cast<double>(last - first) / 1e9);
    std::string line = "replay: discovered " + std::to_string(discovery_->Types() - before) + " event types in " +
                       std::to_string(heard) + " datagrams (" + span + " s of the capture); replaying from its start";
    if (discovery_->Full())
      line += "; discovery is full (" + std::to_string(discovery_->Max()) + " new types), " +
              std::to_string(discovery_->Ignored()) + " messages left out: --discover-max raises the cap";
    notice_(line);
  }
  return true;
}

void ReplaySource::Arm(std::chrono::microseconds delay) {
  timer_ = QORDialogThread::Get().AddTimer(delay, [this] { Pump(); });
}

void ReplaySource::Pump() {
  timer_ = 0;
  QORVRService& service = QORVRService::Get();
  const bool paced = settings_.speed > 0;
  int deliveries = 0;
  for (int n = 0; n < BatchLimit; ++n) {
    if (!pending_ && !ReadNext()) {
      finished_ = true;
      Report();
      if (settings_.endWithCapture) LiveSession::End();
      return;
    }
    if (paced) {
      const auto now = std::chrono::steady_clock::now();
      if (!paceStarted_) {
        startReal_ = now;
        paceStarted_ = true;
      }
      const auto due = startReal_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                        static_cast<double>(next_.stampNanos - firstStamp_) / settings_.speed));
      if (due > now) {
        Arm(std::chrono::duration_cast<std::chrono::microseconds>(due - now));
        return;
      }
    }
    if (next_.stampNanos < lastStamp_) ++skipped_.heldBack;
    else lastStamp_ = next_.stampNanos;
    QORTransactionTime::SetVirtualNanos(lastStamp_ - clockBase_);
    source_.HandleReadDatagram(next_.payload, next_.size, next_.sender, next_.stampNanos);
    pending_ = false;
    ++replayed_;
    // What reached a subscriber is delivered at this moment, before the clock moves on: here,
    // in this turn, rather than by a turn of the loop of its own for each such datagram.
    if (service.Queued() > 0) {
      service.DeliverPending();
      if (++deliveries == DeliveryLimit) break;
    }
  }
  Arm(std::chrono::microseconds(0));
}

void ReplaySource::Report() {
  if (!notice_) return;
  const auto& counts = reader_.GetCounts();
  switch (reader_.GetEnding()) {
    case QORPcapReader::Ending::Truncated:
      notice_("replay: " + Named() + " " + reader_.EndingReason() + " (truncated): counted, not replayed");
      break;
    case QORPcapReader::Ending::Malformed:
      notice_("replay: " + Named() + ": " + reader_.EndingReason() + "; the rest is not read, " +
              std::to_string(replayed_) + " datagrams replayed before it");
      break;
    case QORPcapReader::Ending::Interrupted:
      notice_("replay: the run ended while waiting for more of " + Named());
      break;
    default:
      break;
  }
  std::string line = "replay: " + std::to_string(counts.packets) + " packets, " + std::to_string(replayed_) +
                     " datagrams replayed; skipped: " + std::to_string(counts.fragments) + " fragments, " +
                     std::to_string(counts.notUdp) + " not UDP, " + std::to_string(counts.cut) + " cut short, " +
                     std::to_string(counts.truncated) + " truncated, " + std::to_string(skipped_.otherPort) +
                     " to other ports, " + std::to_string(skipped_.notOsc) + " not OSC; " +
                     std::to_string(skipped_.heldBack) + " stamps held back";
  notice_(line);
  if (!settings_.port) {
    std::string ports;
    for (const auto& [port, count] : ports_)
      ports += (ports.empty() ? "" : ", ") + std::to_string(port) + " (" + std::to_string(count) + ")";
    notice_(ports.empty() ? std::string("replay: no OSC found on any UDP port")
                          : "replay: OSC found on UDP port" + std::string(ports_.size() == 1 ? " " : "s ") + ports);
  }
}

std::string ReplaySource::Named() const {
  return settings_.file == "-" ? std::string("standard input") : QORSafeText(settings_.file);
}

bool ReplaySource::Failed() const { return reader_.GetEnding() == QORPcapReader::Ending::Malformed; }

void ReplaySource::Stop() {
  if (timer_) QORDialogThread::Get().CancelTimer(timer_);
  timer_ = 0;
  if (started_ && !finished_) {
    finished_ = true;
    Report();
  }
  started_ = false;
  notice_ = nullptr;
  reader_.Close();
  source_.SetMessageLog(nullptr);
  if (log_) log_->Close();
}

QORTrafficRecord ReplaySource::GetCounters() const {
  // The capture's datagrams go through the same accounting as a socket's; the kernel lost
  // nothing of a file.
  QORTrafficRecord traffic = source_.GetTraffic();
  // The pane alone keeps no count of its own here: it says in the window what it let go.
  if (log_ && !log_->GetSettings().path.empty())
    traffic.logLeftOut = std::max(log_->LeftOut(), log_->GetFigures().leftOut);
  return traffic;
}

std::map<std::string, std::string> ReplaySource::Addresses() const {
  std::map<std::string, std::string> out;
  if (!discovery_) return out;
  for (const auto& driver : discovery_->Catalogue().drivers)
    for (const auto& type : driver.events) out.emplace(type.name, type.address);
  return out;
}
