// The exporter's HTTP side: GET (and HEAD) of /metrics, /-/healthy, and the web view (web.h) at
// / and /api/ when one is set, else a landing page at /;
// 404 for any other path, 405 for any other method. Every size read is bounded before it is
// buffered (a request head of 16 KiB at most, no body), a peer has 5 seconds to send a request
// head and to take its answer, and connections past a limit are closed, so one peer that
// stalls or floods does not hold up the others.
#ifndef ZXMGM_EXPORTER_HTTP_H
#define ZXMGM_EXPORTER_HTTP_H

#include <memory>
#include <string>

#include "scraper.h"

namespace zxexp {

class WebView;

class HttpServer {
 public:
  HttpServer(Scraper& scraper, SteadyClock::duration scrapeTimeout);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free port). Returns "" or why it cannot listen.
  std::string Bind(const std::string& host, int port);
  // Serves the listening TCP socket fd instead (socket activation), which it takes.
  std::string Adopt(int fd);
  int Port() const { return port_; }
  // Serves until Stop(); returns false when serving failed.
  bool Serve();
  // From any thread, also before Serve().
  void Stop();
  // Serves web's page and API beside /metrics; before Serve().
  void SetWebView(WebView& web);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace zxexp

#endif
