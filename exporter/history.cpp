/*
 * Compares each collection's sample with what was kept from those before, and turns the
 * differences into per-second rates and a list of changes. Record holds the mutex and runs the
 * steps in a fixed order: agent, cards, port ages, circuits. The ages come before the circuits
 * because Update must know which ports restarted. The collection number and wall time are set
 * first, since every event and error is stamped with them. The reading methods take no lock
 * themselves, so their caller holds the one from Lock for as long as it uses the pointers they
 * return.
 */
#include "history.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <zxmgm/codes.h>

namespace zxexp {
namespace {

// NaN rather than 0, so that a rate that cannot be told differs from an idle circuit. It is
// unequal even to itself, so test it with std::isnan.
constexpr float kNoRate = std::numeric_limits<float>::quiet_NaN();

std::string StateName(std::uint16_t status) {
  if (zxmgm::CircuitStateOf(status)) return zxmgm::CircuitStateName(status);
  return status == 0 ? "unknown" : fmt::format("status {}", status);
}

std::string Where(std::uint32_t card, std::uint32_t port, std::uint32_t dlci) {
  return fmt::format("card {} port {} DLCI {}", card, port, dlci);
}

}  // namespace

// Until the ring is full, nextEvent_ equals the number of events modulo kHistoryEvents. The 200th
// event brings it back to 0, which is then the oldest entry and the next to be overwritten.
void History::Event(std::string kind, std::uint32_t card, std::uint32_t port, std::uint32_t dlci,
                    std::string text) {
  HistoryEvent e{health_.collections, wall_, std::move(kind), card, port, dlci, std::move(text)};
  if (events_.size() < kHistoryEvents) {
    events_.push_back(std::move(e));
  } else {
    events_[nextEvent_] = std::move(e);
  }
  nextEvent_ = (nextEvent_ + 1) % kHistoryEvents;
}

void History::CountedEvent(std::size_t& told, const char* kind, std::uint32_t card,
                           std::uint32_t port, std::uint32_t dlci, std::string text) {
  // told rises past the limit too: the callers subtract kEventsPerKind from it to say how many
  // changes were left out.
  if (told++ < kEventsPerKind) Event(kind, card, port, dlci, std::move(text));
}

std::vector<const HistoryEvent*> History::Events() const {
  std::vector<const HistoryEvent*> out;
  out.reserve(events_.size());
  // A full ring starts at its oldest entry, the one to be overwritten next; a partly filled one
  // starts at 0.
  const std::size_t start = events_.size() < kHistoryEvents ? 0 : nextEvent_;
  for (std::size_t i = 0; i < events_.size(); ++i)
    out.push_back(&events_[(start + i) % events_.size()]);
  return out;
}

std::vector<const CircuitHistory*> History::Circuits() const {
  std::vector<const CircuitHistory*> out;
  out.reserve(order_.size());
  for (std::uint32_t slot : order_) out.push_back(&slots_[slot]);
  return out;
}

std::uint64_t History::Oldest() const {
  const std::uint64_t n = points_;
  // Points are numbered from 1. With 30 kept, 30 points give 1 and 31 give 2. Before the first
  // point this is 1 while Newest is 0, an empty range.
  return n >= kHistoryPoints ? n - kHistoryPoints + 1 : 1;
}

float History::Rate(const CircuitHistory& c, std::size_t series, std::uint64_t n) const {
  // The slot alone does not tell which point it holds: 5 and 35 share one. For a circuit last read
  // at point 5, asking for 35 would return the old rate without the check against c.last.
  if (n < c.first || n > c.last || n < Oldest() || n > Newest()) return kNoRate;
  return c.rates[n % kHistoryPoints][series];
}

std::uint32_t History::LineSpeed(std::uint32_t card, std::uint32_t port) const {
  for (const PortSample& p : ports_) {
    if (p.card == card && p.port == port) return p.hasInfo ? p.info[1] : 0;
  }
  return 0;
}

void History::ErrorsChanged(const ErrorCounts& errors) {
  // A collection's sample may carry only the counts that changed: a count above the one seen
  // before is a new failure.
  for (const auto& [what, count] : errors) {
    // The highest count told so far for this operation and code, starting at 0. It is raised
    // before the discovery check below, so a failure covered by the discovery's is not told at a
    // later collection either.
    std::uint64_t& seen = errors_[what];
    if (count <= seen) continue;
    seen = count;
    // The discovery's failure says the most; it is not covered by another.
    if (!health_.lastError.empty() && health_.lastErrorTime == wall_ &&
        health_.lastError.rfind("discovery", 0) == 0)
      continue;
    health_.lastError = fmt::format("{}: code {}: {}", what.first, what.second,
                                    zxmgm::CodeMeaning(what.second, zxmgm::CodeOrigin::kCommand));
    health_.lastErrorTime = wall_;
  }
}

void History::Update(CircuitHistory& c, const CircuitSample& s, bool portRestarted,
                     std::size_t& restarts) {
  const std::uint64_t n = points_;
  const double now = times_[n % kHistoryPoints];
  std::array<std::uint64_t, kRateSeries> counters{};
  bool fell = false;
  for (std::size_t i = 0; i < kRateSeries; ++i) {
    counters[i] = s.counters[kRateCounters[i]];
    // One counter lower than at the last read is enough to take the whole circuit as restarted.
    fell = fell || counters[i] < c.counters[i];
  }
  const bool seen = c.last != 0;
  const bool restarted = seen && (s.created != c.created || portRestarted || fell);
  // A card reset is told once, for its ports.
  if (restarted && !portRestarted) {
    CountedEvent(restarts, "restart", c.key.card, c.key.port, c.key.dlci,
                 Where(c.key.card, c.key.port, c.key.dlci) +
                     (s.created != c.created ? ": created anew, counters restarted"
                                             : ": counters restarted"));
  }
  // c.last still names the previous read here and moves to n only at the end. A merged collection
  // therefore skips this block and keeps the base of its point.
  if (c.last != n) {
    // A new point: its rate is taken from the last read. Points between the last that read
    // this circuit and this one have no rate of it.
    c.base = c.counters;
    c.baseTime = c.lastTime;
    c.baseValid = seen;
    // A circuit last read at point 3 and now at 6 gets NaN for 4 and 5, whose slots may still hold
    // rates from 30 points earlier. Starting no earlier than Oldest keeps a long absence from
    // going round the ring more than once.
    const std::uint64_t from = std::max(c.last + 1, Oldest());
    for (std::uint64_t g = from; g < n; ++g) c.rates[g % kHistoryPoints].fill(kNoRate);
  }
  // Merged into the point that already read it: from the same base, over the longer interval.
  if (restarted) c.baseValid = false;
  auto& rates = c.rates[n % kHistoryPoints];
  const double seconds = now - c.baseTime;
  for (std::size_t i = 0; i < kRateSeries; ++i) {
    // With a base of 1000 at 10 s, a read of 1600 at 13 s gives 200 per second; a merged read of
    // 1700 at 13.5 s replaces it with 700 / 3.5, again 200. The subtraction is unsigned, so a
    // counter below its base would give a huge rate; baseValid rules that out after a restart.
    rates[i] = c.baseValid && seconds > 0
                   ? static_cast<float>(static_cast<double>(counters[i] - c.base[i]) / seconds)
                   : kNoRate;
  }
  c.counters = counters;
  c.created = s.created;
  c.changed = s.changed;
  c.committedBurst = s.committedBurst;
  c.excessBurst = s.excessBurst;
  c.throughput = s.throughput;
  c.hasStat = true;
  c.last = n;
  c.lastTime = now;
}

void History::RecordAgent(const Sample& sample, bool first) {
  // An agent away from the start is a change too: the page has nothing else to show.
  if (first ? !sample.up : health_.up != sample.up) {
    Event("agent", 0, 0, 0,
          sample.up ? "the agent answers again" : "the agent does not answer: discovery failed");
  }
  health_.up = sample.up;
  ErrorsChanged(sample.errors);
}

void History::RecordCards(const Sample& sample, bool first) {
  // The card list is read whole before any port.
  std::vector<std::uint32_t> present;
  for (const auto& c : sample.cards) present.push_back(c.card);
  // A card counts as present when only its ports were listed. Sorting and removing duplicates is
  // needed for the binary searches below.
  for (const auto& p : sample.ports) present.push_back(p.card);
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  // Gone are the cards the collector remembers (also from before a restart) and did not find.
  std::vector<std::uint32_t> gone;
  for (std::uint32_t card : sample.cardsGone) {
    if (!std::binary_search(present.begin(), present.end(), card)) gone.push_back(card);
  }
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  auto has = [](const std::vector<std::uint32_t>& v, std::uint32_t card) {
    return std::binary_search(v.begin(), v.end(), card);
  };
  for (std::uint32_t card : present) {
    // goneCards_ and present_ still describe the collection before; they are replaced only after
    // both loops have compared against them.
    if (has(goneCards_, card)) {
      Event("card", card, 0, 0, fmt::format("card {} is back", card));
    } else if (!first && !has(present_, card)) {
      Event("card", card, 0, 0, fmt::format("card {} appeared", card));
    }
  }
  for (std::uint32_t card : gone) {
    // Told once, when the card enters the list. This holds at the first collection too, where
    // goneCards_ is empty and each card already missing is told.
    if (!has(goneCards_, card)) Event("card", card, 0, 0, fmt::format("card {} is gone", card));
  }
  goneCards_ = std::move(gone);
  present_ = std::move(present);
  cards_ = sample.cards;
  ports_ = sample.ports;
}

void History::RecordPortAges(const Sample& sample, std::size_t& restarts) {
  // Ports whose counters restarted (a card reset, a card back): their age went down.
  const std::uint64_t n = health_.collections;
  for (const auto& p : sample.ports) {
    if (!p.hasStat) continue;
    // The key's dlci is 0 because the entry stands for the port. A port seen for the first time
    // has no earlier age to compare and is not a restart; one without statistics keeps its last
    // age for a later comparison.
    auto [it, fresh] = portAges_.try_emplace({p.card, p.port, 0}, PortAge{p.age, 0});
    if (!fresh && p.age < it->second.age) {
      // Keeping the collection's number instead of a flag means nothing has to be reset:
      // RecordCircuits compares it with its own number, and it no longer matches at the next
      // collection.
      it->second.restarted = n;
      CountedEvent(restarts, "restart", p.card, p.port, 0,
                   fmt::format("card {} port {}: counters restarted", p.card, p.port));
    }
    it->second.age = p.age;
  }
}

CircuitHistory& History::Place(const CircuitKey& key, bool& fresh) {
  auto [it, added] = index_.try_emplace(key, 0);
  fresh = added;
  if (added) {
    if (!free_.empty()) {
      it->second = free_.back();
      free_.pop_back();
    } else {
      // The index is taken before the vector grows, so it is that of the new entry. Growth may
      // move all entries, which is why the index and the order hold slot numbers and why a
      // reference from here must not be kept across another call.
      it->second = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    CircuitHistory& c = slots_[it->second];
    // A reused slot still holds the circuit that left it. Clearing it sets last to 0, so Update
    // does not compare the new circuit with the old one's counters. The rates would then read as
    // zero, hence the fill with NaN.
    c = CircuitHistory{};
    c.key = key;
    c.first = points_;
    for (auto& r : c.rates) r.fill(kNoRate);
  }
  return slots_[it->second];
}

void History::RecordCircuits(const Sample& sample, bool complete, bool first,
                             std::size_t& restarts) {
  const std::uint64_t n = health_.collections;
  std::size_t states = 0, appeared = 0, gone = 0;
  std::vector<std::uint32_t> order;
  order.reserve(sample.circuits.size());
  for (const auto& s : sample.circuits) {
    const CircuitKey key{s.card, s.port, s.dlci};
    bool fresh = false;
    CircuitHistory& c = Place(key, fresh);
    if (fresh) {
      c.status = s.status;
      if (!first) {
        CountedEvent(appeared, "circuit", s.card, s.port, s.dlci,
                     Where(s.card, s.port, s.dlci) + ": appeared, " + StateName(s.status));
      }
    }
    // Collection numbers start at 1 and a fresh entry has seen 0, so a new circuit is not mistaken
    // for a duplicate. Skipping here also keeps the slot from entering the order twice.
    if (c.seen == n) continue;  // listed twice: the first counts
    c.seen = n;
    if (!fresh && c.status != s.status) {
      CountedEvent(states, "state", s.card, s.port, s.dlci,
                   Where(s.card, s.port, s.dlci) + ": " + StateName(c.status) + " \u2192 " +
                       StateName(s.status));
    }
    c.status = s.status;
    if (s.hasStat) {
      const auto port = portAges_.find({s.card, s.port, 0});
      Update(c, s, port != portAges_.end() && port->second.restarted == n, restarts);
    }
    order.push_back(index_.find(key)->second);
  }
  if (complete) {
    // What a whole collection did not see is gone.
    for (auto it = index_.begin(); it != index_.end();) {
      CircuitHistory& c = slots_[it->second];
      if (c.seen == n) {
        ++it;
        continue;
      }
      CountedEvent(gone, "circuit", c.key.card, c.key.port, c.key.dlci,
                   Where(c.key.card, c.key.port, c.key.dlci) + ": gone");
      // The freed slot may still be in order_, which is replaced below before the lock is
      // released. It was not seen in this collection, so the new order does not contain it.
      free_.push_back(it->second);
      it = index_.erase(it);
    }
  } else {
    // An unfinished collection: those it did not reach keep their place after the others.
    for (std::uint32_t slot : order_) {
      if (slots_[slot].seen != n) order.push_back(slot);
    }
  }
  order_ = std::move(order);
  for (auto [count, kind] : {std::pair{states, "state"}, std::pair{appeared, "circuit"},
                             std::pair{gone, "circuit"}}) {
    // 50 circuits gone give 20 events and then "and 30 more such changes". Restarts are summed up
    // in Record, because ports and circuits share that count.
    if (count > kEventsPerKind)
      Event(kind, 0, 0, 0, fmt::format("and {} more such changes", count - kEventsPerKind));
  }
}

void History::Record(const Sample& sample, bool complete, double wall, double steady) {
  std::lock_guard lock(mutex_);
  const bool first = health_.collections == 0;
  ++health_.collections;
  // A collection soon after the last is merged into its point (see kMinRateSeconds).
  const bool merge = points_ != 0 && steady - times_[points_ % kHistoryPoints] < kMinRateSeconds &&
                     steady - opened_ < kMaxMergeSeconds;
  if (!merge) {
    ++points_;
    opened_ = steady;
  }
  times_[points_ % kHistoryPoints] = steady;
  lastSteady_ = steady;
  uptime_ = sample.uptime;
  wall_ = wall;
  health_.lastCollection = wall;
  health_.complete = complete;
  RecordAgent(sample, first);
  if (!sample.up) {
    // Nothing was read; the circuits' rates stay for when the agent is back.
    cards_.clear();
    ports_.clear();
    // Only the order is emptied. The index and slots remain, so circuits found again after the
    // outage are not told as new and their next rate spans it.
    order_.clear();
    return;
  }
  RecordCards(sample, first);
  std::size_t restarts = 0;
  RecordPortAges(sample, restarts);
  RecordCircuits(sample, complete, first, restarts);
  if (restarts > kEventsPerKind)
    Event("restart", 0, 0, 0, fmt::format("and {} more such changes", restarts - kEventsPerKind));
}

void History::RecordTraces(std::vector<TraceEntry> traces, std::string error) {
  std::lock_guard lock(mutex_);
  // A failed read leaves the previous traces in place beside the reason; a successful one clears
  // the reason. The test must come before error is moved from.
  if (error.empty()) traces_ = std::move(traces);
  health_.traceError = std::move(error);
}

}  // namespace zxexp
