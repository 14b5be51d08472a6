#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventSource.h"
#include "QOROscSource.h"

class QSocketNotifier;

// Live OSC input on the dialog thread: the device map (a file, or the built-in VMC map), the
// listening socket of a QOROscSource, an optional discovery before the panel opens, and a
// QSocketNotifier that has the source read whenever the socket holds something. No thread:
// the source reads a bounded batch per wake-up, so the Qt loop keeps turning under a flood.
// The source owns its socket; Stop removes the notifier and closes it.
class OscSource : public EventSource {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: the system picks a free one, and the notice says which
    std::string devicesFile;  // empty: the built-in VMC map
    std::optional<std::int64_t> discoverMicros;
    std::optional<std::vector<std::string>> allow;  // replaces the map's list when given
  };

  explicit OscSource(Settings settings);
  ~OscSource() override;

  std::string Describe() const override;
  bool Start(const StartContext& context, std::string* error) override;
  void Stop() override;
  QORTrafficRecord GetCounters() const override;
  // The port listened on once started (the one the system picked for port 0).
  int GetPort() const { return source_.GetPort(); }

 private:
  void Discover(const StartContext& context);

  Settings settings_;
  QOROscSource source_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
