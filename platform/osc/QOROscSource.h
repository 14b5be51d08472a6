#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "QORDeviceMap.h"

// Live OSC input over UDP: every OSC message that reaches the listening socket becomes a
// device event of each event type of the map that takes it (its address, and its key when the
// type has one), pushed into the VR device service. The source only pushes; the service
// delivers on the dialog thread.
//
// The source owns its socket and has no thread. The host watches GetSocketFd for readability
// (a QSocketNotifier, poll) and calls ReceiveAvailable on the dialog thread, which reads what
// is waiting without blocking, at most PacketsPerCall packets at a time so that a flood cannot
// starve the loop: a level-triggered watcher calls again while more is waiting. It reads in
// batches (recvmmsg) into buffers of its own and parses each datagram where it landed, so that
// a flood costs one system call per batch rather than one per datagram.
//
// Nothing from the network is fatal: a packet from a sender the allow list leaves out (never
// parsed), a packet that is not OSC, a message with more than MaxArguments arguments or
// larger than MaxMessageBytes, a message no event type takes, each is dropped and counted in
// Stats. Bundles, nested or not, are unpacked in order and dispatched at once, whatever their
// time tag says. Parsing is liblo's (lo_message_deserialise); the socket is the source's own,
// because liblo 0.31 binds its servers to every interface and a monitor should listen on
// loopback unless its user asks otherwise.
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
  };

  struct Stats {
    std::int64_t packets = 0;        // datagrams read from the socket
    std::int64_t messages = 0;       // OSC messages parsed, bundles unpacked
    std::int64_t pushed = 0;         // events offered to the VR device service
    std::int64_t notAllowed = 0;     // datagrams from a sender outside the allow list
    std::int64_t unrouted = 0;       // messages to an address (and key) no event type takes
    std::int64_t malformed = 0;      // datagrams, bundle elements or messages that are not OSC
    std::int64_t oversized = 0;      // messages over MaxArguments or MaxMessageBytes
    std::int64_t socketDropped = 0;  // datagrams the kernel dropped on a full receive buffer,
                                     // where it reports them (Linux does, SO_RXQ_OVFL)
    std::int64_t queueDropped = 0;   // events the VR device service's full queues gave up
                                     // (the service's count, for every source together)
  };

  // What the source saw of one parsed message, for the discovery.
  struct MessageView {
    std::string_view address;
    std::string_view types;               // the type tags, without the leading ','
    std::optional<std::string_view> key;  // the first string argument, if any
    bool keyIsFirstArgument = false;      // that string is argument 0
    int doubles = 0, integers = 0, booleans = 0;
    bool routed = false;                  // some event type of the map took it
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
  const std::string& GetHost() const { return host_; }
  // The bound port, also when the system picked it.
  int GetPort() const { return port_; }
  // The receive buffer the kernel granted, as it reports it (Linux counts its bookkeeping in).
  int GetReceiveBufferBytes() const { return receiveBufferBytes_; }

  // Reads and dispatches waiting packets without blocking; returns how many it read. Call on
  // the dialog thread.
  int ReceiveAvailable();

  // Handles one datagram as if an allowed sender had just sent it: counted, parsed, routed and
  // pushed exactly as ReceiveAvailable does with what it reads. For feeding packets that did
  // not come through the socket (the fuzz targets); works on an open or a closed source. Call
  // on the dialog thread.
  void HandleDatagram(const void* data, size_t size);

  // One datagram as it was read, before any filtering: for a recording.
  struct Datagram {
    const void* data;
    size_t size;
    const sockaddr_storage& sender;
    const sockaddr_storage& receiver;  // the listening address
    std::int64_t stampNanos;           // the kernel's receive stamp (system clock), 0 if none
  };
  // Called in ReceiveAvailable for every datagram read, before the allow list looks at it;
  // null removes it. The datagram's bytes live only for the call.
  void SetDatagramTap(std::function<void(const Datagram&)> tap) { tap_ = std::move(tap); }
  // Handles one datagram exactly as ReceiveAvailable handles one it read from sender (allow
  // list, routes, observer, counts), its events stamped stampNanos: for datagrams that come
  // from elsewhere than the socket (a replayed capture). Works on a closed source. Call on
  // the dialog thread.
  void HandleDatagram(const void* data, size_t size, const sockaddr_storage& sender, std::int64_t stampNanos);
  // The allow list for a source that is not opened (Open sets its own); false, with error,
  // for an entry that is not an address.
  bool SetAllow(const std::vector<std::string>& addresses, std::string& error);

  Stats GetStats() const;

  const QORDeviceMap& GetMap() const { return map_; }
  // Routes by another map from now on (after a discovery, say); the listening address and
  // the allow list stay as opened.
  void SetMap(const QORDeviceMap& map);
  // Declares the map's drivers and event types, and as broker the address actually listened
  // on, into the VR device service (QORDeviceMap::Declare).
  bool Declare(std::string& error) const;

  // Called for every parsed message, after it was routed; null removes it.
  void SetMessageObserver(std::function<void(const MessageView&)> observer) { observer_ = std::move(observer); }

 private:
  void HandlePacket(char* data, size_t size, int depth);
  void HandleMessage(char* data, size_t size);
  void BuildRoutes();

  QORDeviceMap map_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  int receiveBufferBytes_ = 0;
  int packetsPerCall_ = DefaultPacketsPerCall;
  Stats stats_;
  std::function<void(const MessageView&)> observer_;
  std::function<void(const Datagram&)> tap_;
  sockaddr_storage bound_{};
};
