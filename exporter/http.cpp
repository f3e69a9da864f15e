#include "http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web.h"

namespace zxexp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A request head larger than this is answered 431 and the connection closed: nothing larger
// is ever buffered.
constexpr std::size_t kHeadLimit = 16 * 1024;
// A peer has this long to send a whole request head, and to take an answer.
constexpr auto kPeerTimeout = std::chrono::seconds(5);
// Connections served at once; more are closed as they arrive.
constexpr int kMaxConnections = 512;
constexpr int kBacklog = 512;
// Threads that wait for scrapes, and that run the sockets.
constexpr std::size_t kScrapeThreads = 32;
constexpr std::size_t kIoThreads = 2;

constexpr const char* kLanding =
    "<!DOCTYPE html>\n<html><head><title>zxmgm exporter</title></head><body>\n"
    "<h1>zxmgm exporter</h1>\n<p>The WAN adapter cards of this host: "
    "<a href=\"/metrics\">metrics</a>.</p>\n</body></html>\n";

}  // namespace

// Declared so that they go in this order: the scrape threads (joined), the acceptor, the
// sockets' context (whose handlers still hold sessions), and the count the sessions keep.
struct HttpServer::Impl {
  Scraper& scraper;
  SteadyClock::duration scrapeTimeout;
  std::atomic<int> connections{0};
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::thread_pool scrapes{kScrapeThreads};
  WebView* web = nullptr;

  Impl(Scraper& s, SteadyClock::duration timeout) : scraper(s), scrapeTimeout(timeout) {}
  void Accept();
};

namespace {

// One connection: read a request head within the timeout, answer, and go on while the peer
// keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}
  ~Session() { --server_.connections; }

  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    stream_.expires_after(kPeerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

 private:
  void OnHead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Reply(http::status::request_header_fields_too_large, "request head too large\n",
                   false);
    }
    if (ec) return Close();  // closed, timed out or malformed: nothing to answer
    const auto& req = parser_->get();
    // Nothing reads a body: a request that brings one is answered and the connection closed.
    const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) != 0;
    keepAlive_ = req.keep_alive() && !hasBody;
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    if (req.method() != http::verb::get && !head_) {
      return Reply(http::status::method_not_allowed, "method not allowed\n", false, "GET, HEAD");
    }
    beast::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    if (target == "/metrics") return Scrape();
    if (server_.web != nullptr && WebView::Serves({target.data(), target.size()}))
      return Web(std::string(req.target()));
    if (target == "/")
      return Reply(http::status::ok, kLanding, keepAlive_, {}, "text/html; charset=utf-8");
    if (target == "/-/healthy")
      return Reply(http::status::ok, "zxmgm-exporter is healthy.\n", keepAlive_);
    Reply(http::status::not_found, "not found\n", keepAlive_);
  }

  // The scrape waits on a thread of its own; the answer is written back on the socket's.
  void Scrape() {
    net::post(server_.scrapes, [self = shared_from_this()] {
      Text text = self->server_.scraper.Scrape(self->server_.scrapeTimeout);
      net::post(self->stream_.get_executor(),
                [self, text = std::move(text)]() mutable { self->SendMetrics(std::move(text)); });
    });
  }

  // The view's API may wait for a collection, so it is answered where scrapes wait.
  void Web(std::string target) {
    net::post(server_.scrapes, [self = shared_from_this(), target = std::move(target)] {
      WebAnswer answer = self->server_.web->Answer(target);
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), self->version_);
        for (const auto& [name, value] : answer.headers) res->set(name, value);
        res->keep_alive(self->keepAlive_);
        res->content_length(answer.body.size());
        if (!self->head_) res->body() = std::move(answer.body);
        self->Send(std::move(res));
      });
    });
  }

  void SendMetrics(Text text) {
    // Served from the shared text itself: a large host's answer is not copied per scrape.
    auto res =
        std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, version_);
    res->set(http::field::content_type, kExpositionContentType);
    res->keep_alive(keepAlive_);
    res->body() = {text->data(), head_ ? 0 : text->size()};
    res->content_length(text->size());
    text_ = std::move(text);
    Send(std::move(res));
  }

  void Reply(http::status status, beast::string_view body, bool keepAlive,
             beast::string_view allow = {}, beast::string_view type = "text/plain; charset=utf-8") {
    keepAlive_ = keepAlive;
    auto res = std::make_shared<http::response<http::string_body>>(status, version_);
    res->set(http::field::content_type, type);
    if (!allow.empty()) res->set(http::field::allow, allow);
    res->keep_alive(keepAlive);
    res->body() = head_ ? std::string() : std::string(body);
    res->content_length(body.size());
    Send(std::move(res));
  }

  template <class Message>
  void Send(std::shared_ptr<Message> res) {
    stream_.expires_after(kPeerTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        self->text_.reset();
                        if (ec || !self->keepAlive_) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_{kHeadLimit + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  Text text_;
};

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // Past the limit the connection is closed at once, so that it holds nothing.
      if (++connections > kMaxConnections) {
        --connections;
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), *this)->Read();
      }
    }
    Accept();
  });
}

HttpServer::HttpServer(Scraper& scraper, SteadyClock::duration scrapeTimeout)
    : impl_(std::make_unique<Impl>(scraper, scrapeTimeout)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->scrapes.join();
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

void HttpServer::SetWebView(WebView& web) { impl_->web = &web; }

}  // namespace zxexp
