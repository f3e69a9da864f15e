// What the web view shows beyond one collection: for every circuit the rates of its last
// collections (frames and bytes each way, FECN and BECN) and its state, the cards, ports and
// traces of the last collection, what changed from one collection to the next, and the agent's
// health. Bounded: kHistoryPoints rates per series and circuit, kHistoryEvents changes.
//
// Rates are per second over the times of the collections. A collection that ends less than
// kMinRateSeconds after the one before (two Prometheus servers scraping back to back, a scrape
// just after the page's own) is merged into that one's point: its rate is taken again over the
// longer interval from the point before, instead of over a few milliseconds in which the
// agent's counters moved by a frame or two.
#ifndef ZXMGM_EXPORTER_HISTORY_H
#define ZXMGM_EXPORTER_HISTORY_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sample.h"

namespace zxexp {

// Rates kept per circuit and series: at a page refresh of 3 s, the last minute and a half.
inline constexpr std::size_t kHistoryPoints = 30;
// Collections closer than this are one point of the rates; a point takes in later collections
// for kMaxMergeSeconds at most, so that scrapes faster than this still move the rates on.
inline constexpr double kMinRateSeconds = 1;
inline constexpr double kMaxMergeSeconds = 10;
// Recent changes kept for the page.
inline constexpr std::size_t kHistoryEvents = 200;
// At most this many changes of one kind are listed per collection; the rest are counted in one.
inline constexpr std::size_t kEventsPerKind = 20;

// The series of a circuit, in this order: frames out, frames in, bytes out, bytes in, FECN, BECN.
inline constexpr std::size_t kRateSeries = 6;
// Their counters in CircuitSample::counters.
inline constexpr std::array<std::size_t, kRateSeries> kRateCounters{0, 1, 2, 3, 5, 4};
inline constexpr std::array<const char*, kRateSeries> kRateNames{
    "frames_out", "frames_in", "bytes_out", "bytes_in", "fecn", "becn"};

struct CircuitKey {
  std::uint32_t card = 0, port = 0, dlci = 0;
  bool operator==(const CircuitKey&) const = default;
};

struct CircuitHistory {
  CircuitKey key;
  std::uint16_t status = 0;  // of the last collection that saw it (0: no brief record)
  bool hasStat = false;
  std::uint16_t committedBurst = 0, excessBurst = 0, throughput = 0;
  std::int32_t created = 0;
  std::int32_t changed = 0;  // hundredths of a second of host uptime at the last change of state
  bool baseValid = false;    // base holds counters a rate can be taken from
  std::uint64_t first = 0;   // the point that saw it first
  std::uint64_t last = 0;    // the last point that read its statistics
  std::uint64_t seen = 0;    // the last collection that listed it
  double lastTime = 0;       // steady time of the last read of its statistics
  double baseTime = 0;       // steady time of base
  std::array<std::uint64_t, kRateSeries> counters{};  // widened, at the last read
  // The counters at the point before last: a collection merged into point last takes its rate
  // from there.
  std::array<std::uint64_t, kRateSeries> base{};
  // rates[n % kHistoryPoints] is the rate per second between point n and the one before that
  // read the circuit's statistics; NaN where it cannot be told (first sight, a restart).
  std::array<std::array<float, kRateSeries>, kHistoryPoints> rates;
};

struct HistoryEvent {
  std::uint64_t collection = 0;
  double time = 0;   // seconds since 1970, when the collection ended
  std::string kind;  // "state", "circuit", "card", "restart", "agent"
  std::uint32_t card = 0, port = 0, dlci = 0;
  std::string text;
};

struct TraceEntry {
  std::uint32_t card = 0, port = 0;
  std::string name;  // UTF-8, as the agent gave it
  std::array<std::uint32_t, 7> params{};
};

struct Health {
  bool up = false;
  bool complete = false;          // the last collection read everything
  std::uint64_t collections = 0;  // recorded so far
  double lastCollection = 0;      // seconds since 1970; 0 before the first
  std::string lastError;          // the last failed operation, "" when none failed yet
  double lastErrorTime = 0;
  std::string traceError;  // why the last trace list could not be read
};

class History {
 public:
  // The bytes one circuit costs the history: its entry, its node in the index (with the
  // allocator's overhead) and bucket, and its place in the order.
  static constexpr std::size_t kBytesPerCircuit =
      sizeof(CircuitHistory) + 48 + sizeof(void*) + sizeof(std::uint32_t);

  // One collection's sample, ended at wall (seconds since 1970) and steady (seconds on any
  // steady clock). Called on the collection thread. The cards gone are the sample's (the
  // collector's memory, kept across restarts).
  void Record(const Sample& sample, bool complete, double wall, double steady);
  // The trace list read after a collection, or why it could not be.
  void RecordTraces(std::vector<TraceEntry> traces, std::string error);

  // Everything below is read under the lock that Lock() returns.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mutex_); }
  const Health& GetHealth() const { return health_; }
  const std::vector<CardSample>& Cards() const { return cards_; }
  const std::vector<PortSample>& Ports() const { return ports_; }
  const std::vector<std::uint32_t>& GoneCards() const { return goneCards_; }
  const std::vector<TraceEntry>& Traces() const { return traces_; }
  // Oldest first.
  std::vector<const HistoryEvent*> Events() const;
  // The circuits of the last collection, in its order.
  std::vector<const CircuitHistory*> Circuits() const;
  // The rate of a series at point n (NaN where there is none).
  float Rate(const CircuitHistory& c, std::size_t series, std::uint64_t n) const;
  // The points whose rates are kept, oldest first, as numbers and steady times (of the last
  // collection merged into each).
  std::uint64_t Newest() const { return points_; }
  std::uint64_t Oldest() const;
  double SteadyTime(std::uint64_t n) const { return times_[n % kHistoryPoints]; }
  // The agent's uptime at the last collection, where it tells it.
  std::optional<double> Uptime() const { return uptime_; }
  // Steady time of the last collection (0 before the first).
  double LastSteady() const { return lastSteady_; }
  // The line speed of a port in bit/s (its summary's word 3), 0 where not known.
  std::uint32_t LineSpeed(std::uint32_t card, std::uint32_t port) const;
  std::size_t CircuitsHeld() const { return index_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const CircuitKey& k) const {
      const std::uint64_t a = (std::uint64_t{k.card} << 32 | k.port) * 0x9E3779B97F4A7C15u;
      return static_cast<std::size_t>(a ^ (a >> 29) ^
                                      (std::uint64_t{k.dlci} * 0xBF58476D1CE4E5B9u));
    }
  };

  void Event(std::string kind, std::uint32_t card, std::uint32_t port, std::uint32_t dlci,
             std::string text);
  // Changes of one kind past kEventsPerKind in a collection are told as one count.
  void CountedEvent(std::size_t& told, const char* kind, std::uint32_t card, std::uint32_t port,
                    std::uint32_t dlci, std::string text);
  void ErrorsChanged(const ErrorCounts& errors);
  // The parts of a collection, in the order Record takes them.
  void RecordAgent(const Sample& sample, bool first);
  void RecordCards(const Sample& sample, bool first);
  void RecordPortAges(const Sample& sample, std::size_t& restarts);
  void RecordCircuits(const Sample& sample, bool complete, bool first, std::size_t& restarts);
  // A circuit listed for the first time (or again after it was gone): its room.
  CircuitHistory& Place(const CircuitKey& key, bool& fresh);
  void Update(CircuitHistory& c, const CircuitSample& s, bool portRestarted, std::size_t& restarts);

  mutable std::mutex mutex_;
  Health health_;
  double wall_ = 0;
  std::vector<CardSample> cards_;
  std::vector<PortSample> ports_;
  std::vector<std::uint32_t> present_;    // cards of the last collection, sorted
  std::vector<std::uint32_t> goneCards_;  // cards seen once and missing since, sorted
  std::vector<TraceEntry> traces_;
  std::vector<CircuitHistory> slots_;  // a circuit's place stays while it is held
  std::vector<std::uint32_t> free_;    // slots of circuits gone
  std::unordered_map<CircuitKey, std::uint32_t, KeyHash> index_;
  std::vector<std::uint32_t> order_;  // the last collection's circuits
  struct PortAge {
    std::uint32_t age = 0;
    std::uint64_t restarted = 0;  // the collection that saw the counters restart
  };
  std::unordered_map<CircuitKey, PortAge, KeyHash> portAges_;  // dlci 0
  std::array<double, kHistoryPoints> times_{};
  std::uint64_t points_ = 0;
  double opened_ = 0;      // steady time of the first collection of the newest point
  double lastSteady_ = 0;
  std::optional<double> uptime_;
  std::vector<HistoryEvent> events_;  // a ring of kHistoryEvents
  std::size_t nextEvent_ = 0;
  ErrorCounts errors_;
};

}  // namespace zxexp

#endif
