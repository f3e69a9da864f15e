// What a scrape costs over the library calls it has to make: for hosts up to the largest
// benchmark host, the median time of
//   floor   the same library calls as a collection (discovery, every card's summary, every
//           port's summary and statistics, every frame relay port's status list and every
//           circuit's statistics), results dropped: no widening, formatting or serving;
//   scrape  Scraper::Scrape, the collection with widening and the exposition text;
//   http    GET /metrics over loopback from the exporter's HTTP server, read by a client that
//           drops what it reads;
//   collect the collection alone (library calls and widening), on the caller's thread;
//   format  the exposition of one collection's sample alone, into a buffer kept between runs;
// and the exposition's bytes per circuit. Each table has an agent of its own, the same on every
// side of it:
//   replay    the benchmarks' replay agent, every answer prepared before timing: the least an
//             agent can cost, so the table shows the exporter's own cost at its largest share;
//   embedded  the simulated agent in process (what an exporter without a daemon talks to), on a
//             generated host of the same shape, its clock fixed;
//   zxagentd  the daemon serving the same host on a unix socket (when built beside it), up to
//             the 1,024-circuit host unless --daemon-all is given.
// --agents=replay,embedded,zxagentd picks tables; --rounds=N the rounds after the warm-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

#include "collect.h"
#include "exposition.h"
#include "gzip.h"
#include "http.h"
#include "replay_agent.h"
#include "scraper.h"

namespace {

using Clock = std::chrono::steady_clock;

// The floor: a collection's agent calls (the sweep the collector makes, with its options),
// records dropped.
class Drop final : public zxmgm::SweepSink {
 public:
  void OnCard(const zxmgm::SweepCard& c) override { sink += c.info.GetdwInfo1(); }
  void OnPort(const zxmgm::SweepPort& p) override { sink += p.stat.dwStat2; }
  void OnCircuit(const zxmgm::SweepCircuit& c) override {
    sink += static_cast<std::uint32_t>(c.stat.GetBytes_sent());
  }
  std::uint64_t sink = 0;
};

std::uint64_t Floor() {
  Drop drop;
  zxmgm::SweepOptions options;
  options.portSummaries = false;  // as the collector asks
  if (!zxmgm::Sweep(drop, options).GetBool()) return 0;
  return drop.sink;
}

// GET /metrics on a fresh connection, the answer read into one reused buffer and dropped, so
// that the client adds as little as it can; returns the bytes received.
std::size_t RawGet(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t received = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static const char kRequest[] =
        "GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (::send(fd, kRequest, sizeof kRequest - 1, 0) == static_cast<ssize_t>(sizeof kRequest - 1)) {
      static std::vector<char> buffer(1 << 20);
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return received;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double Seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The replay agent behind the agent interface, so that it is installed like any other.
class ReplayAdapter final : public zxcomm::Agent {
 public:
  std::uint32_t Open() override { return zxbench::Replay().Open(); }
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    return zxbench::Replay().Command(handle, command, request, requestLength, response,
                                     responseLength, returnedLength);
  }
  std::uint32_t Close(std::uint32_t handle) override { return zxbench::Replay().Close(handle); }
  std::uint32_t NameRef(const char16_t* text) override { return zxbench::Replay().NameRef(text); }
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) override {
    return zxbench::Replay().NameText(nameRef, buffer, capacity);
  }
};

// The simulated agent's host of the replay agent's shape: odd ports frame relay with the same
// DLCIs, even ports of a protocol the library does not serve; every circuit with traffic, so
// that the counters have the digits of a host that has run for a while.
std::string SimHostJson(const zxbench::HostShape& shape) {
  std::string s = "{\"uptime\": 86400, \"cards\": [";
  for (std::uint32_t c = 1; c <= shape.cards; ++c) {
    s += fmt::format("{}{{\"card\": {}, \"ports\": [", c > 1 ? "," : "", c);
    for (std::uint32_t p = 1; p <= shape.portsPerCard; ++p) {
      if (p > 1) s += ',';
      if (!shape.IsFrameRelay(p)) {
        s += fmt::format("{{\"port\": {}, \"protocol\": 200}}", p);
        continue;
      }
      s += fmt::format("{{\"port\": {}, \"protocol\": 1, \"dlcis\": [", p);
      for (std::uint32_t k = 0; k < shape.circuitsPerFrPort; ++k) {
        s += fmt::format(
            "{}{{\"dlci\": {}, \"status\": \"active\", \"cir\": 512, \"bc\": 512, "
            "\"be\": 256, \"created\": 120, \"changed\": 3720, \"traffic\": "
            "{{\"frames_out\": {}, \"frames_in\": 198.5, \"bytes_out\": 52000, "
            "\"bytes_in\": 48800, \"becn\": 0.05, \"fecn\": 0.02}}}}",
            k > 0 ? "," : "", zxbench::DlciOf(k), 100 + k);
      }
      s += "]}";
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

#ifdef ZXAGENTD_PATH
// A daemon serving host on socket, its clock fixed like the embedded agent's; 0 if it did not
// come up.
pid_t StartDaemon(const std::string& socket, const std::string& host) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::setenv("ZXMGM_SIM_CLOCK", "90000", 1);
    const char* argv[] = {ZXAGENTD_PATH,  "--foreground", "--socket",
                          socket.c_str(), "--log-level",  "error",
                          "--host",       host.c_str(),   nullptr};
    ::execv(ZXAGENTD_PATH, const_cast<char* const*>(argv));
    std::_Exit(127);
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(socket) ? pid : 0;
}

bool StopDaemon(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

constexpr zxbench::HostShape kHosts[] = {
    {.cards = 1, .portsPerCard = 4, .circuitsPerFrPort = 16},
    {.cards = 4, .portsPerCard = 8, .circuitsPerFrPort = 64},
    {.cards = 8, .portsPerCard = 16, .circuitsPerFrPort = 128},
    {.cards = 10, .portsPerCard = 20, .circuitsPerFrPort = 128},
    {.cards = 16, .portsPerCard = 32, .circuitsPerFrPort = 255}};

// One table: for each host, the agent that install() puts in place (null: none, the table
// stops), then the floor, scrape, format and http rounds over it. False when a scrape failed.
using Installer = std::function<std::shared_ptr<zxcomm::Agent>(const zxbench::HostShape&)>;

bool Table(const char* name, int rounds, const Installer& install,
           std::uint64_t maxCircuits = ~std::uint64_t{0}) {
  std::printf("\nagent: %s\n", name);
  std::printf("%-12s %9s %10s %10s %10s %10s %10s %7s %7s %12s %10s %10s %9s %8s %9s %9s %9s %7s "
              "%7s\n",
              "host", "circuits", "floor ms", "scrape ms", "collect ms", "format ms", "http ms",
              "scrape", "http", "bytes", "B/circuit", "circ B/c", "gzip ms", "gz B/c", "gz us/c",
              "om ms", "om fmt ms", "om", "om fmt");
  bool ok = true;
  for (const auto& host : kHosts) {
    if (host.Circuits() > maxCircuits) break;
    const std::shared_ptr<zxcomm::Agent> agent = install(host);
    if (!agent) return false;
    zxcomm::ScopedAgent installed(*agent);
    zxexp::Collector collector;
    zxexp::Scraper scraper(collector);
    zxexp::HttpServer server(scraper, std::chrono::seconds(120));
    if (const std::string why = server.Bind("127.0.0.1", 0); !why.empty()) {
      std::fprintf(stderr, "cannot listen: %s\n", why.c_str());
      return false;
    }
    std::thread serving([&] { server.Serve(); });

    std::string text, formatted;
    std::vector<double> floor, scrape, collect, format, http, gzip, omScrape, omFormat;
    std::size_t gzipped = 0;
    std::uint64_t sink = 0;
    for (int r = 0; r < rounds + 1; ++r) {
      const double f = Seconds([&] { sink += Floor(); });
      zxexp::Text scraped;
      const double s = Seconds([&] { scraped = scraper.Scrape(std::chrono::seconds(120)); });
      text = scraped->Joined();
      scraped.reset();
      // The same in OpenMetrics, as Prometheus asks for it.
      const double o = Seconds([&] {
        scraped = scraper.Scrape(std::chrono::seconds(120), zxexp::Dialect::kOpenMetrics);
      });
      scraped.reset();
      std::size_t served = 0;
      const double h = Seconds([&] { served = RawGet(server.Port()); });
      if (served < text.size() || text.find("zxmgm_scrape_timeout 0\n") == std::string::npos ||
          text.find("zxmgm_up 1\n") == std::string::npos) {
        std::fprintf(stderr, "a scrape failed or timed out\n");
        ok = false;
      }
      // The formatting alone, of a sample collected apart (the collector widens on).
      zxexp::Progress progress;
      const double c =
          Seconds([&] { collector.Collect(progress, Clock::now() + std::chrono::seconds(120)); });
      const double x = Seconds([&] {
        formatted.clear();
        zxexp::Format(progress.sample, {}, formatted);
      });
      const double xo = Seconds([&] {
        formatted.clear();
        zxexp::Format(progress.sample, {}, formatted, zxexp::Dialect::kOpenMetrics);
      });
      const double z = Seconds([&] { gzipped = zxexp::Gzip({std::string_view(text)}).size(); });
      if (r == 0) continue;  // the first round warms the heap and the answer tables
      omScrape.push_back(o);
      omFormat.push_back(xo);
      gzip.push_back(z);
      floor.push_back(f);
      scrape.push_back(s);
      collect.push_back(c);
      format.push_back(x);
      http.push_back(h);
    }
    server.Stop();
    serving.join();

    std::size_t circuitBytes = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::size_t next = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(at, 14, "zxmgm_circuit_") == 0) circuitBytes += next - at;
      at = next;
    }
    const double circuits = static_cast<double>(host.Circuits());
    const double f = Median(floor), s = Median(scrape), c = Median(collect), x = Median(format),
                 h = Median(http), z = Median(gzip), o = Median(omScrape), xo = Median(omFormat);
    std::printf(
        "%-12s %9llu %10.2f %10.2f %10.2f %10.2f %10.2f %6.2fx %6.2fx %12zu %10.0f %10.0f %9.2f "
        "%8.1f %9.2f %9.2f %9.2f %6.2fx %6.2fx\n",
        fmt::format("{}x{}x{}", host.cards, host.portsPerCard, host.circuitsPerFrPort).c_str(),
        static_cast<unsigned long long>(host.Circuits()), f * 1e3, s * 1e3, c * 1e3, x * 1e3,
        h * 1e3, s / f, h / f, text.size(), text.size() / circuits, circuitBytes / circuits,
        z * 1e3, gzipped / circuits, z * 1e6 / circuits, o * 1e3, xo * 1e3, o / s, xo / x);
    std::fflush(stdout);
    if (sink == 1) std::printf(" ");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  // The daemon answers each call over its socket: the largest hosts take seconds per round
  // there, so they are measured on request only.
  std::uint64_t daemonCircuits = 1024;
  std::string agents;  // --agents=replay,embedded,zxagentd: these tables only
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strcmp(argv[i], "--daemon-all") == 0) daemonCircuits = ~std::uint64_t{0};
    if (std::strncmp(argv[i], "--agents=", 9) == 0) agents = argv[i] + 9;
  }
  auto wanted = [&](std::string_view name) {
    return agents.empty() || std::string_view(agents).find(name) != std::string_view::npos;
  };
  bool ok = true;
  if (wanted("replay")) {
    ok &= Table("replay", rounds, [](const zxbench::HostShape& host) {
      zxbench::Replay().LoadHost(host);
      return std::make_shared<ReplayAdapter>();
    });
    zxbench::Replay().Clear();
  }

  if (wanted("embedded")) {
    ok &= Table("embedded", rounds,
                [](const zxbench::HostShape& host) -> std::shared_ptr<zxcomm::Agent> {
                  zxsim::HostLoad load = zxsim::TryParseHost(SimHostJson(host), "bench.json");
                  if (!load) {
                    std::fprintf(stderr, "host refused: %s\n", load.error.c_str());
                    return nullptr;
                  }
                  return std::make_shared<zxsim::SimAgent>(
                      load.host, std::make_unique<zxsim::ManualClock>(90000));
                });
  }

#ifdef ZXAGENTD_PATH
  if (!wanted("zxagentd")) return ok ? 0 : 1;
  char dir[] = "/tmp/zxmgm-exporter-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  pid_t daemon = 0;
  int n = 0;
  ok &= Table(
      "zxagentd", rounds,
      [&](const zxbench::HostShape& host) -> std::shared_ptr<zxcomm::Agent> {
        if (daemon != 0 && !StopDaemon(daemon)) return nullptr;
        const std::string base = fmt::format("{}/host{}", dir, n++);
        std::ofstream(base + ".json") << SimHostJson(host);
        daemon = StartDaemon(base + ".sock", base + ".json");
        if (daemon == 0) {
          std::fprintf(stderr, "zxagentd did not start\n");
          return nullptr;
        }
        return zxcomm::MakeUnixAgent(base + ".sock", std::chrono::seconds(60));
      },
      daemonCircuits);
  if (daemon != 0 && !StopDaemon(daemon)) ok = false;
#else
  (void)daemonCircuits;
  std::filesystem::remove_all(dir);
#endif
  return ok ? 0 : 1;
}
