#include "http.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <httplib.h>

namespace zxexp {
namespace {

// Connections are served by this many threads; the rest wait in the accept queue.
constexpr std::size_t kThreads = 32;
// The library's own listen queue is short; a burst of scrapers should not wait for SYN retries.
constexpr int kBacklog = 512;
constexpr time_t kPeerTimeoutSeconds = 5;

constexpr const char* kLanding =
    "<!DOCTYPE html>\n<html><head><title>zxmgm exporter</title></head><body>\n"
    "<h1>zxmgm exporter</h1>\n<p>The WAN adapter cards of this host: "
    "<a href=\"/metrics\">metrics</a>.</p>\n</body></html>\n";

}  // namespace

HttpServer::HttpServer(Scraper& scraper, SteadyClock::duration scrapeTimeout)
    : scraper_(scraper),
      scrapeTimeout_(scrapeTimeout),
      server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  s.set_read_timeout(kPeerTimeoutSeconds);
  s.set_write_timeout(kPeerTimeoutSeconds);
  s.set_keep_alive_timeout(kPeerTimeoutSeconds);
  // A GET has no body; nothing larger is read.
  s.set_payload_max_length(0);
  // The library's default adds SO_REUSEPORT, with which a second exporter on a taken port
  // would bind without error. SO_REUSEADDR alone lets a restart reuse a port in TIME_WAIT.
  s.set_socket_options([this](socket_t fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd_ = fd;
  });
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("method not allowed\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    // Served from the shared text itself: a large host's answer is not copied per scrape.
    Text text = scraper_.Scrape(scrapeTimeout_);
    const std::size_t size = text->size();
    res.set_content_provider(
        size, kExpositionContentType,
        [text = std::move(text)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(text->data() + offset, length);
        });
  });
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kLanding, "text/html; charset=utf-8");
  });
  s.Get("/-/healthy", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("zxmgm-exporter is healthy.\n", "text/plain; charset=utf-8");
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("not found\n", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() = default;

std::string HttpServer::Bind(const std::string& host, int port) {
  errno = 0;
  const bool bound =
      port == 0 ? (port_ = server_->bind_to_any_port(host)) > 0 : server_->bind_to_port(host, port);
  if (!bound) {
    const int error = errno;
    return error != 0 ? std::strerror(error) : "address not available";
  }
  if (port != 0) port_ = port;
  // Listening again on a listening socket only sets the queue's length.
  if (listenFd_ >= 0) ::listen(listenFd_, kBacklog);
  return "";
}

bool HttpServer::Serve() { return server_->listen_after_bind(); }

void HttpServer::Stop() { server_->stop(); }

}  // namespace zxexp
