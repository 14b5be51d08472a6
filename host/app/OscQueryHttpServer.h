#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/OscQueryAddressSpace.h"
#include "osc/QORSenderFilter.h"

namespace httplib {
class Server;
}

// The HTTP end of one listener's OSCQuery service: answers GET (and HEAD) of the address space
// and of its host information, on a thread of its own with a small pool of workers, and nothing
// else: no files, no other method, requests of bounded size, idle connections closed. It reads
// only the address space the dialog thread last published (Publish swaps it whole), so a
// request never reaches the panel or the service.
class OscQueryHttpServer {
 public:
  // Limits on what a client may send; beyond them it gets an error status.
  static constexpr size_t MaxBodyBytes = 4096;
  static constexpr int WorkerThreads = 4;
  static constexpr int IdleSeconds = 5;

  OscQueryHttpServer();
  ~OscQueryHttpServer();
  OscQueryHttpServer(const OscQueryHttpServer&) = delete;
  OscQueryHttpServer& operator=(const OscQueryHttpServer&) = delete;

  // Binds host (numeric) on a port the system picks and starts serving space, to the clients
  // allowed (those the listener accepts packets from; everyone when empty; the others get 403).
  // False with one line in error when the address cannot be bound or an entry is no address.
  bool Start(const std::string& host, std::shared_ptr<const OscQueryAddressSpace> space,
             const std::vector<std::string>& allowed, std::string& error);
  // From the dialog thread: what the next requests read.
  void Publish(std::shared_ptr<const OscQueryAddressSpace> space);
  // Stops taking connections, finishes those in hand and joins the server's threads.
  void Stop();

  int GetPort() const { return port_; }

 private:
  std::shared_ptr<const OscQueryAddressSpace> Current() const;
  bool Allowed(const std::string& client) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  QORSenderFilter allowed_;  // fixed before the server's threads start
  mutable std::mutex mutex_;  // guards space_
  std::shared_ptr<const OscQueryAddressSpace> space_;
};
