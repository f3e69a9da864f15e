// zxmgm-exporter: the WAN adapter cards of this host in the Prometheus exposition format.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>
#include <zxstart/agent.h>
#include <zxstart/program.h>
#include <zxstart/service.h>
#include <zxstart/signals.h>
#include <CLI/CLI.hpp>

#include "collect.h"
#include "http.h"
#include "scraper.h"
#include "state.h"
#include "web.h"

namespace {

using zxstart::kExitFailed;
using zxstart::kExitOk;
using zxstart::kExitUsage;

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

// --collector.NAME and --no-collector.NAME for each group, --collector.disable-defaults, and
// --created-samples; read once the command line is parsed.
class ExpositionFlags {
 public:
  explicit ExpositionFlags(CLI::App& app) {
    app.add_flag("--collector.disable-defaults", disableDefaults_,
                 "leave out every collector not enabled by name");
    for (std::size_t i = 0; i < zxexp::kGroups.size(); ++i) {
      const zxexp::GroupName& g = zxexp::kGroups[i];
      // The last of the two given decides, as node_exporter's do.
      app.add_flag_function(
          fmt::format("--collector.{}", g.name), [this, i](std::int64_t) { chosen_[i] = 1; },
          fmt::format("{} ({})", g.help, g.byDefault ? "enabled by default" : "disabled by default"));
      app.add_flag_function(fmt::format("--no-collector.{}", g.name),
                            [this, i](std::int64_t) { chosen_[i] = -1; },
                            fmt::format("leave out the {} collector", g.name));
    }
    app.add_flag("--created-samples", created_,
                 "OpenMetrics answers carry each counter's _created sample (a stored series of "
                 "its own in Prometheus)");
  }
  zxexp::ExpositionOptions Get() const {
    zxexp::ExpositionOptions o;
    o.groups = 0;
    for (std::size_t i = 0; i < zxexp::kGroups.size(); ++i) {
      const bool on = chosen_[i] != 0 ? chosen_[i] > 0
                                      : zxexp::kGroups[i].byDefault && !disableDefaults_;
      if (on) o.groups |= zxexp::kGroups[i].group;
    }
    o.created = created_;
    return o;
  }

 private:
  bool disableDefaults_ = false;
  bool created_ = false;
  std::array<int, zxexp::kGroups.size()> chosen_{};  // 1 on, -1 off, 0 the default
};

// The answers of a large host are megabytes, written on whichever scrape thread asks; the C
// library's allocator gives threads pools of their own, each keeping what was freed in it, and
// over the scrape threads these held several times the memory in use. Two pools serve the few
// threads that allocate at once. An operator's MALLOC_ARENA_MAX is kept.
void BoundAllocatorPools() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
}

// This machine's name, as the page's title names the host it shows.
std::string HostName() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

void Log(const std::string& line) { std::fprintf(stderr, "zxmgm-exporter: %s\n", line.c_str()); }

// What the command line sets.
struct Settings {
  std::string listen = fmt::format("127.0.0.1:{}", kDefaultPort);
  Listen where;
  std::string agent;
  std::string hostFile;
  double scrapeTimeout = 5;
  std::string stateDir;
  std::string name;
  zxexp::ExpositionOptions exposition;
};

// Reads the command line into settings; an exit status when the program is to end now.
std::optional<int> ParseCommandLine(int argc, char** argv, Settings& settings) {
  CLI::App app{"Serves the WAN adapter cards of this host to Prometheus: GET /metrics.",
               "zxmgm-exporter"};
  app.add_option("--listen", settings.listen,
                 "address and port to serve on ([V6]:PORT for IPv6); port 0 picks a free port")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--agent", settings.agent,
                 "the agent: embedded (the simulated agent in this process) or unix:PATH (the "
                 "agent daemon's socket); default $ZXMGM_AGENT, else embedded")
      ->type_name("SPEC");
  app.add_option(
         "--host", settings.hostFile,
         "host description for the embedded agent (default $ZXMGM_HOST, else the built-in host)")
      ->type_name("FILE");
  app.add_option("--scrape-timeout", settings.scrapeTimeout,
                 "seconds a scrape waits for the collection before it answers with what it has "
                 "(0.01-300)")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 300.0).description(""))
      ->type_name("SECONDS");
  // systemd's StateDirectory= names the directory in $STATE_DIRECTORY.
  const char* stateEnv = std::getenv("STATE_DIRECTORY");
  settings.stateDir = stateEnv != nullptr ? stateEnv : "";
  app.add_option("--state-dir", settings.stateDir,
                 "directory where the cards seen are kept across restarts (default "
                 "$STATE_DIRECTORY; empty: kept only while the exporter runs)")
      ->type_name("DIR");
  app.add_option("--name", settings.name,
                 "the host's name in the web view's title and API (default: the host name)")
      ->type_name("NAME");
  const ExpositionFlags exposition(app);
  // A usage error is one line on standard error.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("zxmgm-exporter: ") + e.what() + "\n";
  });
  app.set_version_flag("--version", std::string("zxmgm-exporter ") + ZXMGM_VERSION);
  if (const auto rc = zxstart::Parse(app, argc, argv, "zxmgm-exporter")) return *rc;
  settings.exposition = exposition.Get();
  if (!ParseListen(settings.listen, settings.where)) {
    Log("--listen " + settings.listen + ": expected ADDR:PORT");
    return kExitUsage;
  }
  return std::nullopt;
}

// Listens on the socket handed over by socket activation, else on --listen; what it serves
// on, as the log and the service manager are told it, or nothing when it cannot (said).
std::optional<std::string> StartListening(zxexp::HttpServer& server, const Settings& settings) {
  // One of another kind (a Unix or UDP socket) is refused: serving --listen instead would
  // leave the unit's socket unserved and say nothing.
  const zxstart::HandedSocket handed = zxstart::TakeListenSocket(AF_INET6);
  if (!handed.refused.empty()) {
    Log("the socket handed over is " + handed.refused + ", not a listening TCP socket");
    return std::nullopt;
  }
  const Listen& where = settings.where;
  if (const std::string why =
          handed.fd >= 0 ? server.Adopt(handed.fd) : server.Bind(where.host, where.port);
      !why.empty()) {
    Log(fmt::format("cannot listen on {}: {}",
                    handed.fd >= 0 ? "the socket handed over" : settings.listen, why));
    return std::nullopt;
  }
  return handed.fd >= 0
             ? fmt::format("the socket handed over ({})", zxstart::DescribeSocket(handed.fd))
             : fmt::format(
                   "{}:{}",
                   where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host,
                   server.Port());
}

// Serves until a signal asks to stop, pinging the watchdog between signals; false when
// serving failed.
bool ServeUntilStopped(zxexp::HttpServer& server, zxstart::Signals& signals,
                       const std::string& serving) {
  std::atomic<bool> served{false};
  std::thread waiter([&] {
    for (;;) {
      int signal = 0;
      const zxstart::Request request = signals.Wait(zxstart::WatchdogTimeout(-1), &signal);
      zxstart::WatchdogPing();
      if (request == zxstart::Request::kReload) {
        zxstart::NotifyReloading();
        Log("SIGHUP: nothing to reload");
        zxstart::NotifyReady("serving on " + serving);
      } else if (request == zxstart::Request::kStop) {
        Log(fmt::format("stopping on signal {} ({})", signal, zxstart::SignalName(signal)));
        zxstart::NotifyStopping();
        break;
      }
    }
    // Serve() may not have started yet: repeat until it has returned.
    while (!served) {
      server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool ok = server.Serve();
  served = true;
  if (!ok) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok;
}

int Run(int argc, char** argv) {
  BoundAllocatorPools();
  Settings settings;
  if (const auto rc = ParseCommandLine(argc, argv, settings)) return *rc;
  zxstart::AgentChoice choice = zxstart::ChooseAgent(settings.agent, settings.hostFile);
  if (choice.error) {
    Log(choice.error->line);
    return choice.error->exitCode;
  }
  const std::unique_ptr<zxcomm::Agent> chosen = choice.TakeAgent();
  zxcomm::ScopedAgent installed(*chosen);

  // Signals go to the one thread that waits for them, not to the serving threads.
  zxstart::Signals signals;

  zxexp::Collector collector;
  collector.SetUptime([agent = chosen.get()] { return agent->Uptime(); });
  // $STATE_DIRECTORY may list several directories (colon-separated): the first is ours.
  zxexp::CardStore cardStore(settings.stateDir.substr(0, settings.stateDir.find(':')), Log);
  collector.Remember(cardStore.Load());
  collector.OnNewCards([&cardStore](const std::vector<std::uint32_t>& cards) {
    cardStore.Save(cards);
  });
  zxexp::WebView web;  // before the scraper, which tells it of every collection
  zxexp::Scraper scraper(
      collector, Log,
      [&web](const zxexp::Sample& s, bool complete) { web.OnCollection(s, complete); },
      settings.exposition);
  const auto timeout = std::chrono::duration_cast<zxexp::SteadyClock::duration>(
      std::chrono::duration<double>(settings.scrapeTimeout));
  web.Attach(scraper, timeout, &collector);
  web.SetName(settings.name.empty() ? HostName() : settings.name);
  zxexp::HttpServer server(scraper, timeout, Log);
  server.SetWebView(web);
  const std::optional<std::string> serving = StartListening(server, settings);
  if (!serving) return kExitFailed;
  Log("listening on " + *serving);
  zxstart::NotifyReady("serving on " + *serving);
  if (!ServeUntilStopped(server, signals, *serving)) {
    Log("serving failed");
    return kExitFailed;
  }
  Log("stopped");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  return zxstart::RunMain("zxmgm-exporter", [&] { return Run(argc, argv); });
}
