// The sweep: one pass over the whole host (cards, ports, each frame relay service and its
// circuits with their brief status and statistics) with the fewest agent calls the command
// library allows, and where it offers batches (ZxCommMgCommandBatch) the fewest round trips, for
// clients that read everything. The node classes keep their own calls; the sweep does not build
// or touch a tree.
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

// The read of the sweep that a result belongs to.
enum class SweepStep : std::uint8_t {
  kOpen,         // no command handle (code 1): the whole sweep
  kCardList,     // command 1: the whole sweep
  kCard,         // command 2: that card and its ports
  kPortInfo,     // command 3 (or the port's record of command 2): that port
  kPortService,  // the port's protocol type has no service (code 32)
  kPortStat,     // command 4
  kDialer,       // command 12
  kFrameRelay,   // command 6: that port's circuits
  kCircuit,      // the circuit asked for is not in the port's listing (status 7, unsent)
  kCircuitStat,  // command 10
};

// A short lower-case name for a step ("card_list", "port_info", ...), for logs and labels.
ZXMGM_API const char* SweepStepName(SweepStep step);

// Every record carries the results of its own reads: result for the read that makes the record
// (0, or the code that read gave, and then its fields other than its numbers are their
// defaults), and beside each read the options ask for, its own result and whether it was read.
// A read not asked for has result 0 and its has... flag false.
struct SweepCard {
  std::uint32_t card = 0;
  CzxMgmRetVal result;  // command 2; 5 unsent for a card asked for that the card list lacks
  CzxMgmCardInfo info;  // the card record of command 2
};

struct SweepPort {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  CzxMgmRetVal result;  // command 3 (with portSummaries); 6 unsent for a port asked for and not
                        // in the card's records
  CzxMgmPortInfo info;  // the answer of command 3, as CzxMgmPort::GetInfo gives it
  // 32 (unsupported protocol type) when the port's protocol type has no service, else 0.
  CzxMgmRetVal serviceResult;
  bool hasStat = false;  // command 4 asked for and read
  CzxMgmRetVal statResult;
  CzxMgmPortStat stat;
  bool hasDialer = false;  // command 12 asked for and read
  CzxMgmRetVal dialerResult;
  CzxMgmDialerInfo dialer;
};

struct SweepFrameRelay {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  CzxMgmRetVal result;         // command 6 (4 counts as read: the head is there)
  CzxMgmFrameRelayInfo info;   // the 104 bytes as the agent sent them
  FrameRelaySummary summary;   // the same, decoded
  std::uint32_t circuits = 0;  // circuit records that follow (those the answer really held)
};

struct SweepCircuit {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  // 0 when the listing holds the circuit; 7 (unsent) for the dlci asked for that it lacks, with
  // brief.wDlciNum that dlci and the rest of brief 0.
  CzxMgmRetVal result;
  CzxMgmDLCIBriefInfo brief;  // the circuit's record of command 6
  bool hasStat = false;       // command 10 asked for and read
  CzxMgmRetVal statResult;
  CzxMgmDLCIStat stat;  // zero unless hasStat
};

// One failed read, for counting and logs: the record it belongs to, which carries the same
// result, has been handed over already. Only kOpen and kCardList (the whole sweep) have no
// record; their code is Sweep's result too.
struct SweepFailure {
  SweepStep step = SweepStep::kOpen;
  std::uint32_t card = 0;  // 0 where the failure is not a card's
  std::uint32_t port = 0;  // 0 where it is not a port's
  std::uint32_t dlci = 0;  // 0 where it is not a circuit's
  CzxMgmRetVal result;
};

// What the sweep hands its records to, in the agent's order: a card, then for each of its
// ports the port, then (frame relay ports) the service and its circuits; after each record, a
// failure for each of its reads that failed. With batches a record is handed over once its
// level's batch is answered (a card's ports and circuits after that card's circuit statistics). Every call comes from inside Sweep, on the thread
// that called it; a record lives for that call only (copy what you keep). A callback may throw:
// the exception leaves Sweep with the handle closed.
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
  std::uint32_t dlci = 0;    // nonzero (with card and port): this circuit only
  bool portStats = true;     // command 4 per port
  bool dialers = false;      // command 12 per port
  bool circuitStats = true;  // command 10 per circuit
  // Command 3 per port. false: each port's info is its record in the answer of command 2, as
  // CzxMgmCard::GetPortInfoList gives it (dwInfo5 0), one command fewer per port.
  bool portSummaries = true;
  // Commands 1 and 2. false, with card and port given, for a client that reads one port again
  // and again: neither is sent and no card record is handed over; the port is read only with
  // portSummaries (its record then command 3's, with statistics and dialer as asked), and
  // without it the walk goes straight to the port's frame relay listing (command 6), whose
  // status says when the card, the port or its service is not there.
  bool cardRecords = true;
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
//   64 ports) was cut short, by status 4 or by a count that does not fit.
//   Batches: where the command library has ZxCommMgCommandBatch (a weak reference: a command
//   library of the five functions alone gets exactly the calls above, one by one, card by card),
//   the same commands go in batches, level by level: the card list alone; every card record
//   (command 2) in one batch; every port's 12, 3 and 4 and the listing 6 of every port whose
//   record in command 2 names frame relay in the next; then, card by card as the walk reaches
//   it, that card's circuit statistics (10) in one. So a sweep costs 3 + (cards with circuits)
//   round trips. Commands of a card or port that a failure then ends (5, 6), and a listing of a
//   port whose summary names another protocol, are sent with the rest and their answers unused;
//   what the batches did not hold (second reads, a listing of a port whose record named another
//   protocol, the records of a card cut short) goes one by one. Command 6 asks for
//   104 + 6 x 255 bytes, all that its count byte can announce, so one read holds every circuit.
//   With dlci, command 10 goes for that circuit's records only. Without cardRecords (card and
//   port given), commands 1 and 2 are not sent: one circuit's state and counters again cost
//   the open, command 6, command 10 and the close (one by one: there is no level to batch). A
//   busy agent (12) is asked again after 100 ms, without limit (RetryWhileBusy); in a batch, the
//   busy commands go again together after one wait.
//   Lost handle: a command answered 11 (agent unreachable) makes the sweep close the handle,
//   open a new one and send the command again (in a batch: it and the commands after it), once
//   per sweep; if that open gives no handle or the agent answers 11 again, nothing more is sent
//   and every record not yet read comes with that code (1 or 11) as its result, so the sink
//   learns what is missing. Answers a batch got before the loss are kept.
//   Memory: with batches the answers of the card and port levels are held through the sweep,
//   and each card's statistics with them (72 bytes a circuit); a level that cannot be held goes
//   one by one.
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
// Where a read fails: status 5 (no such card) from any command of a card ends that card's walk
//   after the record that got it, 6 (no such port) that port's; the sweep goes on with the next
//   one. A port whose result is not 0 has no service record; a frame relay service whose result
//   is not 0 has no circuits.
// Stop: asked before every card, every port and every 16th circuit of a port. With batches the
//   card and port levels are already answered by then, so Stop saves the handing over and the
//   circuit statistics of the cards not reached.
// Codes: 0 when the card list was read, also when Stop ended the sweep early (single records'
//   results say what failed); else 1 (no handle) or the card list's code (27 when its buffer
//   cannot be had), which OnFailure has been told too.
// Has no state between calls, throws nothing of its own and logs nothing.
ZXMGM_API CzxMgmRetVal Sweep(SweepSink& sink, const SweepOptions& options = {});

}  // namespace zxmgm

#endif
