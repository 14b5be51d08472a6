/*
 * Runs one httplib server whose handlers read a shared, immutable address space. Start sets the
 * sender filter and the first space, registers the handlers, binds, and only then starts the
 * listening thread. A request passes the filter and the method check, then takes the current space
 * and lets it build the answer. Publish may swap that space while requests run; the filter and the
 * handlers stay fixed until Stop.
 */
#include "app/OscQueryHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>

#include <httplib.h>

namespace {
const char* Reason(int status) {
  switch (status) {
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    default: return "Error";
  }
}
}  // namespace

OscQueryHttpServer::OscQueryHttpServer() = default;

// Parses the client's numeric address back into a socket address for the filter, as IPv4 first and
// then as IPv6; text that is neither is refused. The port stays zero.
bool OscQueryHttpServer::Allowed(const std::string& client) const {
  if (allowed_.AcceptsEveryone()) return true;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, client.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return allowed_.Accepts(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  if (inet_pton(AF_INET6, client.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return allowed_.Accepts(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return false;
}

OscQueryHttpServer::~OscQueryHttpServer() { Stop(); }

// Hands out a counted reference under the lock, so a request finishes on the space it began with
// even if Publish replaces it meanwhile.
std::shared_ptr<const OscQueryAddressSpace> OscQueryHttpServer::Current() const {
  std::lock_guard lock(mutex_);
  return space_;
}

void OscQueryHttpServer::Publish(std::shared_ptr<const OscQueryAddressSpace> space) {
  std::lock_guard lock(mutex_);
  space_ = std::move(space);
}

// Expects a server that is new or stopped: assigning to thread_ while it is still joinable would
// end the process.
bool OscQueryHttpServer::Start(const std::string& host, std::shared_ptr<const OscQueryAddressSpace> space,
                               const std::vector<std::string>& allowed, std::string& error) {
  if (!allowed_.Set(allowed, error)) return false;
  Publish(std::move(space));
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(WorkerThreads); };
  server.set_payload_max_length(MaxBodyBytes);
  server.set_read_timeout(IdleSeconds, 0);
  server.set_write_timeout(IdleSeconds, 0);
  server.set_keep_alive_timeout(IdleSeconds);
  server.set_keep_alive_max_count(100);

  // Only reading: anything else is refused before it is routed.
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!Allowed(request.remote_addr)) {
      response.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method == "GET" || request.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // One attribute at most, named bare: "?HOST_INFO", "?TYPE".
    std::string attribute;
    // A bare word parses as a parameter with an empty value, and so does "?TYPE=", which the '='
    // in the target gives away. So "?TYPE" passes, while "?TYPE=", "?TYPE=1" and "?TYPE&ACCESS"
    // get 400.
    if (request.params.size() > 1 ||
        (request.params.size() == 1 && (!request.params.begin()->second.empty() ||
                                        request.target.find('=') != std::string::npos))) {
      response.status = 400;
      return;
    }
    if (request.params.size() == 1) attribute = request.params.begin()->first;
    const auto published = Current();
    const OscQueryAddressSpace::Answer answer = published->Respond(request.path, attribute, request.local_addr);
    response.status = answer.status;
    if (answer.status == 200) response.set_content(answer.body, "application/json");
  });
  // Errors carry their reason as text, never what was asked.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.status >= 400) response.set_content(std::to_string(response.status) + " " + Reason(response.status) + "\n", "text/plain");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
  });

  port_ = server.bind_to_any_port(host);
  if (port_ <= 0) {
    // With server_ gone, Stop and the destructor have nothing to end.
    server_.reset();
    port_ = 0;
    error = "cannot serve HTTP on " + host;
    return false;
  }
  // The lambda refers to the object server_ owns, which is why Stop joins the thread before it
  // resets server_.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // Stopped before it runs, the server would never learn of it: it is running before Start returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Looks about once a millisecond; the deadline keeps the caller from waiting forever on a server
  // that does not come up.
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void OscQueryHttpServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}
