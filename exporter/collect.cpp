#include "collect.h"

#include <algorithm>

#include <zxmgm/codes.h>

namespace zxexp {
namespace {

using BriefList = CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>;

constexpr std::size_t kCircuitsPerClockRead = 8;
constexpr std::size_t kCircuitsPerNotice = 1024;

// The brief status of dlci; the agent lists circuits in the order discovery found them, so
// the circuit's own position is tried first.
const CzxMgmDLCIBriefInfo* FindBrief(const std::vector<CzxMgmDLCIBriefInfo>& briefs,
                                     std::size_t position, std::uint32_t dlci) {
  if (position < briefs.size() && briefs[position].GetwDlciNum() == dlci) return &briefs[position];
  for (const auto& brief : briefs) {
    if (brief.GetwDlciNum() == dlci) return &brief;
  }
  return nullptr;
}

std::array<std::uint32_t, kCircuitCounters> CircuitCounters(const FRBS_STATS& s) {
  // In the order of kCircuitCounterNames; the agent's counters are 32-bit, signed on the wire.
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  return {u(s.frame_sent), u(s.frame_recv),         u(s.Bytes_sent), u(s.Bytes_recv), u(s.becn),
          u(s.fecn),       u(s.rx_window_overflow), u(s.segm_flush), u(s.txnegxid),   u(s.rxnegxid),
          u(s.dlci_up),    u(s.dlci_down)};
}

std::uint32_t PortWordValue(const CzxMgmPortStat& s, std::size_t word) {
  const std::uint32_t words[] = {s.dwStat0, s.dwStat1, s.dwStat2, s.dwStat3, s.dwStat4, s.dwStat5,
                                 s.dwStat6, s.dwStat7, s.dwStat8, s.dwStat9, s.dwStat10};
  return words[word];
}

}  // namespace

const std::array<const char*, 6> kCollectOperations = {"discovery",           "card_info",
                                                       "port_info",           "port_statistics",
                                                       "circuit_status_list", "circuit_statistics"};
const std::array<std::uint32_t, 22> kFailureCodes = {
    zxmgm::kCodeNoHandle,           zxmgm::kStatusUnknownCommand, zxmgm::kStatusMalformed,
    zxmgm::kStatusShortBuffer,      zxmgm::kStatusNoCard,         zxmgm::kStatusNoPort,
    zxmgm::kStatusNoCircuit,        zxmgm::kStatusNotFrameRelay,  zxmgm::kStatusNoTrace,
    zxmgm::kStatusUnreachable,      zxmgm::kStatusBusy,           zxmgm::kCodeNoSuchPort,
    zxmgm::kCodeNoSuchDlci,         zxmgm::kCodeNoProtocol,       zxmgm::kCodeServerNotInit,
    zxmgm::kCodeCardNotInit,        zxmgm::kCodePortNotInit,      zxmgm::kCodeDialerNoOwner,
    zxmgm::kCodeFrameRelayNotInit,  zxmgm::kCodeNoMemory,         zxmgm::kCodeNoRouter,
    zxmgm::kCodeUnsupportedProtocol};

namespace {
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

Collector::Collector() : startTime_(UnixNow()) {
  for (const char* operation : kCollectOperations) {
    for (const std::uint32_t code : kFailureCodes) errors_[{operation, code}] = 0;
  }
}

void Collector::Fail(const char* operation, const CzxMgmRetVal& result) {
  ++errors_[{operation, result.GetdwCode()}];
  errorsChanged_ = true;
}

void Collector::Publish(Progress& out, Sample& part) {
  unannounced_ += part.circuits.size();
  {
    std::lock_guard lock(out.mutex);
    Move(out.sample, part);
  }
  // Waking a waiter costs a system call: it is told of a few ports' circuits at a time.
  if (unannounced_ >= kCircuitsPerNotice) {
    unannounced_ = 0;
    out.changed.notify_all();
  }
}

void Collector::Move(Sample& s, Sample& part) {
  s.up = part.up;
  for (auto& c : part.cards) s.cards.push_back(c);
  for (auto& p : part.ports) s.ports.push_back(p);
  s.circuits.insert(s.circuits.end(), part.circuits.begin(), part.circuits.end());
  if (errorsChanged_) {
    s.errors = errors_;
    errorsChanged_ = false;
  }
  part.cards.clear();
  part.ports.clear();
  part.circuits.clear();
}

void Collector::CollectPort(CzxMgmPort& port, Progress& out, Sample& part,
                            SteadyClock::time_point deadline, bool& complete) {
  PortSample ps;
  ps.card = port.GetdwCardNum();
  ps.port = port.GetdwPortNum();

  CzxMgmProtocol* protocol = nullptr;
  const bool hasService = port.GetProtocol(&protocol).GetBool() && protocol != nullptr;

  // GetInfo can succeed without writing the record: pre-fill what discovery knows.
  CzxMgmPortInfo info;
  info.SetdwPortNum(ps.port);
  if (hasService) info.SetdwProtocol(protocol->GetdwProtocol());
  if (const CzxMgmRetVal r = port.GetInfo(info); r.GetBool()) {
    ps.hasInfo = true;
    ps.protocol = info.GetdwProtocol();
    ps.info = {info.GetdwInfo1(), info.GetdwInfo3(), info.GetdwInfo4(), info.GetdwInfo5()};
  } else {
    Fail("port_info", r);
  }

  bool portRestarted = false;
  CzxMgmPortStat stat;
  if (const CzxMgmRetVal r = port.GetStat(stat); r.GetBool()) {
    std::array<std::uint32_t, kPortCounters> raw{};
    for (std::size_t i = 0; i < kPortCounters; ++i)
      raw[i] = PortWordValue(stat, kPortWords[i].word);
    ps.age = stat.dwStat10;
    bool fresh = false;
    auto& entry = ports_.Find({ps.card, ps.port, 0}, fresh);
    portRestarted = !fresh && ps.age < entry.epoch;
    entry.epoch = ps.age;
    ps.counters = entry.counters.Update(raw, portRestarted);
    ps.hasStat = true;
  } else {
    Fail("port_statistics", r);
  }
  part.ports.push_back(ps);
  Publish(out, part);

  auto* frameRelay = hasService ? dynamic_cast<CzxMgmFrameRelay*>(protocol) : nullptr;
  if (frameRelay == nullptr) return;

  BriefList listed;
  std::vector<CzxMgmDLCIBriefInfo>& briefs = briefs_;
  briefs.clear();
  if (const CzxMgmRetVal r = frameRelay->GetDlciStatusList(listed); r.GetBool()) {
    for (const auto& b : listed) briefs.push_back(b);
  } else {
    Fail("circuit_status_list", r);
  }

  CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* circuits = nullptr;
  if (!frameRelay->GetDlciList(&circuits).GetBool() || circuits == nullptr) return;
  std::size_t position = 0;
  for (auto& circuit : *circuits) {
    // Reading the clock costs about as much as the exporter's own work on a circuit, so it is
    // read before every few circuits: a timeout is seen within a few library calls.
    if (position % kCircuitsPerClockRead == 0 && SteadyClock::now() >= deadline) {
      complete = false;
      return;
    }
    CircuitSample cs;
    cs.card = ps.card;
    cs.port = ps.port;
    cs.dlci = circuit.GetdwDlciNum();
    cs.hasPortAge = ps.hasStat;
    cs.portAge = ps.age;
    if (const auto* brief = FindBrief(briefs, position++, cs.dlci)) cs.status = brief->GetwStatus();

    CzxMgmDLCIStat cstat;
    if (const CzxMgmRetVal r = circuit.GetCircuitEntry(cstat); r.GetBool()) {
      const FRBS_STATS& s = cstat.GetStats();
      bool fresh = false;
      auto& entry = circuits_.Find({cs.card, cs.port, cs.dlci}, fresh);
      // A circuit created anew, or a card reset (the port's counters restarted).
      const bool restarted = !fresh && (s.frCircuitCreationTime != entry.epoch || portRestarted);
      entry.epoch = s.frCircuitCreationTime;
      cs.counters = entry.counters.Update(CircuitCounters(s), restarted);
      cs.committedBurst = s.frCircuitCommittedBurst;
      cs.excessBurst = s.frCircuitExcessBurst;
      cs.throughput = s.frCircuitThroughput;
      cs.created = s.frCircuitCreationTime;
      cs.changed = s.frCircuitLastTimeChange;
      cs.hasStat = true;
    } else {
      Fail("circuit_statistics", r);
    }
    if (cs.status != 0 || cs.hasStat) part.circuits.push_back(cs);
  }
}

void Collector::NoteCards(Progress& out, const std::vector<std::uint32_t>& found, bool complete) {
  // A collection cut short may not have reached every card: only a whole one says that a card
  // is gone.
  if (complete) {
    for (auto& [card, present] : cards_) present = false;
  }
  for (const std::uint32_t card : found) {
    if (cards_.size() < kMaxCards || cards_.count(card) != 0) cards_[card] = true;
  }
  std::lock_guard lock(out.mutex);
  for (const auto& [card, present] : cards_) {
    if (!present) out.sample.cardsGone.push_back(card);
  }
}

bool Collector::Collect(Progress& out, SteadyClock::time_point deadline) {
  // Every collection's sample holds every error series, also those that did not change.
  errorsChanged_ = true;
  ports_.StartGeneration();
  circuits_.StartGeneration();
  // Nothing is cached: the tree is discovered afresh on every collection.
  server_.Reset();
  {
    // The tree is most likely what it was: room for as much as the last collection read.
    std::lock_guard lock(out.mutex);
    out.sample.ports.reserve(lastPorts_);
    out.sample.circuits.reserve(lastCircuits_);
  }
  {
    std::lock_guard lock(out.mutex);
    out.sample.wallTime = UnixNow();
    out.sample.startTime = startTime_;
  }
  Sample part;
  const CzxMgmRetVal discovered = server_.Init();
  discoveryCode_ = discovered.GetdwCode();
  if (!discovered.GetBool()) {
    Fail("discovery", discovered);
    Publish(out, part);
    return false;
  }
  part.up = true;

  std::vector<std::uint32_t> found;
  for (auto& card : server_.GetcardList()) {
    found.push_back(card.GetdwCardNum());
    CzxMgmCardInfo info;
    if (const CzxMgmRetVal r = card.GetInfo(info); r.GetBool()) {
      part.cards.push_back(
          {card.GetdwCardNum(), info.GetdwInfo1(), info.GetdwPortCount(), info.GetdwInfo3()});
    } else {
      Fail("card_info", r);
    }
  }
  Publish(out, part);

  bool complete = true;
  for (auto& card : server_.GetcardList()) {
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    if (!card.GetPortList(&ports).GetBool() || ports == nullptr) continue;
    for (auto& port : *ports) {
      if (SteadyClock::now() >= deadline) complete = false;
      if (!complete) break;
      CollectPort(port, out, part, deadline, complete);
      Publish(out, part);
    }
    if (!complete) break;
  }
  {
    std::lock_guard lock(out.mutex);
    lastPorts_ = out.sample.ports.size();
    lastCircuits_ = out.sample.circuits.size();
  }
  NoteCards(out, found, complete);
  if (complete) {
    ports_.DropUnseen();
    circuits_.DropUnseen();
  }
  return complete;
}

}  // namespace zxexp
