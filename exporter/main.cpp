// zxmgm-exporter: the WAN adapter cards of this host in the Prometheus exposition format.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>
#include <zxsim/sim.h>
#include <CLI/CLI.hpp>

#include "collect.h"
#include "http.h"
#include "scraper.h"
#include "web.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;

// The port of this exporter, from the range that Prometheus exporters use.
constexpr int kDefaultPort = 9873;

struct Listen {
  std::string host;
  int port = 0;
};

// "HOST:PORT" or "[V6]:PORT"; false when malformed.
bool ParseListen(const std::string& text, Listen& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::stoi(port);
  if (value > 65535) return false;
  out = {host, value};
  return true;
}

void Log(const std::string& line) { std::fprintf(stderr, "zxmgm-exporter: %s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves the WAN adapter cards of this host to Prometheus: GET /metrics.",
               "zxmgm-exporter"};
  std::string listen = fmt::format("127.0.0.1:{}", kDefaultPort);
  std::string agent;
  std::string hostFile;
  double scrapeTimeout = 5;
  app.add_option("--listen", listen,
                 "address and port to serve on ([V6]:PORT for IPv6); port 0 picks a free port")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--agent", agent,
                 "the agent: embedded (the simulated agent in this process) or unix:PATH (the "
                 "agent daemon's socket); default $ZXMGM_AGENT, else embedded")
      ->type_name("SPEC");
  app.add_option(
         "--host", hostFile,
         "host description for the embedded agent (default $ZXMGM_HOST, else the built-in host)")
      ->type_name("FILE");
  app.add_option("--scrape-timeout", scrapeTimeout,
                 "seconds a scrape waits for the collection before it answers with what it has "
                 "(0.01-300)")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 300.0).description(""))
      ->type_name("SECONDS");
  // A usage error is one line on standard error.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("zxmgm-exporter: ") + e.what() + "\n";
  });
  app.set_version_flag("--version", std::string("zxmgm-exporter ") + ZXMGM_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (app.exit(e) != 0) return kExitUsage;
    // --help and --version: their output must have reached standard output.
    std::cout.flush();
    errno = 0;
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return kExitOk;
    std::fprintf(stderr, "zxmgm-exporter: standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return kExitFailed;
  }

  Listen where;
  if (!ParseListen(listen, where)) {
    Log("--listen " + listen + ": expected ADDR:PORT");
    return kExitUsage;
  }
  // The embedded agent is made here, so that a refused host description exits 3; any other
  // agent comes from the command library's factory.
  const bool fromEnvironment = agent.empty();
  const std::string spec = fromEnvironment ? zxcomm::AgentSpecFromEnvironment() : agent;
  std::unique_ptr<zxcomm::Agent> chosen;
  std::string error;
  if (spec.empty() || spec == "embedded") {
    zxsim::HostLoad load = zxsim::TrySelectHost(hostFile);
    if (!load) {
      Log("host description refused: " + load.error);
      return kExitRefused;
    }
    std::unique_ptr<zxsim::Clock> clock = zxsim::TryClockFromEnvironment(error);
    if (!clock) {
      Log("host description refused: " + error);
      return kExitRefused;
    }
    chosen = std::make_unique<zxsim::SimAgent>(std::move(load.host), std::move(clock));
  } else {
    chosen = zxcomm::MakeAgent(spec, hostFile, &error);
    if (!chosen) {
      Log(std::string(fromEnvironment ? "ZXMGM_AGENT" : "--agent") + ": " + error);
      return fromEnvironment ? kExitRefused : kExitUsage;
    }
  }
  zxcomm::ScopedAgent installed(*chosen);

  // Signals go to the one thread that waits for them, not to the serving threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that closes early must not end the process.
  signal(SIGPIPE, SIG_IGN);

  zxexp::Collector collector;
  zxexp::WebView web;  // before the scraper, which tells it of every collection
  zxexp::Scraper scraper(collector, Log, [&web](const zxexp::Sample& s, bool complete) {
    web.OnCollection(s, complete);
  });
  const auto timeout = std::chrono::duration_cast<zxexp::SteadyClock::duration>(
      std::chrono::duration<double>(scrapeTimeout));
  web.Attach(scraper, timeout);
  zxexp::HttpServer server(scraper, timeout);
  server.SetWebView(web);
  if (const std::string why = server.Bind(where.host, where.port); !why.empty()) {
    Log(fmt::format("cannot listen on {}: {}", listen, why));
    return kExitFailed;
  }
  Log(fmt::format("listening on {}:{}",
                  where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host,
                  server.Port()));

  std::atomic<bool> served{false};
  std::thread signals([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    Log(fmt::format("stopping on signal {}", signal));
    // Serve() may not have started yet: repeat until it has returned.
    while (!served) {
      server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool ok = server.Serve();
  served = true;
  if (!ok) {
    Log("serving failed");
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    return kExitFailed;
  }
  signals.join();
  Log("stopped");
  return kExitOk;
}
