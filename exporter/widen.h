// The agent's counters are 32 bits wide and wrap. The exporter lives between scrapes, so it
// widens each counter to 64 bits by adding the modulo-2^32 difference since the previous
// scrape. The one limit: a counter that grows by 2^32 or more between two scrapes cannot be
// told from one that grew by the remainder.
#ifndef ZXMGM_EXPORTER_WIDEN_H
#define ZXMGM_EXPORTER_WIDEN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <zxmgm/vocabulary.h>

namespace zxexp {

template <std::size_t N>
class WideCounters {
 public:
  // raw holds the agent's counters now. On first sight, and when restarted (the counters
  // started again: a re-created circuit, a card reset), the series starts afresh at raw.
  const std::array<std::uint64_t, N>& Update(const std::array<std::uint32_t, N>& raw,
                                             bool restarted) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen_ || restarted) {
        wide_[i] = raw[i];
      } else {
        wide_[i] += zxmgm::CounterGrowth(last_[i], raw[i]);
      }
      last_[i] = raw[i];
    }
    seen_ = true;
    return wide_;
  }

 private:
  bool seen_ = false;
  std::array<std::uint32_t, N> last_{};
  std::array<std::uint64_t, N> wide_{};
};

// The widened counters of every port or circuit seen, keyed by card, port and DLCI, with what
// tells a restart: the port's counter age, the circuit's creation time. Entries that a complete
// collection did not see are dropped, so a port or circuit that comes back starts afresh.
//
// A collection finds the tree in the order the previous one did, so the entries are kept in
// that order and the next lookup tries the next entry first: one comparison of the key, no
// hashing, and the table is walked front to back. A key out of order (a circuit added or gone)
// falls back to an index of the previous order, built on the first miss of a collection.
template <std::size_t N>
class WideTable {
 public:
  struct Entry {
    WideCounters<N> counters;
    std::int64_t epoch = 0;  // circuit: creation time; port: counter age
    double start = 0;        // Unix time the counters started, as first told
  };

  struct Key {
    std::uint32_t card = 0, port = 0, dlci = 0;
    bool operator==(const Key&) const = default;
  };

  // Entry of key, created on first sight, marked seen in this generation. fresh tells whether
  // it was created now. The reference holds until the next call.
  Entry& Find(const Key& key, bool& fresh) {
    std::size_t at = cursor_;
    if (at >= previous_.size() || previous_[at].taken || !(previous_[at].key == key)) {
      at = Lookup(key);
    }
    fresh = at == kNone;
    Slot& slot = current_.emplace_back();
    slot.key = key;
    if (!fresh) {
      previous_[at].taken = true;
      slot.entry = previous_[at].entry;
      cursor_ = at + 1;
    }
    return slot.entry;
  }

  void StartGeneration() {
    // A collection that did not end keeps what it did not see: those entries go after the ones
    // it saw, in their order.
    for (Slot& slot : previous_) {
      if (!slot.taken) current_.push_back(slot);
    }
    previous_.swap(current_);
    current_.clear();
    current_.reserve(previous_.size());
    for (Slot& slot : previous_) slot.taken = false;
    cursor_ = 0;
    index_.clear();
  }
  // After a complete collection: forget what it did not see.
  void DropUnseen() {
    for (Slot& slot : previous_) slot.taken = true;
  }
  // Entries held: those of the last collection and, after one that did not end, those it missed.
  std::size_t Size() const {
    std::size_t untaken = 0;
    for (const Slot& slot : previous_) untaken += slot.taken ? 0 : 1;
    return current_.size() + untaken;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Slot {
    Key key;
    Entry entry;
    bool taken = false;  // found by this collection (or dropped)
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      const std::uint64_t a = (std::uint64_t{k.card} << 32 | k.port) * 0x9E3779B97F4A7C15u;
      return static_cast<std::size_t>(a ^ (a >> 29) ^
                                      (std::uint64_t{k.dlci} * 0xBF58476D1CE4E5B9u));
    }
  };

  // Position of key in the previous order, not yet taken, or kNone.
  std::size_t Lookup(const Key& key) {
    if (index_.empty() && !previous_.empty()) {
      index_.reserve(previous_.size());
      for (std::size_t i = 0; i < previous_.size(); ++i) index_.emplace(previous_[i].key, i);
    }
    const auto it = index_.find(key);
    if (it == index_.end() || previous_[it->second].taken) return kNone;
    return it->second;
  }

  std::vector<Slot> previous_;  // the previous collection's entries, in its order
  std::vector<Slot> current_;   // this collection's, in the order found
  std::size_t cursor_ = 0;
  std::unordered_map<Key, std::size_t, KeyHash> index_;
};

}  // namespace zxexp

#endif
