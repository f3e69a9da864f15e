// What one collection read from the tree: the cards, the ports with their statistics and the
// circuits with theirs, counters already widened to 64 bits; and the exporter's own figures.
#ifndef ZXMGM_EXPORTER_SAMPLE_H
#define ZXMGM_EXPORTER_SAMPLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zxmgm/health.h>
#include <zxmgm/vocabulary.h>

namespace zxexp {

// The port statistics words and the circuit counters are the vocabulary's
// (zxmgm::kPortStatWords, zxmgm::kCircuitCounters): the samples hold the counters in their order.
inline constexpr std::size_t kPortCounters = zxmgm::kPortStatCounters;
inline constexpr std::size_t kCircuitCounters = zxmgm::kCircuitCounterCount;

struct CardSample {
  std::uint32_t card = 0;
  std::uint32_t info1 = 0;
  std::uint32_t ports = 0;
  std::uint32_t info3 = 0;
};

struct PortSample {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  bool hasInfo = false;
  std::uint32_t protocol = 0;
  std::array<std::uint32_t, 3> info{};  // summary words 1, 3, 4
  bool hasStat = false;
  std::array<std::uint64_t, kPortCounters> counters{};  // in zxmgm::kPortStatWords' order
  std::uint32_t age = 0;                                // word 10
  double start = 0;  // Unix time the counters started, as first told (with hasStat)
};

struct CircuitSample {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
  std::uint16_t status = 0;  // 1 invalid, 2 active, 3 inactive
  bool hasStat = false;
  std::array<std::uint64_t, kCircuitCounters> counters{};
  std::uint16_t committedBurst = 0;
  std::uint16_t excessBurst = 0;
  std::uint16_t throughput = 0;
  std::int32_t created = 0;  // hundredths of a second of host uptime
  std::int32_t changed = 0;
  double start = 0;  // Unix time the counters started, as first told (with hasStat)
};

// Failed library operations since the exporter started, by operation and code.
using ErrorCounts = std::map<std::pair<std::string, std::uint32_t>, std::uint64_t>;

struct Sample {
  bool up = false;  // the discovery succeeded
  std::vector<CardSample> cards;
  std::vector<PortSample> ports;
  std::vector<CircuitSample> circuits;
  ErrorCounts errors;
  // Unix times: when the collection started, and when the exporter did.
  double wallTime = 0;
  double startTime = 0;
  // Cards an earlier collection of this exporter found that the last whole one did not.
  std::vector<std::uint32_t> cardsGone;
  // The agent's uptime in seconds at the collection, where it tells it.
  std::optional<double> uptime;
  // The sweep's records for the health model, when the collector was asked to keep them.
  std::shared_ptr<const zxmgm::HostSnapshot> snapshot;
};

}  // namespace zxexp

#endif
