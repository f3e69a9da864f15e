// What one collection read from the tree: the cards, the ports with their statistics and the
// circuits with theirs, counters already widened to 64 bits; and the exporter's own figures.
#ifndef ZXMGM_EXPORTER_SAMPLE_H
#define ZXMGM_EXPORTER_SAMPLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zxexp {

// The port statistics words (command 4) as the simulated agent's documentation names them.
// The library does not interpret them; this table is the one place that does. Word 8 (line
// state) is absent: the library never writes it into the caller's record.
struct PortWord {
  std::size_t word;
  const char* name;  // metric name
  bool counter;      // a counter (widened, "_total"), else a gauge
  const char* help;
};
inline constexpr std::array<PortWord, 10> kPortWords{{
    {0, "zxmgm_port_sent_frames_total", true, "Frames sent on the port."},
    {1, "zxmgm_port_received_frames_total", true, "Frames received on the port."},
    {2, "zxmgm_port_sent_bytes_total", true, "Bytes sent on the port."},
    {3, "zxmgm_port_received_bytes_total", true, "Bytes received on the port."},
    {4, "zxmgm_port_crc_errors_total", true, "Frames received with a CRC error."},
    {5, "zxmgm_port_aborts_total", true, "Aborted frames."},
    {6, "zxmgm_port_overruns_total", true, "Receive overruns."},
    {7, "zxmgm_port_underruns_total", true, "Transmit underruns."},
    {9, "zxmgm_port_carrier_transitions_total", true, "Carrier transitions of the line."},
    {10, "zxmgm_port_counters_age_seconds", false,
     "Seconds since the port's counters started (boot or card reset)."},
}};
// Word 10 tells when the port's (and its circuits') counters restarted.
inline constexpr std::size_t kPortAgeWord = 10;
inline constexpr std::size_t kPortCounters = 9;  // the counter entries of kPortWords

// The counters of the circuit statistics record (command 10).
inline constexpr std::size_t kCircuitCounters = 12;
struct CircuitCounter {
  const char* name;
  const char* help;
};
inline constexpr std::array<CircuitCounter, kCircuitCounters> kCircuitCounterNames{{
    {"zxmgm_circuit_sent_frames_total", "Frames sent on the circuit."},
    {"zxmgm_circuit_received_frames_total", "Frames received on the circuit."},
    {"zxmgm_circuit_sent_bytes_total", "Bytes sent on the circuit."},
    {"zxmgm_circuit_received_bytes_total", "Bytes received on the circuit."},
    {"zxmgm_circuit_becn_total", "Frames received with BECN (backward congestion) set."},
    {"zxmgm_circuit_fecn_total", "Frames received with FECN (forward congestion) set."},
    {"zxmgm_circuit_window_overflows_total", "Receive window overflows."},
    {"zxmgm_circuit_segment_flushes_total", "Segment flushes."},
    {"zxmgm_circuit_sent_xid_total", "XID negotiations sent."},
    {"zxmgm_circuit_received_xid_total", "XID negotiations received."},
    {"zxmgm_circuit_ups_total", "Times the circuit went active."},
    {"zxmgm_circuit_downs_total", "Times the circuit went inactive."},
}};

// The name of a circuit's status word (active, inactive, invalid), or nullptr for a word of no
// known meaning: each reader says such a word its own way.
constexpr const char* CircuitStateName(std::uint16_t status) {
  switch (status) {
    case 1:
      return "invalid";
    case 2:
      return "active";
    case 3:
      return "inactive";
    default:
      return nullptr;
  }
}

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
  std::array<std::uint64_t, kPortCounters> counters{};  // in kPortWords' order
  std::uint32_t age = 0;                                // word 10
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
  bool hasPortAge = false;
  std::uint32_t portAge = 0;  // the port's counter age (seconds) in the same collection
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
};

}  // namespace zxexp

#endif
