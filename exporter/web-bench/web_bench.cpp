// What the web view adds to the exporter, without HTTP or agent: recording one collection of
// the benchmark's largest host (65,280 circuits) in the history, the API's answer from it, and
// the history's memory per circuit as the allocator counts it.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include "history.h"
#include "web.h"

namespace {

using zxexp::Sample;

// 16 cards x 16 frame relay ports x 255 circuits, as the exporter benchmark's largest host.
Sample Largest() {
  Sample s;
  s.up = true;
  for (std::uint32_t card = 1; card <= 16; ++card) {
    s.cards.push_back({card, 4, 32, 7});
    for (std::uint32_t port = 1; port <= 32; ++port) {
      zxexp::PortSample p;
      p.card = card;
      p.port = port;
      p.hasInfo = p.hasStat = true;
      p.protocol = port % 2 == 1 ? 1 : 200;
      p.age = 1000;
      s.ports.push_back(p);
      if (port % 2 == 0) continue;
      for (std::uint32_t k = 0; k < 255; ++k) {
        zxexp::CircuitSample c;
        c.card = card;
        c.port = port;
        c.dlci = 16 + k;
        c.status = 2;
        c.hasStat = true;
        c.created = 12000;
        s.circuits.push_back(c);
      }
    }
  }
  return s;
}

void Advance(Sample& s) {
  for (auto& c : s.circuits) {
    for (std::size_t i = 0; i < c.counters.size(); ++i) c.counters[i] += 100 * (i + 1);
  }
}

void BM_Record(benchmark::State& state) {
  Sample s = Largest();
  zxexp::History h;
  double t = 0;
  h.Record(s, true, 0, t);
  for (auto _ : state) {
    Advance(s);
    h.Record(s, true, 0, t += 3);
  }
  state.counters["circuits/s"] = benchmark::Counter(static_cast<double>(s.circuits.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Record)->Unit(benchmark::kMillisecond);

void BM_Answer(benchmark::State& state) {
  Sample s = Largest();
  zxexp::WebView web;  // no scraper: answered from the history as it is
  web.OnCollection(s, true);
  Advance(s);
  web.OnCollection(s, true);
  const std::string target = "/api/state?limit=" + std::to_string(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    zxexp::WebAnswer a = web.Answer(target);
    bytes = a.body.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Answer)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// The allocator's bytes in use for a history of the largest host, per circuit.
void BM_MemoryPerCircuit(benchmark::State& state) {
  const Sample s = Largest();
  double perCircuit = 0;
  for (auto _ : state) {
    // Large blocks are mapped on their own: hblkhd counts those.
    auto inUse = [] {
      const struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const std::size_t before = inUse();
    {
      zxexp::History h;
      h.Record(s, true, 0, 0);
      h.Record(s, true, 0, 1);
      perCircuit = static_cast<double>(inUse() - before) / static_cast<double>(s.circuits.size());
    }
  }
  state.counters["bytes/circuit"] = perCircuit;
  state.counters["stated"] = static_cast<double>(zxexp::History::kBytesPerCircuit);
}
BENCHMARK(BM_MemoryPerCircuit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
