// One consistent set of rows for the SNMP tables, built from one discovery and sweep of the
// library's tree. The SNMP side only ever reads a finished Snapshot; a refresh builds a new one
// and swaps it in, so no request sees rows of two sweeps.
#ifndef ZXMGM_SNMP_SNAPSHOT_H
#define ZXMGM_SNMP_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

class CzxMgmServer;

namespace zxsnmp {

// frCircuitState values (RFC 2115).
enum CircuitState : std::uint32_t { kStateInvalid = 1, kStateActive = 2, kStateInactive = 3 };

// A frame relay port: frDlcmiEntry.
struct PortRow {
  std::uint32_t ifIndex = 0;
  std::uint32_t card = 0, port = 0;
  std::uint32_t state = 1;        // frDlcmiState, from the LMI type
  std::uint32_t address = 4;      // frDlcmiAddress: q922(4), the agent has no figure
  std::uint32_t addressLen = 2;   // frDlcmiAddressLen: the smallest that holds every DLCI
  std::uint32_t pollSeconds = 0;  // frDlcmiPollingInterval
  std::uint32_t fullEnquiry = 0;  // frDlcmiFullEnquiryInterval
  std::uint32_t errorThreshold = 0;
  std::uint32_t monitoredEvents = 0;
  std::uint32_t maxCircuits = 0;  // frDlcmiMaxSupportedVCs
  std::uint32_t multicast = 1;    // frDlcmiMulticast: nonBroadcast(1), the agent has no figure
};

// Any port: the enterprise port table, the port statistics words of command 4 (word 8 is not
// delivered by the library).
struct PortStatRow {
  std::uint32_t ifIndex = 0;
  std::uint32_t card = 0, port = 0, protocol = 0;
  std::uint32_t words[11] = {};
};

// A circuit: frCircuitEntry and the enterprise circuit table.
struct CircuitRow {
  std::uint32_t ifIndex = 0;
  std::uint32_t dlci = 0;
  std::uint32_t card = 0, port = 0, portRef = 0;
  std::uint32_t state = kStateInvalid;
  std::uint32_t fecn = 0, becn = 0;
  std::uint32_t framesOut = 0, octetsOut = 0, framesIn = 0, octetsIn = 0;
  std::uint32_t created = 0, changed = 0;  // TimeTicks of sysUpTime, 0 before its base
  std::uint32_t committedBurst = 0, excessBurst = 0, throughput = 0;
  std::uint32_t ups = 0, downs = 0, windowOverflows = 0, segmentFlushes = 0, txXid = 0, rxXid = 0;
};

struct Snapshot {
  std::vector<PortRow> frPorts;      // sorted by ifIndex
  std::vector<PortStatRow> ports;    // sorted by ifIndex
  std::vector<CircuitRow> circuits;  // sorted by (ifIndex, dlci)
  // The host's uptime the sweep saw, in hundredths (the most any port's counters have run).
  std::uint32_t hostUptime = 0;
};

// The interface index of a card's port: base + 1000 * card + port. False when the port number
// is above 999 or the index would leave the range of ifIndex (1..2147483647).
bool IfIndexOf(std::uint32_t base, std::uint32_t card, std::uint32_t port, std::uint32_t& ifIndex);

// The sysUpTime (hundredths) at which an event of the host's clock happened: the event lies
// hostNow - event before now; 0 when that reaches back before sysUpTime's start.
std::uint32_t ManagerTicks(std::uint32_t event, std::uint32_t hostNow, std::uint32_t sysUpTime);

// frDlcmiState of an LMI type of the frame relay summary.
std::uint32_t DlcmiState(std::uint16_t lmi);

struct SweepOptions {
  std::uint32_t ifIndexBase = 1000000;
  std::uint32_t sysUpTime = 0;       // now, in hundredths
  std::size_t expectedCircuits = 0;  // room to reserve: the previous sweep's count
};

// What a sweep met besides its rows: one line per problem, for the log.
struct SweepResult {
  bool ok = false;         // discovery succeeded; the snapshot is usable
  std::uint32_t code = 0;  // discovery's code when it failed
  std::vector<std::string> problems;
};

// Rediscovers server (Reset, Init) and reads every port and circuit into out.
SweepResult Sweep(CzxMgmServer& server, const SweepOptions& options, Snapshot& out);

// A change of one circuit between two snapshots, for frDLCIStatusChange: a circuit that
// appeared, vanished (state invalid) or changed state.
struct StateChange {
  std::uint32_t ifIndex, dlci, state;
};
std::vector<StateChange> Changes(const Snapshot& before, const Snapshot& after);

}  // namespace zxsnmp

#endif
