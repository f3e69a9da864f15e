// What the daemon costs over the socket itself. The floor is a bare ping-pong on a Unix socket
// that carries the bytes of one command (the command frame out, the answer frame back) with no
// agent behind it; the daemon's cases send the same command through the unix: transport. Each
// case reports the round trip's median and 99th percentile (p50_us, p99_us, per client,
// averaged over the clients) and the commands per second of all clients together. Discovery
// and a full sweep of the largest host are timed over the daemon and on the simulated agent in
// this process, side by side. A case that fails makes the run exit 1.
//
// usage: zxagentd_bench [benchmark options]   (starts its own daemons in a temporary directory)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

#include "agent_frame.h"
#include <zxmgm/zxcomm_protocol.h>

namespace {

namespace fr = zxcomm::frame;
using Clock = std::chrono::steady_clock;

// The command measured: a port's statistics.
constexpr std::uint32_t kPortStat = zxcomm::kCmdPortStat;
constexpr std::uint32_t kRequestBytes = zxcomm::port_request::kSize;
constexpr std::uint32_t kAnswerBytes = zxcomm::port_stat::kSize;
static_assert(zxcomm::RequestSize(kPortStat) == kRequestBytes);
constexpr std::size_t kCommandFrame = fr::kHeaderSize + fr::kCommandHead + kRequestBytes;
constexpr std::size_t kAnswerFrame = fr::kHeaderSize + fr::kAnswerHead + kAnswerBytes;

// The largest host of the library's benchmarks: 16 cards of 32 frame relay ports with 255
// circuits each.
constexpr int kCards = 16, kPorts = 32, kCircuits = 255;

std::filesystem::path g_dir;
std::string g_smallSocket, g_largeSocket, g_floorSocket, g_largeHost;
// The 12,800-circuit host of the exporter's and the subagent's benchmarks: 10 cards of 20 ports,
// the odd ports frame relay with 128 circuits each.
constexpr int kMidCards = 10, kMidPorts = 20, kMidCircuits = 128;
constexpr int kMidTotal = kMidCards * (kMidPorts / 2) * kMidCircuits;
std::string g_midSocket, g_midHost;
std::vector<pid_t> g_daemons;
std::atomic<bool> g_failed{false};

// Marks the case failed: the run goes on with the other cases and exits 1 at its end.
void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

// The request of kPortStat for card 1, port 1.
struct PortRequest {
  std::uint8_t bytes[kRequestBytes] = {};
  PortRequest() {
    zxcomm::StoreU32(bytes + zxcomm::port_request::kCard, 1);
    zxcomm::StoreU32(bytes + zxcomm::port_request::kPort, 1);
  }
};

// cards x ports, every port frame relay with circuits circuits (or the odd ports only).
std::string HostJson(int cards, int ports, int circuits, bool oddOnly) {
  std::string s = "{\"uptime\": 1000, \"cards\": [";
  for (int c = 1; c <= cards; ++c) {
    if (c > 1) s += ',';
    s += "{\"card\": ";
    s += std::to_string(c);
    s += ", \"ports\": [";
    for (int p = 1; p <= ports; ++p) {
      if (p > 1) s += ',';
      s += "{\"port\": ";
      s += std::to_string(p);
      if (oddOnly && p % 2 == 0) {
        s += ", \"protocol\": 0}";
        continue;
      }
      s += ", \"protocol\": 1, \"dlcis\": [";
      for (int d = 0; d < circuits; ++d) {
        if (d > 0) s += ',';
        s += "{\"dlci\": ";
        s += std::to_string(16 + d);
        s += '}';
      }
      s += "]}";
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

pid_t StartDaemon(const std::string& socket, const std::string& host) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    std::vector<const char*> argv = {ZXAGENTD_PATH,  "--foreground", "--socket",
                                     socket.c_str(), "--log-level",  "error"};
    if (!host.empty()) {
      argv.push_back("--host");
      argv.push_back(host.c_str());
    }
    argv.push_back(nullptr);
    ::execv(ZXAGENTD_PATH, const_cast<char* const*>(argv.data()));
    std::_Exit(127);
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The floor's server: per connection a thread that reads one command frame's bytes and sends
// one answer frame's bytes back, nothing else.
void FloorServer(int listenFd) {
  for (;;) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      std::uint8_t in[kCommandFrame];
      std::uint8_t out[kAnswerFrame] = {};
      while (ReadExactly(fd, in, sizeof in)) {
        if (::send(fd, out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out)) break;
      }
      ::close(fd);
    }).detach();
  }
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)],
                                                benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_Floor(benchmark::State& state) {
  const int fd = Connect(g_floorSocket);
  if (fd < 0) {
    Fail(state, "no floor server");
    return;
  }
  std::uint8_t out[kCommandFrame] = {};
  std::uint8_t in[kAnswerFrame];
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (::send(fd, out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out) ||
        !ReadExactly(fd, in, sizeof in)) {
      Fail(state, "floor connection broke");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  Percentiles(state, us);
}

void BM_Daemon(benchmark::State& state) {
  auto agent = zxcomm::MakeUnixAgent(g_smallSocket, std::chrono::seconds(30));
  const std::uint32_t handle = agent->Open();
  if (handle == 0) {
    Fail(state, "no daemon");
    return;
  }
  const PortRequest request;
  std::uint8_t response[kAnswerBytes];
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    std::uint32_t returned = 0;
    const auto t0 = Clock::now();
    const std::uint32_t status = agent->Command(handle, kPortStat, request.bytes, kRequestBytes,
                                                response, kAnswerBytes, &returned);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (status != 0 || returned != kAnswerBytes) {
      Fail(state, "the command failed");
      break;
    }
  }
  agent->Close(handle);
  Percentiles(state, us);
}

void BM_Embedded(benchmark::State& state) {
  zxsim::SimAgent agent(zxsim::DefaultHost(), std::make_unique<zxsim::SystemClock>());
  const std::uint32_t handle = agent.Open();
  const PortRequest request;
  std::uint8_t response[kAnswerBytes];
  for (auto _ : state) {
    std::uint32_t returned = 0;
    const std::uint32_t status = agent.Command(handle, kPortStat, request.bytes, kRequestBytes,
                                               response, kAnswerBytes, &returned);
    benchmark::DoNotOptimize(response);
    if (status != zxcomm::kStatusOk || returned != kAnswerBytes) {
      Fail(state, "the command failed");
      break;
    }
  }
  agent.Close(handle);
  state.SetItemsProcessed(state.iterations());
}

// Discovery of the largest host: CzxMgmServer::Init with every command over the socket, or to
// the simulated agent in this process.
void Discover(benchmark::State& state, zxcomm::Agent& agent) {
  zxcomm::ScopedAgent installed(agent);
  for (auto _ : state) {
    CzxMgmServer server;
    if (server.Init().GetdwCode() != 0) {
      Fail(state, "discovery failed");
      break;
    }
  }
  state.counters["circuits"] = kCards * kPorts * kCircuits;
}

void BM_DiscoveryDaemon(benchmark::State& state) {
  auto agent = zxcomm::MakeUnixAgent(g_largeSocket, std::chrono::seconds(30));
  Discover(state, *agent);
}

void BM_DiscoveryEmbedded(benchmark::State& state) {
  zxsim::SimAgent agent(zxsim::TryLoadHostFile(g_largeHost).host,
                        std::make_unique<zxsim::SystemClock>());
  Discover(state, agent);
}

// A full sweep of the largest host: every card, port, frame relay listing and circuit with
// its statistics, as the exporter's collection reads it.
class CountingSink : public zxmgm::SweepSink {
 public:
  void OnCircuit(const zxmgm::SweepCircuit& circuit) override { circuits += circuit.hasStat; }
  void OnFailure(const zxmgm::SweepFailure&) override { ++failures; }
  std::size_t circuits = 0;
  std::size_t failures = 0;
};

// state.range(0): 0 the largest host, 1 the 12,800-circuit host.
void FullSweep(benchmark::State& state, zxcomm::Agent& agent) {
  const std::size_t expected =
      state.range(0) == 0 ? static_cast<std::size_t>(kCards * kPorts * kCircuits) : kMidTotal;
  zxcomm::ScopedAgent installed(agent);
  for (auto _ : state) {
    CountingSink sink;
    const CzxMgmRetVal result = zxmgm::Sweep(sink);
    if (result.GetdwCode() != 0 || sink.failures != 0 || sink.circuits != expected) {
      Fail(state, "the sweep failed or missed circuits");
      break;
    }
  }
  state.counters["circuits"] = static_cast<double>(expected);
}

void BM_SweepDaemon(benchmark::State& state) {
  auto agent = zxcomm::MakeUnixAgent(state.range(0) == 0 ? g_largeSocket : g_midSocket,
                                     std::chrono::seconds(30));
  FullSweep(state, *agent);
}

void BM_SweepEmbedded(benchmark::State& state) {
  zxsim::SimAgent agent(zxsim::TryLoadHostFile(state.range(0) == 0 ? g_largeHost : g_midHost).host,
                        std::make_unique<zxsim::SystemClock>());
  FullSweep(state, agent);
}

BENCHMARK(BM_Floor)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();
BENCHMARK(BM_Daemon)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();
BENCHMARK(BM_Embedded);
BENCHMARK(BM_DiscoveryDaemon)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoveryEmbedded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepDaemon)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepEmbedded)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  char dir[] = "/tmp/zxagentd-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  g_smallSocket = (g_dir / "small" / "agent.sock").string();
  g_largeSocket = (g_dir / "large" / "agent.sock").string();
  g_floorSocket = (g_dir / "floor.sock").string();
  g_largeHost = (g_dir / "largest.json").string();
  std::ofstream(g_largeHost) << HostJson(kCards, kPorts, kCircuits, false);
  g_midSocket = (g_dir / "mid" / "agent.sock").string();
  g_midHost = (g_dir / "mid.json").string();
  std::ofstream(g_midHost) << HostJson(kMidCards, kMidPorts, kMidCircuits, true);

  const int floorFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, g_floorSocket.c_str(), sizeof a.sun_path - 1);
  if (::bind(floorFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(floorFd, 128) != 0) {
    std::perror("floor socket");
    return 1;
  }
  std::thread(FloorServer, floorFd).detach();
  g_daemons.push_back(StartDaemon(g_smallSocket, ""));
  g_daemons.push_back(StartDaemon(g_largeSocket, g_largeHost));
  g_daemons.push_back(StartDaemon(g_midSocket, g_midHost));

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  int rc = 0;
  for (pid_t pid : g_daemons) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  if (g_failed) {
    std::fprintf(stderr, "zxagentd_bench: a case failed\n");
    rc = 1;
  }
  ::shutdown(floorFd, SHUT_RDWR);
  ::close(floorFd);
  std::filesystem::remove_all(g_dir);
  return rc;
}
