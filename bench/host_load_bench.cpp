// How loading a host description grows with its size: generated descriptions of 10^3, 10^4
// and 10^5 cards, ports on one card, traces and events, parsed and checked by the loader.
// Per entry: the time, the peak heap while loading, and the bytes of the description. Growth
// is linear when the per-entry figures stay flat from row to row.
#include <zxsim/sim.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Heap accounting: every block carries its size in a 16-byte header.
std::size_t g_live = 0;
std::size_t g_peak = 0;

void* Allocate(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  g_live += size;
  if (g_live > g_peak) g_peak = g_live;
  return static_cast<char*>(p) + 16;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - 16;
  g_live -= *static_cast<std::size_t*>(block);
  std::free(block);
}

// Cases whose description was refused; any makes the run fail once every case has run.
int g_failures = 0;

enum class Shape { kCards, kPorts, kTraces, kEvents };

std::string Describe(Shape shape, int n) {
  std::string text = R"({"cards": [)";
  if (shape == Shape::kCards) {
    for (int i = 0; i < n; ++i) {
      if (i) text += ",";
      text += R"({"card": )";
      text += std::to_string(i) + R"(, "ports": [{"port": 1, "protocol": 0}]})";
    }
  } else {
    text += R"({"card": 1, "ports": [)";
    const int ports = shape == Shape::kPorts ? n : 1;
    for (int i = 0; i < ports; ++i) {
      if (i) text += ",";
      text += R"({"port": )";
      text += std::to_string(i) + R"(, "protocol": 1})";
    }
    text += "]}";
  }
  text += "]";
  if (shape == Shape::kTraces) {
    text += R"(, "traces": [)";
    for (int i = 0; i < n; ++i) {
      if (i) text += ",";
      text += R"({"card": 1, "port": 0, "name": "trace)";
      text += std::to_string(i) + R"(", "params": [1]})";
    }
    text += "]";
  }
  if (shape == Shape::kEvents) {
    text += R"(, "events": [)";
    for (int i = 0; i < n; ++i) {
      if (i) text += ",";
      text += R"({"at": )";
      text += std::to_string(i) + R"(, "card": 1, "port": 0, "jump": {"bytes_out": 1000}})";
    }
    text += "]";
  }
  return text + "}";
}

void Load(benchmark::State& state, Shape shape) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = Describe(shape, n);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live;
    g_peak = g_live;
    zxsim::HostLoad load = zxsim::TryParseHost(text, "bench.json");
    if (!load.host) {
      ++g_failures;
      std::fprintf(stderr, "host bench: %s\n", load.error.c_str());
      state.SkipWithError(load.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(load.host.get());
    peak = g_peak - before;
  }
  state.counters["entries"] = n;
  // Seconds per entry (shown with an SI prefix: 1.2u is 1.2 µs).
  state.counters["time_per_entry"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_bytes_per_entry"] = static_cast<double>(peak) / n;
  state.counters["text_bytes_per_entry"] = static_cast<double>(text.size()) / n;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(Load, cards, Shape::kCards)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, ports, Shape::kPorts)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, traces, Shape::kTraces)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, events, Shape::kEvents)->Apply(Sizes);

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failures == 0 ? 0 : 1;
}
