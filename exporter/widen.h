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
        wide_[i] += static_cast<std::uint32_t>(raw[i] - last_[i]);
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
template <std::size_t N>
class WideTable {
 public:
  struct Entry {
    WideCounters<N> counters;
    std::int64_t epoch = 0;  // circuit: creation time; port: counter age
    std::uint64_t seenIn = 0;
  };

  struct Key {
    std::uint32_t card = 0, port = 0, dlci = 0;
    bool operator==(const Key&) const = default;
  };

  // Entry of key, created on first sight, marked seen in this generation. fresh tells whether
  // it was created now.
  Entry& Find(const Key& key, bool& fresh) {
    auto [it, inserted] = entries_.try_emplace(key);
    fresh = inserted;
    it->second.seenIn = generation_;
    return it->second;
  }

  void StartGeneration() { ++generation_; }
  // After a complete collection: forget what it did not see.
  void DropUnseen() {
    std::erase_if(entries_, [this](const auto& e) { return e.second.seenIn != generation_; });
  }
  std::size_t Size() const { return entries_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      const std::uint64_t a = (std::uint64_t{k.card} << 32 | k.port) * 0x9E3779B97F4A7C15u;
      return static_cast<std::size_t>(a ^ (a >> 29) ^
                                      (std::uint64_t{k.dlci} * 0xBF58476D1CE4E5B9u));
    }
  };
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::uint64_t generation_ = 0;
};

}  // namespace zxexp

#endif
