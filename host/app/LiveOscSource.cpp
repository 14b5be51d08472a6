#include "app/LiveOscSource.h"


#include <algorithm>

#include "dialog/QORDialogThread.h"
#include "osc/QORDatagramReader.h"
#include "vr/QORVRService.h"
#include "text/QORSafeText.h"

namespace {
std::string HostAndPort(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return QORSafeText(shown) + ":" + std::to_string(port);
}

// The counts of several listeners as one: each source's own, the service's share once.
void Add(QORTrafficRecord& total, const QORTrafficRecord& one) {
  total.datagrams += one.datagrams;
  total.messages += one.messages;
  total.events += one.events;
  total.shared += one.shared;
  for (size_t i = 0; i < total.fates.size(); ++i) total.fates[i] += one.fates[i];
  auto sum = [](std::optional<std::int64_t>& into, const std::optional<std::int64_t>& from) {
    if (from) into = into.value_or(0) + *from;
  };
  sum(total.kernelDropped, one.kernelDropped);
  sum(total.forwarded, one.forwarded);
  sum(total.forwardLost, one.forwardLost);
}
}  // namespace

LiveOscSource::LiveOscSource(Settings settings) : OscListeningSource(settings), settings_(std::move(settings)) {}

LiveOscSource::~LiveOscSource() { Stop(); }

std::string LiveOscSource::Describe() const { return "OSC, " + CatalogueName(); }

std::string LiveOscSource::Label(const QOROscSource& source) const {
  return HostAndPort(source.GetHost(), source.GetPort());
}

bool LiveOscSource::AllOpen() const {
  for (const auto& source : sources_)
    if (!source->IsOpen()) return false;
  return !sources_.empty();
}

void LiveOscSource::CloseAll() {
  for (auto& source : sources_) source->Close();
}

std::shared_ptr<const QORDeviceMap> LiveOscSource::RoutingFor(const QOROscSource& source) const {
  const int port = ports_[static_cast<size_t>(source.GetListener())];
  const auto elsewhere = [&](const QORDeviceMap::EventType& e) { return e.port && *e.port != port; };
  std::shared_ptr<const QORDeviceMap> shared = discovery_->SharedRouting();
  bool all = true;
  for (const auto& driver : shared->drivers)
    all = all && std::none_of(driver.events.begin(), driver.events.end(), elsewhere);
  // A listener fed every type routes by the map as it is, shared; one fed only some by a copy.
  if (all) return shared;
  QORDeviceMap map = *shared;
  for (auto& driver : map.drivers) std::erase_if(driver.events, elsewhere);
  return std::make_shared<const QORDeviceMap>(std::move(map));
}

template <typename Each>
void LiveOscSource::ForSourcesOf(const QORDeviceMap::EventType& type, Each each) {
  for (size_t i = 0; i < sources_.size(); ++i)
    if (!type.port || *type.port == ports_[i]) each(*sources_[i]);
}

std::map<std::string, std::string> LiveOscSource::StreamListeners() const {
  std::map<std::string, std::string> listeners;
  if (!discovery_ || labels_.empty()) return listeners;
  for (const auto& driver : discovery_->Routing().drivers)
    for (const auto& type : driver.events) {
      std::string label = labels_.size() > 1 ? "*" : labels_.front();
      for (size_t i = 0; type.port && i < ports_.size(); ++i)
        if (ports_[i] == *type.port) label = labels_[i];
      listeners.emplace(type.name, std::move(label));
    }
  return listeners;
}

bool LiveOscSource::Turn(std::chrono::milliseconds most) {
  std::vector<int> fds;
  for (const auto& source : sources_) fds.push_back(source->GetReadyFd());
  std::vector<bool> ready;
  const bool readable =
      QORDatagramReader::WaitAnyReadable(fds, ready, static_cast<int>(std::min(most, TurnMost).count()));
  for (size_t i = 0; readable && i < ready.size(); ++i)
    if (ready[i]) sources_[i]->ReceiveAvailable();
  // Before the panel opens the dialog thread's loop is not running yet: what was posted to it
  // meanwhile runs here.
  QORDialogThread::Get().RunUntilIdle();
  return readable;
}

bool LiveOscSource::Start(const StartContext& context, std::string* error) {
  StartClock();
  std::string failure;
  QORDeviceMap map;
  if (!ChooseMap(map, error)) return false;

  const bool discovering = Discovering();
  // The listeners first, on the map's broker where --osc is not given: where each listens
  // decides which of the map's types it feeds. Routed once the discovery is made below.
  QORDeviceMap unrouted;
  unrouted.broker = map.broker;
  unrouted.allow = map.allow;
  sources_.clear();
  for (size_t i = 0; i < settings_.listeners.size(); ++i) {
    const Listener& listener = settings_.listeners[i];
    QOROscSource::Options options;
    options.host = listener.host;
    options.port = listener.port;
    options.allow = listener.allow ? listener.allow : settings_.allow;
    options.listener = static_cast<int>(i);
    options.forward = listener.forward;
    auto source = std::make_unique<QOROscSource>();
    if (!source->Open(unrouted, options, failure)) {
      CloseAll();
      *error = (failure.rfind("forward: ", 0) == 0 ? "--forward: " + failure.substr(9) : "--osc: " + failure);
      return false;
    }
    for (const auto& earlier : sources_)
      if (earlier->GetPort() == source->GetPort()) {
        CloseAll();
        *error = "--osc: two listeners on port " + std::to_string(source->GetPort()) +
                 ": a device map tells listeners apart by port, give each its own";
        return false;
      }
    sources_.push_back(std::move(source));
  }
  // Forwarded to another listener of the run, a datagram would be read and counted twice, and
  // two such listeners would pass every datagram back and forth for ever.
  for (size_t i = 0; i < sources_.size(); ++i)
    for (size_t j = 0; j < sources_.size(); ++j)
      if (i != j && sources_[i]->ForwardsTo(*sources_[j])) {
        const std::string other = Label(*sources_[j]);
        CloseAll();
        *error = "--forward: " + QORSafeText(settings_.listeners[i].forward) + " is another --osc of this run (" +
                 other + "): what it forwards would be read again";
        return false;
      }
  std::vector<int> ports;
  labels_.clear();
  for (const auto& source : sources_) {
    ports.push_back(source->GetPort());
    labels_.push_back(Label(*source));
  }
  ports_ = ports;
  // A driver fed by one port only needs a listener there: without one its lines would stay
  // silent for no reason the run could show.
  for (const auto& driver : map.drivers)
    if (driver.port && std::find(ports.begin(), ports.end(), *driver.port) == ports.end()) {
      CloseAll();
      *error = QORSafeText(settings_.devicesFile) + ": driver \"" + QORSafeText(driver.name) + "\" is fed by port " +
               std::to_string(*driver.port) + ", where no --osc listens";
      return false;
    }

  QOROscDiscovery::Settings found = DiscoverySettings();
  found.listenerPorts = ports;
  discovery_ = std::make_unique<QOROscDiscovery>(map, found);
  for (auto& source : sources_) {
    source->SetMap(RoutingFor(*source));
    source->SetDiscoverer([this](const QOROscSource::MessageView& m) { return Discovered(m); }, found.addresses);
  }
  takesEverything_ = found.addresses;
#ifdef HAVE_OSCQUERY
  if (settings_.oscquery) {
    // Told where to send before anything is read: what comes meanwhile waits in the socket.
    // Each listener is advertised, its description read only by the senders it admits.
    std::vector<OscQuery::Listener> advertised;
    for (size_t i = 0; i < sources_.size(); ++i) {
      OscQuery::Listener listener;
      listener.host = sources_[i]->GetHost();
      listener.port = sources_[i]->GetPort();
      const auto& own = settings_.listeners[i].allow;
      listener.allow = own ? *own : (settings_.allow ? *settings_.allow : map.allow);
      advertised.push_back(std::move(listener));
    }
    oscQuery_ = OscQuery::Load(failure);
    if (!oscQuery_ || !oscQuery_->Start(advertised, discovery_->Catalogue(), takesEverything_, context.notice, failure)) {
      oscQuery_.reset();
      CloseAll();
      *error = "--oscquery: " + failure;
      return false;
    }
  }
#endif
  // From the first datagram on, discovery's included; with several listeners each line of the
  // log names its own.
  if (!OpenRecording(context, error)) {
    CloseAll();
    return false;
  }
#ifdef VRMONITOR_WITH_PCAP
  if (recorder_)
    for (auto& source : sources_)
      source->SetDatagramTap([recorder = recorder_.get()](const QOROscSource::Datagram& d) { recorder->Add(d); });
#endif
  std::vector<QOROscSource*> intakes;
  for (auto& source : sources_) intakes.push_back(source.get());
  if (!OpenLog(context, intakes, labels_, error)) {
    CloseAll();
    return false;
  }
  // The catalogue is ready before anyone is told where to send: nothing reads the socket
  // until it is, and declaring a large map takes a while. A discovery adds to the map, so it
  // declares once it has listened.
  auto declare = [&] {
    if (DeclareCatalogue(failure)) return true;
    CloseAll();
    *error = failure;
    return false;
  };
  if (!discovering && !declare()) return false;
  // Read on a thread of its own from here on (until then the socket's buffer holds what
  // comes): discovery and rescans listen through the same hand-off as the panel.
  for (size_t i = 0; i < sources_.size(); ++i) {
    QOROscSource& source = *sources_[i];
    if (!source.StartReading(failure)) {
      CloseAll();
      *error = "--osc: " + failure;
      return false;
    }
    if (!context.notice) continue;
    // Linux reports twice the room it grants, its bookkeeping included: a report under twice
    // the request means the system's ceiling cut it, and a person who sees bursts lost knows
    // which knob to turn.
    const std::int64_t granted = source.GetReceiveBufferBytes();
    std::string buffer = "receive buffer " + std::to_string(granted) + " bytes";
    if (granted < 2 * static_cast<std::int64_t>(QOROscSource::DefaultReceiveBufferBytes))
      buffer += ", capped by net.core.rmem_max";
    context.notice("listening for OSC on " + Label(source) + " (" + buffer + ")");
    if (!settings_.listeners[i].forward.empty())
      context.notice("forwarding what " + Label(source) + " reads to " + QORSafeText(settings_.listeners[i].forward));
  }

  if (discovering) {
    Discover(context, true);
    if (!declare()) return false;
  }

  // Level-triggered: while datagrams wait after a bounded batch, the doorbell stays readable
  // and the loop calls again on its next turn, after whatever else is due.
  for (auto& source : sources_)
    watches_.push_back(
        QORDialogThread::Get().WatchReadable(source->GetReadyFd(), [s = source.get()] { s->ReceiveAvailable(); }));
  return true;
}

void LiveOscSource::Route(const QORDeviceMap::EventType& type) {
  ForSourcesOf(type, [&](QOROscSource& source) { source.AddRoute(type); });
}

void LiveOscSource::Unroute(const QOROscDiscovery::GivenUp& gone) {
  ForSourcesOf(gone.type, [&](QOROscSource& source) { source.RemoveRoute(gone.type); });
  // Its messages were counted where they were read: by its listener's source.
  QOROscSource* counted = sources_.front().get();
  ForSourcesOf(gone.type, [&](QOROscSource& source) {
    if (gone.type.port) counted = &source;
  });
  counted->GiveUp(gone.messages);
}

void LiveOscSource::Grew() {
  // What OSCQuery apps read follows what discovery makes, remade at most once a second so that
  // a burst of new addresses does not hold the dialog thread.
#ifdef HAVE_OSCQUERY
  if (oscQuery_ && !oscQueryTimer_)
    oscQueryTimer_ = QORDialogThread::Get().AddTimer(std::chrono::seconds(1), [this] {
      oscQueryTimer_ = 0;
      if (oscQuery_) oscQuery_->Publish(discovery_->Catalogue(), takesEverything_);
    });
#endif
}

QORDeviceMap::Broker LiveOscSource::Broker() const {
  return {sources_.front()->GetHost(), sources_.front()->GetPort()};
}

void LiveOscSource::Declared(const QORDeviceMap& catalogue) {
#ifdef HAVE_OSCQUERY
  if (oscQuery_) oscQuery_->Publish(catalogue, takesEverything_);
#else
  (void)catalogue;
#endif
  // Where several listeners feed it, each stream's listener is the stream list's to show.
  if (sources_.size() > 1)
    for (const auto& [name, listener] : StreamListeners()) QORVRService::Get().GetStreams().SetListener(name, listener);
}

void LiveOscSource::ForEachIntake(const std::function<void(QOROscSource&)>& each) {
  for (auto& source : sources_) each(*source);
}

std::string LiveOscSource::WaitingLine() const {
  return "waiting for the first message (VMC senders use port 39539, social-VR trackers 9000, "
         "TouchOSC 8000; Ctrl-C ends)";
}

void LiveOscSource::Stop() {
  for (int watch : watches_) QORDialogThread::Get().Unwatch(watch);
  watches_.clear();
  // Withdrawn first: no app is told to send to a listener that is closing.
#ifdef HAVE_OSCQUERY
  if (oscQueryTimer_) QORDialogThread::Get().CancelTimer(oscQueryTimer_);
  oscQueryTimer_ = 0;
  if (oscQuery_) oscQuery_->Stop();
  oscQuery_.reset();
#endif
  // The reader's thread joined, and what it read handled (recorded too) before anything is
  // unhooked: every datagram read has its fate, and none comes after.
  CloseAll();
  CloseOutputs();
}

QORTrafficRecord LiveOscSource::GetCounters() const {
  QORTrafficRecord traffic;
  if (sources_.size() == 1) {
    traffic = sources_.front()->GetTraffic();
  } else {
    for (const auto& source : sources_) Add(traffic, source->GetTraffic(false));
    QORVRService::Get().FillTraffic(traffic);
  }
  CountLogLeftOut(traffic);
  return traffic;
}
