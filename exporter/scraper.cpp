#include "scraper.h"

namespace zxexp {

Scraper::Scraper(Collector& collector) : collector_(collector), thread_([this] { Run(); }) {}

Scraper::~Scraper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::uint64_t Scraper::Collections() const {
  std::lock_guard lock(mutex_);
  return collections_;
}

void Scraper::Run() {
  std::unique_lock lock(mutex_);
  std::shared_ptr<Collection> last;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (inFlight_ && inFlight_ != last); });
    if (stopping_) return;
    std::shared_ptr<Collection> c = last = inFlight_;
    lock.unlock();
    const bool complete = collector_.Collect(c->progress, c->deadline);
    // A scrape from now on starts a collection of its own: none may be handed this one's end.
    lock.lock();
    if (inFlight_ == c) inFlight_.reset();
    lock.unlock();
    {
      std::lock_guard done(c->progress.mutex);
      c->done = true;
      c->complete = complete;
      c->seconds = std::chrono::duration<double>(SteadyClock::now() - c->start).count();
    }
    c->ended.notify_all();
    lock.lock();
  }
}

std::string Scraper::Scrape(SteadyClock::duration timeout) {
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  std::shared_ptr<Collection> c;
  {
    std::lock_guard lock(mutex_);
    if (!inFlight_) {
      inFlight_ = std::make_shared<Collection>(deadline);
      ++collections_;
      wake_.notify_all();
    }
    c = inFlight_;
  }
  std::string out;
  std::unique_lock lock(c->progress.mutex);
  c->ended.wait_until(lock, deadline, [&] { return c->done; });
  ScrapeFacts facts;
  if (c->done) {
    facts.durationSeconds = c->seconds;
    // A failed discovery is no timeout: the answer is whole, with zxmgm_up 0.
    facts.timedOut = !c->complete && c->progress.sample.up;
    // Nothing changes an ended collection: concurrent scrapes format it side by side.
    lock.unlock();
  } else {
    // The collection goes on (a library call cannot be interrupted); answer with its part.
    facts.durationSeconds = std::chrono::duration<double>(SteadyClock::now() - c->start).count();
    facts.timedOut = true;
  }
  Format(c->progress.sample, facts, out);
  return out;
}

}  // namespace zxexp
