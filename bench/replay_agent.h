// The benchmarks' ZXCOMM: every answer is a byte buffer built before the timing starts, keyed
// by command and request bytes, so that answering costs one lookup and one copy. The library
// and the floor talk to the same agent, so the agent's cost is the same on both sides.
#ifndef ZXMGM_BENCH_REPLAY_AGENT_H
#define ZXMGM_BENCH_REPLAY_AGENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zxbench {

// Little-endian loads and stores of the benchmarks' own; the floor uses nothing of the library.
inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline void StoreU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Commands and record sizes as they travel.
inline constexpr std::uint32_t kCmdCardList = 1;
inline constexpr std::uint32_t kCmdCardInfo = 2;
inline constexpr std::uint32_t kCmdPortInfo = 3;
inline constexpr std::uint32_t kCmdPortStat = 4;
inline constexpr std::uint32_t kCmdFrameRelay = 6;
inline constexpr std::uint32_t kCmdCircuitStat = 10;
inline constexpr std::uint32_t kCmdDialerInfo = 12;
inline constexpr std::uint32_t kCmdTraceList = 15;
inline constexpr std::uint32_t kCmdRefresh = 16;

inline constexpr std::uint32_t kCountSize = 4;
inline constexpr std::uint32_t kCardRecordSize = 16;
inline constexpr std::uint32_t kPortRecordSize = 24;
inline constexpr std::uint32_t kPortSummarySize = 24;
inline constexpr std::uint32_t kPortStatSize = 44;
inline constexpr std::uint32_t kDialerAnswerSize = 8;
inline constexpr std::uint32_t kFrSummarySize = 104;
inline constexpr std::uint32_t kFrCountOffset = 18;
inline constexpr std::uint32_t kCircuitRecordSize = 6;
inline constexpr std::uint32_t kCircuitStatSize = 72;
inline constexpr std::uint32_t kTraceRecordSize = 40;
inline constexpr std::uint32_t kRefreshAction = 7;
inline constexpr std::uint32_t kPortUpdateResponseSize = 4;
inline constexpr std::uint32_t kCardResetResponseSize = 8;

inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusUnknown = 2;
inline constexpr std::uint32_t kStatusShort = 4;
inline constexpr std::uint32_t kStatusUnreachable = 11;

// A host of cards × ports; every odd-numbered port (1, 3, ...) is frame relay with the same
// number of circuits, the others plain (protocol 200). Cards and ports are numbered from 1.
struct HostShape {
  std::uint32_t cards = 0;
  std::uint32_t portsPerCard = 0;
  std::uint32_t circuitsPerFrPort = 0;
  bool allFrameRelay = false;  // every port frame relay (the statistics sweep)
  bool allPlain = false;       // no port frame relay (memory figures)

  bool IsFrameRelay(std::uint32_t port) const {
    return !allPlain && (allFrameRelay || port % 2 == 1);
  }
  std::uint64_t Ports() const { return std::uint64_t{cards} * portsPerCard; }
  std::uint64_t FrPorts() const {
    if (allPlain) return 0;
    return std::uint64_t{cards} * (allFrameRelay ? portsPerCard : (portsPerCard + 1) / 2);
  }
  std::uint64_t Circuits() const { return FrPorts() * circuitsPerFrPort; }
  std::uint64_t Nodes() const { return cards + Ports() + Circuits(); }
};

// The fixed DLCI and port reference number of circuit k of a port.
inline std::uint16_t DlciOf(std::uint32_t k) { return static_cast<std::uint16_t>(16 + k); }
inline std::uint16_t PortRefOf(std::uint32_t k) { return static_cast<std::uint16_t>(k + 1); }

// One call of the five functions, as recorded while recording is on.
struct RecordedCall {
  enum Kind : std::uint8_t { kOpen, kCommand, kClose, kNameRef, kNameText };
  Kind kind = kOpen;
  std::uint32_t handle = 0;
  std::uint32_t command = 0;
  bool requestNull = true;
  std::vector<std::uint8_t> request{};
  bool responseNull = true;
  std::uint32_t responseLength = 0;
  bool hasReturnedCell = false;
  std::uint32_t returnedOnEntry = 0;
  std::u16string text{};  // of a name reference
  std::uint32_t nameRef = 0;
  bool bufferNull = true;
  std::uint32_t capacity = 0;

  bool operator==(const RecordedCall&) const = default;
  std::string Describe() const;
};

class ReplayAgent {
 public:
  static constexpr std::uint32_t kHandle = 0x5EED;

  // Drops every answer and name.
  void Clear();
  // Answers for discovery, queries, the statistics sweep and port updates of a host.
  void LoadHost(const HostShape& host);
  // A card list of count cards (command 1 only).
  void LoadCardList(std::uint32_t count);
  // A trace list of count traces, each with a name of its own.
  void LoadTraceList(std::uint32_t count);

  // Adds the answer of command to exactly these request bytes.
  void AddAnswer(std::uint32_t command, const std::uint8_t* request, std::uint32_t requestLength,
                 const std::vector<std::uint8_t>& answer);
  std::uint32_t AddName(const std::u16string& text);
  const std::u16string& NameOf(std::uint32_t ref) const;

  void StartRecording() {
    calls_.clear();
    recording_ = true;
  }
  std::vector<RecordedCall> StopRecording() {
    recording_ = false;
    return std::move(calls_);
  }

  // The five functions.
  std::uint32_t Open();
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength);
  std::uint32_t Close(std::uint32_t handle);
  std::uint32_t NameRef(const char16_t* text);
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity);

 private:
  static constexpr std::uint32_t kMaxKeyedRequest = 12;
  struct Key {
    std::uint32_t command = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, kMaxKeyedRequest> bytes{};
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Span {
    std::size_t offset = 0;
    std::uint32_t size = 0;
  };
  static bool MakeKey(std::uint32_t command, const void* request, std::uint32_t length, Key& key);

  std::unordered_map<Key, Span, KeyHash> answers_;
  std::vector<std::uint8_t> arena_;
  // Reference r names names_[r - 1]; the index views the texts, which a deque never moves, so
  // that looking a text up allocates nothing.
  std::deque<std::u16string> names_;
  std::unordered_map<std::u16string_view, std::uint32_t> nameRefs_;
  bool recording_ = false;
  std::vector<RecordedCall> calls_;
};

// The one agent that the five functions of this binary answer from.
ReplayAgent& Replay();

}  // namespace zxbench

#endif
