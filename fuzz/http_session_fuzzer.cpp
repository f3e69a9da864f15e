// The exporter's HTTP sessions (exporter/http.cpp) as a peer sees them: one server, made once,
// listening on loopback with the web view, a scraper and a collector on a small simulated
// host. Each input is a connection: requests that the input puts together (methods, targets,
// HTTP/1.0 and 1.1, Host fields, Connection: close or keep-alive, a body, Accept-Encoding) and
// now and then a line that is no request, all sent at once (pipelined), the peer's side then
// closed for writing. The answers are read to the end of the connection.
//
// It aborts when the answers are not whole responses one after the other, or differ from a
// model of the session: a response per request in order until one that closes; 400 and the
// end for a head that is not HTTP/1.0 or 1.1, or an HTTP/1.1 one without one Host; 405 with
// Allow for a method other than GET and HEAD; else 200 or 404 by the path; the version of the
// request; Connection: close exactly when the connection then ends (a request with a body,
// Connection: close, or HTTP/1.0 without keep-alive), Connection: keep-alive for an HTTP/1.0
// one kept; no body for HEAD; nothing after the response that closes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxsim/sim.h>

#include "collect.h"
#include "http.h"
#include "scraper.h"
#include "web.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& sent, const std::string& got) {
  // The answers' heads alone: bodies are long and tell nothing of the session.
  std::string heads;
  for (std::size_t at = got.find("HTTP/1."); at != std::string::npos; at = got.find("HTTP/1.", at + 1)) {
    heads += got.substr(at, got.find("\r\n\r\n", at) - at) + "\n\n";
  }
  std::fprintf(stderr, "http_session_fuzzer: %s\n--- sent:\n%s\n--- answered (%zu bytes):\n%s\n",
               what, sent.c_str(), got.size(), heads.c_str());
  std::abort();
}

constexpr const char* kHost = R"({"uptime": 5000, "cards": [{"card": 1, "ports": [
  {"port": 1, "protocol": 1, "dlcis": [{"dlci": 16, "status": "active"},
                                       {"dlci": 17, "status": "inactive"}]}]}]})";

struct Server {
  std::unique_ptr<zxsim::SimAgent> agent;
  std::unique_ptr<zxcomm::ScopedAgent> installed;
  zxexp::Collector collector;
  zxexp::WebView web;
  std::unique_ptr<zxexp::Scraper> scraper;
  std::unique_ptr<zxexp::HttpServer> http;
  std::thread thread;
  int port = 0;

  Server() {
    agent = std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(kHost, "fuzz.json"),
                                              std::make_unique<zxsim::ManualClock>(100));
    installed = std::make_unique<zxcomm::ScopedAgent>(*agent);
    scraper = std::make_unique<zxexp::Scraper>(
        collector, zxexp::Scraper::Log{},
        [this](const zxexp::Sample& s, bool complete) { web.OnCollection(s, complete); });
    web.Attach(*scraper, std::chrono::seconds(10));
    http = std::make_unique<zxexp::HttpServer>(*scraper, std::chrono::seconds(10));
    http->SetWebView(web);
    if (!http->Bind("127.0.0.1", 0).empty()) Finding("cannot listen", "", "");
    port = http->Port();
    thread = std::thread([this] { http->Serve(); });
    thread.detach();  // serves until the process ends
  }
};

struct Expected {
  unsigned version = 11;
  unsigned status = 200;  // 0: 404 or 405, for a method other than GET and HEAD on no path
  bool head = false;
  bool closes = false;
  bool allow = false;
};

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get"};
struct Path {
  const char* target;
  unsigned status;
};
constexpr Path kPaths[] = {{"/metrics", 200},    {"/-/healthy", 200}, {"/", 200},
                           {"/view.css", 200},   {"/api/health", 200}, {"/nope", 404},
                           {"/metrics/x", 404},  {"/api/nothing", 404}, {"/metrics?x=1", 200},
                           {"/-/healthy/", 404}};

// One request from the input, appended to wire; its expected answer.
Expected Request(FuzzedDataProvider& in, std::string& wire) {
  Expected e;
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    // A line that no HTTP/1.x request starts with: HTTP/0.9, a version of another major.
    wire += in.ConsumeBool() ? "GET /metrics\r\n\r\n" : "GET / HTTP/2.0\r\nHost: x\r\n\r\n";
    e.status = 400;
    e.closes = true;
    return e;
  }
  const char* method = kMethods[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kMethods) - 1)];
  const Path& path = kPaths[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPaths) - 1)];
  e.version = in.ConsumeIntegralInRange(0, 3) == 0 ? 10 : 11;
  wire += std::string(method) + " " + path.target + (e.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  const int hosts = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(0, 2) : 1;
  for (int i = 0; i < hosts; ++i) wire += "Host: fuzz\r\n";
  bool keep = e.version == 11;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      wire += "Connection: close\r\n";
      keep = false;
      break;
    case 1:
      wire += "Connection: keep-alive\r\n";
      keep = true;
      break;
    default:
      break;
  }
  if (in.ConsumeBool()) wire += "Accept-Encoding: gzip\r\n";
  std::string body;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    // A body is never read: the request is answered and the connection closed.
    body = in.ConsumeBool() ? "GET / HTTP/1.1\r\nHost: x\r\n\r\n" : "x";
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    keep = false;
  }
  wire += "\r\n" + body;
  const std::string m = method;
  // The answer to a HEAD has no body, a refusal of its head included.
  e.head = m == "HEAD";
  if (hosts > 1 || (e.version == 11 && hosts == 0)) {
    e.status = 400;
    e.closes = true;
    return e;
  }
  e.closes = !keep;
  if (m != "GET" && m != "HEAD") {
    e.status = 405;
    e.allow = true;
  } else {
    e.status = path.status;
  }
  return e;
}

// The next response of got from at: its status, fields and where it ends; false if none whole.
struct Response {
  unsigned version = 0, status = 0;
  std::string fields;  // the head's field lines, each ended by CRLF
  std::size_t end = 0;
};
bool NextResponse(const std::string& got, std::size_t at, bool head, Response& r) {
  const std::size_t blank = got.find("\r\n\r\n", at);
  if (blank == std::string::npos) return false;
  const std::string line = got.substr(at, got.find("\r\n", at) - at);
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || line[12] != ' ') {
    return false;
  }
  r.version = line[7] == '0' ? 10 : 11;
  r.status = static_cast<unsigned>(std::stoul(line.substr(9, 3)));
  r.fields = got.substr(at + line.size() + 2, blank + 2 - (at + line.size() + 2));
  const std::size_t length = r.fields.find("\r\nContent-Length: ");
  const std::size_t first = r.fields.rfind("Content-Length: ", 0) == 0 ? 0 : std::string::npos;
  const std::size_t from = first == 0 ? 16 : (length == std::string::npos ? std::string::npos : length + 18);
  if (from == std::string::npos) return false;
  const std::size_t bytes = std::stoul(r.fields.substr(from, r.fields.find("\r\n", from) - from));
  r.end = blank + 4 + (head ? 0 : bytes);
  return r.end <= got.size();
}

bool HasField(const std::string& fields, std::string_view line) {
  return ("\r\n" + fields).find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server;
  FuzzedDataProvider in(data, size);
  std::string wire;
  std::vector<Expected> expected;
  const int requests = in.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < requests; ++i) expected.push_back(Request(in, wire));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Past this the session hangs: the server answers at once or closes.
  const timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // A connection is ended by a reset, not left in TIME_WAIT: hundreds a second would use up
  // loopback's ports.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  int connected = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) {
    // Interrupted by libFuzzer's timer signal: the connection goes on; wait for its end.
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? 0 : -1;
  }
  if (connected != 0) Finding("cannot connect", wire, "");
  // The whole conversation at once, as a pipelining peer sends it; a refused head's connection
  // may be closed before the rest is taken.
  for (std::size_t sent = 0; sent < wire.size();) {
    const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (n < 0 && errno == EAGAIN) Finding("the session hangs", wire, got);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);

  std::size_t at = 0;
  for (const Expected& e : expected) {
    Response r;
    if (!NextResponse(got, at, e.head, r)) Finding("a response missing or not whole", wire, got);
    if (r.version != e.version && e.status != 400) Finding("a response of another version", wire, got);
    if (r.status != e.status) Finding("a status otherwise than the model", wire, got);
    if (e.allow && !HasField(r.fields, "Allow: GET, HEAD")) Finding("405 without Allow", wire, got);
    if (HasField(r.fields, "Connection: close") != e.closes) {
      Finding("Connection: close otherwise than the connection", wire, got);
    }
    if (!e.closes && e.version == 10 && !HasField(r.fields, "Connection: keep-alive")) {
      Finding("an HTTP/1.0 connection kept without saying so", wire, got);
    }
    at = r.end;
    if (e.closes) {
      if (at != got.size()) Finding("bytes after the response that closes", wire, got);
      return 0;
    }
  }
  // Every request answered, the peer's end reached: the server closes, nothing more.
  if (at != got.size()) Finding("bytes no request asked for", wire, got);
  return 0;
}
