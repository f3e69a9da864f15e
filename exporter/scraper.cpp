#include "scraper.h"

#include <algorithm>

#include <fmt/format.h>
#include <zxmgm/codes.h>

namespace zxexp {

Scraper::Scraper(Collector& collector, Log log, Observer observer)
    : collector_(collector),
      log_(std::move(log)),
      observer_(std::move(observer)),
      thread_([this] { Run(); }) {}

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

std::uint64_t Scraper::Scrapes() const {
  std::lock_guard lock(mutex_);
  return scrapes_;
}

void Scraper::Run() {
  std::unique_lock lock(mutex_);
  std::uint64_t last = 0;
  std::uint32_t lastCode = 0;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (inFlight_ && inFlight_->number != last); });
    if (stopping_) return;
    std::shared_ptr<Collection> c = inFlight_;
    last = c->number;
    lock.unlock();
    const bool complete = collector_.Collect(c->progress, c->deadline);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - c->start).count();
    // Events are changes, so that an agent that stays away is one line, not one per scrape.
    if (log_) {
      const std::uint32_t code = collector_.DiscoveryCode();
      if (code != lastCode) {
        log_(code == 0 ? std::string("discovery succeeds again")
                       : fmt::format("discovery failed: code {}: {}", code,
                                     zxmgm::CodeMeaning(code, zxmgm::CodeOrigin::kCommand)));
      } else if (code == 0) {
        NoteLate(!complete, seconds);
      }
      lastCode = code;
    }
    // A scrape from now on starts a collection of its own: none may be handed this one's end.
    lock.lock();
    if (inFlight_ == c) inFlight_.reset();
    lock.unlock();
    {
      std::lock_guard done(c->progress.mutex);
      c->done = true;
      c->complete = complete;
      c->seconds = seconds;
    }
    c->ended.notify_all();
    c->progress.changed.notify_all();
    // Nothing writes the ended collection's sample any more: scrapes only read it.
    if (observer_) observer_(c->progress.sample, complete);
    c.reset();
    lock.lock();
  }
}

std::shared_ptr<std::string> Scraper::TakeBuffer() {
  std::lock_guard lock(bufferMutex_);
  std::size_t last = 0;
  for (auto& spare : spares_) {
    if (spare && spare.use_count() == 1) {
      spare->clear();  // keeps the storage
      return spare;
    }
    if (spare) last = std::max(last, spare->size());
  }
  auto fresh = std::make_shared<std::string>();
  // The last answers' size is a close guess of this one's.
  if (last != 0) fresh->reserve(last + 4096);
  spares_[nextSpare_] = fresh;
  nextSpare_ = (nextSpare_ + 1) % spares_.size();
  return fresh;
}

Text Scraper::FormatAlong(Collection& c, std::unique_lock<std::mutex>& lock,
                          SteadyClock::time_point deadline) {
  std::shared_ptr<CircuitLines> lines;
  {
    std::lock_guard spare(bufferMutex_);
    for (auto& s : spareLines_) {
      if (!s) s = std::make_shared<CircuitLines>();
      if (s.use_count() == 1) {
        lines = s;
        break;
      }
    }
  }
  // Both held by answers still being sent: lines of its own.
  if (!lines) lines = std::make_shared<CircuitLines>();
  lines->Clear();
  const std::vector<CircuitSample>& circuits = c.progress.sample.circuits;
  std::size_t written = 0;
  std::vector<CircuitSample> batch;
  while (!c.done) {
    if (SteadyClock::now() >= deadline) return nullptr;
    if (written < circuits.size()) {
      // Written outside the lock, so that the collection is not kept waiting.
      batch.assign(circuits.begin() + static_cast<std::ptrdiff_t>(written), circuits.end());
      written = circuits.size();
      lock.unlock();
      lines->Add(batch.data(), batch.data() + batch.size());
      lock.lock();
      continue;
    }
    c.progress.changed.wait_until(lock, deadline,
                                  [&] { return c.done || circuits.size() > written; });
  }
  lines->Add(circuits.data() + written, circuits.data() + circuits.size());
  ScrapeFacts facts;
  facts.durationSeconds = c.seconds;
  // A failed discovery is no timeout: the answer is whole, with zxmgm_up 0.
  facts.timedOut = !c.complete && c.progress.sample.up;
  // The head (exporter, cards, ports) is small; the circuits' families are sent from the
  // lines' own buffers.
  auto head = std::make_shared<std::string>();
  FormatHead(c.progress.sample, facts, *head);
  struct Parts {
    std::shared_ptr<std::string> head;
    std::shared_ptr<CircuitLines> lines;
  };
  auto e = std::make_shared<Exposition>();
  e->parts.emplace_back(*head);
  lines->AppendParts(e->parts);
  for (std::string_view part : e->parts) e->size += part.size();
  e->keep = std::make_shared<Parts>(Parts{std::move(head), std::move(lines)});
  return e;
}

void Scraper::NoteLate(bool late, double seconds) {
  if (!log_) return;
  bool changed = false;
  {
    std::lock_guard lock(lateMutex_);
    changed = late != late_;
    late_ = late;
  }
  // Once when collections start running past the timeout (as soon as a scrape answers with a
  // part, or a collection ends cut short), once when they end within it again.
  if (changed) {
    log_(late ? fmt::format("a collection runs past the scrape timeout ({:.1f} s so far): "
                            "scrapes answer with what it has read",
                            seconds)
              : fmt::format("collections end within the scrape timeout again ({:.1f} s)", seconds));
  }
}

Text Scraper::ScrapeOpenMetrics(Collection& c, std::unique_lock<std::mutex>& lock,
                                SteadyClock::time_point deadline) {
  // Written after the end (OpenMetrics is not written along the collection), once for the
  // scrapes that share the collection.
  c.ended.wait_until(lock, deadline, [&] { return c.done; });
  ScrapeFacts facts;
  if (c.done) {
    if (!c.openMetrics) {
      facts.durationSeconds = c.seconds;
      facts.timedOut = !c.complete && c.progress.sample.up;
      auto text = std::make_shared<std::string>();
      Format(c.progress.sample, facts, *text, Dialect::kOpenMetrics);
      c.openMetrics = Exposition::Of(std::move(text));
    }
    return c.openMetrics;
  }
  facts.durationSeconds = std::chrono::duration<double>(SteadyClock::now() - c.start).count();
  facts.timedOut = true;
  lock.unlock();
  NoteLate(true, facts.durationSeconds);
  lock.lock();
  auto text = std::make_shared<std::string>();
  Format(c.progress.sample, facts, *text, Dialect::kOpenMetrics);
  return Exposition::Of(std::move(text));
}

Text Scraper::Scrape(SteadyClock::duration timeout, Dialect dialect) {
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  std::shared_ptr<Collection> c;
  {
    std::lock_guard lock(mutex_);
    if (!inFlight_) {
      ++collections_;
      inFlight_ = std::make_shared<Collection>(collections_, deadline);
      wake_.notify_all();
    }
    c = inFlight_;
    ++scrapes_;
  }
  std::unique_lock lock(c->progress.mutex);
  if (dialect == Dialect::kOpenMetrics) return ScrapeOpenMetrics(*c, lock, deadline);
  if (!c->done && !c->formatter) {
    c->formatter = true;
    Text text = FormatAlong(*c, lock, deadline);
    c->formatter = false;
    if (text) c->text = text;
    c->ended.notify_all();
    if (text) return text;
  } else {
    c->ended.wait_until(lock, deadline, [&] { return c->text || (c->done && !c->formatter); });
    // An ended collection's text is on its way: waiting for it beats a partial answer.
    if (c->done) c->ended.wait(lock, [&] { return c->text || !c->formatter; });
  }
  ScrapeFacts facts;
  if (c->done) {
    if (!c->text) {
      facts.durationSeconds = c->seconds;
      // A failed discovery is no timeout: the answer is whole, with zxmgm_up 0.
      facts.timedOut = !c->complete && c->progress.sample.up;
      auto text = TakeBuffer();
      Format(c->progress.sample, facts, *text);
      c->text = Exposition::Of(std::move(text));
    }
    return c->text;
  }
  // The collection goes on (a library call cannot be interrupted); answer with its part.
  facts.durationSeconds = std::chrono::duration<double>(SteadyClock::now() - c->start).count();
  facts.timedOut = true;
  lock.unlock();
  NoteLate(true, facts.durationSeconds);
  lock.lock();
  auto text = std::make_shared<std::string>();
  Format(c->progress.sample, facts, *text);
  return Exposition::Of(std::move(text));
}

}  // namespace zxexp
