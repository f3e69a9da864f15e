// One collection: one sweep of the host (zxmgm::Sweep) that reads every card's summary, every
// port's summary and statistics and every circuit's status and statistics, widening the
// counters. A Collector is used from one thread at a time (the scraper's collection thread).
#ifndef ZXMGM_EXPORTER_COLLECT_H
#define ZXMGM_EXPORTER_COLLECT_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zxmgm/zxmgm.h>

#include "sample.h"
#include "widen.h"

namespace zxexp {

using SteadyClock = std::chrono::steady_clock;

// Where a collection leaves what it read, port by port, so that a scrape that cannot wait for
// the end answers with what is there.
struct Progress {
  std::mutex mutex;
  Sample sample;
  // Notified when circuits were added to sample (a few ports' at a time; the end of the
  // collection is told by its owner).
  std::condition_variable changed;
};

// The operations whose failures are counted, and every code a failure can carry: each pair
// is a series of zxmgm_collect_errors_total from the first scrape on, at 0, so that
// increase() sees a first failure. A code outside this list gets its series when it first
// happens, and keeps it.
extern const std::array<const char*, 6> kCollectOperations;
extern const std::array<std::uint32_t, 23> kFailureCodes;

// Cards remembered for zxmgm_card_present (a host has a few).
inline constexpr std::size_t kMaxCards = 256;

class Collector {
 public:
  Collector();
  // Reads the host into out (under out.mutex, part by part). Stops between two agent calls
  // once it sees that deadline has passed (it looks before every port and every 16 circuits);
  // returns whether it read everything.
  bool Collect(Progress& out, SteadyClock::time_point deadline);

  // Cards seen before this process started (from its state file): told gone until a collection
  // finds them. Before the first collection only.
  void Remember(const std::vector<std::uint32_t>& cards);
  // Called on the collecting thread with every card seen so far whenever a collection finds a
  // card that was not seen before, so that the list can be kept across restarts.
  void OnNewCards(std::function<void(const std::vector<std::uint32_t>&)> callback) {
    onNewCards_ = std::move(callback);
  }

  // Where the agent's uptime is read (on the collecting thread), for the circuits' times of
  // change; before the first collection.
  void SetUptime(std::function<std::optional<double>()> uptime) { uptime_ = std::move(uptime); }
  // Asked at the start of every collection (on the collecting thread): whether it keeps the
  // sweep's records for the health model (the web view's, while it is watched: a scrape alone
  // does not pay for them). Before the first collection.
  void KeepSnapshotsWhile(std::function<bool()> wanted) { keepSnapshots_ = std::move(wanted); }

  // The code of the last collection's card list (0: it was read).
  std::uint32_t DiscoveryCode() const { return discoveryCode_; }

  // Widened series held between collections (for tests).
  std::size_t PortsTracked() const { return ports_.Size(); }
  std::size_t CircuitsTracked() const { return circuits_.Size(); }

 private:
  class Sink;
  void Fail(const char* operation, const CzxMgmRetVal& result);
  void Publish(Progress& out, Sample& part);
  void NoteCards(Progress& out, const std::vector<std::uint32_t>& found, bool complete);
  void Move(Sample& to, Sample& part);

  double startTime_;  // Unix time of the construction
  // The host's boot in Unix time, as the oldest counter start of a port seen.
  bool bootKnown_ = false;
  double boot_ = 0;
  WideTable<kPortCounters> ports_;
  WideTable<kCircuitCounters> circuits_;
  // Kept for the exporter's life: a counter's series never vanishes.
  ErrorCounts errors_;
  bool errorsChanged_ = true;
  std::uint32_t discoveryCode_ = 0;
  // Every card a collection found since the start (true while the last whole collection found
  // it too), so that a vanished card is told, also hours later; at most kMaxCards.
  std::map<std::uint32_t, bool> cards_;
  std::function<void(const std::vector<std::uint32_t>&)> onNewCards_;
  std::function<std::optional<double>()> uptime_;
  std::function<bool()> keepSnapshots_;
  std::size_t lastPorts_ = 0;
  std::size_t lastCircuits_ = 0;
  std::size_t unannounced_ = 0;  // circuits published since the last notice
};

}  // namespace zxexp

#endif
