// The validated host description that a SimAgent starts from.
#ifndef ZXSIM_SRC_HOST_H
#define ZXSIM_SRC_HOST_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zxmgm/zxcomm_protocol.h>
#include <zxsim/sim.h>

namespace zxsim {

// Rates are per second of the host's clock; counters are rate × elapsed, rounded down.
struct PortTraffic {
  double framesOut = 0;
  double framesIn = 0;
  double bytesOut = 0;
  double bytesIn = 0;
  double crcErrors = 0;
  double aborts = 0;
  double overruns = 0;
  double underruns = 0;
};

struct CircuitTraffic {
  double framesOut = 0;
  double framesIn = 0;
  double bytesOut = 0;
  double bytesIn = 0;
  double becn = 0;
  double fecn = 0;
};

inline constexpr std::uint16_t kCircuitInvalid = zxcomm::circuit_record::kInvalid;
inline constexpr std::uint16_t kCircuitActive = zxcomm::circuit_record::kActive;
inline constexpr std::uint16_t kCircuitInactive = zxcomm::circuit_record::kInactive;

struct Circuit {
  std::uint16_t dlci = 0;
  std::uint16_t ref = 0;  // port reference number; unique on its port
  std::uint16_t status = kCircuitActive;
  std::uint16_t committedBurst = 0;
  std::uint16_t excessBurst = 0;
  std::uint16_t throughput = 0;
  double created = 0;  // host uptime in seconds
  double changed = 0;
  std::uint32_t ups = 0;
  std::uint32_t downs = 0;
  std::uint32_t windowOverflows = 0;
  std::uint32_t segmentFlushes = 0;
  std::uint32_t txXid = 0;
  std::uint32_t rxXid = 0;
  CircuitTraffic traffic;
};

// The frame relay link settings behind the 104-byte summary.
struct FrameRelayLink {
  std::uint16_t lmi = 1;   // 0 none, 1 ANSI Annex D, 2 Q.933 Annex A, 3 consortium
  std::uint16_t role = 1;  // 1 DTE, 2 DCE
  std::uint16_t pollSeconds = 10;
  std::uint16_t fullEnquiryEvery = 6;
  std::uint8_t errorThreshold = 3;
  std::uint8_t monitoredEvents = 4;
  std::uint16_t maxCircuits = 1007;
  double answered = 1;         // share of the status enquiries that the network answers
  double errorsPerSecond = 0;  // LMI errors (protocol errors the link counts)
};

// What a port update (command 16) applies: removals first, then additions (a DLCI that is
// present is replaced), then the protocol type.
struct PortConfig {
  std::optional<std::uint32_t> protocol;
  std::vector<std::uint16_t> removeDlcis;
  std::vector<Circuit> addDlcis;
};

using zxcomm::kProtocolFrameRelay;
inline constexpr std::size_t kMaxCircuitsPerPort = zxcomm::fr_summary::kMaxCircuitRecords;

struct Port {
  std::uint32_t port = 0;
  std::uint32_t info1 = 1;
  std::uint32_t protocol = 0;
  std::uint32_t info3 = 0;
  std::uint32_t info4 = 10;
  std::uint32_t info5 = 0;
  std::uint32_t dialer0 = 1;
  std::uint32_t dialer1 = 0;
  std::uint32_t lineState = 1;
  std::uint32_t carrierTransitions = 0;
  PortTraffic traffic;
  FrameRelayLink link;
  std::vector<Circuit> dlcis;
  std::optional<PortConfig> config;
};

struct Card {
  std::uint32_t card = 0;
  std::uint32_t info1 = 0;
  std::uint32_t info3 = 0;
  std::vector<Port> ports;
};

struct Trace {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::u16string name;
  std::array<std::uint32_t, 7> params{};
};

enum class FaultKind { kBusy, kStatus, kChange, kRefuseOpen };

// What a listing change does once it fires.
struct ListChange {
  std::optional<std::uint32_t> drop;  // card, port, DLCI or trace position, by command
  std::optional<Card> addCard;
  std::optional<Port> addPort;
  std::optional<Circuit> addCircuit;
  std::optional<Trace> addTrace;
};

struct Fault {
  FaultKind kind = FaultKind::kStatus;
  std::uint32_t command = 0;
  std::optional<std::uint32_t> card;  // matches requests for this card only
  std::optional<std::uint32_t> port;
  std::uint64_t nth = 1;    // first matching send (or answer, for a change) affected
  std::uint64_t times = 0;  // consecutive sends affected; 0 = all from nth on
  std::uint32_t status = 0;
  ListChange change;
};

// A change of the host at a time of the agent's clock.
enum class EventKind { kStatus, kAddCircuit, kDropCircuit, kProtocol, kCardGone, kCardBack, kJump };

// The counters a jump moves: a port's eight traffic counters (frames out, frames in, bytes
// out, bytes in, CRC errors, aborts, overruns, underruns) or a circuit's six (frames out,
// frames in, bytes out, bytes in, BECN, FECN), in that order.
using CounterOffsets = std::array<std::uint32_t, 8>;

struct Event {
  double at = 0;  // seconds of the agent's clock
  EventKind kind = EventKind::kStatus;
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::optional<std::uint16_t> dlci;  // the circuit of a status change, drop or jump
  std::uint16_t status = kCircuitActive;
  std::uint32_t protocol = 0;
  Circuit circuit;  // what add_dlci adds; ref 0 when the description gives none
  CounterOffsets jump{};
};

struct Host {
  std::string origin;
  double uptime = 0;  // host uptime in seconds at clock time 0
  std::vector<Card> cards;
  std::vector<Trace> traces;
  std::vector<Fault> faults;
  std::vector<Event> events;  // in the order they fire: by time, then as listed
};

}  // namespace zxsim

#endif
