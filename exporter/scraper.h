// Scrapes share the one collection in flight: the first scrape that finds none starts one on
// the collection thread, later ones wait for the same, and the text of an ended collection is
// formatted once for all of them. A scrape waits until its deadline at most and then answers
// with what the collection has read so far.
#ifndef ZXMGM_EXPORTER_SCRAPER_H
#define ZXMGM_EXPORTER_SCRAPER_H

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
using Text = std::shared_ptr<const std::string>;

class Scraper {
 public:
  // One line about an event: the agent lost or found again, collections that run past their
  // timeout or no longer do. Called on the collection thread.
  using Log = std::function<void(const std::string&)>;

  // Starts the collection thread; collector is used on it alone.
  explicit Scraper(Collector& collector, Log log = {});
  // Stops the collection thread once the collection in flight, if any, has ended.
  ~Scraper();
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // The exposition of the collection in flight or of a new one, by timeout at the latest.
  Text Scrape(SteadyClock::duration timeout);

  // Collections started since construction (for tests).
  std::uint64_t Collections() const;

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
    Text text;  // formatted once, by the first scrape after the end
    std::condition_variable ended;
  };

  void Run();
  // An empty text to format into: the storage of the last whole answer when no scrape holds
  // it any more, so that a large host's text does not fault in fresh memory on every scrape.
  std::shared_ptr<std::string> TakeBuffer();

  Collector& collector_;
  Log log_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Collection> inFlight_;  // started and not ended
  bool stopping_ = false;
  std::uint64_t collections_ = 0;
  std::mutex bufferMutex_;
  std::shared_ptr<std::string> spare_;
  std::thread thread_;
};

}  // namespace zxexp

#endif
