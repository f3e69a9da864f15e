#include "snapshot.h"

#include <algorithm>
#include <iterator>
#include <string>

#include <zxmgm/sweep.h>
#include <zxmgm/zxmgm.h>

namespace zxsnmp {
namespace {

constexpr std::uint32_t kMaxIfIndex = 2147483647;
constexpr std::uint32_t kPortsPerCard = 1000;

// frCircuitState of a status word: its own value, or invalid(1) for a word of no known meaning.
std::uint32_t StateOf(std::uint16_t status) {
  const auto state = zxmgm::CircuitStateOf(status);
  return state ? static_cast<std::uint32_t>(zxmgm::CircuitStateRfc2115(*state)) : kStateInvalid;
}

// frDlcmiState of the summary's LMI type word; noLmiConfigured(1) for a word of no known type.
std::uint32_t DlcmiStateOf(std::uint16_t lmi) {
  const zxmgm::LmiType* type = zxmgm::LmiTypeOf(lmi);
  return type != nullptr ? static_cast<std::uint32_t>(type->rfc2115) : 1;
}

std::string Where(std::uint32_t card, std::uint32_t port) {
  return "card " + std::to_string(card) + " port " + std::to_string(port);
}

// A figure of the agent inside the range of the column that shows it: the nearest end of the
// range when it is outside, said once per sweep in problems.
std::uint32_t InRange(std::uint32_t v, std::uint32_t lo, std::uint32_t hi, const std::string& where,
                      const char* column, std::vector<std::string>& problems) {
  if (v >= lo && v <= hi) return v;
  const std::uint32_t served = v < lo ? lo : hi;
  problems.push_back(where + ": " + column + " " + std::to_string(v) + " is outside " +
                     std::to_string(lo) + ".." + std::to_string(hi) + ", " +
                     std::to_string(served) + " served");
  return served;
}

constexpr std::uint32_t kMaxInteger32 = 2147483647;

std::string Failed(const std::string& what, const CzxMgmRetVal& r) {
  return what + ": code " + std::to_string(r.GetdwCode()) + ", " +
         zxmgm::CodeMeaning(r.GetdwCode());
}

}  // namespace

bool IfIndexOf(std::uint32_t base, std::uint32_t card, std::uint32_t port, std::uint32_t& ifIndex) {
  if (port >= kPortsPerCard) return false;
  const std::uint64_t v = std::uint64_t{base} + std::uint64_t{card} * kPortsPerCard + port;
  if (v == 0 || v > kMaxIfIndex) return false;
  ifIndex = static_cast<std::uint32_t>(v);
  return true;
}

std::uint32_t ManagerTicks(std::uint32_t event, std::uint32_t hostNow, std::uint32_t sysUpTime) {
  const std::uint32_t age = event >= hostNow ? 0 : hostNow - event;
  return age >= sysUpTime ? 0 : sysUpTime - age;
}

namespace {

// Builds the rows from the library's sweep as its records come: a port, then (frame relay)
// its service and its circuits.
class RowSink final : public zxmgm::SweepSink {
 public:
  RowSink(const SweepOptions& options, Snapshot& out, SweepResult& result)
      : options_(options), out_(out), result_(result) {
    circuits_.reserve(options.expectedCircuits);
  }

  void OnPort(const zxmgm::SweepPort& port) override {
    if (!port.result.GetBool()) {
      served_ = false;  // its failure is told next; no row for a port not read
      return;
    }
    const std::uint32_t c = port.card, p = port.port;
    served_ = IfIndexOf(options_.ifIndexBase, c, p, ifIndex_);
    if (!served_) {
      result_.problems.push_back(Where(c, p) + ": no interface index under the rule, left out");
      return;
    }
    PortStatRow stat{ifIndex_, c, p, port.info.GetdwProtocol(), {}};
    InterfaceRow face;
    face.ifIndex = ifIndex_;
    face.card = c;
    face.port = p;
    face.protocol = stat.protocol;
    face.speed = port.info.GetdwInfo3();  // the line's speed in bit/s
    if (port.info.GetdwInfo5() != 0) face.mtu = port.info.GetdwInfo5();  // the frame size
    // The library delivers no line state but frame relay's; its summary sets it below.
    face.operStatus = kOperUnknown;
    if (port.hasStat) {
      for (std::size_t w = 0; w < std::size(stat.words); ++w) {
        stat.words[w] = zxmgm::PortStatValue(port.stat, w);
      }
      std::copy(std::begin(stat.words), std::end(stat.words), face.words);
      face.hasStat = true;
      hostUptimeSeconds_ = std::max(hostUptimeSeconds_, stat.words[zxmgm::kPortAgeWord]);
      out_.ports.push_back(stat);
    }
    out_.interfaces.push_back(face);
    frRow_ = kNone;
  }

  void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override {
    if (!served_ || !service.result.GetBool()) return;
    const zxmgm::FrameRelaySummary& sum = service.summary;
    const std::string where = Where(service.card, service.port);
    auto& problems = result_.problems;
    PortRow row;
    row.ifIndex = ifIndex_;
    row.card = service.card;
    row.port = service.port;
    row.state = DlcmiStateOf(sum.lmi);
    // The ranges of RFC 2115's columns; the agent's figure may lie outside them.
    row.pollSeconds = InRange(sum.pollSeconds, 5, 30, where, "polling interval", problems);
    row.fullEnquiry =
        InRange(sum.fullEnquiryEvery, 1, 255, where, "full enquiry interval", problems);
    row.errorThreshold = InRange(sum.errorThreshold, 1, 10, where, "error threshold", problems);
    row.monitoredEvents = InRange(sum.monitoredEvents, 1, 10, where, "monitored events", problems);
    row.maxCircuits = sum.maxCircuits;  // 16 bits: inside DLCI's 0..8388607
    const bool lineUp = zxmgm::LineUp(sum.lineState);
    row.status = lineUp ? kDlcmiRunning : kDlcmiFault;
    row.linkErrors = sum.errors;
    out_.interfaces.back().operStatus = lineUp ? kOperUp : kOperDown;
    frRow_ = out_.frPorts.size();
    out_.frPorts.push_back(row);
    lmi_ = sum.lmi;
  }

  void OnCircuit(const zxmgm::SweepCircuit& circuit) override {
    if (!served_ || frRow_ == kNone || !circuit.hasStat) return;
    const CzxMgmDLCIStat& st = circuit.stat;
    const std::uint32_t dlci = circuit.brief.GetwDlciNum();
    if (dlci > 1023)
      out_.frPorts[frRow_].addressLen = 3;  // a 16-bit DLCI needs the three-octet address
    CircuitRow cr;
    cr.ifIndex = ifIndex_;
    cr.dlci = dlci;
    cr.card = circuit.card;
    cr.port = circuit.port;
    cr.portRef = circuit.brief.GetwPortRefNum();
    cr.state = StateOf(circuit.brief.GetwStatus());
    cr.type = lmi_ == 0 ? 1 : 2;  // without LMI a circuit is configured, not learned
    // The agent's counters are 32 bits wide and wrap; Counter32 carries them modulo 2^32.
    using zxmgm::CounterWord;
    cr.fecn = CounterWord(st.Getfecn());
    cr.becn = CounterWord(st.Getbecn());
    cr.framesOut = CounterWord(st.Getframe_sent());
    cr.octetsOut = CounterWord(st.GetBytes_sent());
    cr.framesIn = CounterWord(st.Getframe_recv());
    cr.octetsIn = CounterWord(st.GetBytes_recv());
    cr.committedBurst = std::min<std::uint32_t>(st.GetfrCircuitCommittedBurst(), kMaxInteger32);
    cr.excessBurst = std::min<std::uint32_t>(st.GetfrCircuitExcessBurst(), kMaxInteger32);
    cr.throughput = std::min<std::uint32_t>(st.GetfrCircuitThroughput(), kMaxInteger32);
    cr.ups = CounterWord(st.Getdlci_up());
    cr.downs = CounterWord(st.Getdlci_down());
    cr.windowOverflows = CounterWord(st.Getrx_window_overflow());
    cr.segmentFlushes = CounterWord(st.Getsegm_flush());
    cr.txXid = CounterWord(st.Gettxnegxid());
    cr.rxXid = CounterWord(st.Getrxnegxid());
    // Host uptime; Settle converts them.
    cr.agentCreated = static_cast<std::uint32_t>(st.GetfrCircuitCreationTime());
    cr.agentChanged = static_cast<std::uint32_t>(st.GetfrCircuitLastTimeChange());
    circuits_.push_back(cr);
  }

  void OnFailure(const zxmgm::SweepFailure& f) override {
    using zxmgm::SweepStep;
    const std::string where = Where(f.card, f.port);
    switch (f.step) {
      case SweepStep::kOpen:
      case SweepStep::kCardList:
        return;  // the sweep's own code says it
      case SweepStep::kPortService:
        return;  // a type without a service: the port is listed all the same
      case SweepStep::kCircuitStat:
        // A circuit gone since the listing is no problem; it is simply not there. The sweep
        // asks for it by the listing's own record, so the agent's status says so, not code 14.
        if (f.result.GetdwCode() == zxmgm::kStatusNoCircuit) return;
        result_.problems.push_back(
            Failed(where + " dlci " + std::to_string(f.dlci) + ": statistics", f.result));
        return;
      case SweepStep::kCard:
        result_.problems.push_back(Failed("card " + std::to_string(f.card), f.result));
        return;
      default:
        result_.problems.push_back(Failed(where + ": " + zxmgm::SweepStepName(f.step), f.result));
        return;
    }
  }

  std::vector<CircuitRow> TakeCircuits() { return std::move(circuits_); }
  std::uint32_t HostUptimeSeconds() const { return hostUptimeSeconds_; }

 private:
  const SweepOptions& options_;
  Snapshot& out_;
  SweepResult& result_;
  std::vector<CircuitRow> circuits_;
  std::uint32_t hostUptimeSeconds_ = 0;
  bool served_ = false;
  std::uint32_t ifIndex_ = 0;
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t frRow_ = kNone;  // the current port's row; circuits follow their service
  std::uint16_t lmi_ = 0;
};

}  // namespace

SweepResult ReadHost(const SweepOptions& options, Snapshot& out) {
  SweepResult result;
  out = Snapshot{};
  // The port summary (command 3) is read for its frame size (word 5), ifMtu; the port's
  // record of command 2 lacks that word.
  zxmgm::SweepOptions how;
  RowSink sink(options, out, result);
  if (const CzxMgmRetVal r = zxmgm::Sweep(sink, how); !r.GetBool()) {
    result.code = r.GetdwCode();
    return result;
  }
  result.ok = true;
  std::vector<CircuitRow> circuits = sink.TakeCircuits();
  const std::uint32_t hostUptimeSeconds = sink.HostUptimeSeconds();
  out.hostUptime = hostUptimeSeconds > 0xFFFFFFFFu / 100 ? 0xFFFFFFFFu : hostUptimeSeconds * 100;

  const auto byIfIndex = [](const auto& a, const auto& b) { return a.ifIndex < b.ifIndex; };
  const auto sameIfIndex = [](const auto& a, const auto& b) { return a.ifIndex == b.ifIndex; };
  // Agents list cards and ports in order as a rule; sort only what is not.
  const auto sortBy = [](auto& rows, const auto& less) {
    if (!std::is_sorted(rows.begin(), rows.end(), less)) {
      std::stable_sort(rows.begin(), rows.end(), less);
    }
  };
  sortBy(out.frPorts, byIfIndex);
  sortBy(out.ports, byIfIndex);
  sortBy(out.interfaces, byIfIndex);
  // Two ports can share an index only through the rule's limits, which are checked; two
  // records of one DLCI on a port can happen, and the first in the agent's order is the one the
  // library's lookups find.
  out.frPorts.erase(std::unique(out.frPorts.begin(), out.frPorts.end(), sameIfIndex),
                    out.frPorts.end());
  out.ports.erase(std::unique(out.ports.begin(), out.ports.end(), sameIfIndex), out.ports.end());
  out.interfaces.erase(std::unique(out.interfaces.begin(), out.interfaces.end(), sameIfIndex),
                       out.interfaces.end());
  const auto key = [](const CircuitRow& r) { return std::pair(r.ifIndex, r.dlci); };
  sortBy(circuits, [&](const CircuitRow& a, const CircuitRow& b) { return key(a) < key(b); });
  circuits.erase(
      std::unique(circuits.begin(), circuits.end(),
                  [&](const CircuitRow& a, const CircuitRow& b) { return key(a) == key(b); }),
      circuits.end());
  out.circuits = std::move(circuits);
  return result;
}

std::vector<StateChange> Changes(const Snapshot& before, const Snapshot& after) {
  std::vector<StateChange> changes;
  auto a = before.circuits.begin();
  auto b = after.circuits.begin();
  const auto key = [](const CircuitRow& r) { return std::pair(r.ifIndex, r.dlci); };
  while (a != before.circuits.end() || b != after.circuits.end()) {
    if (b == after.circuits.end() || (a != before.circuits.end() && key(*a) < key(*b))) {
      if (a->state != kStateInvalid) changes.push_back({a->ifIndex, a->dlci, kStateInvalid});
      ++a;
    } else if (a == before.circuits.end() || key(*b) < key(*a)) {
      changes.push_back({b->ifIndex, b->dlci, b->state});
      ++b;
    } else {
      if (a->state != b->state) changes.push_back({b->ifIndex, b->dlci, b->state});
      ++a;
      ++b;
    }
  }
  return changes;
}

namespace {

template <typename Rows>
auto FindIfIndex(const Rows& rows, std::uint32_t ifIndex) -> decltype(&rows[0]) {
  const auto at = std::lower_bound(rows.begin(), rows.end(), ifIndex,
                                   [](const auto& r, std::uint32_t i) { return r.ifIndex < i; });
  return at != rows.end() && at->ifIndex == ifIndex ? &*at : nullptr;
}

}  // namespace

namespace {

template <typename Rows, typename Less>
void MergeSorted(Rows& rows, Rows extra, Less less) {
  if (extra.empty()) return;
  Rows all;
  all.reserve(rows.size() + extra.size());
  std::merge(rows.begin(), rows.end(), extra.begin(), extra.end(), std::back_inserter(all), less);
  rows = std::move(all);
}

const auto kByIfIndex = [](const auto& a, const auto& b) { return a.ifIndex < b.ifIndex; };
const auto kByCircuit = [](const CircuitRow& a, const CircuitRow& b) {
  return std::pair(a.ifIndex, a.dlci) < std::pair(b.ifIndex, b.dlci);
};

// The host's uptime as the subagent reckons it: the most any port's counters have run, and
// never less than the uptime carried on by our clock since the sweep before, also where a reset
// took every port's count of seconds back.
void SettleClock(const Snapshot* before, Snapshot& next, std::uint32_t sysUpTime) {
  next.sysUpTime = sysUpTime;
  next.hostNow = next.hostUptime;
  if (before != nullptr && sysUpTime >= before->sysUpTime) {
    const std::uint64_t carried = std::uint64_t{before->hostNow} + (sysUpTime - before->sysUpTime);
    next.hostNow = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(next.hostNow, std::min<std::uint64_t>(carried, 0xFFFFFFFFu)));
  }
}

// The 64-bit counters of f from the words, widened from was unless the counters restarted.
void Widen(const InterfaceRow* was, bool restarted, InterfaceRow& f) {
  const struct {
    std::uint64_t InterfaceRow::*wide;
    std::uint8_t word;
  } counters[] = {{&InterfaceRow::hcInOctets, zxmgm::PortStatWordOf("received_bytes")},
                  {&InterfaceRow::hcOutOctets, zxmgm::PortStatWordOf("sent_bytes")},
                  {&InterfaceRow::hcInUcast, zxmgm::PortStatWordOf("received_frames")},
                  {&InterfaceRow::hcOutUcast, zxmgm::PortStatWordOf("sent_frames")}};
  for (const auto& c : counters) {
    f.*c.wide = was == nullptr || restarted ? f.words[c.word]
                                            : zxmgm::WidenCounter(was->*c.wide, f.words[c.word]);
  }
}

// The ports swept: a port's counters restarted when it is new or back, or its count of seconds
// went back (its card was reset). Returns the ifIndex of those, ascending.
std::vector<std::uint32_t> SettleInterfaces(const Snapshot* before, Snapshot& next,
                                            std::uint32_t sysUpTime) {
  std::vector<std::uint32_t> restarted;
  for (InterfaceRow& f : next.interfaces) {
    const InterfaceRow* was = before ? FindIfIndex(before->interfaces, f.ifIndex) : nullptr;
    if (before == nullptr) {
      // Counting since the port's count of seconds began, which may be before our clock did.
      const std::uint64_t ran = std::uint64_t{f.words[zxmgm::kPortAgeWord]} * 100;
      f.discontinuity = ran >= next.hostNow
                            ? 0
                            : ManagerTicks(next.hostNow - static_cast<std::uint32_t>(ran),
                                           next.hostNow, sysUpTime);
      f.lastChange = 0;
      Widen(nullptr, true, f);
      continue;
    }
    if (!f.hasStat && was != nullptr && was->hasStat) {
      // Statistics that failed this time: the last ones stand, rather than a fall to 0.
      std::copy(std::begin(was->words), std::end(was->words), f.words);
      f.hasStat = true;
    }
    const bool again =
        was == nullptr || !was->present || !was->hasStat ||
        (f.hasStat && f.words[zxmgm::kPortAgeWord] < was->words[zxmgm::kPortAgeWord]);
    if (again) restarted.push_back(f.ifIndex);
    f.discontinuity = again ? sysUpTime : was->discontinuity;
    f.lastChange = was != nullptr && was->operStatus == f.operStatus ? was->lastChange : sysUpTime;
    Widen(was, again, f);
  }
  return restarted;
}

// The ports of before that the sweep no longer lists stay, down, with their last counters.
void KeepGoneInterfaces(const Snapshot& before, Snapshot& next, std::uint32_t sysUpTime) {
  std::vector<InterfaceRow> gone;
  for (const InterfaceRow& w : before.interfaces) {
    if (FindIfIndex(next.interfaces, w.ifIndex) != nullptr) continue;
    InterfaceRow f = w;
    f.present = false;
    f.operStatus = kOperDown;
    if (w.operStatus != kOperDown) f.lastChange = sysUpTime;
    gone.push_back(f);
  }
  MergeSorted(next.interfaces, std::move(gone), kByIfIndex);
}

// The frame relay ports' errors and faults, as far as the subagent saw them.
void SettleFrameRelayPorts(const Snapshot* before, Snapshot& next, std::uint32_t sysUpTime) {
  for (PortRow& p : next.frPorts) {
    const PortRow* was = before ? FindIfIndex(before->frPorts, p.ifIndex) : nullptr;
    p.errType = p.linkErrors == 0 ? 10 : 1;
    if (was == nullptr) {
      // New to us: errors before now have no time we know; the first one we see has.
      p.errTime = before != nullptr && p.linkErrors != 0 ? sysUpTime : 0;
      continue;
    }
    p.errTime = p.linkErrors == 0 ? 0 : p.linkErrors != was->linkErrors ? sysUpTime : was->errTime;
    const bool fell = was->status == kDlcmiRunning && p.status != kDlcmiRunning;
    p.faults = was->faults + (fell ? 1 : 0);
    p.faultTime = fell ? sysUpTime : was->faultTime;
  }
}

// Circuits: a creation time the agent changed, or counters of the port restarted, is a circuit
// made anew.
void SettleCircuits(const Snapshot* before, Snapshot& next, std::uint32_t sysUpTime,
                    const std::vector<std::uint32_t>& restarted) {
  if (before == nullptr) {
    for (CircuitRow& c : next.circuits) {
      c.created = ManagerTicks(c.agentCreated, next.hostNow, sysUpTime);
      c.changed = ManagerTicks(c.agentChanged, next.hostNow, sysUpTime);
    }
    return;
  }
  auto was = before->circuits.begin();
  for (CircuitRow& c : next.circuits) {
    while (was != before->circuits.end() && kByCircuit(*was, c)) ++was;
    const CircuitRow* prev =
        was != before->circuits.end() && !kByCircuit(c, *was) ? &*was : nullptr;
    const bool again = prev == nullptr || prev->agentCreated != c.agentCreated ||
                       std::binary_search(restarted.begin(), restarted.end(), c.ifIndex);
    c.created = again ? sysUpTime : prev->created;
    c.changed = prev != nullptr && prev->agentChanged == c.agentChanged
                    ? prev->changed
                    : ManagerTicks(c.agentChanged, next.hostNow, sysUpTime);
  }
}

// The frame relay rows of a port that is gone stay as long as its interface row: the port in
// fault (one fault more when it was running), its circuits inactive with their last counters.
void KeepGoneFrameRelay(const Snapshot& before, Snapshot& next, std::uint32_t sysUpTime) {
  std::vector<PortRow> ports;
  for (const PortRow& w : before.frPorts) {
    const InterfaceRow* f = FindIfIndex(next.interfaces, w.ifIndex);
    if (f == nullptr || f->present || FindIfIndex(next.frPorts, w.ifIndex) != nullptr) continue;
    PortRow p = w;
    if (w.status == kDlcmiRunning) {
      p.status = kDlcmiFault;
      ++p.faults;
      p.faultTime = sysUpTime;
    }
    ports.push_back(p);
  }
  if (ports.empty()) return;
  std::vector<CircuitRow> circuits;
  for (const CircuitRow& w : before.circuits) {
    if (!std::binary_search(ports.begin(), ports.end(), w, kByIfIndex)) continue;
    CircuitRow c = w;
    if (w.state != kStateInactive) {
      c.state = kStateInactive;
      c.changed = sysUpTime;
    }
    circuits.push_back(c);
  }
  MergeSorted(next.frPorts, std::move(ports), kByIfIndex);
  MergeSorted(next.circuits, std::move(circuits), kByCircuit);
}

std::uint32_t Moved(std::uint32_t ticks, std::int64_t delta) {
  if (ticks == 0) return 0;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(std::int64_t{ticks} + delta, 0, 0xFFFFFFFF));
}

}  // namespace

void Settle(const Snapshot* before, Snapshot& next, std::uint32_t sysUpTime) {
  SettleClock(before, next, sysUpTime);
  const std::vector<std::uint32_t> restarted = SettleInterfaces(before, next, sysUpTime);
  SettleFrameRelayPorts(before, next, sysUpTime);
  SettleCircuits(before, next, sysUpTime, restarted);
  if (before != nullptr) {
    KeepGoneInterfaces(*before, next, sysUpTime);
    KeepGoneFrameRelay(*before, next, sysUpTime);
  }
}

void Rebase(Snapshot& s, std::int64_t delta) {
  s.sysUpTime = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(std::int64_t{s.sysUpTime} + delta, 0, 0xFFFFFFFF));
  for (InterfaceRow& f : s.interfaces) {
    f.lastChange = Moved(f.lastChange, delta);
    f.discontinuity = Moved(f.discontinuity, delta);
  }
  for (PortRow& p : s.frPorts) {
    p.errTime = Moved(p.errTime, delta);
    p.faultTime = Moved(p.faultTime, delta);
  }
  for (CircuitRow& c : s.circuits) {
    c.created = Moved(c.created, delta);
    c.changed = Moved(c.changed, delta);
  }
}

std::vector<LinkChange> LinkChanges(const Snapshot& before, const Snapshot& after) {
  std::vector<LinkChange> changes;
  for (const InterfaceRow& f : after.interfaces) {
    const InterfaceRow* was = FindIfIndex(before.interfaces, f.ifIndex);
    // A port new to us is no change of its link, unless it comes up down.
    const std::uint32_t old = was ? was->operStatus : kOperUnknown;
    if (old == f.operStatus) continue;
    if (f.operStatus == kOperDown) changes.push_back({f.ifIndex, f.operStatus, false});
    if (old == kOperDown) changes.push_back({f.ifIndex, f.operStatus, true});
  }
  return changes;
}

TrapPlan PlanTraps(const Snapshot& before, const Snapshot& after) {
  TrapPlan plan;
  plan.links = LinkChanges(before, after);
  std::vector<std::uint32_t> quiet;  // ports whose link changed, or that are not up
  for (const LinkChange& l : plan.links) quiet.push_back(l.ifIndex);
  for (const InterfaceRow& f : after.interfaces) {
    // A port that is gone or down: its circuits' states say nothing of their own.
    if (!f.present || f.operStatus == kOperDown) quiet.push_back(f.ifIndex);
  }
  std::sort(quiet.begin(), quiet.end());
  for (const StateChange& c : Changes(before, after)) {
    if (!std::binary_search(quiet.begin(), quiet.end(), c.ifIndex)) plan.circuits.push_back(c);
  }
  return plan;
}

}  // namespace zxsnmp
