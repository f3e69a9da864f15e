#include "scraper.h"

#include <algorithm>

#include <fmt/format.h>
#include <zxmgm/codes.h>

namespace zxexp {

Scraper::Scraper(Collector& collector, Log log, Observer observer, ExpositionOptions options)
    : collector_(collector),
      log_(std::move(log)),
      observer_(std::move(observer)),
      options_(options),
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

std::shared_ptr<CircuitLines> Scraper::TakeLines() {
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
  // Both held by answers still being sent: lines of their own.
  if (!lines) lines = std::make_shared<CircuitLines>();
  lines->Clear(options_);
  return lines;
}

std::shared_ptr<CircuitLines> Scraper::FormatAlong(Collection& c,
                                                   std::unique_lock<std::mutex>& lock,
                                                   SteadyClock::time_point deadline) {
  std::shared_ptr<CircuitLines> lines = TakeLines();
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
  return lines;
}

Text Scraper::Compose(const Collection& c, Dialect dialect, unsigned groups) const {
  ScrapeFacts facts;
  facts.durationSeconds = c.seconds;
  // A failed discovery is no timeout: the answer is whole, with zxmgm_up 0.
  facts.timedOut = !c.complete && c.progress.sample.up;
  ExpositionOptions options = options_;
  options.groups &= groups;
  // The head (exporter, cards, ports) is small; the circuits' families are sent from the
  // lines' own buffers.
  auto head = std::make_shared<std::string>();
  FormatHead(c.progress.sample, facts, *head, dialect, options);
  struct Parts {
    std::shared_ptr<std::string> head;
    std::shared_ptr<CircuitLines> lines;
  };
  auto e = std::make_shared<Exposition>();
  e->parts.emplace_back(*head);
  c.lines->AppendParts(e->parts, dialect, options.groups);
  if (const std::string_view tail = Tail(dialect); !tail.empty()) e->parts.push_back(tail);
  for (std::string_view part : e->parts) e->size += part.size();
  e->keep = std::make_shared<Parts>(Parts{std::move(head), c.lines});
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

Text Scraper::Scrape(SteadyClock::duration timeout, Dialect dialect, unsigned groups) {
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
  if (!c->done && !c->formatter) {
    c->formatter = true;
    std::shared_ptr<CircuitLines> lines = FormatAlong(*c, lock, deadline);
    c->formatter = false;
    if (lines) c->lines = std::move(lines);
    c->ended.notify_all();
  } else {
    c->ended.wait_until(lock, deadline, [&] { return c->lines || (c->done && !c->formatter); });
    // An ended collection's lines are on their way: waiting for them beats a partial answer.
    if (c->done) c->ended.wait(lock, [&] { return c->lines || !c->formatter; });
  }
  groups &= options_.groups;
  if (c->done) {
    if (!c->lines) {
      std::shared_ptr<CircuitLines> lines = TakeLines();
      const std::vector<CircuitSample>& circuits = c->progress.sample.circuits;
      lines->Add(circuits.data(), circuits.data() + circuits.size());
      c->lines = std::move(lines);
    }
    if (groups != options_.groups) return Compose(*c, dialect, groups);
    Text& text = c->texts[dialect == Dialect::kText ? 0 : 1];
    if (!text) text = Compose(*c, dialect, groups);
    return text;
  }
  // The collection goes on (a library call cannot be interrupted); answer with its part.
  ScrapeFacts facts;
  facts.durationSeconds = std::chrono::duration<double>(SteadyClock::now() - c->start).count();
  facts.timedOut = true;
  lock.unlock();
  NoteLate(true, facts.durationSeconds);
  lock.lock();
  ExpositionOptions options = options_;
  options.groups = groups;
  auto text = std::make_shared<std::string>();
  Format(c->progress.sample, facts, *text, dialect, options);
  return Exposition::Of(std::move(text));
}

}  // namespace zxexp
