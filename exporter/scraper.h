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

  // Starts the collection thread; collector is used on it alone.
  explicit Scraper(Collector& collector, Log log = {}, Observer observer = {});
  // Stops the collection thread once the collection in flight, if any, has ended.
  ~Scraper();
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // The exposition of the collection in flight or of a new one, by timeout at the latest.
  Text Scrape(SteadyClock::duration timeout, Dialect dialect = Dialect::kText);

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
    // The first scrape writes the circuits' lines as the collection hands them over, and then
    // the text; set while it does.
    bool formatter = false;
    Text text;         // formatted once, by that scrape or by the first scrape after the end
    Text openMetrics;  // the same in OpenMetrics, by the first scrape that asks after the end
    std::condition_variable ended;
  };

  void Run();
  // Logs a change between collections within the timeout and past it.
  void NoteLate(bool late, double seconds);
  Text ScrapeOpenMetrics(Collection& c, std::unique_lock<std::mutex>& lock,
                         SteadyClock::time_point deadline);
  // An empty text to format into: the storage of a recent whole answer that no scrape holds
  // any more, so that a large host's text does not fault in fresh memory on every scrape.
  std::shared_ptr<std::string> TakeBuffer();
  // The collection's text, its circuits' lines written while it runs; empty when deadline
  // passes before its end. Called with c.progress.mutex held by lock.
  Text FormatAlong(Collection& c, std::unique_lock<std::mutex>& lock,
                   SteadyClock::time_point deadline);

  Collector& collector_;
  Log log_;
  Observer observer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Collection> inFlight_;  // started and not ended
  bool stopping_ = false;
  std::uint64_t collections_ = 0;
  std::uint64_t scrapes_ = 0;
  std::mutex bufferMutex_;
  // The storage of the last whole answers: two, since the answer before is mostly still
  // held (being sent, or by a caller) while the next is written.
  std::array<std::shared_ptr<std::string>, 2> spares_;
  std::size_t nextSpare_ = 0;
  // The storage of the last circuits' lines: an answer in flight views its own, so the next
  // is written into one that no answer holds.
  std::array<std::shared_ptr<CircuitLines>, 2> spareLines_;
  std::mutex lateMutex_;
  bool late_ = false;
  std::thread thread_;
};

}  // namespace zxexp

#endif
