#include "collect.h"

#include <algorithm>

#include <zxmgm/codes.h>
#include <zxmgm/sweep.h>
#include <zxmgm/vocabulary.h>

namespace zxexp {
namespace {

constexpr std::size_t kCircuitsPerNotice = 1024;

std::array<std::uint32_t, kCircuitCounters> CircuitCounters(const FRBS_STATS& s) {
  std::array<std::uint32_t, kCircuitCounters> out{};
  for (std::size_t i = 0; i < kCircuitCounters; ++i) out[i] = zxmgm::CounterWord(s, i);
  return out;
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The operation a failed step of the sweep counts under (the names the exporter has always
// used).
const char* OperationOf(zxmgm::SweepStep step) {
  switch (step) {
    case zxmgm::SweepStep::kOpen:
    case zxmgm::SweepStep::kCardList:
      return "discovery";
    case zxmgm::SweepStep::kCard:
      return "card_info";
    case zxmgm::SweepStep::kPortInfo:
    case zxmgm::SweepStep::kPortService:  // not counted
    case zxmgm::SweepStep::kDialer:
      return "port_info";
    case zxmgm::SweepStep::kPortStat:
      return "port_statistics";
    case zxmgm::SweepStep::kFrameRelay:
      return "circuit_status_list";
    case zxmgm::SweepStep::kCircuit:
    case zxmgm::SweepStep::kCircuitStat:
      return "circuit_statistics";
  }
  return "discovery";
}

}  // namespace

const std::array<const char*, 6> kCollectOperations = {"discovery",           "card_info",
                                                       "port_info",           "port_statistics",
                                                       "circuit_status_list", "circuit_statistics"};
const std::array<std::uint32_t, 23> kFailureCodes = {
    zxmgm::kCodeNoHandle,       zxmgm::kStatusUnknownCommand,   zxmgm::kStatusMalformed,
    zxmgm::kStatusShortBuffer,  zxmgm::kStatusNoCard,           zxmgm::kStatusNoPort,
    zxmgm::kStatusNoCircuit,    zxmgm::kStatusNotFrameRelay,    zxmgm::kStatusNoTrace,
    zxmgm::kStatusNoHandleFree, zxmgm::kStatusUnreachable,      zxmgm::kStatusBusy,
    zxmgm::kCodeNoSuchPort,     zxmgm::kCodeNoSuchDlci,         zxmgm::kCodeNoProtocol,
    zxmgm::kCodeServerNotInit,  zxmgm::kCodeCardNotInit,        zxmgm::kCodePortNotInit,
    zxmgm::kCodeDialerNoOwner,  zxmgm::kCodeFrameRelayNotInit,  zxmgm::kCodeNoMemory,
    zxmgm::kCodeNoRouter,       zxmgm::kCodeUnsupportedProtocol};

// The sweep's records into samples, widened, handed to the scrape port by port.
class Collector::Sink final : public zxmgm::SweepSink {
 public:
  Sink(Collector& c, Progress& out, SteadyClock::time_point deadline, double wallTime)
      : c_(c), out_(out), deadline_(deadline) {
    part.wallTime = wallTime;
    if (c.keepSnapshots_ && c.keepSnapshots_()) {
      snapshot = std::make_shared<zxmgm::HostSnapshot>();
      keep.emplace(*snapshot);
    }
  }

  void OnCard(const zxmgm::SweepCard& card) override {
    if (keep) keep->OnCard(card);
    part.up = true;
    if (!card.result.GetBool()) return;
    found.push_back(card.card);
    part.cards.push_back(
        {card.card, card.info.GetdwInfo1(), card.info.GetdwPortCount(), card.info.GetdwInfo3()});
    c_.Publish(out_, part);
  }

  void OnPort(const zxmgm::SweepPort& port) override {
    if (keep) keep->OnPort(port);
    part.up = true;
    if (!port.result.GetBool()) return;
    PortSample ps;
    ps.card = port.card;
    ps.port = port.port;
    ps.hasInfo = true;
    ps.protocol = port.info.GetdwProtocol();
    ps.info = {port.info.GetdwInfo1(), port.info.GetdwInfo3(), port.info.GetdwInfo4()};
    portRestarted_ = false;
    if (port.hasStat) {
      std::array<std::uint32_t, kPortCounters> raw{};
      for (std::size_t i = 0; i < kPortCounters; ++i)
        raw[i] = zxmgm::PortStatValue(port.stat, zxmgm::kPortStatWords[i].word);
      ps.age = port.stat.dwStat10;
      bool fresh = false;
      auto& entry = c_.ports_.Find({ps.card, ps.port, 0}, fresh);
      portRestarted_ = !fresh && ps.age < entry.epoch;
      entry.epoch = ps.age;
      ps.counters = entry.counters.Update(raw, portRestarted_);
      // When the counters started is told once, when they start: the agent's age is in whole
      // seconds and the collection's time moves on, so telling it again on every collection
      // would move it by up to a second each time.
      const double start = part.wallTime - ps.age;
      if (fresh || portRestarted_) entry.start = start;
      ps.start = entry.start;
      // The host's boot as the oldest port's counter start (exact unless every port's counters
      // restarted since), to place a circuit's creation (in hundredths of uptime) in time.
      if (!c_.bootKnown_ || start < c_.boot_ - 1) {
        c_.boot_ = start;
        c_.bootKnown_ = true;
      }
      ps.hasStat = true;
    }
    portHasStat_ = ps.hasStat;
    portStart_ = ps.start;
    part.ports.push_back(ps);
    c_.Publish(out_, part);  // with the last port's circuits
  }

  void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override {
    if (keep) keep->OnFrameRelay(service);
  }

  void OnCircuit(const zxmgm::SweepCircuit& circuit) override {
    if (keep) keep->OnCircuit(circuit);
    if (!circuit.result.GetBool()) return;
    CircuitSample cs;
    cs.card = circuit.card;
    cs.port = circuit.port;
    cs.dlci = circuit.brief.GetwDlciNum();
    cs.status = circuit.brief.GetwStatus();
    // The sweep hands over a port's record before its circuits: the port* members are this
    // circuit's port's.
    if (circuit.hasStat) {
      const FRBS_STATS& s = circuit.stat.GetStats();
      bool fresh = false;
      auto& entry = c_.circuits_.Find({cs.card, cs.port, cs.dlci}, fresh);
      // A circuit created anew, or a card reset (the port's counters restarted).
      const bool restarted = !fresh && (s.frCircuitCreationTime != entry.epoch || portRestarted_);
      entry.epoch = s.frCircuitCreationTime;
      cs.counters = entry.counters.Update(CircuitCounters(s), restarted);
      // At its creation or at its port's restart, whichever is later; as the port's, told once.
      if (fresh || restarted) {
        double start = c_.bootKnown_ ? c_.boot_ + s.frCircuitCreationTime / 100.0 : part.wallTime;
        if (portHasStat_) start = std::max(start, portStart_);
        entry.start = start;
      }
      cs.start = entry.start;
      cs.committedBurst = s.frCircuitCommittedBurst;
      cs.excessBurst = s.frCircuitExcessBurst;
      cs.throughput = s.frCircuitThroughput;
      cs.created = s.frCircuitCreationTime;
      cs.changed = s.frCircuitLastTimeChange;
      cs.hasStat = true;
    }
    if (cs.status != 0 || cs.hasStat) part.circuits.push_back(cs);
  }

  void OnFailure(const zxmgm::SweepFailure& failure) override {
    if (keep) keep->OnFailure(failure);
    if (failure.step != zxmgm::SweepStep::kOpen && failure.step != zxmgm::SweepStep::kCardList)
      part.up = true;
    // A port whose protocol type the library does not serve is no failed operation: its port
    // record still comes, and zxmgm_port_info names the type.
    if (failure.step == zxmgm::SweepStep::kPortService) return;
    c_.Fail(OperationOf(failure.step), failure.result);
  }

  bool Stop() override {
    // Reading the clock costs about as much as the exporter's own work on a circuit: the sweep
    // asks before every port and every 16th circuit, so a timeout is seen within a few calls.
    if (SteadyClock::now() >= deadline_) complete = false;
    return !complete;
  }

  Sample part;
  std::shared_ptr<zxmgm::HostSnapshot> snapshot;  // with keep, when snapshots are kept
  std::optional<zxmgm::SnapshotSink> keep;
  std::vector<std::uint32_t> found;
  bool complete = true;

 private:
  Collector& c_;
  Progress& out_;
  SteadyClock::time_point deadline_;
  bool portRestarted_ = false;
  bool portHasStat_ = false;
  double portStart_ = 0;
};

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
  if (part.uptime) s.uptime = part.uptime;
  if (part.snapshot) s.snapshot = std::move(part.snapshot);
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

void Collector::Remember(const std::vector<std::uint32_t>& cards) {
  for (const std::uint32_t card : cards) {
    if (cards_.size() < kMaxCards) cards_.emplace(card, false);
  }
}

void Collector::NoteCards(Progress& out, const std::vector<std::uint32_t>& found, bool complete) {
  // A collection cut short may not have reached every card: only a whole one says that a card
  // is gone.
  if (complete) {
    for (auto& [card, present] : cards_) present = false;
  }
  bool added = false;
  for (const std::uint32_t card : found) {
    if (cards_.count(card) != 0) {
      cards_[card] = true;
    } else if (cards_.size() < kMaxCards) {
      cards_[card] = true;
      added = true;
    }
  }
  if (added && onNewCards_) {
    std::vector<std::uint32_t> seen;
    for (const auto& entry : cards_) seen.push_back(entry.first);
    onNewCards_(seen);
  }
  std::lock_guard lock(out.mutex);
  for (const auto& [card, present] : cards_) {
    if (!present) out.sample.cardsGone.push_back(card);
  }
}

bool Collector::Collect(Progress& out, SteadyClock::time_point deadline) {
  // Every collection's sample holds every error series, also those that did not change.
  errorsChanged_ = true;
  const double wallTime = UnixNow();
  ports_.StartGeneration();
  circuits_.StartGeneration();
  {
    // The tree is most likely what it was: room for as much as the last collection read.
    std::lock_guard lock(out.mutex);
    out.sample.ports.reserve(lastPorts_);
    out.sample.circuits.reserve(lastCircuits_);
    out.sample.wallTime = wallTime;
    out.sample.startTime = startTime_;
  }
  // One sweep of the host: nothing is cached between collections, and a node that fails
  // costs that node's series (a card that vanishes meanwhile, that card's), not the others'.
  Sink sink(*this, out, deadline, wallTime);
  zxmgm::SweepOptions options;
  // Each port's words from its card's record (command 2), not a command of its own: all but
  // summary word 5, which no series carries.
  options.portSummaries = false;
  const CzxMgmRetVal swept = zxmgm::Sweep(sink, options);
  discoveryCode_ = swept.GetdwCode();
  sink.part.up = swept.GetBool();
  if (uptime_) sink.part.uptime = uptime_();
  if (sink.snapshot) {
    zxmgm::HostSnapshot& s = *sink.snapshot;
    s.result = swept;
    // Interval rules read the agent's counters, which count on the agent's clock: its uptime
    // where it tells it, else this process's.
    s.uptime = sink.part.uptime;
    s.seconds = s.uptime ? *s.uptime
                         : std::chrono::duration<double>(SteadyClock::now().time_since_epoch())
                               .count();
    s.wallClock = wallTime;
    sink.part.snapshot = std::move(sink.snapshot);
  }
  Publish(out, sink.part);
  out.changed.notify_all();
  if (!swept.GetBool()) return false;
  const bool complete = sink.complete;
  {
    std::lock_guard lock(out.mutex);
    lastPorts_ = out.sample.ports.size();
    lastCircuits_ = out.sample.circuits.size();
  }
  NoteCards(out, sink.found, complete);
  if (complete) {
    ports_.DropUnseen();
    circuits_.DropUnseen();
  }
  return complete;
}

}  // namespace zxexp
