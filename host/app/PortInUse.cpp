/*
 * Turns a failed start on a busy UDP port into an error that ends with two ready-to-paste
 * commands. A wrapper around the live source passes calls through and steps in only when Start
 * fails, handing the error text to PortInUseHint. That function works from text alone: it
 * recognises the system's "address in use" wording, parses host and port back out of the message,
 * then rewrites the person's words twice, once to capture beside the other app and once to listen
 * and forward to it. Any text it cannot parse yields no hint, so the original error stands
 * unchanged.
 */
#include "app/PortInUse.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "osc/QORDatagramReader.h"

namespace {

// A word as a POSIX shell reads it back: bare when it holds nothing the shell treats
// specially, else in single quotes.
std::string ShellWord(const std::string& word) {
  // An empty word is not bare: it must come out as '' or the shell would drop it and shift the
  // arguments after it.
  const bool bare = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                            "0123456789_./:,=@%+-") == std::string::npos;
  if (bare) return word;
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
  // and reopens it: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Command(const std::vector<std::string>& words) {
  std::string command = "vrmonitor";
  for (const auto& word : words) command += " " + ShellWord(word);
  return command;
}

// Compares text only, nothing is resolved: a name other than localhost counts as not loopback.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

// "cannot listen on HOST:PORT: ..." names the address that was taken.
std::optional<std::pair<std::string, int>> TakenAddress(const std::string& error) {
  static const std::string lead = "cannot listen on ";
  const size_t from = error.find(lead);
  if (from == std::string::npos) return std::nullopt;
  const size_t start = from + lead.size();
  // The address ends at the first colon followed by a space, which the colons inside an IPv6
  // address are not.
  const size_t end = error.find(": ", start);
  if (end == std::string::npos) return std::nullopt;
  const std::string address = error.substr(start, end - start);
  // The last colon splits off the port: [::1]:9000 gives [::1] and 9000, and the brackets are then
  // stripped.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* rest = nullptr;
  const long port = std::strtol(address.c_str() + colon + 1, &rest, 10);
  // Trailing characters are refused here, and so is a missing port, which strtol reads as 0.
  if (*rest != '\0' || port < 1 || port > 65535) return std::nullopt;
  return std::make_pair(host, static_cast<int>(port));
}

// Whether a UDP port on host is free to bind now.
bool PortFree(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric only, so no name lookup can delay the error message; a host name such as localhost
  // therefore reports false.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool free = false;
  if (const int fd = QORDatagramReader::OpenSocket(found->ai_family); fd >= 0) {
    // Binding is the test itself. The socket is closed at once, so the answer holds for this
    // moment only and reserves nothing.
    free = bind(static_cast<decltype(socket(0, 0, 0))>(fd), found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) == 0;
    QORDatagramReader::CloseSocket(fd);
  }
  freeaddrinfo(found);
  return free;
}

// A port the app can move to: the first free one above its own.
int FreePortAbove(const std::string& host, int port) {
  for (int candidate = port + 1; candidate <= 65535 && candidate <= port + 100; ++candidate)
    if (PortFree(host, candidate)) return candidate;
  return port + 1;
}

// Keeps its own copy of the command line, since the hint is built later, when Start fails. The
// wrapped source is never null: WithPortInUseHint sees to that.
class PortInUseHinting : public EventSource {
 public:
  PortInUseHinting(const CommandLine& line, std::unique_ptr<EventSource> source)
      : line_(line), source_(std::move(source)) {}
  std::string Describe() const override { return source_->Describe(); }
  bool Start(const StartContext& context, std::string* error) override {
    if (source_->Start(context, error)) return true;
    // Appended after the source's own message, which must still be whole here because the hint is
    // parsed from it.
    if (error) *error += PortInUseHint(line_, *error);
    return false;
  }
  void Stop() override { source_->Stop(); }
  QORTrafficRecord GetCounters() const override { return source_->GetCounters(); }
  bool Failed() const override { return source_->Failed(); }
  bool OutputFailed() const override { return source_->OutputFailed(); }
  std::string UnknownWatchHint() const override { return source_->UnknownWatchHint(); }
  std::map<std::string, std::string> Addresses() const override { return source_->Addresses(); }
  size_t ListenerCount() const override { return source_->ListenerCount(); }
  std::map<std::string, std::string> StreamListeners() const override { return source_->StreamListeners(); }
  bool CanRescan() const override { return source_->CanRescan(); }
  bool Rescan(const StartContext& context, std::string* error) override { return source_->Rescan(context, error); }

 private:
  CommandLine line_;
  std::unique_ptr<EventSource> source_;
};

}  // namespace

std::string PortInUseHint(const CommandLine& line, const std::string& error) {
  // The match is on strerror's text, so the listening error has to carry that same wording for a
  // hint to appear.
  if (error.find(std::strerror(EADDRINUSE)) == std::string::npos) return "";
  const auto taken = TakenAddress(error);
  if (!taken) return "";
  const auto& [host, port] = *taken;

  // Beside the app: every --osc becomes a port of one capture, on loopback when that is all
  // they listened on.
  std::vector<std::string> beside;
  std::vector<std::string> ports;
  bool loopbackOnly = IsLoopback(host);
  bool placed = false;
  // Holds the place of the first --osc with empty values: the interface and the port list are
  // known only once every word has been seen.
  auto placeCapture = [&] {
    beside.insert(beside.end(), {"--capture", "", "--port", ""});
    placed = true;
  };
  for (size_t i = 0; i < line.words.size(); ++i) {
    const std::string& word = line.words[i];
    if (word == "--osc" && i + 1 < line.words.size()) {
      const std::string& value = line.words[++i];
      const size_t colon = value.rfind(':');
      // A value without a colon is a bare port, taken as listening on 127.0.0.1.
      std::string listenHost = colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
      if (listenHost.size() >= 2 && listenHost.front() == '[') listenHost = listenHost.substr(1, listenHost.size() - 2);
      // One listener off loopback is enough to make the capture cover every interface.
      loopbackOnly = loopbackOnly && IsLoopback(listenHost);
      ports.push_back(colon == std::string::npos ? value : value.substr(colon + 1));
      if (!placed) placeCapture();
      continue;
    }
    beside.push_back(word);
  }
  // No --osc among the words: the port comes from the error, and the capture options go in front.
  if (!placed) {
    beside.insert(beside.begin(), {"--capture", "", "--port", ""});
    ports.push_back(std::to_string(port));
  }
  std::string portList;
  for (const auto& p : ports) portList += (portList.empty() ? "" : ",") + p;
  for (size_t i = 0; i + 3 < beside.size(); ++i)
    if (beside[i] == "--capture" && beside[i + 1].empty()) {
      beside[i + 1] = loopbackOnly ? "lo" : "any";
      beside[i + 3] = portList;
      break;
    }

  // In line: the app moves to a free port, and the run forwards there what it reads.
  const std::string appHost = IsWildcard(host) ? "127.0.0.1" : host;
  const int moved = FreePortAbove(appHost, port);
  const std::string target = (appHost.find(':') != std::string::npos ? "[" + appHost + "]" : appHost) + ":" +
                             std::to_string(moved);
  std::vector<std::string> inLine;
  bool forwarded = false;
  for (size_t i = 0; i < line.words.size(); ++i) {
    inLine.push_back(line.words[i]);
    if (line.words[i] == "--osc" && i + 1 < line.words.size()) {
      inLine.push_back(line.words[++i]);
      const std::string& value = inLine.back();
      const size_t colon = value.rfind(':');
      if (!forwarded && (colon == std::string::npos ? value : value.substr(colon + 1)) == std::to_string(port)) {
        inLine.insert(inLine.end(), {"--forward", target});
        forwarded = true;
      }
    }
  }
  // No word named the port, so the listener is spelled out in front, as a bare port when the host
  // is 127.0.0.1.
  if (!forwarded) {
    const std::string listen = host == "127.0.0.1" ? std::to_string(port) : (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    inLine.insert(inLine.begin(), {"--osc", listen, "--forward", target});
  }

  // Starts with a semicolon because it continues the error line it is appended to.
  return "; another app holds the port: watch beside it with `" + Command(beside) + "`, or move that app to port " +
         std::to_string(moved) + " and sit in line with `" + Command(inLine) + "`";
}

std::unique_ptr<EventSource> WithPortInUseHint(const CommandLine& line, std::unique_ptr<EventSource> source) {
  // Null passes through unwrapped, so a caller can still test the result for a missing source.
  if (!source) return source;
  return std::make_unique<PortInUseHinting>(line, std::move(source));
}
