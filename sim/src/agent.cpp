// The simulated agent's answers. Every request length is checked before a field is read;
// every answer is built whole and then delivered as far as the caller's buffer reaches.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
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

enum : std::uint32_t {
  kCmdCardList = 1,
  kCmdCardInfo = 2,
  kCmdPortInfo = 3,
  kCmdPortStat = 4,
  kCmdFrameRelay = 6,
  kCmdCircuitEntry = 10,
  kCmdDialer = 12,
  kCmdTraceAdd = 13,
  kCmdTraceRemove = 14,
  kCmdTraceList = 15,
  kCmdRefresh = 16,
};

constexpr std::uint32_t kRefreshAction = 7;
constexpr std::uint32_t kTraceRecordSize = 40;
constexpr std::uint32_t kSummarySize = 104;
constexpr std::uint32_t kCardResetAnswerSize = 8;

std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Appends little-endian fields; Put* write at a fixed offset of a record built before.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  Writer& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer& U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  Writer& U8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& Zeros(std::size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }

 private:
  Bytes& out_;
};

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

struct SimAgent::State {
  std::shared_ptr<const Host> host;
  std::unique_ptr<Clock> clock;
  zxcomm::NameTable names;
  std::vector<LiveCard> cards;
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
    return LiveCircuit{c, since, {}};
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
    LiveCard card{c, {}, since, false};
    card.c.ports.clear();
    for (const Port& p : c.ports) card.ports.push_back(MakePort(p, since));
    return card;
  }

  LiveTrace MakeTrace(const Trace& t) {
    return LiveTrace{t.card, t.port, names.Ref(t.name), t.params};
  }

  void Start() {
    const double boot = -host->uptime;
    for (const Card& c : host->cards) cards.push_back(MakeCard(c, boot));
    for (const Trace& t : host->traces) traces.push_back(MakeTrace(t));
    for (const Fault& f : host->faults) {
      faults.push_back(FaultState{f, 0, false});
      if (f.change.addTrace) names.Ref(f.change.addTrace->name);
    }
  }

  // ---- lookups

  // A card that is there (gone ones too with gone set).
  LiveCard* FindCard(std::uint32_t n, bool gone = false) {
    auto it = std::find_if(cards.begin(), cards.end(), [n, gone](const LiveCard& c) {
      return c.c.card == n && (gone || !c.gone);
    });
    return it == cards.end() ? nullptr : &*it;
  }

  // The clock: read once per command when events can fire, so that the events and the answer
  // see the same time.
  double Now() { return commandNow ? *commandNow : clock->Now(); }
  static LivePort* FindPort(LiveCard& card, std::uint32_t n) {
    auto it = std::find_if(card.ports.begin(), card.ports.end(),
                           [n](const LivePort& p) { return p.p.port == n; });
    return it == card.ports.end() ? nullptr : &*it;
  }

  // The port that an 8-byte port request (or the head of a longer one) names.
  std::uint32_t Resolve(const std::uint8_t* req, LiveCard*& card, LivePort*& port) {
    card = FindCard(Load32(req));
    if (card == nullptr) return kStatusNoCard;
    port = FindPort(*card, Load32(req + 4));
    return port == nullptr ? kStatusNoPort : kStatusOk;
  }

  double Elapsed(double now, const LiveCard& card, double since) const {
    return now - std::max(card.resetAt, since);
  }

  // ---- answers

  std::uint32_t CardList(Bytes& out) {
    Writer w(out);
    const auto listed =
        std::count_if(cards.begin(), cards.end(), [](const LiveCard& c) { return !c.gone; });
    w.U32(static_cast<std::uint32_t>(listed));
    for (const LiveCard& c : cards) {
      if (!c.gone) CardRecord(w, c);
    }
    return kStatusOk;
  }

  static void CardRecord(Writer& w, const LiveCard& c) {
    w.U32(c.c.card).U32(c.c.info1).U32(static_cast<std::uint32_t>(c.ports.size())).U32(c.c.info3);
  }

  static void PortWords(Writer& w, const LivePort& p) {
    w.U32(p.p.port).U32(p.p.info1).U32(p.p.protocol).U32(p.p.info3).U32(p.p.info4).U32(p.p.info5);
  }

  std::uint32_t CardInfo(const std::uint8_t* req, Bytes& out) {
    LiveCard* card = FindCard(Load32(req));
    if (card == nullptr) return kStatusNoCard;
    Writer w(out);
    CardRecord(w, *card);
    for (const LivePort& p : card->ports) PortWords(w, p);
    return kStatusOk;
  }

  std::uint32_t PortInfo(const std::uint8_t* req, Bytes& out) {
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    Writer w(out);
    PortWords(w, *port);
    return kStatusOk;
  }

  std::uint32_t PortStat(const std::uint8_t* req, Bytes& out) {
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    const double e = Elapsed(Now(), *card, port->since);
    const PortTraffic& t = port->p.traffic;
    const CounterOffsets& j = port->jump;
    Writer w(out);
    w.U32(Count(t.framesOut, e) + j[0]).U32(Count(t.framesIn, e) + j[1]);
    w.U32(Count(t.bytesOut, e) + j[2]).U32(Count(t.bytesIn, e) + j[3]);
    w.U32(Count(t.crcErrors, e) + j[4]).U32(Count(t.aborts, e) + j[5]);
    w.U32(Count(t.overruns, e) + j[6]).U32(Count(t.underruns, e) + j[7]).U32(port->p.lineState);
    w.U32(port->p.carrierTransitions).U32(Count(1, e));
    return kStatusOk;
  }

  std::uint32_t Dialer(const std::uint8_t* req, Bytes& out) {
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    Writer(out).U32(port->p.dialer0).U32(port->p.dialer1);
    return kStatusOk;
  }

  std::uint32_t FrameRelayPort(const std::uint8_t* req, LiveCard*& card, LivePort*& port) {
    if (std::uint32_t s = Resolve(req, card, port); s != kStatusOk) return s;
    return port->p.protocol == kProtocolFrameRelay ? kStatusOk : kStatusNotFrameRelay;
  }

  std::uint32_t FrameRelay(const std::uint8_t* req, Bytes& out) {
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = FrameRelayPort(req, card, port); s != kStatusOk) return s;
    const double e = Elapsed(Now(), *card, port->since);
    const FrameRelayLink& l = port->p.link;
    const std::uint32_t enquiries = l.lmi == 0 ? 0 : Count(1.0 / l.pollSeconds, e);
    const std::uint32_t full =
        l.lmi == 0 ? 0 : Count(1.0 / (static_cast<double>(l.pollSeconds) * l.fullEnquiryEvery), e);
    std::uint32_t active = 0;
    for (const LiveCircuit& c : port->circuits) active += c.c.status == kCircuitActive ? 1 : 0;
    const auto n = static_cast<std::uint32_t>(port->circuits.size());
    Writer w(out);
    w.U32(card->c.card).U32(port->p.port).U16(l.lmi).U16(l.role).U16(l.pollSeconds);
    w.U16(l.fullEnquiryEvery).U16(l.maxCircuits);
    w.U8(static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 255)));
    w.U8(l.errorThreshold).U8(l.monitoredEvents).U8(static_cast<std::uint8_t>(port->p.lineState));
    w.Zeros(2).U32(enquiries).U32(enquiries).U32(full).U32(0).U32(active).U32(n - active).U32(n);
    w.Zeros(kSummarySize - out.size());
    for (const LiveCircuit& c : port->circuits) w.U16(c.c.dlci).U16(c.c.ref).U16(c.c.status);
    return kStatusOk;
  }

  std::uint32_t CircuitEntry(const std::uint8_t* req, Bytes& out) {
    if (Load16(req + 10) != 0) return kStatusMalformed;
    LiveCard* card;
    LivePort* port;
    if (std::uint32_t s = FrameRelayPort(req, card, port); s != kStatusOk) return s;
    const std::uint16_t ref = Load16(req + 8);
    auto it = std::find_if(port->circuits.begin(), port->circuits.end(),
                           [ref](const LiveCircuit& c) { return c.c.ref == ref; });
    if (it == port->circuits.end()) return kStatusNoCircuit;
    const Circuit& c = it->c;
    const double e = Elapsed(Now(), *card, it->since);
    const CircuitTraffic& t = c.traffic;
    const CounterOffsets& j = it->jump;
    Writer w(out);
    w.U16(static_cast<std::uint16_t>(card->c.card)).U16(c.ref).U16(c.dlci).Zeros(2);
    w.U32(Count(t.framesOut, e) + j[0]).U32(Count(t.framesIn, e) + j[1]);
    w.U32(Count(t.bytesOut, e) + j[2]).U32(Count(t.bytesIn, e) + j[3]).U32(c.ups).U32(c.downs);
    w.U32(Count(t.becn, e) + j[4]).U32(Count(t.fecn, e) + j[5]);
    w.U32(Ticks(c.created)).U32(Ticks(c.changed)).U32(c.windowOverflows).U32(c.segmentFlushes);
    w.U16(c.committedBurst).U16(c.excessBurst).U16(c.throughput).Zeros(2);
    w.U32(c.txXid).U32(c.rxXid);
    return kStatusOk;
  }

  std::vector<LiveTrace>::iterator FindTrace(const LiveTrace& t) {
    return std::find_if(traces.begin(), traces.end(), [&](const LiveTrace& o) {
      return o.card == t.card && o.port == t.port && o.nameRef == t.nameRef;
    });
  }

  static LiveTrace TraceFromRecord(const std::uint8_t* req) {
    LiveTrace t{Load32(req), Load32(req + 4), Load32(req + 8), {}};
    for (std::size_t i = 0; i < t.params.size(); ++i) t.params[i] = Load32(req + 12 + 4 * i);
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
    Writer w(out);
    w.U32(static_cast<std::uint32_t>(traces.size()));
    for (const LiveTrace& t : traces) {
      w.U32(t.card).U32(t.port).U32(t.nameRef);
      for (std::uint32_t p : t.params) w.U32(p);
    }
    return kStatusOk;
  }

  // Port 0 resets the card when the card has no port 0; on a card that has one, the 8-byte
  // answer buffer of a card reset tells the reset from the update of port 0.
  std::uint32_t Refresh(const std::uint8_t* req, std::uint32_t responseLength, Bytes& out) {
    if (Load32(req + 8) != kRefreshAction) return kStatusMalformed;
    LiveCard* card = FindCard(Load32(req));
    if (card == nullptr) return kStatusNoCard;
    const std::uint32_t portNum = Load32(req + 4);
    LivePort* port = FindPort(*card, portNum);
    const double now = Now();
    if (portNum == 0 && (port == nullptr || responseLength >= kCardResetAnswerSize)) {
      const std::size_t stopped = Restart(*card, now);
      Writer(out).U32(card->c.card).U32(static_cast<std::uint32_t>(stopped));
      return kStatusOk;
    }
    if (port == nullptr) return kStatusNoPort;
    ApplyConfig(*port, now);
    Writer(out).U32(port->p.protocol);
    return kStatusOk;
  }

  // The card's counters start again from now (jumps forgotten) and its traces stop; returns
  // how many stopped.
  std::size_t Restart(LiveCard& card, double now) {
    card.resetAt = now;
    for (LivePort& p : card.ports) {
      p.jump = {};
      for (LiveCircuit& c : p.circuits) c.jump = {};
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
    if (f.card && (length < 4 || Load32(req) != *f.card)) return false;
    if (f.port && (length < 8 || Load32(req + 4) != *f.port)) return false;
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
        if (c.addCard && FindCard(c.addCard->card, true) == nullptr) {
          cards.push_back(MakeCard(*c.addCard, now));
        }
        break;
      case kCmdCardInfo:
        if (LiveCard* card = FindCard(*f.card)) {
          if (c.drop) {
            std::erase_if(card->ports, [&](const LivePort& p) { return p.p.port == *c.drop; });
          }
          if (c.addPort && FindPort(*card, c.addPort->port) == nullptr) {
            card->ports.push_back(MakePort(*c.addPort, now));
          }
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

  static constexpr std::uint32_t RequestSize(std::uint32_t command) {
    switch (command) {
      case kCmdCardList:
      case kCmdTraceList:
        return 0;
      case kCmdCardInfo:
        return 4;
      case kCmdPortInfo:
      case kCmdPortStat:
      case kCmdFrameRelay:
      case kCmdDialer:
        return 8;
      case kCmdCircuitEntry:
      case kCmdRefresh:
        return 12;
      case kCmdTraceAdd:
      case kCmdTraceRemove:
        return kTraceRecordSize;
      default:
        return UINT32_MAX;
    }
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
    const std::uint32_t size = RequestSize(command);
    if (size == UINT32_MAX) return kStatusUnknownCommand;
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
      case kCmdCircuitEntry:
        status = CircuitEntry(req, out);
        break;
      case kCmdDialer:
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

std::size_t SimAgent::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return state_->handles.size();
}

}  // namespace zxsim
