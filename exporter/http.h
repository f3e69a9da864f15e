// The exporter's HTTP side: GET (and HEAD) of /metrics, /-/healthy, the web view (web.h) at /
// and /api/ when one is set (else a landing page at /), and the routes a caller adds; 404 for any
// other path, 405 for any other method, 400 for what is not an HTTP/1.x request (an HTTP/1.1 one
// without Host, or one with two, included), 431 for a head past its bounds (16 KiB, 100
// fields). A body is never read: a request that brings one is answered and its connection
// closed. A peer has 5 seconds to send a request head and to take its answer; at most 512
// connections are served, and past that the one that has waited longest for its head makes
// room for a new one, so that peers that stall or flood do not hold up the others.
#ifndef ZXMGM_EXPORTER_HTTP_H
#define ZXMGM_EXPORTER_HTTP_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "request.h"
#include "scraper.h"

namespace zxexp {

class WebView;

// What a route answers; fields must not hold line ends (such a field is dropped).
struct HttpAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;
};
// Called on a thread of its own (it may wait), for GET and HEAD only (a HEAD answer's body is
// dropped by the server). An exception it throws is answered 500.
using RouteHandler = std::function<HttpAnswer(const RequestHead&)>;

class HttpServer {
 public:
  using Log = std::function<void(const std::string&)>;
  HttpServer(Scraper& scraper, SteadyClock::duration scrapeTimeout, Log log = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves web's page and API beside /metrics (before the routes); before Serve().
  void SetWebView(WebView& web);

  // Adds or replaces the route of path, before Serve(). A path that ends in '/' (other than
  // "/" itself) serves every path under it that no exact route names; /metrics is the
  // server's own.
  void Route(std::string path, RouteHandler handler);

  // Binds host:port (port 0 picks a free port). Returns "" or why it cannot listen.
  std::string Bind(const std::string& host, int port);
  // Serves the listening TCP socket fd instead (socket activation), which it takes.
  std::string Adopt(int fd);
  int Port() const { return port_; }
  // Serves until Stop(); returns false when serving failed.
  bool Serve();
  // From any thread, also before Serve().
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace zxexp

#endif
