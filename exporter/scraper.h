// Scrapes share the one collection in flight: the first scrape that finds none starts one on
// the collection thread, later ones wait for the same, and the text of an ended collection is
// formatted once for all of them. A scrape waits until its deadline at most and then answers
// with what the collection has read so far.
#ifndef ZXMGM_EXPORTER_SCRAPER_H
#define ZXMGM_EXPORTER_SCRAPER_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collect.h"
#include "exposition.h"

namespace zxexp {

// An exposition, shared by the scrapes that answer with it.
using Text = std::shared_ptr<const Exposition>;

class Scraper {
 public:
  // One line about an event: the agent lost or found again, collections that run past their
  // timeout or no longer do. Called on the collection thread and on the scrapes'.
  using Log = std::function<void(const std::string&)>;

  // Told of every ended collection, on the collection thread, after the scrapes were.
  using Observer = std::function<void(const Sample&, bool complete)>;

  // Starts the collection thread; collector is used on it alone. options say what the
  // expositions hold (a scrape may ask for fewer groups).
  explicit Scraper(Collector& collector, Log log = {}, Observer observer = {},
                   ExpositionOptions options = {});
  // Stops the collection thread once the collection in flight, if any, has ended.
  ~Scraper();
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // The exposition of the collection in flight or of a new one, by timeout at the latest; of
  // groups (a subset of the options' groups), by default all of them.
  Text Scrape(SteadyClock::duration timeout, Dialect dialect = Dialect::kText,
              unsigned groups = ~0u);
  const ExpositionOptions& Options() const { return options_; }

  // Collections started since construction (for tests).
  std::uint64_t Collections() const;
  // Scrapes that have been handed a collection since construction (for tests).
  std::uint64_t Scrapes() const;

 private:
  struct Collection {
    Collection(std::uint64_t n, SteadyClock::time_point d) : number(n), deadline(d) {}
    const std::uint64_t number;
    const SteadyClock::time_point deadline;
    const SteadyClock::time_point start = SteadyClock::now();
    Progress progress;
    // Set under progress.mutex when the collection has ended.
    bool done = false;
    bool complete = false;
    double seconds = 0;
    // The first scrape writes the circuits' lines as the collection hands them over; set while
    // it does. Both dialects and every choice of groups share the lines.
    bool formatter = false;
    std::shared_ptr<CircuitLines> lines;  // every circuit's, by that scrape or after the end
    std::array<Text, 2> texts;            // of every group, text and OpenMetrics, made once
    std::condition_variable ended;
  };

  void Run();
  // Logs a change between collections within the timeout and past it.
  void NoteLate(bool late, double seconds);
  // Lines to write into: the storage of recent lines that no answer holds any more, so that a
  // large host's answer does not fault in fresh memory on every scrape.
  std::shared_ptr<CircuitLines> TakeLines();
  // Every circuit's lines of the collection, written while it runs; null when deadline passes
  // before its end. Called with c.progress.mutex held by lock.
  std::shared_ptr<CircuitLines> FormatAlong(Collection& c, std::unique_lock<std::mutex>& lock,
                                            SteadyClock::time_point deadline);
  // The answer of an ended collection from its lines.
  Text Compose(const Collection& c, Dialect dialect, unsigned groups) const;

  Collector& collector_;
  Log log_;
  Observer observer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Collection> inFlight_;  // started and not ended
  bool stopping_ = false;
  std::uint64_t collections_ = 0;
  std::uint64_t scrapes_ = 0;
  const ExpositionOptions options_;
  std::mutex bufferMutex_;
  // The storage of the last circuits' lines: an answer in flight views its own, so the next
  // is written into one that no answer holds.
  std::array<std::shared_ptr<CircuitLines>, 2> spareLines_;
  std::mutex lateMutex_;
  bool late_ = false;
  std::thread thread_;
};

}  // namespace zxexp

#endif
