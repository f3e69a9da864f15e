/*
 * Models what a sweep should deliver for the answers the agent gave, and aborts at the first
 * difference. A sink call first takes the answers that came since the previous one, then moves the
 * model through the listed cards, ports and circuits and compares the record with the answer
 * bytes. Failures carried by a record are checked at once and queued, and the failure calls that
 * follow must match the queue in order. Stop sets a flag that the next card, port or 16th circuit
 * consumes. Finish comes last, looking for anything left out and checking the order of opens,
 * commands and closes.
 */
#include "sweep_check.h"

#include <zxmgm/codes.h>
#include <zxmgm/sweep.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zxfuzz {
namespace {

// ---------------------------------------------------------------------------------------------
// The sweep: the same agent's answers decoded by zxmgm::Sweep, with options and Stop answers
// from the input, checked against what the agent saw. Each sink call takes the answers given
// since the previous one (an answer 11 that was sent again on a new handle counts once).

constexpr std::uint32_t kSweepFirstCards = 64;  // room of the first read of commands 1 and 2
// CircuitRecord expects Stop before circuits 16, 32, 48 and so on, counted from 0 within one
// service. Circuit 0 needs none, because the Stop before its port already covers it.
constexpr std::uint32_t kSweepCircuitsPerStop = 16;
// The exact response length that Fresh demands of command 6. A cut answer is not read a second
// time, unlike the counted listings: the records it does hold are used.
constexpr std::uint32_t kSweepFrameRelayAnswer =
    fr_summary::kSize + fr_summary::kMaxCircuitRecords * circuit_record::kSize;

// Counts only records that arrived whole. With a head of 4 bytes, records of 20 and an end at 50,
// (50 - 4) / 20 gives 2 and the 6 bytes left over are ignored. The agent may report more bytes
// than the response had room for, hence the min; the test against head keeps the unsigned
// subtraction from wrapping.
std::uint32_t WholeRecords(const Seen& s, std::uint32_t head, std::uint32_t record) {
  const std::uint32_t end = std::min(s.returned, s.responseLength);
  return end < head ? 0 : (end - head) / record;
}

// The On methods split a delivered result into its failures and its record; the Record methods and
// FailureEvent do the comparing. Require does not return when a check fails, so lines may rely on
// what was required above them, such as reading an answer's buffer after its null check.
class SweepModel final : public SweepCheck {
 public:
  SweepModel(FuzzAgent& agent, const zxmgm::SweepOptions& options)
      : agent_(agent), options_(options) {}

  // Only the value 15 out of 0 to 15 ends the sweep. The flag stopAsked_ stays set until
  // StartCard, PortEvent or CircuitRecord clears it, so a Stop asked at the wrong place is noticed
  // by the next event.
  bool Stop() override {
    Require(!stopped_, "Stop asked again after it ended the sweep");
    Planner* planner = agent_.planner();
    const bool want = planner != nullptr && planner->SweepStop();
    stopAsked_ = true;
    stopped_ = agent_.Decide(0, 15, want ? 15 : 0) == 15;
    // Finish compares this with the final number of answers, which catches a command sent after
    // the stop even when no record follows it.
    if (stopped_) stopSeen_ = agent_.seen().size();
    return stopped_;
  }

  // Each record carries its reads' results and the failures follow it. The checks below read
  // them in the order of the reads (a port's dialer, summary and statistics failures, then the
  // port, then its service's), and each failure told after a record must be one of these.
  void OnCard(const zxmgm::SweepCard& card) override {
    // The previous record's failures must all be told before the next record starts, or the queue
    // would mix the failures of two records.
    RequireToldFailures();
    if (!card.result.GetBool()) {
      Expect(zxmgm::SweepStep::kCard, card.result, card.card);
      return;
    }
    CardRecord(card);
  }
  void OnPort(const zxmgm::SweepPort& port) override {
    using zxmgm::SweepStep;
    RequireToldFailures();
    const std::uint32_t c = port.card, p = port.port;
    const std::uint32_t dialer = port.dialerResult.GetdwCode();
    // A code of 0 stands both for a dialer read that went well and for one that was not asked for,
    // so only a nonzero code is rejected when dialers are off.
    Require(options_.dialers || dialer == 0, "a dialer result without a dialer read");
    if (dialer != 0) Expect(SweepStep::kDialer, port.dialerResult, c, p);
    if (!port.result.GetBool()) {
      // A dialer read that found the card or port gone is the port's result: nothing followed.
      const bool gone = dialer == kStatusNoCard || dialer == kStatusNoPort;
      // If the dialer read failed with kStatusNoPort and the port's result carries the same code,
      // that is one failure, already expected above. A different code means that another read
      // failed, and it is expected as a second failure.
      if (!gone || port.result.GetdwCode() != dialer) Expect(SweepStep::kPortInfo, port.result, c, p);
      Require(!port.hasStat && port.statResult.GetBool(), "a port not read with statistics");
      return;
    }
    // Must run before PortRecord, which accepts missing statistics, or a port that is gone, only
    // when failed_ already holds kPortStat.
    if (!port.statResult.GetBool()) Expect(SweepStep::kPortStat, port.statResult, c, p);
    PortRecord(port);
    // Must run after PortRecord, because a service failure is accepted only once the port's record
    // has set portDone_ and protocol_.
    if (!port.serviceResult.GetBool()) Expect(SweepStep::kPortService, port.serviceResult, c, p);
  }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override {
    RequireToldFailures();
    if (!service.result.GetBool()) {
      Require(service.circuits == 0, "circuits of a listing that failed");
      Expect(zxmgm::SweepStep::kFrameRelay, service.result, service.card, service.port);
      return;
    }
    ServiceRecord(service);
  }
  void OnCircuit(const zxmgm::SweepCircuit& circuit) override {
    RequireToldFailures();
    // CircuitRecord matches circuits to the answer's records by counting from the first one, so
    // the model takes circuits only from a sweep without a DLCI filter.
    Require(circuit.result.GetBool() && options_.dlci == 0, "a circuit missing unasked");
    // The failure takes the statistics answer out of Fresh, so CircuitRecord then finds no answer
    // and relies on pendingCircuitFailure_ instead.
    if (!circuit.statResult.GetBool()) {
      Expect(zxmgm::SweepStep::kCircuitStat, circuit.statResult, circuit.card, circuit.port,
             circuit.brief.wDlciNum);
    }
    CircuitRecord(circuit);
  }
  // Open and card list failures belong to no record, so they are checked here directly. The others
  // already went through FailureEvent by way of Expect; here they are only matched with the front
  // of the queue, so failures_ does not count them twice.
  void OnFailure(const zxmgm::SweepFailure& f) override {
    if (f.step == zxmgm::SweepStep::kOpen || f.step == zxmgm::SweepStep::kCardList) {
      RequireToldFailures();
      FailureEvent(f);
      return;
    }
    Require(!expected_.empty(), "a failure that no record carries");
    const zxmgm::SweepFailure& e = expected_.front();
    Require(e.step == f.step && e.card == f.card && e.port == f.port && e.dlci == f.dlci &&
                e.result.GetdwCode() == f.result.GetdwCode(),
            "a failure other than its record's result, or out of their order");
    expected_.erase(expected_.begin());
  }

  void CardRecord(const zxmgm::SweepCard& card) {
    // Taken before StartCard: the first Fresh of a sweep also evaluates the card list and fills
    // cards_, which StartCard compares with the card's number.
    std::vector<const Seen*> fresh = Fresh();
    StartCard(card.card);
    Require(!fresh.empty(), "a card without its reads");
    const Listing ports = CardListing(fresh, card.card);
    Require(ports.ok, "a card whose listing failed");
    // The card's own fields must match the first read. The ports come from the last read, which is
    // a different answer when the first one was cut short.
    const std::uint8_t* p = fresh.front()->buffer.data();
    Require(card.info.dwCardNum == LoadU32(p + card_record::kCard) &&
                card.info.dwInfo1 == LoadU32(p + card_record::kInfo1) &&
                card.info.dwPortCount == LoadU32(p + card_record::kPortCount) &&
                card.info.dwInfo3 == LoadU32(p + card_record::kInfo3),
            "a card record other than the agent's");
    ports_ = Filtered(ports, port_record::kPort, options_.port);
    cardOpen_ = true;
  }

  void PortRecord(const zxmgm::SweepPort& port) {
    std::vector<const Seen*> fresh = Fresh();
    // The walk moves before the answers are filed, because PortEvent clears answered_ for a new
    // port and sets the card and port numbers that TakePortAnswers compares with.
    PortEvent(port.card, port.port);
    TakePortAnswers(fresh);
    Require(!portDone_, "a port delivered twice");
    // A port whose statistics read said the card or port is gone is still delivered.
    Require((!portGone_ && !cardGone_) || failed_.count(zxmgm::SweepStep::kPortStat) == 1,
            "a port delivered after the agent no longer knew it");
    portDone_ = true;
    protocol_ = port.info.dwProtocol;

    // Looked up in answered_ and not in fresh, since a failure expected just before may already
    // have taken this answer.
    const Seen* dialer = Answered(zxcomm::kCmdDialerInfo);
    Require(port.hasDialer == (dialer != nullptr && dialer->status == kStatusOk),
            "a port's dialer taken otherwise than the agent answered");
    if (port.hasDialer) {
      Require(port.dialer.dwInfo0 == LoadU32(dialer->buffer.data()) &&
                  port.dialer.dwInfo1 == LoadU32(dialer->buffer.data() + 4),
              "a dialer record other than the agent's");
    }
    const CzxMgmPortInfo defaults;
    if (options_.portSummaries) {
      const Seen* summary = Answered(zxcomm::kCmdPortInfo);
      Require(summary != nullptr && summary->status == kStatusOk, "a port without its summary");
      const std::uint8_t* p = summary->buffer.data();
      // A good summary is still not taken when its info1 word is 0, or when dialers were asked for
      // and the dialer was not read. The port must then hold the values of a default-constructed
      // CzxMgmPortInfo.
      const bool taken =
          (!options_.dialers || port.hasDialer) && LoadU32(p + port_record::kInfo1) != 0;
      Require(taken ? SamePort(port.info, p, LoadU32(p + port_record::kInfo5))
                    : SamePortInfo(port.info, defaults),
              "a port summary other than the agent's (or taken where it is not)");
    } else {
      // Without summaries the port's data comes from its record in the card's listing, and dwInfo5
      // must then be 0.
      Require(SamePort(port.info, record_, 0), "a port record other than the card's");
    }
    const Seen* stat = Answered(zxcomm::kCmdPortStat);
    Require(port.hasStat == (stat != nullptr && stat->status == kStatusOk),
            "port statistics taken otherwise than the agent answered");
    if (port.hasStat) {
      const std::uint32_t words[11] = {port.stat.dwStat0, port.stat.dwStat1, port.stat.dwStat2,
                                       port.stat.dwStat3, port.stat.dwStat4, port.stat.dwStat5,
                                       port.stat.dwStat6, port.stat.dwStat7, port.stat.dwStat8,
                                       port.stat.dwStat9, port.stat.dwStat10};
      // Word 8 must be 0 whatever the agent sent. The other ten must equal the answer at offset 4
      // * i, so word 10 is read at byte 40.
      for (std::uint32_t i = 0; i < 11; ++i) {
        Require(words[i] == (i == 8 ? 0 : LoadU32(stat->buffer.data() + 4 * i)),
                "port statistics other than the agent's");
      }
    } else if (options_.portStats) {
      Require(failed_.count(zxmgm::SweepStep::kPortStat) == 1,
              "port statistics missing without a failure");
    }
  }

  void ServiceRecord(const zxmgm::SweepFrameRelay& service) {
    std::vector<const Seen*> fresh = Fresh();
    PortEvent(service.card, service.port);
    // This looks at earlier answers only, as this service's own answer is filed by the next line.
    Require(!portGone_ && !cardGone_, "a service read after the agent no longer knew its port");
    TakePortAnswers(fresh);
    Require(portDone_ && protocol_ == zxcomm::kProtocolFrameRelay && !serviceOpen_,
            "a frame relay service not after its frame relay port");
    const Seen* s = Answered(zxcomm::kCmdFrameRelay);
    // A short buffer status is accepted here: the answer still has a usable head and perhaps some
    // of the circuits.
    Require(s != nullptr && (s->status == kStatusOk || s->status == kStatusShortBuffer),
            "a frame relay service without its answer");
    Require(std::memcmp(service.info.GetBytes(), s->buffer.data(), fr_summary::kSize) == 0,
            "a frame relay summary other than the agent's");
    Require(service.summary.card == LoadU32(s->buffer.data() + fr_summary::kCard) &&
                service.summary.port == LoadU32(s->buffer.data() + fr_summary::kPort) &&
                service.summary.circuitCount == s->buffer[fr_summary::kCircuitCount],
            "a decoded summary other than its bytes");
    // The smaller of the announced and the received count. A count byte of 200 in an answer that
    // holds 3 whole records gives 3, and a count byte of 2 in the same answer gives 2.
    const std::uint32_t held =
        std::min<std::uint32_t>(s->buffer[fr_summary::kCircuitCount],
                                WholeRecords(*s, fr_summary::kSize, circuit_record::kSize));
    Require(service.circuits == held,
            "a circuit count other than the records the answer held and its count byte says");
    // Copied, because the agent's list of answers grows while circuit statistics are read and a
    // pointer into it could dangle.
    service_ = s->buffer;
    serviceCircuits_ = service.circuits;
    serviceOpen_ = true;
    circuit_ = 0;
  }

  void CircuitRecord(const zxmgm::SweepCircuit& circuit) {
    std::vector<const Seen*> fresh = Fresh();
    Require(!stopped_, "a record after Stop ended the sweep");
    Require(serviceOpen_ && circuit.card == card_ && circuit.port == port_,
            "a circuit outside its service");
    Require(circuit_ < serviceCircuits_, "more circuits than the answer held");
    // The flag must equal this exactly: a Stop missing before circuit 16 fails, and so does one
    // asked before circuit 15.
    const bool due = circuit_ % kSweepCircuitsPerStop == 0 && circuit_ != 0;
    Require(stopAsked_ == due, "Stop not asked before every 16th circuit (or asked elsewhere)");
    stopAsked_ = false;
    const std::uint8_t* record =
        service_.data() + fr_summary::kSize + circuit_ * circuit_record::kSize;
    Require(std::memcmp(&circuit.brief, record, circuit_record::kSize) == 0,
            "a circuit record other than the agent's");
    // Up to here circuit_ is the index of the current circuit. FailureEvent, which Expect runs
    // before this method, depends on that to find the same record.
    ++circuit_;
    Require(fresh.size() <= 1 && (options_.circuitStats || fresh.empty()),
            "circuit statistics sent other than once per circuit, as asked");
    const Seen* stat = fresh.empty() ? nullptr : fresh.front();
    if (stat != nullptr) {
      RequireCircuitRequest(*stat, circuit.brief.wPortRefNum);
    } else if (options_.circuitStats) {
      // Its failure took the answer (or found the link lost for good).
      Require(pendingCircuitFailure_, "circuit statistics neither read nor failed");
    }
    Require(circuit.hasStat == (stat != nullptr && stat->status == kStatusOk),
            "circuit statistics taken otherwise than the agent answered");
    // When no statistics were read, stat must match a default-constructed record byte for byte, so
    // values left from an earlier circuit are caught.
    const CzxMgmDLCIStat zero;
    Require(std::memcmp(&circuit.stat,
                        circuit.hasStat ? stat->buffer.data()
                                        : reinterpret_cast<const std::uint8_t*>(&zero),
                        zxcomm::circuit_stat::kSize) == 0,
            "circuit statistics other than the agent's");
    if (options_.circuitStats && !circuit.hasStat) {
      Require(pendingCircuitFailure_ && pendingDlci_ == circuit.brief.wDlciNum,
              "circuit statistics missing without a failure of that DLCI");
    }
    // Cleared for the next circuit; otherwise this failure would excuse missing statistics there
    // too.
    pendingCircuitFailure_ = false;
  }

  // Checks one failure against the answers and advances the walk just as a record does. Steps that
  // need no shared handling return from the switch; the reads of a port or a circuit go on below
  // it.
  void FailureEvent(const zxmgm::SweepFailure& failure) {
    using zxmgm::SweepStep;
    std::vector<const Seen*> fresh = Fresh();
    Require(!stopped_, "a failure after Stop ended the sweep");
    const std::uint32_t code = failure.result.GetdwCode();
    Require(code != 0, "a failure with code 0");
    // Finish uses the total to show that a refused open or a failed card list was the only failure
    // of its sweep.
    ++failures_;
    switch (failure.step) {
      case SweepStep::kOpen:
        Require(agent_.calls().size() == 1 && agent_.calls()[0].handle == 0 && code == 1 &&
                    failure.card == 0 && failure.port == 0 && failure.dlci == 0,
                "an open failure other than a refused first open");
        openFailed_ = true;
        return;
      case SweepStep::kCardList:
        Require(listDone_ && !list_.ok && code == list_.code && failure.card == 0,
                "a card list failure other than its read's");
        listFailed_ = true;
        return;
      case SweepStep::kCard:
        Require(failure.port == 0 && failure.dlci == 0, "a card failure with a port or DLCI");
        // A card that fails without any read and without a Stop before it can only be the filter's
        // card that the listing lacks. This is accepted once, and only when no card was walked.
        if (fresh.empty() && !stopAsked_) {
          Require(code == kStatusNoCard && options_.card != 0 && failure.card == options_.card &&
                      walked_ == 0 && cards_.empty() && !filterMiss_,
                  "a card reported missing that the listing held");
          filterMiss_ = true;
          return;
        }
        StartCard(failure.card);
        if (fresh.empty()) {
          // With the link lost for good, the remaining cards still fail one by one, carrying the
          // link's code, although nothing is sent for them.
          Require(Dead() == code, "a card failed unsent on a live link");
        } else {
          const Listing ports = CardListing(fresh, failure.card);
          Require(!ports.ok && ports.code == code, "a card failure other than its reads'");
        }
        cardOpen_ = false;
        return;
      case SweepStep::kPortInfo:
        // The same idea one level down: no Stop, no read and no port walked means that the port
        // filter matched nothing in this card's listing. Any other kPortInfo failure is handled as
        // a port's read below.
        if (fresh.empty() && !stopAsked_ && portWalk_ == 0) {
          Require(code == kStatusNoPort && options_.port != 0 && failure.port == options_.port &&
                      ports_.empty() && cardOpen_ && failure.card == card_ && !portMiss_,
                  "a port reported missing that the card's listing held");
          portMiss_ = true;
          return;
        }
        break;
      case SweepStep::kPortService:
        PortEvent(failure.card, failure.port);
        Require(!portGone_ && !cardGone_,
                "a service failure after the agent no longer knew its port");
        // No command is sent for a port whose protocol has no service the sweep can read, so the
        // failure must come with no fresh answers and after the port's record.
        Require(fresh.empty() && code == zxmgm::kCodeUnsupportedProtocol && portDone_ &&
                    failure.card == card_ && failure.port == port_ &&
                    protocol_ != zxcomm::kProtocolPlain &&
                    protocol_ != zxcomm::kProtocolFrameRelay &&
                    protocol_ != zxcomm::kProtocolDefault,
                "a service failure of a port whose type has a service");
        return;
      default:
        break;
    }
    // A port's or a circuit's read.
    if (failure.step == SweepStep::kCircuitStat) {
      Require(serviceOpen_ && failure.card == card_ && failure.port == port_ &&
                  circuit_ < serviceCircuits_,
              "a circuit failure outside its service");
      Require(fresh.size() <= 1, "circuit statistics sent twice");
      if (!fresh.empty()) {
        const std::uint8_t* record =
            service_.data() + fr_summary::kSize + circuit_ * circuit_record::kSize;
        // The request must carry the port reference of the circuit that circuit_ points to, which
        // ties the answer to this circuit.
        RequireCircuitRequest(*fresh.front(), LoadU16(record + circuit_record::kPortRef));
        RequireCode(*fresh.front(), code);
      } else {
        Require(Dead() == code, "circuit statistics failed unsent on a live link");
      }
      pendingCircuitFailure_ = true;
      pendingDlci_ = failure.dlci;
      {
        const std::uint8_t* record =
            service_.data() + fr_summary::kSize + circuit_ * circuit_record::kSize;
        Require(failure.dlci == LoadU16(record + circuit_record::kDlci),
                "a circuit failure without its DLCI");
      }
      return;
    }
    Require(failure.dlci == 0, "a port failure with a DLCI");
    PortEvent(failure.card, failure.port);
    // Tested before the new answers are filed: the answer that says the port is gone is itself a
    // valid failure, and filing it first would make this check reject it.
    Require(!portGone_ && !cardGone_, "a port's read after the agent no longer knew it");
    const std::uint32_t command = failure.step == SweepStep::kDialer     ? zxcomm::kCmdDialerInfo
                                  : failure.step == SweepStep::kPortInfo ? zxcomm::kCmdPortInfo
                                  : failure.step == SweepStep::kPortStat ? zxcomm::kCmdPortStat
                                                                         : zxcomm::kCmdFrameRelay;
    TakePortAnswers(fresh);
    // Besides catching a repeat, the set tells PortRecord later that the statistics read failed.
    Require(failed_.insert(failure.step).second, "a port's step failed twice");
    if (failure.step == SweepStep::kFrameRelay) {
      Require(portDone_ && protocol_ == zxcomm::kProtocolFrameRelay && !serviceOpen_,
              "a frame relay failure not after its frame relay port");
    } else {
      Require(!portDone_, "a port's failure after its record");
    }
    // The failed read can only be the newest answer, because Expect ends the batch at the step's
    // own command. Earlier answers, such as a good summary before failed statistics, were filed
    // above.
    const Seen* s = !fresh.empty() && fresh.back()->command == command ? fresh.back() : nullptr;
    if (s != nullptr) {
      RequireCode(*s, code);
      if (command == zxcomm::kCmdFrameRelay)
        Require(s->status != kStatusShortBuffer, "a frame relay head taken as a failure");
    } else {
      // The command was never sent for this port, which is allowed only once the link is lost, and
      // the code must then be the link's own.
      Require(Answered(command) == nullptr && Dead() == code,
              "a port's read failed unsent on a live link");
    }
  }

  // After the sweep returned: its code, its calls and what it left out.
  void Finish(const CzxMgmRetVal& result) override {
    RequireToldFailures();
    // Also evaluates the card list when no sink call came before, as with an empty listing.
    std::vector<const Seen*> fresh = Fresh();
    Require(fresh.empty(), "answers read after the last record");
    const std::uint32_t code = result.GetdwCode();
    if (openFailed_) {
      Require(code == 1 && failures_ == 1, "a sweep without a handle did more than fail");
      return;
    }
    Require(listDone_, "a sweep that did not read the card list");
    if (!list_.ok) {
      Require(listFailed_ && code == list_.code && failures_ == 1 && walked_ == 0,
              "a sweep whose card list failed did more than fail");
    } else {
      // A card list that was read makes the sweep a success, even if cards, ports or circuits
      // failed afterwards.
      Require(code == 0, "a sweep whose card list was read did not succeed");
    }
    if (stopped_) {
      Require(agent_.seen().size() == stopSeen_, "commands sent after Stop ended the sweep");
    } else if (list_.ok) {
      // The last card has no successor whose StartCard would close it, so its leftovers are
      // checked here.
      EndCard();
      Require(cards_.empty(), "cards of the listing left out");
      const bool missing = options_.card != 0 && walked_ == 0;
      Require(filterMiss_ == missing, "a card asked for not reported missing");
    }
    RequireCalls();
  }

 private:
  // A record's failed read: checked as it happened, and awaited as a failure after the record.
  void Expect(zxmgm::SweepStep step, const CzxMgmRetVal& result, std::uint32_t card,
              std::uint32_t port = 0, std::uint32_t dlci = 0) {
    // The failure takes the answers up to its own read, as if told right after it.
    upTo_ = step == zxmgm::SweepStep::kDialer     ? zxcomm::kCmdDialerInfo
            : step == zxmgm::SweepStep::kPortInfo ? zxcomm::kCmdPortInfo
            : step == zxmgm::SweepStep::kPortStat ? zxcomm::kCmdPortStat
                                                  : 0;
    zxmgm::SweepFailure f;
    f.step = step;
    f.card = card;
    f.port = port;
    f.dlci = dlci;
    f.result = result;
    // Moves the model on now, although the sink hears of the failure only after the record. If a
    // port's dialer and statistics both failed, the first call takes answers through command 12
    // and the second the rest through command 4.
    FailureEvent(f);
    upTo_ = 0;
    expected_.push_back(f);
  }
  void RequireToldFailures() const {
    Require(expected_.empty(), "a record's failure not told after it");
  }

  std::vector<zxmgm::SweepFailure> expected_;
  std::uint32_t upTo_ = 0;  // nonzero: Fresh stops after the first answer to this command

  struct Listing {
    bool ok = false;
    std::uint32_t code = 0;
    // Points into agent_.seen(), so it is good only until the agent stores another answer.
    const Seen* last = nullptr;
    std::uint32_t listed = 0;
  };

  // The answers given since the last sink call; the card list's reads are taken first.
  std::vector<const Seen*> Fresh() {
    const std::vector<Seen>& seen = agent_.seen();
    std::vector<const Seen*> out;
    std::size_t i = mark_;
    while (i < seen.size()) {
      // An answer 11 directly followed by the same command, request and response length is the
      // first try of a resend and is dropped. Command 4 answered with 11 and then with kStatusOk
      // leaves one entry, the good one.
      const bool resent = seen[i].status == zxmgm::kStatusUnreachable && i + 1 < seen.size() &&
                          seen[i + 1].command == seen[i].command &&
                          seen[i + 1].request == seen[i].request &&
                          seen[i + 1].responseLength == seen[i].responseLength;
      if (!resent) out.push_back(&seen[i]);
      ++i;
      // The index is already past the answer just taken, so what follows it stays for the next
      // call.
      if (!resent && upTo_ != 0 && seen[i - 1].command == upTo_) break;
    }
    mark_ = i;
    // After a refused first open no list can have been read, so listDone_ stays false and the open
    // failure is checked on its own.
    const bool refused = agent_.calls().size() == 1 && agent_.calls()[0].handle == 0;
    if (!listDone_ && !refused) {
      std::vector<const Seen*> reads;
      // Done once per sweep. Once listDone_ is set, a card list command among the answers is an
      // error, as required below.
      while (!out.empty() && out.front()->command == zxcomm::kCmdCardList) {
        reads.push_back(out.front());
        out.erase(out.begin());
      }
      Require(!reads.empty() || Dead() == 1, "a sweep that did not start with the card list");
      list_ = ListingOf(reads, count_head::kSize, count_head::kCount, card_record::kSize);
      if (list_.ok) cards_ = Filtered(list_, card_record::kCard, options_.card);
      list_.last = nullptr;  // the answers it points into move as more arrive
      listDone_ = true;
    }
    for (const Seen* s : out) {
      Require(s->command != zxcomm::kCmdCardList, "the card list read again");
      Require(s->command != zxcomm::kCmdDialerInfo || options_.dialers, "command 12 unasked");
      Require(s->command != zxcomm::kCmdPortInfo || options_.portSummaries, "command 3 unasked");
      Require(s->command != zxcomm::kCmdPortStat || options_.portStats, "command 4 unasked");
      Require(s->command != zxcomm::kCmdCircuitStat || options_.circuitStats, "command 10 unasked");
      Require(s->command == zxcomm::kCmdCardInfo || s->command == zxcomm::kCmdDialerInfo ||
                  s->command == zxcomm::kCmdPortInfo || s->command == zxcomm::kCmdPortStat ||
                  s->command == zxcomm::kCmdFrameRelay || s->command == zxcomm::kCmdCircuitStat,
              "a command outside the sweep's table");
      if (s->command == zxcomm::kCmdFrameRelay) {
        Require(s->responseLength == kSweepFrameRelayAnswer,
                "command 6 not asked for all that its count byte can announce");
      }
    }
    return out;
  }

  // The reads of one counted listing: a first read with room for 64 records, and a second
  // one of the exact size only when the first was cut short.
  Listing ListingOf(const std::vector<const Seen*>& reads, std::uint32_t head,
                    std::uint32_t countAt, std::uint32_t record) {
    Listing out;
    if (reads.empty()) {  // unsent: the reopen found no handle
      out.code = Dead();
      return out;
    }
    Require(reads.size() <= 2, "a listing read more than twice");
    const Seen& first = *reads.front();
    Require(first.responseLength == head + kSweepFirstCards * record,
            "a listing's first read not of the documented size");
    out.last = reads.back();
    // A short buffer status is no failure here, since the count it brings gives the size of the
    // second read.
    if (first.status != kStatusOk && first.status != kStatusShortBuffer) {
      Require(reads.size() == 1, "a failed listing read again");
      out.code = LostCode(first);
      return out;
    }
    const std::uint32_t count = LoadU32(first.buffer.data() + countAt);
    const std::uint64_t bytes = proto::ListingBytes(head, count, record);
    // A count that needs more bytes than the first read had room for means a cut listing even when
    // the status is kStatusOk. With room for 64 records, a count of 65 calls for the second read.
    const bool cut = first.status == kStatusShortBuffer || bytes > first.responseLength;
    if (!cut) {
      Require(reads.size() == 1, "a whole listing read twice");
      out.ok = true;
      out.listed = std::min(count, WholeRecords(first, head, record));
      return out;
    }
    if (reads.size() == 1) {  // the exact size cannot be had
      // Leaving out the second read is right only when its size does not fit in 32 bits; the
      // listing then fails with the memory code.
      Require(bytes > 0xFFFFFFFFu, "a cut listing not read again");
      out.code = zxmgm::kCodeNoMemory;
      return out;
    }
    const Seen& second = *reads.back();
    Require(second.responseLength == bytes, "a listing's second read not of the exact size");
    if (second.status != kStatusOk) {
      out.code = LostCode(second);
      return out;
    }
    out.ok = true;
    // The agent may change its count between the reads. The second response was sized for the
    // first count, so the smallest of both counts and the whole records received is what can be
    // used: counts of 70 and 68 with 69 records held give 68.
    out.listed = std::min(
        {count, LoadU32(second.buffer.data() + countAt), WholeRecords(second, head, record)});
    return out;
  }

  // A card's listing: its reads carry its number.
  Listing CardListing(const std::vector<const Seen*>& fresh, std::uint32_t card) {
    for (const Seen* s : fresh) {
      Require(s->command == zxcomm::kCmdCardInfo &&
                  s->request.size() == proto::card_request::kSize &&
                  LoadU32(s->request.data() + proto::card_request::kCard) == card,
              "a card's read that is not its own");
    }
    return ListingOf(fresh, card_record::kSize, card_record::kPortCount, port_record::kSize);
  }

  // The records of a listing, in order, that the filter keeps.
  static std::vector<std::vector<std::uint8_t>> Filtered(const Listing& listing,
                                                         std::uint32_t numberAt,
                                                         std::uint32_t want) {
    // The listing must be one that was read, as last is followed without a null check. Its command
    // tells cards from ports and so fixes the sizes of head and record. The records are copied, so
    // they outlive the answer.
    const std::uint32_t head =
        listing.last->command == zxcomm::kCmdCardList ? count_head::kSize : card_record::kSize;
    const std::uint32_t record =
        listing.last->command == zxcomm::kCmdCardList ? card_record::kSize : port_record::kSize;
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t i = 0; i < listing.listed; ++i) {
      const std::uint8_t* p = listing.last->buffer.data() + head + i * record;
      if (want == 0 || LoadU32(p + numberAt) == want) out.emplace_back(p, p + record);
    }
    return out;
  }

  // Status 11 whose reopen found no handle is code 1.
  std::uint32_t LostCode(const Seen& s) {
    // The sweep reports why the link could not be restored, not the status 11 that started the
    // reopen. If a new handle was found, 11 stays 11.
    return s.status == zxmgm::kStatusUnreachable && Dead() == 1 ? 1 : s.status;
  }
  void RequireCode(const Seen& s, std::uint32_t code) {
    Require(code == LostCode(s), "a failure's code other than its answer's status");
  }

  // The link's failure once nothing more is sent: 1 when the reopen found no handle, 11 when
  // the new handle was lost too; 0 while the link lives.
  std::uint32_t Dead() const {
    // Open, command answered 11, close, refused open gives 1. Open, 11, close, good open, 11 gives
    // kStatusUnreachable. A refused first open gives 0, because no link was there to lose and the
    // kOpen case covers it.
    int opens = 0;
    int lost = 0;
    for (const Call& c : agent_.calls()) {
      if (c.kind == 'O') {
        ++opens;
        if (c.handle == 0) return opens == 1 ? 0 : 1;
      }
      if (c.kind == 'X' && agent_.seen()[c.seen].status == zxmgm::kStatusUnreachable) ++lost;
    }
    return lost >= 2 ? zxmgm::kStatusUnreachable : 0;
  }

  void StartCard(std::uint32_t card) {
    Require(!stopped_, "a record after Stop ended the sweep");
    Require(stopAsked_, "a card without Stop asked before it");
    stopAsked_ = false;
    // Closes the previous card while ports_, portWalk_ and cardGone_ still describe it; the resets
    // below would hide ports left out.
    EndCard();
    Require(!cards_.empty() && LoadU32(cards_.front().data() + card_record::kCard) == card,
            "a card other than the listing's next");
    cards_.erase(cards_.begin());
    if (options_.card != 0) Require(card == options_.card, "a card the filter leaves out");
    card_ = card;
    // Counts cards that fail as well, so a filtered card that was found but could not be read is
    // not taken for a missing one.
    ++walked_;
    ports_.clear();
    portWalk_ = 0;
    cardGone_ = false;
    portMiss_ = false;
  }

  // The card's walk is over: every port of its listing was walked, unless the card went.
  void EndCard() {
    EndPort();
    // A card that failed never set cardOpen_, and one that vanished or was cut off by Stop may
    // leave ports unwalked, so completeness is required only of the rest.
    if (cardOpen_ && !cardGone_ && !stopped_) {
      Require(ports_.empty(), "ports of the card's listing left out");
      Require(portMiss_ == (options_.port != 0 && portWalk_ == 0),
              "a port asked for not reported missing");
    }
    cardOpen_ = false;
  }

  void EndPort() {
    // Circuits may be left out only if Stop ended the sweep or an answer said that the port or
    // card is gone.
    if (serviceOpen_ && !stopped_ && !portGone_ && !cardGone_) {
      Require(circuit_ == serviceCircuits_, "circuits of the answer left out");
    }
    serviceOpen_ = false;
  }

  // A port's event: a new port's walk begins after Stop.
  void PortEvent(std::uint32_t card, std::uint32_t port) {
    Require(!stopped_, "a record after Stop ended the sweep");
    Require(cardOpen_ && card == card_, "a port outside its card");
    // The flag decides between two cases. If Stop was asked, this event must open the next port of
    // the listing; if not, it must belong to the port already being walked, as when a dialer
    // failure is followed by the port's record.
    if (stopAsked_) {
      Require(!cardGone_, "a port of a card the agent no longer knows");
      stopAsked_ = false;
      // Has to come before the resets below, since it judges the old port's service by the old
      // portGone_.
      EndPort();
      Require(!ports_.empty() && LoadU32(ports_.front().data() + port_record::kPort) == port,
              "a port other than the card's listing's next");
      if (options_.port != 0) Require(port == options_.port, "a port the filter leaves out");
      record_ = ports_.front();
      ports_.erase(ports_.begin());
      port_ = port;
      ++portWalk_;
      portDone_ = false;
      portGone_ = false;
      protocol_ = 0;
      failed_.clear();
      answered_.clear();
      return;
    }
    Require(portWalk_ > 0 && port == port_, "a port's event outside its walk");
  }

  // Files a port's answers by command, so the later checks of the same port can find them
  // whichever event took them. It also notes when the agent says that the card or port is gone,
  // which bars further reads.
  void TakePortAnswers(const std::vector<const Seen*>& fresh) {
    for (const Seen* s : fresh) {
      Require(s->command != zxcomm::kCmdCardInfo && s->command != zxcomm::kCmdCircuitStat,
              "a card's or circuit's read among a port's");
      Require(LoadU32(s->request.data() + proto::port_request::kCard) == card_ &&
                  LoadU32(s->request.data() + proto::port_request::kPort) == port_,
              "a port's read without its card and port numbers");
      Require(answered_.count(s->command) == 0, "a port's read sent twice");
      // Stored as a copy, which stays valid while the agent adds answers. PortEvent empties the
      // map when the next port begins.
      answered_[s->command] = *s;
      if (s->status == kStatusNoCard) cardGone_ = true;
      if (s->status == kStatusNoPort) portGone_ = true;
    }
  }
  const Seen* Answered(std::uint32_t command) const {
    const auto it = answered_.find(command);
    return it == answered_.end() ? nullptr : &it->second;
  }

  // The card, port and port reference must all match. A status saying that the card or port is
  // gone lets EndPort accept the circuits that remain unread.
  void RequireCircuitRequest(const Seen& s, std::uint16_t portRef) {
    Require(s.command == zxcomm::kCmdCircuitStat &&
                LoadU32(s.request.data() + proto::circuit_request::kCard) == card_ &&
                LoadU32(s.request.data() + proto::circuit_request::kPort) == port_ &&
                LoadU16(s.request.data() + proto::circuit_request::kPortRef) == portRef,
            "circuit statistics asked for under another card, port or port reference");
    if (s.status == kStatusNoCard) cardGone_ = true;
    if (s.status == kStatusNoPort) portGone_ = true;
  }

  // The caller gives info5, because it comes from the summary in one case and must be 0 for a
  // listing record.
  static bool SamePort(const CzxMgmPortInfo& info, const std::uint8_t* p, std::uint32_t info5) {
    return info.dwPortNum == LoadU32(p + port_record::kPort) &&
           info.dwInfo1 == LoadU32(p + port_record::kInfo1) &&
           info.dwProtocol == LoadU32(p + port_record::kProtocol) &&
           info.dwInfo3 == LoadU32(p + port_record::kInfo3) &&
           info.dwInfo4 == LoadU32(p + port_record::kInfo4) && info.dwInfo5 == info5;
  }
  static bool SamePort(const CzxMgmPortInfo& info, const std::vector<std::uint8_t>& record,
                       std::uint32_t info5) {
    return record.size() == port_record::kSize && SamePort(info, record.data(), info5);
  }
  static bool SamePortInfo(const CzxMgmPortInfo& a, const CzxMgmPortInfo& b) {
    return a.dwPortNum == b.dwPortNum && a.dwInfo1 == b.dwInfo1 && a.dwProtocol == b.dwProtocol &&
           a.dwInfo3 == b.dwInfo3 && a.dwInfo4 == b.dwInfo4 && a.dwInfo5 == b.dwInfo5;
  }

  // One open, one close; after an answer 11 the handle is closed, one new one opened and the
  // command sent again; after a refused reopen or a second 11 nothing more is sent.
  void RequireCalls() const {
    // Follows the handle through the calls. Open, command, close is the plain form; open, command
    // answered 11, close, open, command, close is the longest pattern of handles, with more
    // commands allowed wherever the link is alive.
    const std::vector<Call>& calls = agent_.calls();
    Require(!calls.empty() && calls.front().kind == 'O', "a sweep that did not open first");
    std::uint32_t handle = calls.front().handle;
    int opens = 1;
    bool dead = handle == 0;
    bool lost = false;
    for (std::size_t i = 1; i < calls.size(); ++i) {
      const Call& c = calls[i];
      Require(handle != 0, "a call after a refused open");
      if (c.kind == 'X') {
        Require(!dead, "a command sent once the link was lost for good");
        Require(c.handle == handle, "a command on another handle");
        const Seen& s = agent_.seen()[c.seen];
        if (s.status == zxmgm::kStatusUnreachable) {
          // A loss on the second handle is final: only the closing call may follow.
          if (opens == 2) dead = true;
          lost = true;
        }
      } else if (c.kind == 'C') {
        Require(c.handle == handle, "closed another handle");
        const bool last = i + 1 == calls.size();
        if (!last) {
          // A close in the middle is valid only as the start of the one reopen: after a loss, on
          // the first handle, with an open right behind it.
          Require(lost && opens == 1 && i + 1 < calls.size() && calls[i + 1].kind == 'O',
                  "a close other than the sweep's last or its reopen's");
        }
      } else {
        Require(lost && opens == 1 && calls[i - 1].kind == 'C', "a second open without a loss");
        ++opens;
        handle = c.handle;
        lost = false;
        if (handle == 0) Require(i + 1 == calls.size(), "calls after a refused reopen");
      }
    }
    // A refused open leaves no handle to close, so only a live handle requires a final close.
    if (handle != 0) Require(calls.back().kind == 'C', "a sweep that did not close last");
  }

  FuzzAgent& agent_;
  const zxmgm::SweepOptions& options_;
  // Index of the first answer in agent_.seen() that no sink call has taken yet; it only grows.
  std::size_t mark_ = 0;
  bool stopAsked_ = false;
  bool stopped_ = false;
  std::size_t stopSeen_ = 0;
  bool openFailed_ = false;
  bool listDone_ = false;
  bool listFailed_ = false;
  bool filterMiss_ = false;
  Listing list_;
  int failures_ = 0;
  std::vector<std::vector<std::uint8_t>> cards_;  // the listing's cards not yet walked
  std::uint32_t walked_ = 0;
  std::uint32_t card_ = 0;
  // True from a card's record until its walk ends, so port events of a card that failed are
  // rejected.
  bool cardOpen_ = false;
  bool cardGone_ = false;
  std::vector<std::vector<std::uint8_t>> ports_;  // the card's ports not yet walked
  std::uint32_t portWalk_ = 0;
  std::uint32_t port_ = 0;
  // Kept as the port's expected data for PortRecord, after the entry has left ports_.
  std::vector<std::uint8_t> record_;  // the port's record in the card's listing
  bool portDone_ = false;
  bool portGone_ = false;
  std::uint32_t protocol_ = 0;
  std::set<zxmgm::SweepStep> failed_;
  std::map<std::uint32_t, Seen> answered_;
  bool portMiss_ = false;
  bool serviceOpen_ = false;
  std::vector<std::uint8_t> service_;
  std::uint32_t serviceCircuits_ = 0;
  // Index of the next circuit in service_, never above serviceCircuits_.
  std::uint32_t circuit_ = 0;
  bool pendingCircuitFailure_ = false;
  std::uint32_t pendingDlci_ = 0;
};

}  // namespace

// The model keeps references to both arguments, so the agent and the options must outlive the
// returned check. The options must also stay unchanged during the sweep, as they are read again at
// each step.
std::unique_ptr<SweepCheck> MakeSweepCheck(FuzzAgent& agent, const zxmgm::SweepOptions& options) {
  return std::make_unique<SweepModel>(agent, options);
}

}  // namespace zxfuzz
