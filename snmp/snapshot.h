// One consistent set of rows for the SNMP tables, built from one sweep of the host. The SNMP side
// only ever reads a finished Snapshot; a refresh builds a new one and swaps it in, so no request
// sees rows of two sweeps.
#ifndef ZXMGM_SNMP_SNAPSHOT_H
#define ZXMGM_SNMP_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

#include <zxmgm/vocabulary.h>

namespace zxsnmp {

// frCircuitState values (RFC 2115), which are the agent's status words too.
inline constexpr std::uint32_t kStateInvalid =
    zxmgm::CircuitStateRfc2115(zxmgm::CircuitState::kInvalid);
inline constexpr std::uint32_t kStateActive =
    zxmgm::CircuitStateRfc2115(zxmgm::CircuitState::kActive);
inline constexpr std::uint32_t kStateInactive =
    zxmgm::CircuitStateRfc2115(zxmgm::CircuitState::kInactive);

// frDlcmiStatus (RFC 2115).
enum DlcmiStatus : std::uint32_t { kDlcmiRunning = 1, kDlcmiFault = 2 };

// A frame relay port: frDlcmiEntry, every value inside its column's SYNTAX.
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
  std::uint32_t status = kDlcmiRunning;  // with the line up, else fault(2); fault while gone
  // frErrEntry: the summary's count of link errors, and what Settle makes of it.
  std::uint32_t linkErrors = 0;
  std::uint32_t errType = 10;   // noErrorSinceReset(10), or unknownError(1) once errors count
  std::uint32_t errTime = 0;    // when the subagent saw the count of errors grow
  std::uint32_t faults = 0;     // the falls to fault that the subagent saw, the card's going too
  std::uint32_t faultTime = 0;  // the last of them
};

// Any port: the enterprise port table, the port statistics words of command 4 (word 8 is not
// delivered by the library).
struct PortStatRow {
  std::uint32_t ifIndex = 0;
  std::uint32_t card = 0, port = 0, protocol = 0;
  std::uint32_t words[11] = {};
};

// ifOperStatus values (RFC 2863).
enum OperStatus : std::uint32_t { kOperUp = 1, kOperDown = 2, kOperUnknown = 4 };

// Frame relay's default maximum frame size (N203, 1600 octets): ifMtu of a port whose agent
// does not give its frame size.
inline constexpr std::uint32_t kDefaultFrameSize = 1600;

// A port as an interface: ifEntry and ifXEntry. A port whose card (or the port itself) has
// gone keeps its row, down, with its last counters, so that its ifIndex does not vanish under
// a manager that hangs circuits and history on it; so do its frame relay rows (frDlcmiStatus
// fault, its circuits inactive).
struct InterfaceRow {
  std::uint32_t ifIndex = 0;
  std::uint32_t card = 0, port = 0, protocol = 0;
  bool present = true;
  bool hasStat = false;
  std::uint32_t speed = 0;                // bit/s: the port summary's word info3
  std::uint32_t mtu = kDefaultFrameSize;  // the port summary's word info5, the frame size
  std::uint32_t operStatus = kOperUnknown;
  std::uint32_t lastChange = 0;     // ifLastChange, TimeTicks of sysUpTime
  std::uint32_t discontinuity = 0;  // ifCounterDiscontinuityTime
  std::uint32_t words[11] = {};     // the port statistics, as in PortStatRow
  // ifHCInOctets, ifHCOutOctets, ifHCInUcastPkts, ifHCOutUcastPkts: the words widened to 64
  // bits across wraps by Settle, from the reading at the last discontinuity.
  std::uint64_t hcInOctets = 0, hcOutOctets = 0, hcInUcast = 0, hcOutUcast = 0;
};

// A circuit: frCircuitEntry and the enterprise circuit table.
struct CircuitRow {
  std::uint32_t ifIndex = 0;
  std::uint32_t dlci = 0;
  std::uint32_t card = 0, port = 0, portRef = 0;
  std::uint32_t state = kStateInvalid;
  std::uint32_t type = 2;  // frCircuitType: static(1) on a port without LMI, else dynamic(2)
  std::uint32_t fecn = 0, becn = 0;
  std::uint32_t framesOut = 0, octetsOut = 0, framesIn = 0, octetsIn = 0;
  // TimeTicks of sysUpTime, 0 before its base; set by Settle. frCircuitCreationTime is when
  // the subagent saw the circuit's counters start (again): a manager's deltas over it hold.
  std::uint32_t created = 0, changed = 0;
  // The agent's own creation and last change times, hundredths of the host's uptime.
  std::uint32_t agentCreated = 0, agentChanged = 0;
  std::uint32_t committedBurst = 0, excessBurst = 0, throughput = 0;
  std::uint32_t ups = 0, downs = 0, windowOverflows = 0, segmentFlushes = 0, txXid = 0, rxXid = 0;
};

struct Snapshot {
  std::vector<PortRow> frPorts;          // sorted by ifIndex
  std::vector<PortStatRow> ports;        // sorted by ifIndex, the ports the sweep read
  std::vector<InterfaceRow> interfaces;  // sorted by ifIndex, gone ports included
  std::vector<CircuitRow> circuits;      // sorted by (ifIndex, dlci)
  // The host's uptime the sweep saw, in hundredths (the most any port's counters have run).
  std::uint32_t hostUptime = 0;
  // Set by Settle: the host's uptime as the subagent reckons it (never going back, also when
  // every card has been reset and no port's counters tell it any more), and sysUpTime then.
  std::uint32_t hostNow = 0;
  std::uint32_t sysUpTime = 0;
};

// The interface index of a card's port: base + 1000 * card + port. False when the port number
// is above 999 or the index would leave the range of ifIndex (1..2147483647).
bool IfIndexOf(std::uint32_t base, std::uint32_t card, std::uint32_t port, std::uint32_t& ifIndex);

// The sysUpTime (hundredths) at which an event of the host's clock happened: the event lies
// hostNow - event before now; 0 when that reaches back before sysUpTime's start.
std::uint32_t ManagerTicks(std::uint32_t event, std::uint32_t hostNow, std::uint32_t sysUpTime);

struct SweepOptions {
  std::uint32_t ifIndexBase = 1000000;
  std::size_t expectedCircuits = 0;  // room to reserve: the previous sweep's count
};

// What a sweep met besides its rows: one line per problem, for the log.
struct SweepResult {
  bool ok = false;         // the card list was read; the snapshot is usable
  std::uint32_t code = 0;  // the sweep's code when it failed
  std::vector<std::string> problems;
};

// Reads every port and circuit of the installed agent into out in one sweep of the library
// (zxmgm::Sweep: one command handle, one frame relay listing per port, one statistics command
// per circuit), the agent's times left in the host's terms for Settle.
SweepResult ReadHost(const SweepOptions& options, Snapshot& out);

// Turns the agent's times of a swept snapshot into sysUpTime terms (sysUpTime: now, in
// hundredths) and carries over from the snapshot before (null for the first) what must stand
// still between sweeps: a circuit's creation time and a port's ifCounterDiscontinuityTime move
// only when the counters restarted (the circuit or its port new or back, its creation time
// changed, its port's counter age gone back), and then to now; ifLastChange moves when the
// port's status changes; the 64-bit counters grow by the words' growth. Ports of before that
// are gone are kept, down, with their frame relay rows (fault, one fault more, circuits
// inactive).
void Settle(const Snapshot* before, Snapshot& next, std::uint32_t sysUpTime);

// Moves every TimeTicks of s, sysUpTime included, by delta hundredths: the rows read on one
// clock, served on another (the master agent's sysUpTime, adopted after they were read, or a
// master agent started anew). A time that would fall before the clock's start reads 0; a 0
// stays 0 (it says "before the clock began", which no clock makes later).
void Rebase(Snapshot& s, std::int64_t delta);

// A change of one circuit between two snapshots, for frDLCIStatusChange: a circuit that
// appeared, vanished (state invalid) or changed state.
struct StateChange {
  std::uint32_t ifIndex, dlci, state;
};
std::vector<StateChange> Changes(const Snapshot& before, const Snapshot& after);

// A port whose ifOperStatus entered down (linkDown) or left it (linkUp), RFC 2863's rule.
struct LinkChange {
  std::uint32_t ifIndex, operStatus;
  bool up;
};
std::vector<LinkChange> LinkChanges(const Snapshot& before, const Snapshot& after);

// The traps of one step: the link changes, and the circuit changes of ports whose link did
// not change and is not down (a port or card that goes, or comes back, is one linkDown or
// linkUp rather than one frDLCIStatusChange per circuit).
struct TrapPlan {
  std::vector<LinkChange> links;
  std::vector<StateChange> circuits;
};
TrapPlan PlanTraps(const Snapshot& before, const Snapshot& after);

}  // namespace zxsnmp

#endif
