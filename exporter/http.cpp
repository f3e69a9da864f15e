#include "http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "exposition.h"
#include "gzip.h"
#include "web.h"

namespace zxexp {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A peer has this long to send a whole request head, and to take an answer.
constexpr auto kPeerTimeout = std::chrono::seconds(5);
// After an error answer the connection is read to its end, for this long at most, so that what
// the peer still sends does not reset the connection before it has read the answer.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;
// Connections served at once. Past it, the connection that has waited longest for its request
// head is closed to make room (one being answered never is), so that peers that stall cannot
// keep out those that ask.
constexpr int kMaxConnections = 512;
constexpr int kBacklog = 512;
// Bytes read at a time while a head comes. With kHeadLimit, what one connection holds for its
// head: at most 512 x 20 KiB (10 MiB) for all of them.
constexpr std::size_t kReadChunk = 4096;
// Threads that wait for scrapes and routes, and that run the sockets.
constexpr std::size_t kScrapeThreads = 32;
constexpr std::size_t kIoThreads = 2;
// Accept failing for want of descriptors or memory: retried after this, doubling up to kMax.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
constexpr auto kAcceptEpisodeEnd = std::chrono::seconds(10);
// Answers shorter than this are sent as they are, also to a peer that takes gzip.
constexpr std::size_t kGzipMinimum = 1024;

constexpr const char* kLanding =
    "<!DOCTYPE html>\n<html><head><title>zxmgm exporter</title></head><body>\n"
    "<h1>zxmgm exporter</h1>\n<p>The WAN adapter cards of this host: "
    "<a href=\"/metrics\">metrics</a>.</p>\n</body></html>\n";

const char* Reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// An answer as it goes out: the head, then the body's parts as they are (a large exposition is
// not joined into one buffer to be sent), kept alive by keep.
struct Outgoing {
  std::string head;
  std::vector<std::string_view> body;
  std::shared_ptr<const void> keep;
  std::size_t BodySize() const {
    std::size_t n = 0;
    for (auto part : body) n += part.size();
    return n;
  }
};

class Session;

}  // namespace

// Declared so that they go in this order: the scrape threads (joined), the acceptor, the
// sockets' context (whose handlers still hold sessions), and the count the sessions keep.
struct HttpServer::Impl {
  Scraper& scraper;
  SteadyClock::duration scrapeTimeout;
  Log log;
  std::map<std::string, RouteHandler, std::less<>> routes;
  WebView* web = nullptr;
  std::atomic<int> connections{0};
  // The sessions that wait for a request head, longest first.
  std::mutex waitingMutex;
  std::list<std::weak_ptr<Session>> waiting;
  // The last gzip of an exposition, for the scrapes that share its text.
  std::mutex gzipMutex;
  Text gzipOf;
  Text gzipped;
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  SteadyClock::duration backoff{};
  bool acceptFailing = false;
  std::uint64_t acceptFailures = 0;
  SteadyClock::time_point lastAcceptFailure;
  net::thread_pool scrapes{kScrapeThreads};

  Impl(Scraper& s, SteadyClock::duration timeout, Log l)
      : scraper(s), scrapeTimeout(timeout), log(std::move(l)) {}
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  // Closes the session that has waited longest for its head; false when none waits.
  bool EvictOldest();
  Text GzipOf(const Text& text);
  void Note(const std::string& line) {
    if (log) log(line);
  }
};

namespace {

// One connection: read a request head within the timeout, answer, and go on while the peer
// keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}
  ~Session() {
    Leave();
    --server_.connections;
  }

  void Read() {
    reader_.Reset();
    // What the last request said holds for its answer alone: a refusal of the next head is
    // answered whole, in HTTP/1.1.
    headOnly_ = false;
    version_ = 11;
    Enter();
    stream_.expires_after(kPeerTimeout);
    Parse();
  }

  // Under the server's waitingMutex: the list no longer holds the session.
  void ForgetPlace() { place_.reset(); }
  // From any thread: closes the connection on its own strand.
  void Evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void Enter() {
    std::lock_guard lock(server_.waitingMutex);
    if (!place_) place_ = server_.waiting.insert(server_.waiting.end(), weak_from_this());
  }
  void Leave() {
    std::lock_guard lock(server_.waitingMutex);
    if (place_) server_.waiting.erase(*place_);
    place_.reset();
  }

  void Parse() {
    std::size_t consumed = 0;
    const auto data = buffer_.data();
    const HeadStatus status =
        reader_.Feed(static_cast<const char*>(data.data()), data.size(), consumed);
    buffer_.consume(consumed);
    switch (status) {
      case HeadStatus::kComplete:
        Leave();
        return OnHead();
      case HeadStatus::kTooLarge:
        return Refuse(431, "request head too large\n");
      case HeadStatus::kMalformed:
        return Refuse(400, fmt::format("bad request: {}\n", reader_.Error()));
      case HeadStatus::kNeedMore:
        break;
    }
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              // Closed, or timed out with the head unfinished: nothing to answer.
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->Parse();
                            });
  }

  void OnHead() {
    const RequestHead& req = reader_.Head();
    version_ = req.version;
    headOnly_ = req.method == "HEAD";
    // Nothing reads a body: a request that brings one is answered and the connection closed.
    keepAlive_ = req.keepAlive && !req.hasBody;
    if (req.version != 10 && req.version != 11) {
      return Refuse(400, "bad request: HTTP/1.0 or HTTP/1.1 only\n");
    }
    // A request to a server with several names must say which it asks (RFC 9112, 3.2).
    if (req.hosts > 1 || (req.version == 11 && req.hosts == 0)) {
      return Refuse(400, "bad request: an HTTP/1.1 request names its Host once\n");
    }
    if (req.method != "GET" && !headOnly_) {
      return Answer(Plain(405, "method not allowed\n", {{"Allow", "GET, HEAD"}}));
    }
    const std::string_view path = req.Path();
    if (path == "/metrics") return Metrics();
    if (server_.web != nullptr && WebView::Serves(path)) return Web();
    const RouteHandler* route = FindRoute(path);
    if (route == nullptr) return Answer(Plain(404, "not found\n"));
    // A route may wait: it runs on the scrape threads, and its answer is written back on the
    // socket's.
    net::post(server_.scrapes, [self = shared_from_this(), route] {
      HttpAnswer a;
      try {
        a = (*route)(self->reader_.Head());
      } catch (...) {
        a = HttpAnswer{500, "text/plain; charset=utf-8", "internal error\n", {}};
      }
      Outgoing out =
          self->Compose(a.status, a.contentType, a.fields,
                        Exposition::Of(std::make_shared<const std::string>(std::move(a.body))));
      net::post(self->stream_.get_executor(),
                [self, out = std::move(out)]() mutable { self->Send(std::move(out)); });
    });
  }

  // The view's API may wait for a collection, so it is answered where scrapes wait.
  void Web() {
    net::post(server_.scrapes, [self = shared_from_this()] {
      WebAnswer a;
      try {
        a = self->server_.web->Answer(self->reader_.Head().target);
      } catch (...) {
        a = WebAnswer{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error\n"};
      }
      std::string type = "text/plain; charset=utf-8";
      std::vector<std::pair<std::string, std::string>> fields;
      for (auto& [name, value] : a.headers) {
        if (EqualsNoCase(name, "Content-Type")) {
          type = value;
        } else if (!EqualsNoCase(name, "Content-Length") && !EqualsNoCase(name, "Connection")) {
          fields.emplace_back(name, value);
        }
      }
      Outgoing out =
          self->Compose(a.status, type, fields,
                        Exposition::Of(std::make_shared<const std::string>(std::move(a.body))));
      net::post(self->stream_.get_executor(),
                [self, out = std::move(out)]() mutable { self->Send(std::move(out)); });
    });
  }

  const RouteHandler* FindRoute(std::string_view path) const {
    const auto& routes = server_.routes;
    if (auto it = routes.find(path); it != routes.end()) return &it->second;
    // The longest route ending in '/' that path is under.
    const RouteHandler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, handler] : routes) {
      if (prefix.size() > 1 && prefix.back() == '/' && path.substr(0, prefix.size()) == prefix &&
          prefix.size() > bestLength) {
        best = &handler;
        bestLength = prefix.size();
      }
    }
    return best;
  }

  // The scrape waits on a thread of its own; the answer is written back on the socket's.
  void Metrics() {
    // collect[]=NAME (as often as wanted) answers with those groups alone, each one that the
    // command line enabled.
    unsigned groups = ~0u;
    const std::vector<std::string> names = QueryValues(reader_.Head().Query(), "collect[]");
    if (!names.empty()) groups = 0;
    for (const std::string& name : names) {
      const unsigned group = GroupNamed(name);
      if ((group & server_.scraper.Options().groups) == 0) {
        return Answer(Plain(400, group == 0 ? "collect[]: no such collector\n"
                                            : "collect[]: the collector is disabled\n"));
      }
      groups |= group;
    }
    net::post(server_.scrapes, [self = shared_from_this(), groups] {
      const RequestHead& req = self->reader_.Head();
      const Dialect dialect =
          PrefersOpenMetrics(req.accept) ? Dialect::kOpenMetrics : Dialect::kText;
      Text text = self->server_.scraper.Scrape(self->server_.scrapeTimeout, dialect, groups);
      Outgoing out = self->Compose(200, ContentType(dialect), {{"Vary", "Accept, Accept-Encoding"}},
                                   std::move(text), true);
      net::post(self->stream_.get_executor(),
                [self, out = std::move(out)]() mutable { self->Send(std::move(out)); });
    });
  }

  // The answer's head and body, gzipped when the peer takes it and the body is worth it; the
  // gzip of an exposition is shared by the scrapes that answer with the same text.
  Outgoing Compose(unsigned status, std::string_view type,
                   const std::vector<std::pair<std::string, std::string>>& fields, Text body,
                   bool shared = false) {
    Outgoing out;
    std::string_view encoding;
    if (body->size >= kGzipMinimum && AcceptsGzip(reader_.Head().acceptEncoding)) {
      Text gz;
      if (shared) {
        gz = server_.GzipOf(body);
      } else if (std::string z = Gzip(body->parts); !z.empty()) {
        gz = Exposition::Of(std::make_shared<const std::string>(std::move(z)));
      }
      if (gz) {
        body = std::move(gz);
        encoding = "gzip";
      }
    }
    out.head = fmt::format("HTTP/1.{} {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                           version_ == 10 ? 0 : 1, status, Reason(status), type, body->size);
    if (!encoding.empty()) out.head += fmt::format("Content-Encoding: {}\r\n", encoding);
    for (const auto& [name, value] : fields) {
      if (name.empty() || HasLineEnd(name) || HasLineEnd(value)) continue;
      out.head += fmt::format("{}: {}\r\n", name, value);
    }
    if (!keepAlive_) {
      out.head += "Connection: close\r\n";
    } else if (version_ == 10) {
      out.head += "Connection: keep-alive\r\n";
    }
    out.head += "\r\n";
    if (!headOnly_) {
      for (std::string_view part : body->parts) {
        if (!part.empty()) out.body.push_back(part);
      }
    }
    out.keep = std::move(body);
    return out;
  }

  Outgoing Plain(unsigned status, std::string body,
                 std::vector<std::pair<std::string, std::string>> fields = {}) {
    return Compose(status, "text/plain; charset=utf-8", fields,
                   Exposition::Of(std::make_shared<const std::string>(std::move(body))));
  }

  void Answer(Outgoing out) { Send(std::move(out)); }

  // An error answer, and the connection closed after it.
  void Refuse(unsigned status, std::string body) {
    keepAlive_ = false;
    lingering_ = true;
    Send(Plain(status, std::move(body)));
  }

  void Send(Outgoing out) {
    auto message = std::make_shared<Outgoing>(std::move(out));
    std::vector<net::const_buffer> buffers;
    buffers.reserve(1 + message->body.size());
    buffers.emplace_back(message->head.data(), message->head.size());
    for (auto part : message->body) buffers.emplace_back(part.data(), part.size());
    stream_.expires_after(kPeerTimeout);
    net::async_write(stream_, buffers,
                     [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       if (self->lingering_) return self->Linger();
                       if (!self->keepAlive_) return self->Close();
                       self->Read();
                     });
  }

  // Reads what the peer still sends until it closes, kLinger or kLingerBytes.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Enter();  // may make room for another connection meanwhile
    stream_.expires_after(kLinger);
    Drain();
  }
  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    Leave();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  // The bytes received and not yet consumed by the head's reader: less than kHeadLimit plus
  // one read.
  beast::flat_buffer buffer_{kHeadLimit + kReadChunk};
  HeadReader reader_;
  std::optional<std::list<std::weak_ptr<Session>>::iterator> place_;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool lingering_ = false;
  std::size_t drained_ = 0;
  unsigned version_ = 11;
};

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace

Text HttpServer::Impl::GzipOf(const Text& text) {
  {
    std::lock_guard lock(gzipMutex);
    if (gzipOf == text && gzipped) return gzipped;
  }
  std::string z = Gzip(text->parts);
  if (z.empty()) return nullptr;
  Text gz = Exposition::Of(std::make_shared<const std::string>(std::move(z)));
  std::lock_guard lock(gzipMutex);
  gzipOf = text;
  gzipped = gz;
  return gz;
}

bool HttpServer::Impl::EvictOldest() {
  std::shared_ptr<Session> oldest;
  {
    std::lock_guard lock(waitingMutex);
    // An entry whose session is going is left for its destructor to take out.
    for (auto it = waiting.begin(); it != waiting.end() && !oldest; ++it) {
      oldest = it->lock();
      if (oldest) {
        waiting.erase(it);
        oldest->ForgetPlace();
        break;
      }
    }
  }
  if (!oldest) return false;
  oldest->Evict();
  return true;
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec && OutOfDescriptors(ec)) {
    // Accepting again at once would fail again at once: the peer stays queued while a waiting
    // connection is closed to free a descriptor, and accept is tried again a little later.
    if (!acceptFailing) {
      Note(fmt::format("accepting connections fails: {}; retrying, closing idle connections",
                       ec.message()));
      acceptFailing = true;
      acceptFailures = 0;
    }
    ++acceptFailures;
    lastAcceptFailure = SteadyClock::now();
    EvictOldest();
    backoff = backoff == SteadyClock::duration{}
                  ? SteadyClock::duration(kAcceptBackoff)
                  : std::min<SteadyClock::duration>(2 * backoff, kAcceptBackoffMax);
    acceptRetry.expires_after(backoff);
    acceptRetry.async_wait([this](beast::error_code timer) {
      if (!timer) Accept();
    });
    return;
  }
  if (!ec) {
    // The episode ends once accept has not failed for a while: a closed idle connection lets one
    // accept through between failures.
    if (acceptFailing && SteadyClock::now() - lastAcceptFailure > kAcceptEpisodeEnd) {
      Note(fmt::format("accepting connections again, after {} failures", acceptFailures));
      acceptFailing = false;
    }
    backoff = {};
    // At the limit, the connection that has waited longest for its head makes room; when every
    // connection is being answered, the new one is closed at once, holding nothing.
    if (++connections > kMaxConnections && !EvictOldest()) {
      --connections;
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(std::move(socket), *this)->Read();
    }
  }
  // Any other failure belongs to one connection (one reset before it was accepted).
  Accept();
}

HttpServer::HttpServer(Scraper& scraper, SteadyClock::duration scrapeTimeout, Log log)
    : impl_(std::make_unique<Impl>(scraper, scrapeTimeout, std::move(log))) {
  Route("/", [](const RequestHead&) {
    return HttpAnswer{200, "text/html; charset=utf-8", kLanding, {}};
  });
  Route("/-/healthy", [](const RequestHead&) {
    return HttpAnswer{200, "text/plain; charset=utf-8", "zxmgm-exporter is healthy.\n", {}};
  });
}

HttpServer::~HttpServer() {
  Stop();
  impl_->scrapes.join();
}

void HttpServer::SetWebView(WebView& web) { impl_->web = &web; }

void HttpServer::Route(std::string path, RouteHandler handler) {
  impl_->routes[std::move(path)] = std::move(handler);
}

std::string HttpServer::Bind(const std::string& host, int port) {
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto endpoints = resolver.resolve(
      host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec) return ec.message();
  std::string why = "no address";
  for (const auto& entry : endpoints) {
    auto& a = impl_->acceptor;
    a.open(entry.endpoint().protocol(), ec);
    // SO_REUSEADDR lets a restart take a port in TIME_WAIT; a port that another socket listens
    // on stays refused.
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(kBacklog, ec);
    if (!ec) {
      port_ = a.local_endpoint().port();
      return "";
    }
    why = ec.message();
    beast::error_code ignored;
    a.close(ignored);
  }
  return why;
}

std::string HttpServer::Adopt(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return why;
  }
  beast::error_code ec;
  impl_->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (!ec) port_ = impl_->acceptor.local_endpoint(ec).port();
  return ec ? ec.message() : "";
}

bool HttpServer::Serve() {
  impl_->Accept();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : threads) t.join();
  return true;
}

void HttpServer::Stop() { impl_->io.stop(); }

}  // namespace zxexp
