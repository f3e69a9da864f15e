// The sweep: one pass over the whole host (cards, ports, each frame relay service and its
// circuits with their brief status and statistics) with the fewest agent calls the command
// library allows, for clients that read everything. The node classes keep their own calls;
// the sweep does not build or touch a tree.
#ifndef ZXMGM_SWEEP_H
#define ZXMGM_SWEEP_H

#include <cstdint>

#include <zxmgm/dlcistat.h>
#include <zxmgm/export.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>

namespace zxmgm {

// The frame relay summary's fields by name (the 104 bytes are kept in SweepFrameRelay::info).
struct FrameRelaySummary {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint16_t lmi = 0;   // 0 none, 1 Annex D, 2 Annex A, 3 consortium
  std::uint16_t role = 0;  // 1 DTE, 2 DCE
  std::uint16_t pollSeconds = 0;
  std::uint16_t fullEnquiryEvery = 0;
  std::uint16_t maxCircuits = 0;
  std::uint8_t circuitCount = 0;
  std::uint8_t errorThreshold = 0;
  std::uint8_t monitoredEvents = 0;
  std::uint8_t lineState = 0;
  std::uint32_t enquiriesSent = 0;
  std::uint32_t enquiriesAnswered = 0;
  std::uint32_t fullEnquiries = 0;
  std::uint32_t errors = 0;
  std::uint32_t active = 0;
  std::uint32_t inactive = 0;
  std::uint32_t total = 0;
};

// The one decoding of the frame relay summary's bytes.
ZXMGM_API FrameRelaySummary DecodeFrameRelaySummary(const CzxMgmFrameRelayInfo& info);

// The step of the sweep at which a node failed.
enum class SweepStep : std::uint8_t {
  kOpen,         // no command handle (code 1)
  kCardList,     // command 1: the whole sweep stops
  kCard,         // command 2: that card and its ports are lost
  kPortInfo,     // command 3: that port is lost
  kPortService,  // the port's protocol type has no service (code 32)
  kPortStat,     // command 4
  kDialer,       // command 12
  kFrameRelay,   // command 6: that port's circuits are lost
  kCircuitStat,  // command 10: that circuit is delivered without statistics
};

// A short lower-case name for a step ("card_list", "port_info", ...), for logs and labels.
ZXMGM_API const char* SweepStepName(SweepStep step);

struct SweepCard {
  std::uint32_t card = 0;
  CzxMgmCardInfo info;  // the card record of command 2
};

struct SweepPort {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  CzxMgmPortInfo info;  // the answer of command 3, as CzxMgmPort::GetInfo gives it
  bool hasStat = false;
  CzxMgmPortStat stat;  // command 4, when asked for and read
  bool hasDialer = false;
  CzxMgmDialerInfo dialer;  // command 12, when asked for and read
};

struct SweepFrameRelay {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  CzxMgmFrameRelayInfo info;   // the 104 bytes as the agent sent them
  FrameRelaySummary summary;   // the same, decoded
  std::uint32_t circuits = 0;  // circuit records that follow (those the answer really held)
};

struct SweepCircuit {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  CzxMgmDLCIBriefInfo brief;  // the circuit's record of command 6
  bool hasStat = false;
  CzxMgmDLCIStat stat;  // command 10, when asked for and read
};

struct SweepFailure {
  SweepStep step = SweepStep::kOpen;
  std::uint32_t card = 0;  // 0 where the failure is not a card's
  std::uint32_t port = 0;  // 0 where it is not a port's
  std::uint32_t dlci = 0;  // 0 where it is not a circuit's
  CzxMgmRetVal result;
};

// What the sweep hands its records to, in the agent's order: a card, then for each of its
// ports the port, then (frame relay ports) the service and its circuits. Failures come in
// the same order, where they happen. Callbacks must not throw.
class ZXMGM_API SweepSink {
 public:
  virtual ~SweepSink() = default;
  virtual void OnCard(const SweepCard& card);
  virtual void OnPort(const SweepPort& port);
  virtual void OnFrameRelay(const SweepFrameRelay& service);
  virtual void OnCircuit(const SweepCircuit& circuit);
  virtual void OnFailure(const SweepFailure& failure);
  // Asked before every card, every port and every 16th circuit: true ends the sweep there.
  virtual bool Stop();
};

struct SweepOptions {
  std::uint32_t card = 0;    // nonzero: this card only
  std::uint32_t port = 0;    // nonzero (with card): this port only
  bool portStats = true;     // command 4 per port
  bool dialers = false;      // command 12 per port
  bool circuitStats = true;  // command 10 per circuit
  // Command 3 per port. false: each port's info is its record in the answer of command 2, as
  // CzxMgmCard::GetPortInfoList gives it (dwInfo5 0), one command fewer per port.
  bool portSummaries = true;
};

// Sends: one ZxCommMgOpen for the whole sweep and one ZxCommMgClose at its end, then
//
//   command                    per sweep   per card   per port            per circuit
//   1  card list               1 (2)
//   2  card and port records               1 (2)
//   12 dialer                                         1 if dialers
//   3  port summary                                   1 if portSummaries
//   4  port statistics                                1 if portStats
//   6  frame relay listing                            1 (frame relay)
//   10 circuit statistics                                                 1 if circuitStats
//
//   (2): a second read, with the exact size, only when the first one (room for 64 cards, or
//   64 ports) was cut short, by status 4 or by a count that does not fit. Command 6 asks for
//   104 + 6 x 255 bytes, all that its count byte can announce, so one read holds every circuit.
//   A busy agent (12) is asked again after 100 ms, without limit, as by the retrying sender.
//   Lost handle: a command answered 11 (agent unreachable) makes the sweep close the handle,
//   open a new one and send the command again, once per sweep; if that open gives no handle
//   or the agent answers 11 again, nothing more is sent and every node not yet read fails
//   with that code (1 or 11) at its own step, so the sink learns what is missing.
// Records: those of the node classes' queries. SweepCard::info is CzxMgmCard::GetInfo's
//   record; SweepPort::info is CzxMgmPort::GetInfo's into a default CzxMgmPortInfo (taken over
//   only when word 1 is nonzero and, with dialers, command 12 succeeded; else the defaults,
//   protocol type 200; without dialers command 12 is not sent, so a port whose dialer read
//   fails still gets its summary, where GetInfo keeps the defaults), stat CzxMgmPort::GetStat's
//   (dwStat8 0), dialer CzxMgmDialer::GetInfo's; SweepFrameRelay::info is
//   CzxMgmFrameRelay::GetInfo's, and the circuits are the records GetDlciStatusList lists (whole
//   records delivered, at most the count byte's number); SweepCircuit::stat is command 10 for the
//   record's own port reference (a repeated DLCI gets its own record's statistics, where
//   GetCircuitEntry asks for its first record's).
// Order: a node's failures come before its record (OnFailure(kPortStat), then OnPort without
//   stat), a service's after its port. Status 5 (no such card) from any command of a card
//   ends that card's walk there and 6 (no such port) that port's, each with one failure; the
//   sweep goes on with the next one. A card or port asked for in the options that the
//   agent's listing does not hold fails at kCard with 5, or at kPortInfo with 6, unsent.
// Stop: asked before every card, every port and every 16th circuit of a port.
// Codes: 0 when the card list was read, also when Stop ended the sweep early (failures of
//   single nodes go to OnFailure and the rest goes on); else 1 (no handle) or the card
//   list's code (27 when its buffer cannot be had), which OnFailure has been told too.
// Has no state between calls, throws nothing of its own and logs nothing.
ZXMGM_API CzxMgmRetVal Sweep(SweepSink& sink, const SweepOptions& options = {});

}  // namespace zxmgm

#endif
