// --oscquery: the address space an OSCQuery client reads, the HTTP server's answers to what it
// should refuse, and the whole service found through a real mDNS responder in a network
// namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "app/OscQueryAddressSpace.h"
#include "app/OscQueryHttpServer.h"
#include "osc/QORDeviceMap.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// Three methods, one of them beside a container of its own, and every kind of value.
constexpr const char* kMap = R"({
  "broker": {"host": "127.0.0.1", "port": 9000},
  "drivers": [
    {"id": 1, "name": "Trackers", "events": [
      {"name": "Tracker 1", "address": "/tracker/1", "doubles": 3},
      {"name": "Tracker 1 battery", "address": "/tracker/1/battery", "doubles": 1}]},
    {"id": 2, "name": "Inputs", "events": [
      {"name": "Button", "address": "/input/button", "integers": 1, "booleans": 1},
      {"name": "Hips", "address": "/bone", "key": "Hips", "doubles": 7},
      {"name": "Spine", "address": "/bone", "key": "Spine", "doubles": 7}]}]
})";

QORDeviceMap TestMap() {
  QORDeviceMap map;
  std::string error;
  EXPECT_TRUE(QORDeviceMap::Parse(kMap, "map.json", map, error)) << error;
  return map;
}

// Every method of an address space (a node with a TYPE), by full path.
void Methods(const json& node, std::map<std::string, json>& out) {
  if (node.contains("TYPE")) out[node.at("FULL_PATH").get<std::string>()] = node;
  if (node.contains("CONTENTS"))
    for (const auto& child : node.at("CONTENTS")) Methods(child, out);
}

// The status line's code of whatever the server answers bytes with; -1 when it answers nothing.
int RawStatus(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  std::smatch code;
  if (!std::regex_search(answer, code, std::regex("^HTTP/1\\.[01] (\\d{3})"))) return -1;
  return std::stoi(code[1]);
}
}  // namespace

TEST(OscQueryAddressSpace, describesTheMapAsATreeAndAnswersEachAttribute) {
  const auto space = OscQueryAddressSpace::Make(TestMap(), false, {"10.1.2.3", 9000});
  std::map<std::string, json> methods;
  Methods(space->Root(), methods);
  ASSERT_EQ(methods.size(), 4u);
  EXPECT_EQ(methods["/tracker/1"]["TYPE"], "fff");
  EXPECT_EQ(methods["/tracker/1/battery"]["TYPE"], "f");
  EXPECT_EQ(methods["/input/button"]["TYPE"], "iT");
  EXPECT_EQ(methods["/bone"]["TYPE"], "sfffffff");  // the key is the first argument
  EXPECT_EQ(methods["/bone"]["DESCRIPTION"], "Hips, Spine");
  for (const auto& [path, node] : methods) EXPECT_EQ(node["ACCESS"], 2) << path;
  // A method that is a container too keeps both; a container takes no value.
  EXPECT_TRUE(methods["/tracker/1"].contains("CONTENTS"));
  EXPECT_EQ(space->Root()["CONTENTS"]["input"]["ACCESS"], 0);
  EXPECT_EQ(space->Root()["CONTENTS"]["input"]["FULL_PATH"], "/input");

  struct Case {
    const char* path;
    const char* attribute;
    int status;
    const char* body;  // the answer, for 200
  };
  const Case cases[] = {
      {"/input/button", "", 200, nullptr},
      {"/input/button", "TYPE", 200, R"({"TYPE":"iT"})"},
      {"/input/button", "ACCESS", 200, R"({"ACCESS":2})"},
      {"/input/", "FULL_PATH", 200, R"({"FULL_PATH":"/input"})"},
      {"/input/button", "VALUE", 204, nullptr},   // a known attribute this method lacks
      {"/input/button", "RANGE", 204, nullptr},
      {"/input/button", "COLOUR", 400, nullptr},  // not an attribute at all
      {"/input/button", "HOST_INFO", 404, nullptr},
      {"/input/nothing", "", 404, nullptr},
      {"/input/button/deeper", "", 404, nullptr},
      {"input/button", "", 404, nullptr},
      {"", "", 404, nullptr},
      {"//", "", 404, nullptr},
  };
  for (const Case& c : cases) {
    const auto answer = space->Respond(c.path, c.attribute, "127.0.0.1");
    EXPECT_EQ(answer.status, c.status) << c.path << "?" << c.attribute;
    if (c.body) {
      EXPECT_EQ(answer.body, c.body) << c.path << "?" << c.attribute;
    }
  }

  const json info = json::parse(space->Respond("/", "HOST_INFO", "192.168.7.7").body);
  EXPECT_EQ(info["OSC_IP"], "10.1.2.3");  // a listener on one address names that one
  EXPECT_EQ(info["OSC_PORT"], 9000);
  EXPECT_EQ(info["OSC_TRANSPORT"], "UDP");
  EXPECT_EQ(info["EXTENSIONS"]["ACCESS"], true);
  EXPECT_EQ(info["EXTENSIONS"]["VALUE"], false);
  // On every interface, the address the client asked on is the one it reaches the listener by.
  const auto everywhere = OscQueryAddressSpace::Make(TestMap(), true, {"0.0.0.0", 9000});
  EXPECT_EQ(json::parse(everywhere->Respond("/", "HOST_INFO", "192.168.7.7").body)["OSC_IP"], "192.168.7.7");
  const auto both = OscQueryAddressSpace::Make(TestMap(), true, {"::", 9000});
  EXPECT_EQ(json::parse(both->Respond("/", "HOST_INFO", "::ffff:192.168.7.7").body)["OSC_IP"], "192.168.7.7");
  EXPECT_EQ(json::parse(both->Respond("/", "HOST_INFO", "fd00::7").body)["OSC_IP"], "fd00::7");
  EXPECT_NE(everywhere->Root()["DESCRIPTION"].get<std::string>().find("every address"), std::string::npos);
}

// Whatever a client sends, it gets an HTTP error, never a crash or a 200 for something it
// should not have, and the server goes on answering good requests.
TEST(OscQueryHttpServer, malformedAndForbiddenRequestsGetErrors) {
  OscQueryHttpServer server;
  std::string error;
  ASSERT_TRUE(
      server.Start("127.0.0.1", OscQueryAddressSpace::Make(TestMap(), false, {"127.0.0.1", 9000}), {}, error))
      << error;
  const int port = server.GetPort();
  ASSERT_GT(port, 0);

  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"good", "GET /?HOST_INFO HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown path", "GET /nothing/here HTTP/1.1\r\n" + host + "\r\n", 404},
      {"a file by its path", "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
      {"escaped traversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
      {"unknown attribute", "GET /input/button?COLOUR HTTP/1.1\r\n" + host + "\r\n", 400},
      {"two attributes", "GET /?HOST_INFO&TYPE HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an attribute with a value", "GET /?HOST_INFO=1 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 405},
      {"PUT", "PUT /input/button HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n1", 405},
      {"DELETE", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 405},
      {"a large body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 405},
      {"a path too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"a header too long", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'h') + "\r\n\r\n", 400},
      {"an unknown version", "GET / HTTP/7.0\r\n" + host + "\r\n", 400},
      {"a NUL in the path", std::string("GET /input") + '\0' + "/button HTTP/1.1\r\n" + host + "\r\n", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(RawStatus(port, c.request), c.status) << c.what;

  httplib::Client client("127.0.0.1", port);
  const auto tree = client.Get("/");
  ASSERT_TRUE(tree) << "no answer after the bad requests";
  EXPECT_EQ(tree->status, 200);
  EXPECT_EQ(tree->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(tree->body)["FULL_PATH"], "/");
  // The address space published next is the one read next.
  QORDeviceMap other;
  other.drivers.push_back({1, "Only", {{"Only", "/only", std::nullopt, 1}}});
  server.Publish(OscQueryAddressSpace::Make(other, false, {"127.0.0.1", 9000}));
  EXPECT_EQ(client.Get("/only?TYPE")->body, R"({"TYPE":"f"})");
  EXPECT_EQ(client.Get("/input/button")->status, 404);
  server.Stop();

  // A listener that takes packets from some senders only describes itself to them alone.
  OscQueryHttpServer guarded;
  ASSERT_TRUE(guarded.Start("127.0.0.1", OscQueryAddressSpace::Make(TestMap(), false, {"127.0.0.1", 9000}),
                            {"192.0.2.7", "::1"}, error))
      << error;
  EXPECT_EQ(RawStatus(guarded.GetPort(), "GET /?HOST_INFO HTTP/1.1\r\n" + host + "\r\n"), 403);
  OscQueryHttpServer open;
  ASSERT_TRUE(open.Start("127.0.0.1", OscQueryAddressSpace::Make(TestMap(), false, {"127.0.0.1", 9000}),
                         {"192.0.2.7", "127.0.0.1"}, error))
      << error;
  EXPECT_EQ(RawStatus(open.GetPort(), "GET /?HOST_INFO HTTP/1.1\r\n" + host + "\r\n"), 200);
}

// What a person can get wrong is refused in one line, before anything is served.
TEST(OscQueryRun, aListenerOnlyLoopbackReachesIsRefusedWithTheWayOut) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--osc", "9000", "--oscquery"}, "--osc 0.0.0.0:9000 or the interface's own"},
      {{"--osc", "127.0.0.5:0", "--oscquery"}, "mDNS does not cross loopback"},
      {{"--osc", "[::1]:0", "--oscquery"}, "listen on an interface's address"},
      {{"--oscquery"}, "--oscquery needs --osc"},
      {{"--replay", "x.pcap", "--oscquery"}, "--oscquery needs --osc"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--headless", "--for", "1s"});
    const ChildResult run = RunVRMonitor(args);
    EXPECT_EQ(run.status, 2) << c.args[0] << ": " << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

namespace {
constexpr const char* kInside = "VRMONITOR_OSCQUERY_NETNS";

std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (fs::exists(fs::path(dir) / program)) return (fs::path(dir) / program).string();
  return "";
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

std::string CurrentTestName() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// One service as avahi-browse -rpt prints it resolved: "=;IFACE;PROTO;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT".
struct Resolved {
  std::string name, address;
  int port = 0;
};
std::vector<Resolved> Browse(const std::string& type) {
  std::vector<Resolved> found;
  const ChildResult run = ChildProcess::Run(Which("avahi-browse"), {"-rpt", type}, {}, std::chrono::seconds(20));
  for (const std::string& line : Lines(run.out)) {
    if (line.rfind("=;", 0) != 0) continue;
    std::vector<std::string> fields;
    std::string field;
    for (char c : line + ";") {
      if (c == ';') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    if (fields.size() >= 9) found.push_back({fields[3], fields[7], std::atoi(fields[8].c_str())});
  }
  return found;
}

// "... http://HOST:PORT/ describes ..." and "listening for OSC on HOST:PORT": the ports.
int PortIn(const std::string& line, const std::string& after) {
  const size_t at = line.find(after);
  if (at == std::string::npos) return 0;
  std::smatch port;
  const std::string rest = line.substr(at + after.size());
  return std::regex_search(rest, port, std::regex(":(\\d+)")) ? std::stoi(port[1]) : 0;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The responder with a bus of its own, both in this namespace's private /run.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
constexpr const char* kAvahiConfig = R"([server]
allow-interfaces=oscq0
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";
}  // namespace

// The whole service as an OSCQuery app meets it, inside a namespace of the test's own: first
// with no responder (one line says so, HTTP still answers), then with a real one, where
// avahi-browse finds both records, HTTP at the resolved address gives the host information and
// the address space, and messages sent to what was read reach every stream. It takes a few
// seconds, the responder's: it probes each name on the network before it publishes it.
TEST(OscQueryMdns, foundThroughTheResponderAndFedByWhatAClientRead) {
  if (!std::getenv(kInside)) {
    for (const char* program : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"})
      if (Which(program).empty()) GTEST_SKIP() << program << " is needed (scripts/setup.sh installs it)";
    const std::string script = std::string(VRMONITOR_SOURCE_DIR) + "/tests/oscquery/netns.sh";
    const ChildResult inside = ChildProcess::Run(
        Which("unshare"), {"-n", "-m", "-p", "-f", "--mount-proc", "bash", script, SelfPath(), "--gtest_filter=" + CurrentTestName()},
        {{kInside, "1"}}, std::chrono::seconds(120));
    if (inside.status == 77 || inside.err.find("unshare failed") != std::string::npos ||
        inside.err.find("unshare: ") != std::string::npos)
      GTEST_SKIP() << "network namespaces are not permitted here: " << inside.err;
    EXPECT_EQ(inside.status, 0) << inside.out << inside.err;
    EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out << inside.err;
    return;
  }

  const std::string dir = "/run/oscquery-test";
  fs::create_directories(dir);
  WriteFile(dir + "/map.json", kMap);

  // No responder yet: the run says so in one line and serves HTTP alone. Its catalogue comes
  // from the traffic, so its root takes every address, and lists each one once it is heard.
  {
    ChildProcess run(VRMONITOR_BINARY, {"--osc", "0.0.0.0:0", "--oscquery", "--discover", "200ms", "--headless",
                                        "--for", "30s"});
    const std::string serving = run.WaitForErrLine("describes the listener", std::chrono::seconds(20));
    ASSERT_NE(serving, "");
    EXPECT_NE(run.WaitForErrLine("no mDNS responder is running", std::chrono::seconds(20)), "");
    const int oscPort = PortIn(serving, "the listener ");
    httplib::Client client("10.23.0.1", PortIn(serving, "http://"));
    const auto info = client.Get("/?HOST_INFO");
    ASSERT_TRUE(info);
    EXPECT_EQ(json::parse(info->body)["OSC_PORT"], oscPort);
    const auto root = client.Get("/?DESCRIPTION");
    ASSERT_TRUE(root);
    EXPECT_NE(root->body.find("every address"), std::string::npos) << root->body;
    lo_address to = lo_address_new("10.23.0.1", std::to_string(oscPort).c_str());
    // Heard while it listens, and heard once the panel is open: each is described in its turn.
    for (const char* address : {"/probe/first", "/probe/later"}) {
      auto heard = [&] {
        lo_send(to, address, "f", 1.0f);
        const auto method = client.Get(std::string(address) + "?TYPE");
        return method && method->status == 200;
      };
      EXPECT_TRUE(WaitUntil(heard)) << address;
      if (address == std::string("/probe/first")) {
        ASSERT_NE(run.WaitForErrLine("heard 1 address", std::chrono::seconds(20)), "");
      }
    }
    lo_address_free(to);
    run.Signal(SIGINT);
    const ChildResult ended = run.Wait(std::chrono::seconds(20));
    EXPECT_EQ(ended.status, 0) << ended.err;
  }

  WriteFile(dir + "/bus.conf", kBusConfig);
  WriteFile(dir + "/avahi.conf", kAvahiConfig);
  ChildProcess bus(Which("dbus-daemon"), {"--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"});
  ASSERT_TRUE(WaitUntil([] { return fs::exists("/run/dbus/system_bus_socket"); }));
  ChildProcess responder(Which("avahi-daemon"), {"-f", dir + "/avahi.conf", "--no-chroot", "--no-drop-root", "--no-rlimits"});
  ASSERT_TRUE(WaitUntil([] { return ChildProcess::Run(Which("avahi-daemon"), {"-c"}).status == 0; }));

  // On the interface's own address: the records go out on that interface, and the address they
  // resolve to is where HTTP and OSC are reached. The client (this process, on that address) is
  // the one sender allowed.
  ChildProcess run(VRMONITOR_BINARY, {"--osc", "10.23.0.1:0", "--oscquery", "--devices", dir + "/map.json", "--allow",
                                      "10.23.0.1", "--headless", "--for", "60s", "--report", dir + "/report.json"});
  const std::string serving = run.WaitForErrLine("describes the listener", std::chrono::seconds(20));
  ASSERT_NE(serving, "");
  const int httpPort = PortIn(serving, "http://");
  const int oscPort = PortIn(serving, "the listener ");
  const std::string advertised = run.WaitForErrLine("OSCQuery: advertised as", std::chrono::seconds(20));
  ASSERT_NE(advertised, "");
  const std::string name = "vrmonitor-" + std::to_string(oscPort);
  EXPECT_NE(advertised.find(name), std::string::npos) << advertised;

  std::vector<Resolved> http, osc;
  ASSERT_TRUE(WaitUntil([&] { return !(http = Browse("_oscjson._tcp")).empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return !(osc = Browse("_osc._udp")).empty(); }));
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].name, name);
  EXPECT_EQ(http[0].address, "10.23.0.1");
  EXPECT_EQ(http[0].port, httpPort);
  ASSERT_EQ(osc.size(), 1u);
  EXPECT_EQ(osc[0].port, oscPort);

  httplib::Client client(http[0].address, http[0].port);
  const auto infoAnswer = client.Get("/?HOST_INFO");
  ASSERT_TRUE(infoAnswer);
  const json info = json::parse(infoAnswer->body);
  EXPECT_EQ(info["OSC_TRANSPORT"], "UDP");
  EXPECT_EQ(info["OSC_IP"], http[0].address);
  EXPECT_EQ(info["OSC_PORT"], oscPort);
  const auto treeAnswer = client.Get("/");
  ASSERT_TRUE(treeAnswer);
  std::map<std::string, json> methods;
  Methods(json::parse(treeAnswer->body), methods);
  ASSERT_EQ(methods.size(), 4u);

  // A client that follows what it read: every method, with arguments of its types (a keyed
  // method's string is each key its description names), sent where HOST_INFO says.
  constexpr int Each = 5;
  lo_address to = lo_address_new(info["OSC_IP"].get<std::string>().c_str(), std::to_string(oscPort).c_str());
  std::set<std::string> expected;
  for (const auto& [path, node] : methods) {
    std::vector<std::string> keys{""};
    const std::string types = node["TYPE"];
    if (types.front() == 's') {
      keys.clear();
      const std::string names = node["DESCRIPTION"];
      for (size_t at = 0; at <= names.size();) {
        const size_t comma = std::min(names.find(", ", at), names.size());
        keys.push_back(names.substr(at, comma - at));
        at = comma + 2;
      }
    }
    for (const std::string& key : keys)
      for (int i = 0; i < Each; ++i) {
        lo_message message = lo_message_new();
        for (char tag : types) {
          if (tag == 's') lo_message_add_string(message, key.c_str());
          if (tag == 'f') lo_message_add_float(message, 0.5f + static_cast<float>(i));
          if (tag == 'i') lo_message_add_int32(message, i);
          if (tag == 'T') lo_message_add_true(message);
        }
        EXPECT_GE(lo_send_message(to, path.c_str(), message), 0);
        lo_message_free(message);
      }
  }
  lo_address_free(to);
  ASSERT_TRUE(WaitUntil([&] { return UdpBytesWaiting(oscPort) == 0; }));
  run.Signal(SIGINT);
  const ChildResult ended = run.Wait(std::chrono::seconds(20));
  EXPECT_EQ(ended.status, 0) << ended.err;

  std::ifstream file(dir + "/report.json");
  const json report = json::parse(file, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << "no report";
  std::map<std::string, int> counts;
  for (const auto& stream : report["streams"]) counts[stream["name"]] = stream["count"];
  const std::map<std::string, int> want{
      {"Tracker 1", Each}, {"Tracker 1 battery", Each}, {"Button", Each}, {"Hips", Each}, {"Spine", Each}};
  EXPECT_EQ(counts, want) << report.dump(1);
  // Records are withdrawn with the run.
  EXPECT_TRUE(WaitUntil([] { return Browse("_oscjson._tcp").empty(); }));
}
