// Where a fuzz harness takes its decisions from: the fuzzer's input, or (for writing seed
// inputs) a plan whose wanted values are encoded so that the input replays them exactly.
#ifndef ZXMGM_FUZZ_SOURCE_H
#define ZXMGM_FUZZ_SOURCE_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zxfuzz {

class Source {
 public:
  // Takes decisions from data.
  Source(const std::uint8_t* data, std::size_t size) : fdp_(data, size), recording_(false) {}
  // Records wanted values instead; Input() returns the bytes that replay them.
  Source() : fdp_(nullptr, 0), recording_(true) {}

  bool recording() const { return recording_; }
  bool Exhausted() { return !recording_ && fdp_.remaining_bytes() == 0; }

  // A value in [lo, hi]; when recording, want (which must lie in the range) is encoded.
  std::uint32_t Pick(std::uint32_t lo, std::uint32_t hi, std::uint32_t want = 0) {
    if (!recording_) return fdp_.ConsumeIntegralInRange<std::uint32_t>(lo, hi);
    if (want < lo || want > hi) std::abort();  // a plan the input cannot express
    // FuzzedDataProvider reads integers from the end, most significant byte last-in-data.
    const std::uint64_t range = static_cast<std::uint64_t>(hi) - lo;
    std::uint64_t value = want - lo;
    int bytes = 0;
    for (int offset = 0; offset < 32 && (range >> offset) > 0; offset += 8) ++bytes;
    for (int i = bytes - 1; i >= 0; --i)
      back_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return want;
  }

  // Up to n bytes (fewer when the input runs out); when recording, exactly want.
  std::vector<std::uint8_t> Bytes(std::size_t n, const std::uint8_t* want = nullptr) {
    if (!recording_) return fdp_.ConsumeBytes<std::uint8_t>(n);
    std::vector<std::uint8_t> out(n);
    if (n > 0 && want != nullptr) std::memcpy(out.data(), want, n);
    front_.insert(front_.end(), out.begin(), out.end());
    return out;
  }

  std::vector<std::uint8_t> Input() const {
    std::vector<std::uint8_t> out = front_;
    out.insert(out.end(), back_.rbegin(), back_.rend());
    return out;
  }

 private:
  FuzzedDataProvider fdp_;
  bool recording_;
  std::vector<std::uint8_t> front_;
  std::vector<std::uint8_t> back_;  // in the order of consumption
};

// Aborts with a message: every finding of a harness ends here.
[[noreturn]] void Fail(const char* what);

inline void Require(bool ok, const char* what) {
  if (!ok) Fail(what);
}

}  // namespace zxfuzz

#endif
