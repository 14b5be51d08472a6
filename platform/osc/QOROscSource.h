#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include "osc/QORDeviceMap.h"
#include "vr/QORTrafficRecord.h"

// Live OSC input over UDP: every OSC message that reaches the listening socket becomes a
// device event of each event type of the map that takes it (its address, and its key when the
// type has one), pushed into the VR device service with the kernel's receive stamp of its
// datagram. The source only pushes; the service delivers on the dialog thread.
//
// The source owns its socket. Read on the calling thread, the host watches GetReadyFd for
// readability (a QSocketNotifier, poll) and calls ReceiveAvailable on the dialog thread, which
// reads what is waiting without blocking, at most PacketsPerCall packets at a time so that a
// flood cannot starve the loop: a level-triggered watcher calls again while more is waiting.
// It reads in batches (QORDatagramReader) into buffers of its own and handles each datagram
// where it landed, so that a flood costs one system call per batch rather than one per
// datagram.
//
// With StartReading, the socket is read on a thread of the source's own that does nothing
// else: the batched read with the kernel's stamps (it reads no clock of its own) and the
// hand-off through a bounded queue (QORDatagramQueue) whose room is taken
// once, so that the kernel's pace is not held up by what follows. GetReadyFd is then the
// queue's doorbell, readable while datagrams wait, and ReceiveAvailable takes at most
// PacketsPerCall of them through the same intake on the dialog thread. A datagram the queue
// has no room for is counted ("reader full"), never lost silently; while a recording's tap is
// set, none is refused (SetDatagramTap). The reader's thread runs
// no framework callback and touches nothing the dialog thread uses.
//
// Routing comes before parsing: a message's address is looked up as it lies in the packet,
// and a message no event type names costs that lookup and nothing more (unless a message
// observer, the discovery, wants to see everything). Bundles, nested or not, are checked for
// well-formed sizes, unpacked in order and dispatched at once, whatever their time tag says.
// What can be judged without parsing is judged first, the same way with or without an
// observer: a message over MaxMessageBytes is oversized, one without an ended address is
// malformed, then one to an address nobody names is "unknown address" whatever its arguments
// hold. Only a routed message has its arguments checked (malformed, or oversized over
// MaxArguments) and then its key (not mapped when no type takes it). With a discoverer, a
// message no type takes by its key is parsed and offered to it before routing, so that the
// type it makes takes that very message ("discovery full" when it has no room). Every argument
// type of OSC 1.0 and 1.1 is read by the source's own strict reader (QOROscArguments), in the
// packet where it lies. The socket is the source's own too, because liblo 0.31 binds its
// servers to every interface and a monitor should listen on loopback unless its user asks
// otherwise.
//
// Every datagram, read from the socket or handed over (a replay, a fuzz target), goes through
// one intake in one order: counted, judged by the allow list, checked for size, walked when a
// bundle, each message routed. Nothing from the network is fatal: every datagram and message
// is counted in the traffic record (QORTrafficRecord), each message in exactly one fate,
// decided where the intake finds it.
class QOROscSource {
 public:
  static constexpr int MaxArguments = 64;
  static constexpr int MaxMessageBytes = 8192;
  static constexpr int MaxBundleDepth = 8;
  static constexpr int DefaultReceiveBufferBytes = 8 << 20;
  static constexpr int DefaultPacketsPerCall = 256;

  struct Options {
    // Win over the map's broker; a port of 0 lets the system pick a free one (GetPort).
    std::optional<std::string> host{};
    std::optional<int> port{};
    // Replaces the map's allow list when given.
    std::optional<std::vector<std::string>> allow{};
    int receiveBufferBytes = DefaultReceiveBufferBytes;
    int packetsPerCall = DefaultPacketsPerCall;
    // The room between the reader's thread and the dialog thread (StartReading).
    size_t queueBytes = size_t{4} << 20;
    // Which of a run's listeners this is: carried by every message and datagram it reads.
    int listener = 0;
    // "HOST:PORT": every datagram read that the allow list admits is sent on there, unchanged
    // and in order, as it is read (QORDatagramForwarder); empty for none.
    std::string forward{};
  };

  // What the source saw of one parsed message, for the discovery.
  struct MessageView {
    std::string_view address;
    std::string_view types;               // the type tags, without the leading ','
    std::optional<std::string_view> key;  // the first string argument outside arrays, if any
    bool keyIsFirstArgument = false;      // that string is argument 0
    int doubles = 0, integers = 0, booleans = 0;
    bool routed = false;                  // some event type of the map took it
    // Who sent it ("address:port"), when an observer is set; empty when not known (a datagram
    // fed without a sender).
    std::string_view sender;
    int listener = 0;  // the source's Options::listener
  };

  QOROscSource();
  ~QOROscSource();
  QOROscSource(const QOROscSource&) = delete;
  QOROscSource& operator=(const QOROscSource&) = delete;

  // Binds the socket on the listening address: options' host and port, else the map's broker;
  // an empty host means 127.0.0.1. On failure returns false with one line in error, and the
  // source stays closed. Opening an open source closes it first.
  bool Open(const QORDeviceMap& map, const Options& options, std::string& error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  int GetSocketFd() const { return fd_; }
  int GetListener() const { return listener_; }
  // Whether what this source forwards would reach other's socket (another listener of the run).
  bool ForwardsTo(const QOROscSource& other) const;
  // What to watch for ReceiveAvailable: the socket, or while a reader's thread reads it, the
  // doorbell it rings when datagrams wait.
  int GetReadyFd() const;

  // Reads the socket on a thread of its own from now on, until StopReading or Close; false,
  // with error, when it cannot start (no socket, no thread). Call on the dialog thread.
  bool StartReading(std::string& error);
  // Joins the reader's thread, then takes what it had handed over and not yet taken, so that
  // every datagram read has its fate when this returns. Call on the dialog thread.
  void StopReading();
  bool IsReading() const;
  const std::string& GetHost() const { return host_; }
  // The bound port, also when the system picked it.
  int GetPort() const { return port_; }
  // The receive buffer the kernel granted, as it reports it (Linux counts its bookkeeping in).
  int GetReceiveBufferBytes() const { return receiveBufferBytes_; }

  // Reads and dispatches waiting packets without blocking (while a reader's thread reads,
  // takes what it handed over); returns how many it took. Call on the dialog thread.
  int ReceiveAvailable();

  // Hands one datagram that did not come through the socket to the source's intake, the one
  // every datagram read goes through too: counted, parsed, routed and pushed, its events
  // stamped with receiveNanos (a capture's stamp; 0 for none). Works on an open or a closed
  // source. Call on the dialog thread.
  // Without a sender, as if an allowed one had sent it (the fuzz targets, tests): the allow
  // list is not asked, and an observer sees no sender.
  void HandleDatagram(const void* data, size_t size, std::int64_t receiveNanos = 0);
  // From sender (a replayed capture): the allow list judges it as it would on the socket.
  void HandleDatagram(const void* data, size_t size, const sockaddr_storage& sender, std::int64_t receiveNanos);
  // As the one above, for bytes in a reader's own buffer that stay put while it runs (a
  // replay's): walked where they lie, as a socket's are, with no copy.
  void HandleReadDatagram(const void* data, size_t size, const sockaddr_storage& sender, std::int64_t receiveNanos);

  // One datagram as it was read, before any filtering: for a recording.
  struct Datagram {
    const void* data;
    size_t size;
    const sockaddr_storage& sender;
    const sockaddr_storage& receiver;  // the listening address
    std::int64_t stampNanos;           // the kernel's receive stamp (system clock), 0 if none
    int listener = 0;                  // the source's Options::listener
  };
  // Called in ReceiveAvailable for every datagram read, before the allow list looks at it,
  // on the dialog thread; null removes it. The datagram's bytes live only for the call. While
  // a tap is set, a reader's thread whose queue is full waits for room rather than refuse
  // what it read, so that the tap sees every datagram read; what arrives meanwhile waits in
  // the kernel's buffer, and what that cannot hold the kernel drops and counts.
  void SetDatagramTap(std::function<void(const Datagram&)> tap) {
    tap_ = std::move(tap);
    UpdateSenders();
  }
  // One message as it lay in its datagram, or a datagram that is not OSC, for a message log.
  struct Logged {
    const char* data;       // the message's bytes (none for a datagram judged not OSC)
    size_t size;            // the message's length, or the datagram's
    const char* cause;      // why the datagram is not OSC; null for a message
    const sockaddr* sender;  // null when not known
    unsigned senderLength;
    std::int64_t stampNanos;  // the datagram's receive stamp, 0 if none
  };
  // Called on the dialog thread for every message of every datagram the allow list admits,
  // whatever its fate, in arrival order, and once for each such datagram that holds no OSC
  // (empty, cut short, a bundle whose sizes do not add up). The bytes live only for the call.
  // Null removes it.
  void SetMessageLog(std::function<void(const Logged&)> log) {
    log_ = std::move(log);
    UpdateSenders();
  }
  // The allow list for a source that is not opened (Open sets its own); false, with error,
  // for an entry that is not an address.
  bool SetAllow(const std::vector<std::string>& addresses, std::string& error);

  // The traffic since Open: the source's counts, and the service's fates of what it took
  // (the service's for every source together, so exact while this is the only one pushing:
  // several sources add up their own counts, withService false, and ask the service once).
  // Call on the dialog thread.
  QORTrafficRecord GetTraffic(bool withService = true) const;

  const QORDeviceMap& GetMap() const { return *map_; }
  // Routes by another map from now on (after a discovery, say); the listening address and
  // the allow list stay as opened.
  void SetMap(const QORDeviceMap& map);
  // The same for a map held elsewhere too, which the source shares rather than copies: a map
  // of a hundred thousand types is not held once more for each listener.
  void SetMap(std::shared_ptr<const QORDeviceMap> map);
  // Declares the map's drivers and event types, and as broker the address actually listened
  // on, into the VR device service (QORDeviceMap::Declare).
  bool Declare(std::string& error) const;

  // While set, messages are routed and counted but no event is pushed into the VR device
  // service: a pass that only learns what a capture holds.
  void SetDryRun(bool dry) { dryRun_ = dry; }

  // Adds or takes away one event type's route (a type discovery made or gave up), leaving the
  // map and every other route as they are.
  void AddRoute(const QORDeviceMap::EventType& type);
  void RemoveRoute(const QORDeviceMap::EventType& type);
  // Messages that were made into events of a type the discovery gave up again, for want of
  // room: not watched then, their fate is "discovery full" now.
  void GiveUp(std::int64_t messages);

  // Asked, before routing, about every well-formed message that no type takes by its key: a
  // message to an address no type names (only when addresses is set), to a known address with
  // a key none of its types takes, or with a key of its own at an address whose split type
  // would take it (QORDeviceMap::EventType::splitByKey). Made: the discoverer added the routes
  // that take it now (AddRoute); Full: it had no room, and the message's fate says so; No: it
  // does not make types for such messages. Null removes it.
  enum class Discovered { Made, Full, No };
  void SetDiscoverer(std::function<Discovered(const MessageView&)> discoverer, bool addresses, bool wantsSenders = false) {
    discoverer_ = std::move(discoverer);
    discoverAddresses_ = discoverer_ && addresses;
    discovererWantsSenders_ = discoverer_ && wantsSenders;
    UpdateSenders();
  }

  // Called for every well-formed message, routed or not, after it was routed; null removes it.
  // While one is set every message is parsed. MessageView::sender is filled only for an
  // observer that asks for it (telling senders apart costs a formatted address a datagram).
  void SetMessageObserver(std::function<void(const MessageView&)> observer, bool wantsSenders = false) {
    observer_ = std::move(observer);
    observerWantsSenders_ = observer_ && wantsSenders;
    UpdateSenders();
  }

 private:
  // A datagram on its way in, wherever it came from.
  struct Arrival {
    const char* data = nullptr;
    size_t size = 0;   // the datagram's own length, even when only its start is in data
    bool cut = false;  // longer than a receive buffer holds
    const sockaddr* sender = nullptr;  // null when not known
    unsigned senderLength = 0;
    bool vouched = false;   // fed as from an allowed sender: the allow list is not asked
    bool borrowed = false;  // the caller's bytes, not the reader's buffer: walked in a copy of their own
    std::int64_t stampNanos = 0;
  };
  // The intake: every datagram, read or fed, is counted, judged by the allow list, checked
  // for size, walked (bundles) and routed here, in this order, and gets its fate where it is
  // decided.
  void Intake(const Arrival& arrival);
  // A datagram as read, wherever it was read: shown to the tap, then through the intake.
  void Take(const char* data, size_t stored, size_t size, bool cut, const sockaddr* sender, unsigned senderLength,
            std::int64_t stampNanos);
  // Whether reading asks the kernel for senders; told to the reader's thread.
  void UpdateSenders();
  struct Reading;
  void HandlePacket(const char* data, size_t size, int depth);
  void HandleMessage(const char* data, size_t size);
  void Count(QORTrafficRecord::Fate fate, std::int64_t messages = 1);

  std::shared_ptr<const QORDeviceMap> map_ = std::make_shared<const QORDeviceMap>();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  int receiveBufferBytes_ = 0;
  int packetsPerCall_ = DefaultPacketsPerCall;
  int listener_ = 0;
  std::int64_t stamp_ = 0;  // the receive stamp of the datagram being handled
  QORTrafficRecord traffic_;
  std::function<void(const MessageView&)> observer_;
  bool observerWantsSenders_ = false;
  std::function<Discovered(const MessageView&)> discoverer_;
  bool discoverAddresses_ = false;
  bool dryRun_ = false;
  bool discovererWantsSenders_ = false;
  std::function<void(const Datagram&)> tap_;
  std::function<void(const Logged&)> log_;
  const sockaddr* arrivalSender_ = nullptr;  // the datagram being handled, for the log
  unsigned arrivalSenderLength_ = 0;
  sockaddr_storage bound_{};
  std::string sender_;  // the sender of the datagram being handled, while an observer wants it
};
