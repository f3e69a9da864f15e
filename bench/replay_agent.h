// The benchmarks' ZXCOMM: every answer is a byte buffer built before the timing starts, keyed
// by command and request bytes, so that answering costs one lookup and one copy. The library
// and the floor talk to the same agent, so the agent's cost is the same on both sides.
#ifndef ZXMGM_BENCH_REPLAY_AGENT_H
#define ZXMGM_BENCH_REPLAY_AGENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_protocol.h>

namespace zxbench {

// The protocol as it travels, from the one description that the library and the agents use
// too; the floor uses nothing of the library itself.
using zxcomm::LoadU16;
using zxcomm::LoadU32;
using zxcomm::StoreU16;
using zxcomm::StoreU32;

using zxcomm::kCmdCardInfo;
using zxcomm::kCmdCardList;
using zxcomm::kCmdCircuitStat;
using zxcomm::kCmdDialerInfo;
using zxcomm::kCmdFrameRelay;
using zxcomm::kCmdPortInfo;
using zxcomm::kCmdPortStat;
using zxcomm::kCmdRefresh;
using zxcomm::kCmdTraceAdd;
using zxcomm::kCmdTraceList;
using zxcomm::kCmdTraceRemove;

inline constexpr std::uint32_t kCountSize = zxcomm::count_head::kSize;
inline constexpr std::uint32_t kCardRequestSize = zxcomm::card_request::kSize;
inline constexpr std::uint32_t kPortRequestSize = zxcomm::port_request::kSize;
inline constexpr std::uint32_t kCircuitRequestSize = zxcomm::circuit_request::kSize;
inline constexpr std::uint32_t kRefreshRequestSize = zxcomm::refresh_request::kSize;
inline constexpr std::uint32_t kCardRecordSize = zxcomm::card_record::kSize;
inline constexpr std::uint32_t kPortRecordSize = zxcomm::port_record::kSize;
inline constexpr std::uint32_t kPortSummarySize = zxcomm::port_record::kSize;
inline constexpr std::uint32_t kPortStatSize = zxcomm::port_stat::kSize;
inline constexpr std::uint32_t kDialerAnswerSize = zxcomm::dialer_answer::kSize;
inline constexpr std::uint32_t kFrSummarySize = zxcomm::fr_summary::kSize;
inline constexpr std::uint32_t kFrCountOffset = zxcomm::fr_summary::kCircuitCount;
inline constexpr std::uint32_t kCircuitRecordSize = zxcomm::circuit_record::kSize;
inline constexpr std::uint32_t kCircuitStatSize = zxcomm::circuit_stat::kSize;
inline constexpr std::uint32_t kTraceRecordSize = zxcomm::trace_record::kSize;
inline constexpr std::uint32_t kRefreshAction = zxcomm::refresh_request::kRefresh;
inline constexpr std::uint32_t kPortUpdateResponseSize = zxcomm::port_update_answer::kSize;
inline constexpr std::uint32_t kCardResetResponseSize = zxcomm::card_reset_answer::kSize;

using zxcomm::kStatusBusy;
using zxcomm::kStatusOk;
inline constexpr std::uint32_t kStatusUnknown = zxcomm::kStatusUnknownCommand;
inline constexpr std::uint32_t kStatusShort = zxcomm::kStatusShortBuffer;
using zxcomm::kStatusUnreachable;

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
  static constexpr std::uint32_t kMaxKeyedRequest = kCircuitRequestSize;  // the longest keyed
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
  // Looking a known text up allocates nothing.
  zxcomm::NameTable names_;
  bool recording_ = false;
  std::vector<RecordedCall> calls_;
};

// The one agent that the five functions of this binary answer from.
ReplayAgent& Replay();

}  // namespace zxbench

#endif
