// What a scrape costs over the library calls it has to make: for hosts up to the largest
// benchmark host, the median time of
//   floor   the same library calls as a collection (discovery, every card's summary, every
//           port's summary and statistics, every frame relay port's status list and every
//           circuit's statistics), results dropped: no widening, formatting or serving;
//   scrape  Scraper::Scrape, the collection with widening and the exposition text;
//   http    GET /metrics over loopback from the exporter's HTTP server, read by a client that
//           drops what it reads;
// and the exposition's bytes per circuit. The agent is the benchmarks' replay agent: every
// answer prepared before timing, so the agent's cost is the same on every side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zxmgm/zxmgm.h>

#include "collect.h"
#include "http.h"
#include "replay_agent.h"
#include "scraper.h"

namespace {

using Clock = std::chrono::steady_clock;

// The floor: a collection's library calls, nothing kept.
std::uint64_t Floor() {
  std::uint64_t sink = 0;
  CzxMgmServer server;
  if (!server.Init().GetBool()) return 0;
  for (auto& card : server.GetcardList()) {
    CzxMgmCardInfo info;
    sink += card.GetInfo(info).GetdwCode() + info.GetdwInfo1();
  }
  for (auto& card : server.GetcardList()) {
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    if (!card.GetPortList(&ports).GetBool()) continue;
    for (auto& port : *ports) {
      CzxMgmProtocol* protocol = nullptr;
      port.GetProtocol(&protocol);
      CzxMgmPortInfo info;
      sink += port.GetInfo(info).GetdwCode() + info.GetdwInfo3();
      CzxMgmPortStat stat;
      sink += port.GetStat(stat).GetdwCode() + stat.dwStat2;
      auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol);
      if (fr == nullptr) continue;
      CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> briefs;
      sink += fr->GetDlciStatusList(briefs).GetdwCode() + briefs.GetCount();
      CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* circuits = nullptr;
      if (!fr->GetDlciList(&circuits).GetBool()) continue;
      for (auto& circuit : *circuits) {
        CzxMgmDLCIStat s;
        sink +=
            circuit.GetCircuitEntry(s).GetdwCode() + static_cast<std::uint32_t>(s.GetBytes_sent());
      }
    }
  }
  return sink;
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  const zxbench::HostShape hosts[] = {{.cards = 1, .portsPerCard = 4, .circuitsPerFrPort = 16},
                                      {.cards = 4, .portsPerCard = 8, .circuitsPerFrPort = 64},
                                      {.cards = 8, .portsPerCard = 16, .circuitsPerFrPort = 128},
                                      {.cards = 16, .portsPerCard = 32, .circuitsPerFrPort = 255}};
  std::printf("%-12s %9s %10s %10s %10s %7s %7s %12s %10s %10s\n", "host", "circuits", "floor ms",
              "scrape ms", "http ms", "scrape", "http", "bytes", "B/circuit", "circ B/c");
  int rc = 0;
  for (const auto& host : hosts) {
    zxbench::Replay().LoadHost(host);
    zxexp::Collector collector;
    zxexp::Scraper scraper(collector);
    zxexp::HttpServer server(scraper, std::chrono::seconds(120));
    if (const std::string why = server.Bind("127.0.0.1", 0); !why.empty()) {
      std::fprintf(stderr, "cannot listen: %s\n", why.c_str());
      return 1;
    }
    std::thread serving([&] { server.Serve(); });

    std::string text;
    std::vector<double> floor, scrape, http;
    std::uint64_t sink = 0;
    for (int r = 0; r < rounds + 1; ++r) {
      const double f = Seconds([&] { sink += Floor(); });
      zxexp::Text scraped;
      const double s = Seconds([&] { scraped = scraper.Scrape(std::chrono::seconds(120)); });
      text = *scraped;
      scraped.reset();
      std::size_t served = 0;
      const double h = Seconds([&] { served = RawGet(server.Port()); });
      if (served < text.size() || text.find("zxmgm_scrape_timeout 0\n") == std::string::npos) {
        std::fprintf(stderr, "a scrape failed or timed out\n");
        rc = 1;
      }
      if (r == 0) continue;  // the first round warms the heap and the answer tables
      floor.push_back(f);
      scrape.push_back(s);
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
    const double f = Median(floor), s = Median(scrape), h = Median(http);
    std::printf(
        "%-12s %9llu %10.2f %10.2f %10.2f %6.2fx %6.2fx %12zu %10.0f %10.0f\n",
        fmt::format("{}x{}x{}", host.cards, host.portsPerCard, host.circuitsPerFrPort).c_str(),
        static_cast<unsigned long long>(host.Circuits()), f * 1e3, s * 1e3, h * 1e3, s / f, h / f,
        text.size(), text.size() / circuits, circuitBytes / circuits);
    if (sink == 1) std::printf(" ");
  }
  return rc;
}
