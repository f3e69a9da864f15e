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
  kOpen,            // no command handle (code 1)
  kCardList,        // command 1: the whole sweep stops
  kCard,            // command 2: that card's ports are lost
  kPortInfo,        // command 3: that port is lost
  kPortService,     // the port's protocol type has no service (code 32)
  kPortStat,        // command 4
  kDialer,          // command 12
  kFrameRelay,      // command 6: that port's circuits are lost
  kCircuitStat,     // command 10: that circuit is delivered without statistics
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
  CzxMgmFrameRelayInfo info;  // the 104 bytes as the agent sent them
  FrameRelaySummary summary;  // the same, decoded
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
  // Asked before every port and every few circuits: true ends the sweep there.
  virtual bool Stop();
};

struct SweepOptions {
  std::uint32_t card = 0;   // nonzero: this card only
  std::uint32_t port = 0;   // nonzero (with card): this port only
  bool portStats = true;    // command 4 per port
  bool dialers = false;     // command 12 per port
  bool circuitStats = true; // command 10 per circuit
};

// Sends: one ZxCommMgOpen for the whole sweep and one ZxCommMgClose at its end; command 1
//   once (again only when the first answer was cut short), command 2 once per card, 3 once
//   per port, 4 and 12 once per port when asked, 6 once per frame relay port (the summary
//   and every circuit record in one answer), 10 once per circuit when asked. A busy agent is
//   asked again after 100 ms, as by the retrying sender.
// Codes: 0 when the card list was read, also when Stop ended the sweep early (failures of
//   single nodes go to OnFailure and the rest goes on); else 1 (no handle) or the card
//   list's code, which OnFailure has been told too.
ZXMGM_API CzxMgmRetVal Sweep(SweepSink& sink, const SweepOptions& options = {});

}  // namespace zxmgm

#endif
