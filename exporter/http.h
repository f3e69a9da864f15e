// The exporter's HTTP side: GET (and HEAD) of /metrics, a landing page at / and /-/healthy;
// 404 for any other path, 405 for any other method. Slow peers time out; requests are served
// by a pool of threads, so one peer that stalls does not hold up the others.
#ifndef ZXMGM_EXPORTER_HTTP_H
#define ZXMGM_EXPORTER_HTTP_H

#include <memory>
#include <string>

#include "scraper.h"

namespace httplib {
class Server;
}

namespace zxexp {

class HttpServer {
 public:
  HttpServer(Scraper& scraper, SteadyClock::duration scrapeTimeout);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free port). Returns "" or why it cannot listen.
  std::string Bind(const std::string& host, int port);
  int Port() const { return port_; }
  // Serves until Stop(); returns false when serving failed.
  bool Serve();
  // From any thread.
  void Stop();

 private:
  Scraper& scraper_;
  SteadyClock::duration scrapeTimeout_;
  std::unique_ptr<httplib::Server> server_;
  int listenFd_ = -1;
  int port_ = 0;
};

}  // namespace zxexp

#endif
