// The agent of the agent fuzzer: every answer a decision of a Source (or of a plan, for the
// seeds), with what the library sent and was answered kept for the checks of the run and of the
// sweep (sweep_check.cpp).
#ifndef ZXMGM_FUZZ_FUZZ_AGENT_H
#define ZXMGM_FUZZ_FUZZ_AGENT_H

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/os_wait.h>
#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm.h>
#include <zxmgm/zxmgm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "zxmgm_access.h"

namespace zxfuzz {

namespace proto = zxcomm;
namespace card_record = zxcomm::card_record;
namespace port_record = zxcomm::port_record;
namespace trace_record = zxcomm::trace_record;
namespace fr_summary = zxcomm::fr_summary;
namespace circuit_record = zxcomm::circuit_record;
using zxmgm::kStatusBusy;
using zxmgm::kStatusNoCard;
using zxmgm::kStatusNoPort;
using zxmgm::kStatusOk;
using zxmgm::kStatusShortBuffer;
namespace count_head = zxcomm::count_head;

// Statuses the agent answers besides 0, 4 and 12, chosen by the last 24 values of a selector.
constexpr std::array<std::uint32_t, 24> kOtherStatuses = {1,  2,  3,  5,  6,  7,  8,  9,
                                                          10, 11, 13, 14, 15, 16, 17, 18,
                                                          19, 20, 21, 22, 27, 28, 32, 0xFFFFFFFFu};
constexpr std::uint32_t kSelectShort = 192;
constexpr std::uint32_t kSelectBusy = 216;
constexpr std::uint32_t kSelectOther = 232;

// Busy answers given once the input ran out, before the agent counts as gone.
constexpr int kBusyWhenExhausted = 3;

// Codes the library produces itself.
constexpr std::array<std::uint32_t, 15> kLibraryCodes = {
    zxmgm::kCodeSuccess,     zxmgm::kCodeNoHandle,      zxmgm::kStatusShortBuffer,
    zxmgm::kCodeNoSuchCard,  zxmgm::kCodeNoSuchPort,    zxmgm::kCodeNoSuchDlci,
    zxmgm::kCodeNoProtocol,  zxmgm::kCodeServerNotInit, zxmgm::kCodeCardNotInit,
    zxmgm::kCodePortNotInit, zxmgm::kCodeDialerNoOwner, zxmgm::kCodeFrameRelayNotInit,
    zxmgm::kCodeNoMemory,    zxmgm::kCodeNoRouter,      zxmgm::kCodeUnsupportedProtocol};

constexpr std::uint32_t kSentinel = 0xA5A5A5A5u;
constexpr std::uint8_t kSentinelByte = 0xA5;

// A count field: head + count × record is the answer's size.
inline std::uint32_t WrapThreshold(std::uint32_t head, std::uint32_t record) {
  return (0xFFFFFFFFu - head) / record + 1;
}

// One final (not busy) answer as the library's buffer holds it afterwards.
struct Seen {
  std::uint32_t command = 0;
  std::uint32_t responseLength = 0;
  std::uint32_t status = 0;
  std::uint32_t returned = 0;
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> buffer;
};

// One call of the command library as the agent saw it, in order: an open (with the handle it
// gave, 0 for a refusal), a close, or a final answer (its index in the answers seen).
struct Call {
  char kind = 0;  // 'O', 'C', 'X'
  std::uint32_t handle = 0;
  std::size_t seen = 0;
};

struct PendingRetry {
  bool active = false;
  bool waited = false;
  std::uint32_t handle = 0, command = 0, requestLength = 0, responseLength = 0;
  const void* request = nullptr;
  void* response = nullptr;
  std::uint32_t* returned = nullptr;
  std::vector<std::uint8_t> requestBytes;
};

class FuzzAgent {
 public:
  FuzzAgent(Source& source, Planner* planner) : src_(source), planner_(planner) {}

  void SetUpNames() {
    std::vector<std::u16string> planned;
    if (planner_ != nullptr) planned = planner_->Names();
    const std::uint32_t count = src_.Pick(0, 4, static_cast<std::uint32_t>(planned.size()));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::u16string want = planner_ != nullptr ? planned[i] : std::u16string();
      const std::uint32_t units = src_.Pick(0, 40, static_cast<std::uint32_t>(want.size()));
      std::vector<std::uint8_t> bytes =
          src_.Bytes(2 * units, reinterpret_cast<const std::uint8_t*>(want.data()));
      std::u16string text(bytes.size() / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
      names_.Ref(text);
    }
  }

  std::uint32_t Open() {
    Require(!retry_.active, "gave up on a busy answer (open while a retry was due)");
    bool refuse = gone_;
    if (!src_.Exhausted()) {
      const bool want = planner_ != nullptr && planner_->RefuseOpen();
      refuse = src_.Pick(0, 31, want ? 0 : 1) == 0;
    }
    if (refuse) {
      calls_.push_back({'O', 0, 0});
      return 0;
    }
    const std::uint32_t handle = nextHandle_++;
    if (nextHandle_ == 0) nextHandle_ = 1;
    open_.insert(handle);
    calls_.push_back({'O', handle, 0});
    return handle;
  }

  std::uint32_t Close(std::uint32_t handle) {
    Require(!retry_.active, "gave up on a busy answer (close while a retry was due)");
    Require(open_.erase(handle) == 1, "closed a handle that is not open (twice, or never opened)");
    calls_.push_back({'C', handle, 0});
    return 0;
  }

  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) {
    Require(open_.count(handle) == 1, "command on a handle that is not open");
    Require(zxcomm::IsIndexedCommand(command), "command outside the index");
    Require(returnedLength != nullptr, "no returned-length cell");
    CheckShape(command, request, requestLength, response, responseLength);
    std::vector<std::uint8_t> requestBytes(requestLength);
    if (requestLength > 0) std::memcpy(requestBytes.data(), request, requestLength);
    auto* out = static_cast<std::uint8_t*>(response);

    if (retry_.active) {
      Require(retry_.waited, "sent again after a busy answer without waiting");
      Require(retry_.handle == handle && retry_.command == command && retry_.request == request &&
                  retry_.requestLength == requestLength && retry_.response == response &&
                  retry_.responseLength == responseLength && retry_.returned == returnedLength &&
                  retry_.requestBytes == requestBytes,
              "a busy answer was not repeated with identical arguments");
      retry_.active = false;
    } else {
      // Every response buffer of the library's own starts zeroed; the trace count of a
      // caller is the caller's variable.
      const bool callersVariable =
          command == zxcomm::kCmdTraceList && responseLength == proto::count_head::kSize;
      if (!callersVariable) {
        for (std::uint32_t i = 0; i < responseLength; ++i) {
          Require(out[i] == 0, "a response buffer of the library's own did not start zeroed");
        }
      }
    }

    const std::uint32_t status =
        Answer(command, requestBytes.data(), requestLength, out, responseLength, returnedLength);
    given_.insert(status);
    const bool plain = command == zxcomm::kCmdTraceAdd || command == zxcomm::kCmdTraceRemove;
    if (status == kStatusBusy && !plain) {
      ++busyRetrying_;
      retry_ =
          PendingRetry{true,           false,   handle,   command,        requestLength,
                       responseLength, request, response, returnedLength, std::move(requestBytes)};
      return status;
    }
    Seen seen{command, responseLength, status, *returnedLength, std::move(requestBytes), {}};
    seen.buffer.assign(out, out + responseLength);
    calls_.push_back({'X', handle, seen_.size()});
    seen_.push_back(std::move(seen));
    return status;
  }

  std::uint32_t NameRef(const char16_t* text) {
    return text == nullptr ? 0 : names_.Ref(std::u16string(text));
  }

  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) {
    static const std::u16string kEmpty;
    const std::u16string* known = names_.Find(ref);
    const std::u16string& honest = known != nullptr ? *known : kEmpty;
    if (src_.Exhausted()) return CopyNameText(honest, buffer, capacity);
    const std::uint32_t mode = src_.Pick(0, 7, 0);
    if (mode == 6) {  // the text changed since the last read
      const std::uint32_t units = src_.Pick(0, 80, 0);
      std::vector<std::uint8_t> bytes = src_.Bytes(2 * units);
      std::u16string text(bytes.size() / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
      return CopyNameText(text, buffer, capacity);
    }
    const std::uint32_t length = CopyNameText(honest, buffer, capacity);
    // A length that is not the text's: up to 4096 units, or one whose buffer cannot be had.
    // (Any length the agent claims sizes the library's second read; lengths of billions of
    // units would only measure the allocator.)
    if (mode == 7) {
      const std::uint32_t lie = src_.Pick(0, 4097, 0);
      return lie == 4097 ? 0xFFFFFFFFu : lie;
    }
    return length;
  }

  void Wait(std::uint32_t ms) {
    Require(ms == zxmgm::kBusyWaitMs, "a wait other than 100 ms");
    Require(retry_.active && !retry_.waited, "waited without a busy answer to a retrying send");
    retry_.waited = true;
    ++waits_;
  }

  // Per operation: every handle closed, one wait per busy answer to a retrying send.
  void BeginOp() {
    seen_.clear();
    calls_.clear();
  }
  void EndOp() {
    Require(open_.empty(), "an operation returned with a handle open");
    Require(!retry_.active, "an operation returned on a busy answer of a retrying send");
    Require(waits_ == busyRetrying_, "waits do not match the busy answers");
  }

  bool Gave(std::uint32_t status) const { return given_.count(status) == 1; }
  const std::vector<Seen>& seen() const { return seen_; }
  const std::vector<Call>& calls() const { return calls_; }
  // A decision of the caller's side (the sweep's options and sink), from the same input.
  std::uint32_t Decide(std::uint32_t lo, std::uint32_t hi, std::uint32_t want) {
    return src_.Pick(lo, hi, want);
  }
  Planner* planner() const { return planner_; }
  const Seen* Last(std::uint32_t command) const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->command == command) return &*it;
    }
    return nullptr;
  }

 private:
  // Request and response sizes of the command index; a fetch is head + records.
  static void CheckShape(std::uint32_t command, const void* request, std::uint32_t requestLength,
                         const void* response, std::uint32_t responseLength) {
    auto listing = [&](std::uint32_t head, std::uint32_t record) {
      Require(responseLength >= head && (responseLength - head) % record == 0,
              "listing buffer is not head + records");
    };
    auto fixed = [&](std::uint32_t req, std::uint32_t resp) {
      Require(requestLength == req && request != nullptr, "request length off the index");
      Require(responseLength == resp, "response length off the index");
    };
    if (responseLength > 0) Require(response != nullptr, "null response buffer with a length");
    switch (command) {
      case zxcomm::kCmdCardList:
      case zxcomm::kCmdTraceList:
        Require(request == nullptr && requestLength == 0, "request where none belongs");
        listing(proto::count_head::kSize,
                command == zxcomm::kCmdCardList ? card_record::kSize : trace_record::kSize);
        break;
      case zxcomm::kCmdCardInfo:
        Require(requestLength == proto::card_request::kSize && request != nullptr,
                "card request length");
        listing(card_record::kSize, port_record::kSize);
        break;
      case zxcomm::kCmdPortInfo:
        fixed(proto::port_request::kSize, port_record::kSize);
        break;
      case zxcomm::kCmdPortStat:
        fixed(proto::port_request::kSize, proto::port_stat::kSize);
        break;
      case zxcomm::kCmdFrameRelay:
        Require(requestLength == proto::port_request::kSize && request != nullptr,
                "port request length");
        listing(fr_summary::kSize, circuit_record::kSize);
        Require(
            responseLength <= proto::ListingBytes(fr_summary::kSize, fr_summary::kMaxCircuitRecords,
                                                  circuit_record::kSize),
            "circuit list beyond 255 records");
        break;
      case zxcomm::kCmdCircuitStat:
        fixed(proto::circuit_request::kSize, proto::circuit_stat::kSize);
        Require(LoadU16(static_cast<const std::uint8_t*>(request) +
                        proto::circuit_request::kPadding) == 0,
                "circuit entry request padding not zero");
        break;
      case zxcomm::kCmdDialerInfo:
        fixed(proto::port_request::kSize, proto::dialer_answer::kSize);
        break;
      case zxcomm::kCmdTraceAdd:
      case zxcomm::kCmdTraceRemove:
        Require(requestLength == trace_record::kSize && request != nullptr, "trace request length");
        Require(response == nullptr && responseLength == 0, "response buffer for a trace request");
        break;
      case zxcomm::kCmdRefresh:
        Require(requestLength == proto::refresh_request::kSize && request != nullptr,
                "refresh request length");
        Require(responseLength == proto::card_reset_answer::kSize ||
                    responseLength == proto::port_update_answer::kSize,
                "refresh response length");
        Require(LoadU32(static_cast<const std::uint8_t*>(request) +
                        proto::refresh_request::kAction) == proto::refresh_request::kRefresh,
                "refresh action");
        break;
    }
  }

  static std::uint32_t EncodeStatus(std::uint32_t status) {
    if (status == kStatusOk) return 0;
    if (status == kStatusShortBuffer) return kSelectShort;
    if (status == kStatusBusy) return kSelectBusy;
    for (std::size_t i = 0; i < kOtherStatuses.size(); ++i) {
      if (kOtherStatuses[i] == status) return kSelectOther + static_cast<std::uint32_t>(i);
    }
    Fail("planned status the input cannot express");
  }

  static std::uint32_t DecodeStatus(std::uint32_t selector) {
    if (selector < kSelectShort) return kStatusOk;
    if (selector < kSelectBusy) return kStatusShortBuffer;
    if (selector < kSelectOther) return kStatusBusy;
    return kOtherStatuses[selector - kSelectOther];
  }

  // Counts stay where runs are fast: mostly up to 7, some up to 4095, and the ones where
  // head + count × record wraps (no buffer of up to 4 GiB is ever asked for).
  std::uint32_t PickCount(std::uint32_t head, std::uint32_t record, std::uint32_t want) {
    const std::uint32_t wrap = WrapThreshold(head, record);
    std::uint32_t kind = 0;
    if (src_.recording()) {
      if (want <= 7) {
        kind = 0;
      } else if (want <= 4095) {
        kind = 5;
      } else if (want >= wrap && want - wrap <= 255) {
        kind = 6;
      } else if (want >= 0xFFFFFF00u) {
        kind = 7;
      } else {
        Fail("planned count the input cannot express");
      }
    }
    kind = src_.Pick(0, 7, kind);
    if (kind == 6) return wrap + src_.Pick(0, 255, want - wrap);
    if (kind == 7) return 0xFFFFFFFFu - src_.Pick(0, 255, 0xFFFFFFFFu - want);
    if (kind == 5) return src_.Pick(0, 4095, want);
    return src_.Pick(0, 7, want);
  }

  std::uint32_t Answer(std::uint32_t command, const std::uint8_t* request,
                       std::uint32_t requestLength, std::uint8_t* out, std::uint32_t responseLength,
                       std::uint32_t* returnedLength) {
    if (src_.Exhausted()) {
      // Busy a few times (the retrying sender must keep trying), then an agent that is gone.
      if (!gone_ && exhaustedBusy_ < kBusyWhenExhausted) {
        ++exhaustedBusy_;
        return kStatusBusy;
      }
      gone_ = true;
      *returnedLength = 0;
      return zxmgm::kStatusUnreachable;
    }
    zxfuzz::Answer plan;
    if (planner_ != nullptr) {
      plan = planner_->Plan(command, request, requestLength, responseLength);
      if (plan.bytes.size() > responseLength) Fail("planned answer longer than the buffer");
    }
    const std::uint32_t status = DecodeStatus(src_.Pick(0, 255, EncodeStatus(plan.status)));
    if (status == kStatusBusy) return status;

    const auto planned = static_cast<std::uint32_t>(plan.bytes.size());
    std::uint32_t length = responseLength;
    if (src_.Pick(0, 3, planned == responseLength ? 0 : 3) == 3) {
      length = src_.Pick(0, responseLength, planned);
    }
    const std::vector<std::uint8_t> bytes = src_.Bytes(length, plan.bytes.data());
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    length = static_cast<std::uint32_t>(bytes.size());

    // Count fields and header words are drawn where runs stay fast.
    auto count = [&](std::uint32_t offset, std::uint32_t head, std::uint32_t record) {
      if (offset + 4 <= length) {
        StoreU32(out + offset, PickCount(head, record, LoadU32(out + offset)));
      } else if (offset < length) {
        // A count cut short would be raw bytes: written as zeros instead.
        std::memset(out + offset, 0, length - offset);
      }
    };
    if (command == zxcomm::kCmdCardList) {
      count(proto::count_head::kCount, proto::count_head::kSize, card_record::kSize);
    }
    if (command == zxcomm::kCmdTraceList) {
      count(proto::count_head::kCount, proto::count_head::kSize, trace_record::kSize);
    }
    if (command == zxcomm::kCmdCardInfo) {
      count(card_record::kPortCount, card_record::kSize, port_record::kSize);
    }

    std::uint32_t returned = length;
    if (src_.Pick(0, 7, plan.returned == length ? 0 : 7) == 7) {
      returned = src_.Pick(0, 0xFFFFFFFFu, plan.returned);
    }
    *returnedLength = returned;
    return status;
  }

  Source& src_;
  Planner* planner_;
  Names names_;
  std::set<std::uint32_t> open_;
  std::set<std::uint32_t> given_;
  std::uint32_t nextHandle_ = 1;
  bool gone_ = false;
  int exhaustedBusy_ = 0;
  PendingRetry retry_;
  std::uint64_t busyRetrying_ = 0;
  std::uint64_t waits_ = 0;
  std::vector<Seen> seen_;
  std::vector<Call> calls_;
};

}  // namespace zxfuzz

#endif
