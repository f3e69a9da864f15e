// The subagent's refresh against its floor: the library's sweep with the same options (one
// handle; per port its statistics and frame relay listing, per circuit its statistics) with
// nothing built from its records. The agent replays answers recorded once from the simulated agent
// at a fixed clock, so that answering costs a lookup and a copy on both sides.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

#include "snapshot.h"

namespace {

// C cards of P ports; odd ports run frame relay with K circuits, the others are plain.
std::string HostJson(int cards, int ports, int circuits) {
  std::string j = R"({"uptime": 86400, "cards": [)";
  for (int c = 1; c <= cards; ++c) {
    if (c > 1) j += ',';
    j += R"({"card": )";
    j += std::to_string(c);
    j += R"(, "ports": [)";
    for (int p = 1; p <= ports; ++p) {
      const bool fr = p % 2 == 1;
      if (p > 1) j += ',';
      j += R"({"port": )";
      j += std::to_string(p);
      j += fr ? R"(, "protocol": 1)" : R"(, "protocol": 0)";
      j += R"(, "traffic": {"frames_out": 400, "bytes_out": 90000})";
      if (fr) {
        j += R"(, "dlcis": [)";
        for (int d = 0; d < circuits; ++d) {
          if (d > 0) j += ',';
          j += R"({"dlci": )";
          j += std::to_string(16 + d);
          j += d % 7 == 0 ? R"(, "status": "inactive")" : R"(, "status": "active")";
          j +=
              R"(, "cir": 64000, "bc": 64000, "be": 32000, "traffic": {"frames_out": 10, )"
              R"("frames_in": 9, "bytes_out": 2500, "bytes_in": 2400, "becn": 0.1, "fecn": 0.05}})";
        }
        j += ']';
      }
      j += '}';
    }
    j += "]}";
  }
  j += "]}";
  return j;
}

// Answers what the inner agent answered to the same command, request and buffer size.
class MemoAgent final : public zxcomm::Agent {
 public:
  explicit MemoAgent(zxcomm::Agent& inner) : inner_(inner) {}
  std::uint32_t Open() override { return 1; }
  std::uint32_t Close(std::uint32_t) override { return 0; }
  std::uint32_t NameRef(const char16_t* text) override { return inner_.NameRef(text); }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    return inner_.NameText(ref, buffer, capacity);
  }
  std::uint32_t Command(std::uint32_t, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    std::string key(reinterpret_cast<const char*>(&command), sizeof command);
    key.append(reinterpret_cast<const char*>(&responseLength), sizeof responseLength);
    if (request != nullptr) key.append(static_cast<const char*>(request), requestLength);
    auto it = answers_.find(key);
    if (it == answers_.end()) {
      Answer a;
      a.bytes.resize(responseLength);
      const std::uint32_t handle = inner_.Open();
      a.status = inner_.Command(handle, command, request, requestLength, a.bytes.data(),
                                responseLength, &a.returned);
      inner_.Close(handle);
      it = answers_.emplace(std::move(key), std::move(a)).first;
    }
    const Answer& a = it->second;
    if (responseLength > 0) std::memcpy(response, a.bytes.data(), responseLength);
    if (returnedLength != nullptr) *returnedLength = a.returned;
    return a.status;
  }

 private:
  struct Answer {
    std::uint32_t status = 0, returned = 0;
    std::vector<std::uint8_t> bytes;
  };
  zxcomm::Agent& inner_;
  std::map<std::string, Answer> answers_;
};

// The library's sweep with the refresh's options, keeping nothing but a count of circuits.
std::size_t Floor() {
  struct Count final : zxmgm::SweepSink {
    std::size_t circuits = 0;
    void OnCircuit(const zxmgm::SweepCircuit& c) override { circuits += c.hasStat ? 1 : 0; }
  } sink;
  zxmgm::SweepOptions how;
  benchmark::DoNotOptimize(zxmgm::Sweep(sink, how));
  return sink.circuits;
}

using Clock = std::chrono::steady_clock;

bool failed = false;  // a case whose refresh and floor disagree fails the run

void Refresh(benchmark::State& state) {
  const int cards = static_cast<int>(state.range(0)), ports = static_cast<int>(state.range(1)),
            circuits = static_cast<int>(state.range(2));
  zxsim::SimAgent sim(zxsim::ParseHost(HostJson(cards, ports, circuits), "bench.json"),
                      std::make_unique<zxsim::ManualClock>(1000));
  MemoAgent agent(sim);
  zxcomm::ScopedAgent installed(agent);
  zxsnmp::Snapshot snapshot;
  zxsnmp::SweepOptions options;
  // Records every answer once, and checks that the refresh builds a row per circuit.
  const std::size_t floorCircuits = Floor();
  zxsnmp::ReadHost(options, snapshot);
  options.expectedCircuits = snapshot.circuits.size();  // as the subagent passes the last count
  if (snapshot.circuits.size() != floorCircuits || floorCircuits == 0) {
    state.SkipWithError("the refresh and the floor saw different circuits");
    failed = true;
    return;
  }
  double refreshNs = 0, floorNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(Floor());
    const auto t1 = Clock::now();
    zxsnmp::Snapshot next;
    benchmark::DoNotOptimize(zxsnmp::ReadHost(options, next).ok);
    const auto t2 = Clock::now();
    floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    refreshNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["circuits"] = static_cast<double>(floorCircuits);
  state.counters["refresh_ms"] = refreshNs / n / 1e6;
  state.counters["floor_ms"] = floorNs / n / 1e6;
  state.counters["ratio"] = refreshNs / floorNs;
}

BENCHMARK(Refresh)
    ->Args({1, 4, 5})
    ->Args({4, 8, 60})
    ->Args({16, 32, 255})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef ZXAGENTD_PATH
// The refresh over zxagentd beside the same refresh on the simulated agent in this process,
// the same host and a clock that stands still: what the socket costs a refresh. Pin the run to
// one core (taskset): the daemon it starts inherits it.
class Daemon {
 public:
  Daemon(int cards, int ports, int circuits) {
    char dir[] = "/tmp/zxmgm-snmp-bench-XXXXXX";
    dir_ = ::mkdtemp(dir);
    host_ = dir_ + "/host.json";
    socket_ = dir_ + "/agent.sock";
    std::ofstream(host_) << HostJson(cards, ports, circuits);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("ZXMGM_SIM_CLOCK", "1000", 1);
      const char* argv[] = {ZXAGENTD_PATH, "--foreground", "--socket", socket_.c_str(), "--host",
                            host_.c_str(), "--log-level",  "error",    nullptr};
      ::execv(ZXAGENTD_PATH, const_cast<char* const*>(argv));
      std::_Exit(127);
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_, host_, socket_;
  pid_t pid_ = -1;
};

// range(3): 0 the simulated agent in this process, 1 zxagentd.
void RefreshOverAgent(benchmark::State& state) {
  const int cards = static_cast<int>(state.range(0)), ports = static_cast<int>(state.range(1)),
            circuits = static_cast<int>(state.range(2));
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<zxcomm::Agent> agent;
  if (state.range(3) == 0) {
    agent = std::make_unique<zxsim::SimAgent>(
        zxsim::ParseHost(HostJson(cards, ports, circuits), "bench.json"),
        std::make_unique<zxsim::ManualClock>(1000));
  } else {
    daemon = std::make_unique<Daemon>(cards, ports, circuits);
    agent = zxcomm::MakeUnixAgent(daemon->socket(), std::chrono::seconds(30));
  }
  zxcomm::ScopedAgent installed(*agent);
  zxsnmp::SweepOptions options;
  zxsnmp::Snapshot first;
  zxsnmp::ReadHost(options, first);
  options.expectedCircuits = first.circuits.size();
  if (first.circuits.size() != static_cast<std::size_t>(cards * ((ports + 1) / 2) * circuits)) {
    state.SkipWithError("the refresh missed circuits");
    failed = true;
    return;
  }
  for (auto _ : state) {
    zxsnmp::Snapshot next;
    benchmark::DoNotOptimize(zxsnmp::ReadHost(options, next).ok);
  }
  state.counters["circuits"] = static_cast<double>(first.circuits.size());
}

BENCHMARK(RefreshOverAgent)
    ->Args({10, 20, 128, 0})
    ->Args({10, 20, 128, 1})
    ->Args({16, 32, 255, 0})
    ->Args({16, 32, 255, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
