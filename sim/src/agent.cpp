// The simulated agent's answers. Every request length is checked before a field is read;
// every answer is built whole and then delivered as far as the caller's buffer reaches.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host.h"

namespace zxsim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zxcomm::kStatusBusy;
using zxcomm::kStatusMalformed;
using zxcomm::kStatusNoCard;
using zxcomm::kStatusNoCircuit;
using zxcomm::kStatusNoPort;
using zxcomm::kStatusNotFrameRelay;
using zxcomm::kStatusNoTrace;
using zxcomm::kStatusOk;
using zxcomm::kStatusShortBuffer;
using zxcomm::kStatusUnknownCommand;
using zxcomm::kStatusUnreachable;
using zxcomm::LoadU16;
using zxcomm::LoadU32;
using zxcomm::StoreU16;
using zxcomm::StoreU32;
namespace proto = zxcomm;
using zxcomm::kCmdCardInfo;
using zxcomm::kCmdCardList;
using zxcomm::kCmdCircuitStat;
using zxcomm::kCmdDialerInfo;
using zxcomm::kCmdFrameRelay;
using zxcomm::kCmdPortInfo;
using zxcomm::kCmdPortStat;
using zxcomm::kCmdTraceAdd;
using zxcomm::kCmdTraceList;
using zxcomm::kCmdTraceRemove;

// Appends a zeroed record of size bytes to out and returns its first byte; the answers store
// each field at its offset, so that reserved bytes stay zero.
std::uint8_t* Append(Bytes& out, std::uint32_t size) {
  out.resize(out.size() + size);
  return out.data() + out.size() - size;
}

// A counter of rate × elapsed seconds, wrapping at 32 bits as the agent's counters do.
std::uint32_t Count(double rate, double elapsed) {
  if (!(elapsed > 0) || !(rate > 0)) return 0;
  const double v = std::floor(rate * elapsed);
  if (!std::isfinite(v)) return 0;
  return static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(std::fmod(v, 18446744073709551616.0)));
}

std::uint32_t Ticks(double seconds) { return Count(100, seconds); }

struct LiveCircuit {
  Circuit c;
  double since = 0;       // clock time from which its counters run
  CounterOffsets jump{};  // added to its counters by events, until its card is reset
  // An inactive or invalid circuit carries no traffic: its counters stand still. Seconds it
  // carried traffic before activeFrom (since its counters last started), and the clock time it
  // last began to (none while it does not). A status word of no known meaning carries it.
  double activeBefore = 0;
  std::optional<double> activeFrom;
};

struct LivePort {
  Port p;  // p.dlcis unused; circuits holds the live set
  std::vector<LiveCircuit> circuits;
  double since = 0;
  CounterOffsets jump{};
};

struct LiveCard {
  Card c;  // c.ports unused
  std::vector<LivePort> ports;
  double resetAt = 0;
  bool gone = false;  // taken out by an event: not listed, not answering, until it is back
  std::unordered_map<std::uint32_t, std::size_t> portAt;  // port number: position in ports

  void Reindex() {
    portAt.clear();
    portAt.reserve(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) portAt.emplace(ports[i].p.port, i);
  }
};

struct LiveTrace {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t nameRef = 0;
  std::array<std::uint32_t, 7> params{};
};

struct FaultState {
  Fault f;
  std::uint64_t seen = 0;
  bool fired = false;
};

}  // namespace

// The agent's private state: a member of an exported class, yet none of its interface.
struct __attribute__((visibility("hidden"))) SimAgent::State {
  std::shared_ptr<const Host> host;
  std::unique_ptr<Clock> clock;
  zxcomm::NameTable names;
  std::vector<LiveCard> cards;
  // Card number: position in cards. Lookups stay constant-time on hosts of many cards and
  // ports, where a command or an event would otherwise search them all.
  std::unordered_map<std::uint32_t, std::size_t> cardAt;
  std::vector<LiveTrace> traces;
  std::vector<FaultState> faults;
  std::vector<LiveTrace> faultTraces;  // the traces that faults add, names registered up front
  std::set<std::uint32_t> handles;
  std::uint32_t nextHandle = 1;
  std::uint64_t opens = 0;
  std::size_t nextEvent = 0;         // host->events before it have fired
  std::optional<double> commandNow;  // the clock as the command in progress read it

  // ---- building the live state

  LiveCircuit MakeCircuit(const Circuit& c, double since) const {
    LiveCircuit live{c, since, {}, 0, std::nullopt};
    if (CarriesTraffic(c.status)) live.activeFrom = since;
    return live;
  }

  static bool CarriesTraffic(std::uint16_t status) {
    return status != proto::circuit_record::kInactive && status != proto::circuit_record::kInvalid;
  }

  // The seconds a circuit carried traffic, from when its counters started until now.
  double ActiveSeconds(double now, const LiveCard& card, const LiveCircuit& c) const {
    if (!c.activeFrom) return c.activeBefore;
    return c.activeBefore + std::max(0.0, Elapsed(now, card, std::max(c.since, *c.activeFrom)));
  }

  LivePort MakePort(const Port& p, double since) const {
    LivePort port{p, {}, since, {}};
    port.p.dlcis.clear();
    for (const Circuit& c : p.dlcis) {
      port.circuits.push_back(MakeCircuit(c, std::max(since, c.created - host->uptime)));
    }
    return port;
  }

  LiveCard MakeCard(const Card& c, double since) const {
    LiveCard card{c, {}, since, false, {}};
    card.c.ports.clear();
    for (const Port& p : c.ports) card.ports.push_back(MakePort(p, since));
    card.Reindex();
    return card;
  }

  LiveTrace MakeTrace(const Trace& t) {
    return LiveTrace{t.card, t.port, names.Ref(t.name), t.params};
  }

  void Start() {
    const double boot = -host->uptime;
    cards.reserve(host->cards.size());
    for (const Card& c : host->cards) cards.push_back(MakeCard(c, boot));
    Reindex();
    for (const Trace& t : host->traces) traces.push_back(MakeTrace(t));
    for (const Fault& f : host->faults) {
      faults.push_back(FaultState{f, 0, false});
      if (f.change.addTrace) names.Ref(f.change.addTrace->name);
    }
  }

  // ---- lookups

  // A card that is there (gone ones too with gone set).
  LiveCard* FindCard(std::uint32_t n, bool gone = false) {
    auto it = cardAt.find(n);
    if (it == cardAt.end()) return nullptr;
    LiveCard& card = cards[it->second];
    return gone || !card.gone ? &card : nullptr;
  }

  void Reindex() {
    cardAt.clear();
    cardAt.reserve(cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) cardAt.emplace(cards[i].c.card, i);
  }

  // The clock: read once per command when events can fire, so that the events and the answer
  // see the same time.
  double Now() { return commandNow ? *commandNow : clock->Now(); }
  static LivePort* FindPort(LiveCard& card, std::uint32_t n) {
    auto it = card.portAt.find(n);
    return it == card.portAt.end() ? nullptr : &card.ports[it->second];
  }

  // The port that an 8-byte port request (or the head of a longer one) names.
  std::uint32_t Resolve(const std::uint8_t* req, LiveCard*& card, LivePort*& port) {
    card = FindCard(LoadU32(req + proto::port_request::kCard));
    if (card == nullptr) return kStatusNoCard;
    port = FindPort(*card, LoadU32(req + proto::port_request::kPort));
    return port == nullptr ? kStatusNoPort : kStatusOk;
  }

  double Elapsed(double now, const LiveCard& card, double since) const {
    return now - std::max(card.resetAt, since);
  }

  // ---- answers

  std::uint32_t CardList(Bytes& out) {
    const auto listed =
        std::count_if(cards.begin(), cards.end(), [](const LiveCard& c) { return !c.gone; });
    StoreU32(Append(out, proto::count_head::kSize) + proto::count_head::kCount,
             static_cast<std::uint32_t>(listed));
    for (const LiveCard& c : cards) {
      if (!c.gone) CardRecord(out, c);
    }
    return kStatusOk;
  }

  static void CardRecord(Bytes& out, const LiveCard& c) {
    namespace f = proto::card_record;
    std::uint8_t* r = Append(out, f::kSize);
    StoreU32(r + f::kCard, c.c.card);
    StoreU32(r + f::kInfo1, c.c.info1);
    StoreU32(r + f::kPortCount, static_cast<std::uint32_t>(c.ports.size()));
    StoreU32(r + f::kInfo3, c.c.info3);
  }

  static void PortRecord(Bytes& out, const LivePort& p) {
    namespace f = proto::port_record;
    std::uint8_t* r = Append(out, f::kSize);
    StoreU32(r + f::kPort, p.p.port);
    StoreU32(r + f::kInfo1, p.p.info1);
    StoreU32(r + f::kProtocol, p.p.protocol);
    StoreU32(r + f::kInfo3, p.p.info3);
    StoreU32(r + f::kInfo4, p.p.info4);
    StoreU32(r + f::kInfo5, p.p.info5);
  }

  std::uint32_t CardInfo(const std::uint8_t* req, Bytes& out) {
    LiveCard* card = FindCard(LoadU32(req + proto::card_request::kCard));
    if (card == nullptr) return kStatusNoCard;
    CardRecord(out, *card);
    for (const LivePort& p : card->ports) PortRecord(out, p);
    return kStatusOk;
  }

  std::uint32_t PortInfo(const std::uint8_t* req, Bytes& out) {
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    PortRecord(out, *port);
    return kStatusOk;
  }

  std::uint32_t PortStat(const std::uint8_t* req, Bytes& out) {
    namespace f = proto::port_stat;
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    const double e = Elapsed(Now(), *card, port->since);
    const PortTraffic& t = port->p.traffic;
    const CounterOffsets& j = port->jump;
    std::uint8_t* r = Append(out, f::kSize);
    StoreU32(r + f::kFramesOut, Count(t.framesOut, e) + j[0]);
    StoreU32(r + f::kFramesIn, Count(t.framesIn, e) + j[1]);
    StoreU32(r + f::kBytesOut, Count(t.bytesOut, e) + j[2]);
    StoreU32(r + f::kBytesIn, Count(t.bytesIn, e) + j[3]);
    StoreU32(r + f::kCrcErrors, Count(t.crcErrors, e) + j[4]);
    StoreU32(r + f::kAborts, Count(t.aborts, e) + j[5]);
    StoreU32(r + f::kOverruns, Count(t.overruns, e) + j[6]);
    StoreU32(r + f::kUnderruns, Count(t.underruns, e) + j[7]);
    StoreU32(r + f::kLineState, port->p.lineState);
    StoreU32(r + f::kCarrierTransitions, port->p.carrierTransitions);
    StoreU32(r + f::kCounterSeconds, Count(1, e));
    return kStatusOk;
  }

  std::uint32_t Dialer(const std::uint8_t* req, Bytes& out) {
    namespace f = proto::dialer_answer;
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    std::uint8_t* r = Append(out, f::kSize);
    StoreU32(r + f::kInfo0, port->p.dialer0);
    StoreU32(r + f::kInfo1, port->p.dialer1);
    return kStatusOk;
  }

  std::uint32_t FrameRelayPort(const std::uint8_t* req, LiveCard*& card, LivePort*& port) {
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    return port->p.protocol == kProtocolFrameRelay ? kStatusOk : kStatusNotFrameRelay;
  }

  std::uint32_t FrameRelay(const std::uint8_t* req, Bytes& out) {
    namespace f = proto::fr_summary;
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = FrameRelayPort(req, card, port); s != kStatusOk) return s;
    const double e = Elapsed(Now(), *card, port->since);
    const FrameRelayLink& l = port->p.link;
    const std::uint32_t enquiries = l.lmi == 0 ? 0 : Count(1.0 / l.pollSeconds, e);
    const std::uint32_t full =
        l.lmi == 0 ? 0 : Count(1.0 / (static_cast<double>(l.pollSeconds) * l.fullEnquiryEvery), e);
    std::uint32_t active = 0;
    for (const LiveCircuit& c : port->circuits) {
      active += c.c.status == proto::circuit_record::kActive ? 1 : 0;
    }
    const auto n = static_cast<std::uint32_t>(port->circuits.size());
    std::uint8_t* r = Append(out, f::kSize);
    StoreU32(r + f::kCard, card->c.card);
    StoreU32(r + f::kPort, port->p.port);
    StoreU16(r + f::kLmi, l.lmi);
    StoreU16(r + f::kRole, l.role);
    StoreU16(r + f::kPollSeconds, l.pollSeconds);
    StoreU16(r + f::kFullEnquiryEvery, l.fullEnquiryEvery);
    StoreU16(r + f::kMaxCircuits, l.maxCircuits);
    r[f::kCircuitCount] = static_cast<std::uint8_t>(std::min(n, f::kMaxCircuitRecords));
    r[f::kErrorThreshold] = l.errorThreshold;
    r[f::kMonitoredEvents] = l.monitoredEvents;
    r[f::kLineState] = static_cast<std::uint8_t>(port->p.lineState);
    StoreU32(r + f::kEnquiriesSent, enquiries);
    StoreU32(r + f::kEnquiriesAnswered,
             l.lmi == 0 ? 0 : Count(l.answered / l.pollSeconds, e));
    StoreU32(r + f::kFullEnquiries, full);
    StoreU32(r + f::kErrors, l.lmi == 0 ? 0 : Count(l.errorsPerSecond, e));
    StoreU32(r + f::kActive, active);
    StoreU32(r + f::kInactive, n - active);
    StoreU32(r + f::kTotal, n);
    for (const LiveCircuit& c : port->circuits) {
      namespace cr = proto::circuit_record;
      std::uint8_t* rec = Append(out, cr::kSize);
      StoreU16(rec + cr::kDlci, c.c.dlci);
      StoreU16(rec + cr::kPortRef, c.c.ref);
      StoreU16(rec + cr::kStatus, c.c.status);
    }
    return kStatusOk;
  }

  std::uint32_t CircuitEntry(const std::uint8_t* req, Bytes& out) {
    namespace f = proto::circuit_stat;
    if (LoadU16(req + proto::circuit_request::kPadding) != 0) return kStatusMalformed;
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = FrameRelayPort(req, card, port); s != kStatusOk) return s;
    const std::uint16_t ref = LoadU16(req + proto::circuit_request::kPortRef);
    auto it = std::find_if(port->circuits.begin(), port->circuits.end(),
                           [ref](const LiveCircuit& c) { return c.c.ref == ref; });
    if (it == port->circuits.end()) return kStatusNoCircuit;
    const Circuit& c = it->c;
    const double e = ActiveSeconds(Now(), *card, *it);
    const CircuitTraffic& t = c.traffic;
    const CounterOffsets& j = it->jump;
    std::uint8_t* r = Append(out, f::kSize);
    StoreU16(r + f::kUnit, static_cast<std::uint16_t>(card->c.card));
    StoreU16(r + f::kPortRef, c.ref);
    StoreU16(r + f::kDlci, c.dlci);
    StoreU32(r + f::kFramesSent, Count(t.framesOut, e) + j[0]);
    StoreU32(r + f::kFramesReceived, Count(t.framesIn, e) + j[1]);
    StoreU32(r + f::kBytesSent, Count(t.bytesOut, e) + j[2]);
    StoreU32(r + f::kBytesReceived, Count(t.bytesIn, e) + j[3]);
    StoreU32(r + f::kUps, c.ups);
    StoreU32(r + f::kDowns, c.downs);
    StoreU32(r + f::kBecn, Count(t.becn, e) + j[4]);
    StoreU32(r + f::kFecn, Count(t.fecn, e) + j[5]);
    StoreU32(r + f::kCreationTime, Ticks(c.created));
    StoreU32(r + f::kLastChange, Ticks(c.changed));
    StoreU32(r + f::kWindowOverflows, c.windowOverflows);
    StoreU32(r + f::kSegmentFlushes, c.segmentFlushes);
    StoreU16(r + f::kCommittedBurst, c.committedBurst);
    StoreU16(r + f::kExcessBurst, c.excessBurst);
    StoreU16(r + f::kThroughput, c.throughput);
    StoreU32(r + f::kTxNegXid, c.txXid);
    StoreU32(r + f::kRxNegXid, c.rxXid);
    return kStatusOk;
  }

  std::vector<LiveTrace>::iterator FindTrace(const LiveTrace& t) {
    return std::find_if(traces.begin(), traces.end(), [&](const LiveTrace& o) {
      return o.card == t.card && o.port == t.port && o.nameRef == t.nameRef;
    });
  }

  static LiveTrace TraceFromRecord(const std::uint8_t* req) {
    namespace f = proto::trace_record;
    static_assert(std::tuple_size_v<decltype(LiveTrace::params)> == f::kParamCount);
    LiveTrace t{LoadU32(req + f::kCard), LoadU32(req + f::kPort), LoadU32(req + f::kNameRef), {}};
    for (std::size_t i = 0; i < t.params.size(); ++i) {
      t.params[i] = LoadU32(req + f::kParams + 4 * i);
    }
    return t;
  }

  // A trace is identified by card, port and name; starting it again replaces its parameters.
  std::uint32_t TraceAdd(const std::uint8_t* req) {
    const LiveTrace t = TraceFromRecord(req);
    if (t.nameRef != 0 && names.Find(t.nameRef) == nullptr) return kStatusMalformed;
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    if (auto it = FindTrace(t); it != traces.end()) {
      it->params = t.params;
    } else {
      traces.push_back(t);
    }
    return kStatusOk;
  }

  std::uint32_t TraceRemove(const std::uint8_t* req) {
    auto it = FindTrace(TraceFromRecord(req));
    if (it == traces.end()) return kStatusNoTrace;
    traces.erase(it);
    return kStatusOk;
  }

  std::uint32_t TraceList(Bytes& out) {
    namespace f = proto::trace_record;
    StoreU32(Append(out, proto::count_head::kSize) + proto::count_head::kCount,
             static_cast<std::uint32_t>(traces.size()));
    for (const LiveTrace& t : traces) {
      std::uint8_t* r = Append(out, f::kSize);
      StoreU32(r + f::kCard, t.card);
      StoreU32(r + f::kPort, t.port);
      StoreU32(r + f::kNameRef, t.nameRef);
      for (std::size_t i = 0; i < t.params.size(); ++i)
        StoreU32(r + f::kParams + 4 * i, t.params[i]);
    }
    return kStatusOk;
  }

  // Port 0 resets the card when the card has no port 0; on a card that has one, the 8-byte
  // answer buffer of a card reset tells the reset from the update of port 0.
  std::uint32_t Refresh(const std::uint8_t* req, std::uint32_t responseLength, Bytes& out) {
    namespace f = proto::refresh_request;
    if (LoadU32(req + f::kAction) != f::kRefresh) return kStatusMalformed;
    LiveCard* card = FindCard(LoadU32(req + f::kCard));
    if (card == nullptr) return kStatusNoCard;
    const std::uint32_t portNum = LoadU32(req + f::kPort);
    LivePort* port = FindPort(*card, portNum);
    const double now = Now();
    if (portNum == 0 && (port == nullptr || responseLength >= proto::card_reset_answer::kSize)) {
      const std::size_t stopped = Restart(*card, now);
      std::uint8_t* r = Append(out, proto::card_reset_answer::kSize);
      StoreU32(r + proto::card_reset_answer::kCard, card->c.card);
      StoreU32(r + proto::card_reset_answer::kTracesStopped, static_cast<std::uint32_t>(stopped));
      return kStatusOk;
    }
    if (port == nullptr) return kStatusNoPort;
    ApplyConfig(*port, now);
    StoreU32(Append(out, proto::port_update_answer::kSize) + proto::port_update_answer::kProtocol,
             port->p.protocol);
    return kStatusOk;
  }

  // The card's counters start again from now (jumps forgotten) and its traces stop; returns
  // how many stopped.
  std::size_t Restart(LiveCard& card, double now) {
    card.resetAt = now;
    for (LivePort& p : card.ports) {
      p.jump = {};
      for (LiveCircuit& c : p.circuits) {
        c.jump = {};
        c.activeBefore = 0;
      }
    }
    return StopTraces(card.c.card);
  }

  std::size_t StopTraces(std::uint32_t card) {
    const auto before = traces.size();
    std::erase_if(traces, [card](const LiveTrace& t) { return t.card == card; });
    return before - traces.size();
  }

  // ---- events

  void FireEvents(double now) {
    const std::vector<Event>& events = host->events;
    while (nextEvent < events.size() && events[nextEvent].at <= now) Fire(events[nextEvent++]);
  }

  // An event whose card, port or circuit is not there when it fires (a fault or an update
  // took it away) does nothing.
  void Fire(const Event& e) {
    LiveCard* card = FindCard(e.card, true);
    if (card == nullptr) return;
    if (e.kind == EventKind::kCardGone) {
      card->gone = true;
      StopTraces(card->c.card);
      return;
    }
    if (e.kind == EventKind::kCardBack) {
      if (card->gone) Restart(*card, e.at);
      card->gone = false;
      return;
    }
    LivePort* port = card->gone ? nullptr : FindPort(*card, e.port);
    if (port == nullptr) return;
    if (e.kind == EventKind::kProtocol) {
      port->p.protocol = e.protocol;
      if (port->p.protocol != kProtocolFrameRelay) port->circuits.clear();
      return;
    }
    if (e.kind == EventKind::kJump && !e.dlci) {
      for (std::size_t i = 0; i < port->jump.size(); ++i) port->jump[i] += e.jump[i];
      return;
    }
    if (port->p.protocol != kProtocolFrameRelay) return;
    if (e.kind == EventKind::kAddCircuit) {
      AddCircuit(*port, e.circuit, e.at);
      return;
    }
    auto it = std::find_if(port->circuits.begin(), port->circuits.end(),
                           [&](const LiveCircuit& c) { return c.c.dlci == *e.dlci; });
    if (it == port->circuits.end()) return;
    if (e.kind == EventKind::kDropCircuit) {
      port->circuits.erase(it);
    } else if (e.kind == EventKind::kJump) {
      for (std::size_t i = 0; i < it->jump.size(); ++i) it->jump[i] += e.jump[i];
    } else if (it->c.status != e.status) {
      Circuit& c = it->c;
      if (c.status == kCircuitActive) ++c.downs;
      if (e.status == kCircuitActive) ++c.ups;
      if (CarriesTraffic(c.status) && !CarriesTraffic(e.status)) {
        it->activeBefore = ActiveSeconds(e.at, *card, *it);
        it->activeFrom.reset();
      } else if (!CarriesTraffic(c.status) && CarriesTraffic(e.status)) {
        it->activeFrom = e.at;
      }
      c.status = e.status;
      c.changed = host->uptime + e.at;
    }
  }

  std::uint16_t FreshRef(const LivePort& port) const {
    for (std::uint32_t r = 1; r <= 0xFFFF; ++r) {
      if (std::none_of(port.circuits.begin(), port.circuits.end(),
                       [r](const LiveCircuit& c) { return c.c.ref == r; })) {
        return static_cast<std::uint16_t>(r);
      }
    }
    return 0;
  }

  // Adds c unless its DLCI is there already; a missing or taken reference is given afresh.
  bool AddCircuit(LivePort& port, Circuit c, double now) {
    if (port.circuits.size() >= kMaxCircuitsPerPort) return false;
    for (const LiveCircuit& o : port.circuits) {
      if (o.c.dlci == c.dlci) return false;
      if (o.c.ref == c.ref) c.ref = 0;
    }
    if (c.ref == 0) c.ref = FreshRef(port);
    c.created = c.changed = host->uptime + now;
    port.circuits.push_back(MakeCircuit(c, now));
    return true;
  }

  void ApplyConfig(LivePort& port, double now) {
    if (!port.p.config) return;
    const PortConfig& config = *port.p.config;
    std::erase_if(port.circuits, [&](const LiveCircuit& c) {
      return std::find(config.removeDlcis.begin(), config.removeDlcis.end(), c.c.dlci) !=
             config.removeDlcis.end();
    });
    for (const Circuit& c : config.addDlcis) AddCircuit(port, c, now);
    if (config.protocol) port.p.protocol = *config.protocol;
    if (port.p.protocol != kProtocolFrameRelay) port.circuits.clear();
  }

  // ---- faults

  // Whether a fault's card and port select this request.
  static bool Selects(const Fault& f, std::uint32_t command, const std::uint8_t* req,
                      std::uint32_t length) {
    if (f.command != command) return false;
    // Every request that carries a card or port number starts with the port request's fields.
    namespace pr = proto::port_request;
    if (f.card && (length < pr::kCard + 4 || LoadU32(req + pr::kCard) != *f.card)) return false;
    if (f.port && (length < pr::kPort + 4 || LoadU32(req + pr::kPort) != *f.port)) return false;
    return true;
  }

  static bool InWindow(const Fault& f, std::uint64_t seen) {
    return seen >= f.nth && (f.times == 0 || seen - f.nth < f.times);
  }

  // The status that an injected fault answers with, if one fires; every selecting fault counts
  // the send.
  std::optional<std::uint32_t> Injected(std::uint32_t command, const std::uint8_t* req,
                                        std::uint32_t length) {
    std::optional<std::uint32_t> status;
    for (FaultState& s : faults) {
      if (s.f.kind != FaultKind::kBusy && s.f.kind != FaultKind::kStatus) continue;
      if (!Selects(s.f, command, req, length)) continue;
      ++s.seen;
      if (!status && InWindow(s.f, s.seen)) {
        status = s.f.kind == FaultKind::kBusy ? kStatusBusy : s.f.status;
      }
    }
    return status;
  }

  void AfterAnswer(std::uint32_t command, const std::uint8_t* req, std::uint32_t length) {
    for (FaultState& s : faults) {
      if (s.f.kind != FaultKind::kChange || s.fired || !Selects(s.f, command, req, length)) {
        continue;
      }
      if (++s.seen < s.f.nth) continue;
      s.fired = true;
      Change(s.f);
    }
  }

  void Change(const Fault& f) {
    const ListChange& c = f.change;
    const double now = Now();
    switch (f.command) {
      case kCmdCardList:
        if (c.drop) std::erase_if(cards, [&](const LiveCard& x) { return x.c.card == *c.drop; });
        if (c.addCard && std::none_of(cards.begin(), cards.end(), [&](const LiveCard& x) {
              return x.c.card == c.addCard->card;
            })) {
          cards.push_back(MakeCard(*c.addCard, now));
        }
        Reindex();
        break;
      case kCmdCardInfo:
        if (LiveCard* card = FindCard(*f.card)) {
          if (c.drop) {
            std::erase_if(card->ports, [&](const LivePort& p) { return p.p.port == *c.drop; });
          }
          if (c.addPort &&
              std::none_of(card->ports.begin(), card->ports.end(),
                           [&](const LivePort& x) { return x.p.port == c.addPort->port; })) {
            card->ports.push_back(MakePort(*c.addPort, now));
          }
          card->Reindex();
        }
        break;
      case kCmdFrameRelay: {
        LiveCard* card = FindCard(*f.card);
        LivePort* port = card != nullptr ? FindPort(*card, *f.port) : nullptr;
        if (port == nullptr || port->p.protocol != kProtocolFrameRelay) break;
        if (c.drop) {
          std::erase_if(port->circuits, [&](const LiveCircuit& x) { return x.c.dlci == *c.drop; });
        }
        if (c.addCircuit) AddCircuit(*port, *c.addCircuit, now);
        break;
      }
      case kCmdTraceList:
        if (c.drop && *c.drop < traces.size()) traces.erase(traces.begin() + *c.drop);
        if (c.addTrace) {
          const LiveTrace t = MakeTrace(*c.addTrace);
          if (FindTrace(t) == traces.end()) traces.push_back(t);
        }
        break;
      default:
        break;
    }
  }

  // ---- the five entry points

  std::uint32_t Open() {
    ++opens;
    for (const FaultState& s : faults) {
      if (s.f.kind == FaultKind::kRefuseOpen && InWindow(s.f, opens)) return 0;
    }
    if (handles.size() >= kMaxOpenHandles) return 0;
    while (nextHandle == 0 || handles.count(nextHandle) != 0) ++nextHandle;
    handles.insert(nextHandle);
    return nextHandle++;
  }

  std::uint32_t Close(std::uint32_t handle) {
    return handles.erase(handle) != 0 ? kStatusOk : kStatusUnreachable;
  }

  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const std::uint8_t* req,
                        std::uint32_t reqLen, std::uint8_t* resp, std::uint32_t respLen,
                        std::uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    if (handles.count(handle) == 0) return kStatusUnreachable;
    // With events every command reads the clock once; without, only the answers that depend
    // on it do.
    struct CommandTime {
      std::optional<double>& now;
      ~CommandTime() { now.reset(); }
    } commandTime{commandNow};
    if (!host->events.empty()) {
      commandNow = clock->Now();
      FireEvents(*commandNow);
    }
    const std::uint32_t size = proto::RequestSize(command);
    if (size == proto::kNotACommand) return kStatusUnknownCommand;
    if ((req == nullptr && reqLen != 0) || (resp == nullptr && respLen != 0)) {
      return kStatusMalformed;
    }
    if (auto injected = Injected(command, req, reqLen)) return *injected;
    if (reqLen != size) return kStatusMalformed;
    Bytes out;
    std::uint32_t status = kStatusOk;
    switch (command) {
      case kCmdCardList:
        status = CardList(out);
        break;
      case kCmdCardInfo:
        status = CardInfo(req, out);
        break;
      case kCmdPortInfo:
        status = PortInfo(req, out);
        break;
      case kCmdPortStat:
        status = PortStat(req, out);
        break;
      case kCmdFrameRelay:
        status = FrameRelay(req, out);
        break;
      case kCmdCircuitStat:
        status = CircuitEntry(req, out);
        break;
      case kCmdDialerInfo:
        status = Dialer(req, out);
        break;
      case kCmdTraceAdd:
        status = TraceAdd(req);
        break;
      case kCmdTraceRemove:
        status = TraceRemove(req);
        break;
      case kCmdTraceList:
        status = TraceList(out);
        break;
      default:
        status = Refresh(req, respLen, out);
        break;
    }
    if (status != kStatusOk) return status;
    const auto delivered = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), respLen));
    if (delivered != 0) std::memcpy(resp, out.data(), delivered);
    if (returned != nullptr) *returned = delivered;
    AfterAnswer(command, req, reqLen);
    return out.size() > respLen ? kStatusShortBuffer : kStatusOk;
  }
};

SimAgent::SimAgent(std::shared_ptr<const Host> host, std::unique_ptr<Clock> clock)
    : state_(std::make_unique<State>()) {
  state_->host = host ? std::move(host) : std::make_shared<const Host>();
  state_->clock = clock ? std::move(clock) : std::make_unique<SystemClock>();
  state_->Start();
}

SimAgent::~SimAgent() = default;

std::uint32_t SimAgent::Open() {
  try {
    std::lock_guard lock(mutex_);
    return state_->Open();
  } catch (...) {
    return 0;
  }
}

std::uint32_t SimAgent::Command(std::uint32_t handle, std::uint32_t command, const void* request,
                                std::uint32_t requestLength, void* response,
                                std::uint32_t responseLength, std::uint32_t* returnedLength) {
  try {
    std::lock_guard lock(mutex_);
    return state_->Command(handle, command, static_cast<const std::uint8_t*>(request),
                           requestLength, static_cast<std::uint8_t*>(response), responseLength,
                           returnedLength);
  } catch (...) {
    // Out of memory while building an answer: the agent is as good as unreachable.
    if (returnedLength != nullptr) *returnedLength = 0;
    return kStatusUnreachable;
  }
}

std::uint32_t SimAgent::CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                                     std::uint32_t count) {
  std::uint32_t answered = 0;
  try {
    std::lock_guard lock(mutex_);
    for (; answered < count; ++answered) {
      ZxCommMgBatchEntry& e = entries[answered];
      e.returnedLength = 0;
      e.status = state_->Command(handle, e.command, static_cast<const std::uint8_t*>(e.request),
                                 e.requestLength, static_cast<std::uint8_t*>(e.response),
                                 e.responseLength, &e.returnedLength);
    }
    return kStatusOk;
  } catch (...) {
    // Out of memory while building an answer: the agent is as good as unreachable from there.
    for (; answered < count; ++answered) {
      entries[answered].returnedLength = 0;
      entries[answered].status = kStatusUnreachable;
    }
    return kStatusUnreachable;
  }
}

std::optional<double> SimAgent::Uptime() {
  std::lock_guard lock(mutex_);
  return state_->host->uptime + state_->clock->Now();
}

std::uint32_t SimAgent::Close(std::uint32_t handle) {
  try {
    std::lock_guard lock(mutex_);
    return state_->Close(handle);
  } catch (...) {
    return kStatusUnreachable;
  }
}

std::uint32_t SimAgent::NameRef(const char16_t* text) {
  try {
    std::lock_guard lock(mutex_);
    return state_->names.Ref(text);
  } catch (...) {
    return 0;
  }
}

std::uint32_t SimAgent::NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) {
  try {
    std::lock_guard lock(mutex_);
    return state_->names.Text(nameRef, buffer, capacity);
  } catch (...) {
    return zxcomm::CopyNameText(std::u16string(), buffer, capacity);
  }
}

void SimAgent::ReleaseNames(std::vector<std::uint32_t>& refs) {
  std::lock_guard lock(mutex_);
  // The names in use, once: a walk of the traces per name offered would cost their product.
  std::unordered_set<std::uint32_t> used;
  for (const LiveTrace& t : state_->traces) used.insert(t.nameRef);
  for (const LiveTrace& t : state_->faultTraces) used.insert(t.nameRef);
  std::erase_if(refs, [&](std::uint32_t ref) {
    if (used.count(ref) != 0) return false;
    state_->names.Erase(ref);
    return true;
  });
}

std::size_t SimAgent::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return state_->handles.size();
}

}  // namespace zxsim
