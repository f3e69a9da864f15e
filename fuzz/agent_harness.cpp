#include "agent_harness.h"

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

#include "zxmgm_access.h"

namespace zxfuzz {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

namespace {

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
std::uint32_t WrapThreshold(std::uint32_t head, std::uint32_t record) {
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

FuzzAgent* g_agent = nullptr;

void CountWait(std::uint32_t ms) {
  Require(g_agent != nullptr, "a wait outside a run");
  g_agent->Wait(ms);
}

// ---------------------------------------------------------------------------------------------
// The sweep: the same agent's answers decoded by zxmgm::Sweep, with options and Stop answers
// from the input, checked against what the agent saw. Each sink call takes the answers given
// since the previous one (an answer 11 that was sent again on a new handle counts once).

constexpr std::uint32_t kSweepFirstCards = 64;  // room of the first read of commands 1 and 2
constexpr std::uint32_t kSweepCircuitsPerStop = 16;
constexpr std::uint32_t kSweepFrameRelayAnswer =
    fr_summary::kSize + fr_summary::kMaxCircuitRecords * circuit_record::kSize;

std::uint32_t WholeRecords(const Seen& s, std::uint32_t head, std::uint32_t record) {
  const std::uint32_t end = std::min(s.returned, s.responseLength);
  return end < head ? 0 : (end - head) / record;
}

class SweepCheck : public zxmgm::SweepSink {
 public:
  SweepCheck(FuzzAgent& agent, const zxmgm::SweepOptions& options)
      : agent_(agent), options_(options) {}

  bool Stop() override {
    Require(!stopped_, "Stop asked again after it ended the sweep");
    Planner* planner = agent_.planner();
    const bool want = planner != nullptr && planner->SweepStop();
    stopAsked_ = true;
    stopped_ = agent_.Decide(0, 15, want ? 15 : 0) == 15;
    if (stopped_) stopSeen_ = agent_.seen().size();
    return stopped_;
  }

  // Each record carries its reads' results and the failures follow it. The checks below read
  // them in the order of the reads (a port's dialer, summary and statistics failures, then the
  // port, then its service's), and each failure told after a record must be one of these.
  void OnCard(const zxmgm::SweepCard& card) override {
    RequireToldFailures();
    if (!card.result.GetBool()) {
      Expect(zxmgm::SweepStep::kCard, card.result, card.card);
      return;
    }
    CardRecord(card);
  }
  void OnPort(const zxmgm::SweepPort& port) override {
    using zxmgm::SweepStep;
    RequireToldFailures();
    const std::uint32_t c = port.card, p = port.port;
    const std::uint32_t dialer = port.dialerResult.GetdwCode();
    Require(options_.dialers || dialer == 0, "a dialer result without a dialer read");
    if (dialer != 0) Expect(SweepStep::kDialer, port.dialerResult, c, p);
    if (!port.result.GetBool()) {
      // A dialer read that found the card or port gone is the port's result: nothing followed.
      const bool gone = dialer == kStatusNoCard || dialer == kStatusNoPort;
      if (!gone || port.result.GetdwCode() != dialer) Expect(SweepStep::kPortInfo, port.result, c, p);
      Require(!port.hasStat && port.statResult.GetBool(), "a port not read with statistics");
      return;
    }
    if (!port.statResult.GetBool()) Expect(SweepStep::kPortStat, port.statResult, c, p);
    PortRecord(port);
    if (!port.serviceResult.GetBool()) Expect(SweepStep::kPortService, port.serviceResult, c, p);
  }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override {
    RequireToldFailures();
    if (!service.result.GetBool()) {
      Require(service.circuits == 0, "circuits of a listing that failed");
      Expect(zxmgm::SweepStep::kFrameRelay, service.result, service.card, service.port);
      return;
    }
    ServiceRecord(service);
  }
  void OnCircuit(const zxmgm::SweepCircuit& circuit) override {
    RequireToldFailures();
    Require(circuit.result.GetBool() && options_.dlci == 0, "a circuit missing unasked");
    if (!circuit.statResult.GetBool()) {
      Expect(zxmgm::SweepStep::kCircuitStat, circuit.statResult, circuit.card, circuit.port,
             circuit.brief.wDlciNum);
    }
    CircuitRecord(circuit);
  }
  void OnFailure(const zxmgm::SweepFailure& f) override {
    if (f.step == zxmgm::SweepStep::kOpen || f.step == zxmgm::SweepStep::kCardList) {
      RequireToldFailures();
      FailureEvent(f);
      return;
    }
    Require(!expected_.empty(), "a failure that no record carries");
    const zxmgm::SweepFailure& e = expected_.front();
    Require(e.step == f.step && e.card == f.card && e.port == f.port && e.dlci == f.dlci &&
                e.result.GetdwCode() == f.result.GetdwCode(),
            "a failure other than its record's result, or out of their order");
    expected_.erase(expected_.begin());
  }

  void CardRecord(const zxmgm::SweepCard& card) {
    std::vector<const Seen*> fresh = Fresh();
    StartCard(card.card);
    Require(!fresh.empty(), "a card without its reads");
    const Listing ports = CardListing(fresh, card.card);
    Require(ports.ok, "a card whose listing failed");
    const std::uint8_t* p = fresh.front()->buffer.data();
    Require(card.info.dwCardNum == LoadU32(p + card_record::kCard) &&
                card.info.dwInfo1 == LoadU32(p + card_record::kInfo1) &&
                card.info.dwPortCount == LoadU32(p + card_record::kPortCount) &&
                card.info.dwInfo3 == LoadU32(p + card_record::kInfo3),
            "a card record other than the agent's");
    ports_ = Filtered(ports, port_record::kPort, options_.port);
    cardOpen_ = true;
  }

  void PortRecord(const zxmgm::SweepPort& port) {
    std::vector<const Seen*> fresh = Fresh();
    PortEvent(port.card, port.port);
    TakePortAnswers(fresh);
    Require(!portDone_, "a port delivered twice");
    // A port whose statistics read said the card or port is gone is still delivered.
    Require((!portGone_ && !cardGone_) || failed_.count(zxmgm::SweepStep::kPortStat) == 1,
            "a port delivered after the agent no longer knew it");
    portDone_ = true;
    protocol_ = port.info.dwProtocol;

    const Seen* dialer = Answered(zxcomm::kCmdDialerInfo);
    Require(port.hasDialer == (dialer != nullptr && dialer->status == kStatusOk),
            "a port's dialer taken otherwise than the agent answered");
    if (port.hasDialer) {
      Require(port.dialer.dwInfo0 == LoadU32(dialer->buffer.data()) &&
                  port.dialer.dwInfo1 == LoadU32(dialer->buffer.data() + 4),
              "a dialer record other than the agent's");
    }
    const CzxMgmPortInfo defaults;
    if (options_.portSummaries) {
      const Seen* summary = Answered(zxcomm::kCmdPortInfo);
      Require(summary != nullptr && summary->status == kStatusOk, "a port without its summary");
      const std::uint8_t* p = summary->buffer.data();
      const bool taken =
          (!options_.dialers || port.hasDialer) && LoadU32(p + port_record::kInfo1) != 0;
      Require(taken ? SamePort(port.info, p, LoadU32(p + port_record::kInfo5))
                    : SamePortInfo(port.info, defaults),
              "a port summary other than the agent's (or taken where it is not)");
    } else {
      Require(SamePort(port.info, record_, 0), "a port record other than the card's");
    }
    const Seen* stat = Answered(zxcomm::kCmdPortStat);
    Require(port.hasStat == (stat != nullptr && stat->status == kStatusOk),
            "port statistics taken otherwise than the agent answered");
    if (port.hasStat) {
      const std::uint32_t words[11] = {port.stat.dwStat0, port.stat.dwStat1, port.stat.dwStat2,
                                       port.stat.dwStat3, port.stat.dwStat4, port.stat.dwStat5,
                                       port.stat.dwStat6, port.stat.dwStat7, port.stat.dwStat8,
                                       port.stat.dwStat9, port.stat.dwStat10};
      for (std::uint32_t i = 0; i < 11; ++i) {
        Require(words[i] == (i == 8 ? 0 : LoadU32(stat->buffer.data() + 4 * i)),
                "port statistics other than the agent's");
      }
    } else if (options_.portStats) {
      Require(failed_.count(zxmgm::SweepStep::kPortStat) == 1,
              "port statistics missing without a failure");
    }
  }

  void ServiceRecord(const zxmgm::SweepFrameRelay& service) {
    std::vector<const Seen*> fresh = Fresh();
    PortEvent(service.card, service.port);
    Require(!portGone_ && !cardGone_, "a service read after the agent no longer knew its port");
    TakePortAnswers(fresh);
    Require(portDone_ && protocol_ == zxcomm::kProtocolFrameRelay && !serviceOpen_,
            "a frame relay service not after its frame relay port");
    const Seen* s = Answered(zxcomm::kCmdFrameRelay);
    Require(s != nullptr && (s->status == kStatusOk || s->status == kStatusShortBuffer),
            "a frame relay service without its answer");
    Require(std::memcmp(service.info.GetBytes(), s->buffer.data(), fr_summary::kSize) == 0,
            "a frame relay summary other than the agent's");
    Require(service.summary.card == LoadU32(s->buffer.data() + fr_summary::kCard) &&
                service.summary.port == LoadU32(s->buffer.data() + fr_summary::kPort) &&
                service.summary.circuitCount == s->buffer[fr_summary::kCircuitCount],
            "a decoded summary other than its bytes");
    const std::uint32_t held =
        std::min<std::uint32_t>(s->buffer[fr_summary::kCircuitCount],
                                WholeRecords(*s, fr_summary::kSize, circuit_record::kSize));
    Require(service.circuits == held,
            "a circuit count other than the records the answer held and its count byte says");
    service_ = s->buffer;
    serviceCircuits_ = service.circuits;
    serviceOpen_ = true;
    circuit_ = 0;
  }

  void CircuitRecord(const zxmgm::SweepCircuit& circuit) {
    std::vector<const Seen*> fresh = Fresh();
    Require(!stopped_, "a record after Stop ended the sweep");
    Require(serviceOpen_ && circuit.card == card_ && circuit.port == port_,
            "a circuit outside its service");
    Require(circuit_ < serviceCircuits_, "more circuits than the answer held");
    const bool due = circuit_ % kSweepCircuitsPerStop == 0 && circuit_ != 0;
    Require(stopAsked_ == due, "Stop not asked before every 16th circuit (or asked elsewhere)");
    stopAsked_ = false;
    const std::uint8_t* record =
        service_.data() + fr_summary::kSize + circuit_ * circuit_record::kSize;
    Require(std::memcmp(&circuit.brief, record, circuit_record::kSize) == 0,
            "a circuit record other than the agent's");
    ++circuit_;
    Require(fresh.size() <= 1 && (options_.circuitStats || fresh.empty()),
            "circuit statistics sent other than once per circuit, as asked");
    const Seen* stat = fresh.empty() ? nullptr : fresh.front();
    if (stat != nullptr) {
      RequireCircuitRequest(*stat, circuit.brief.wPortRefNum);
    } else if (options_.circuitStats) {
      // Its failure took the answer (or found the link lost for good).
      Require(pendingCircuitFailure_, "circuit statistics neither read nor failed");
    }
    Require(circuit.hasStat == (stat != nullptr && stat->status == kStatusOk),
            "circuit statistics taken otherwise than the agent answered");
    const CzxMgmDLCIStat zero;
    Require(std::memcmp(&circuit.stat,
                        circuit.hasStat ? stat->buffer.data()
                                        : reinterpret_cast<const std::uint8_t*>(&zero),
                        zxcomm::circuit_stat::kSize) == 0,
            "circuit statistics other than the agent's");
    if (options_.circuitStats && !circuit.hasStat) {
      Require(pendingCircuitFailure_ && pendingDlci_ == circuit.brief.wDlciNum,
              "circuit statistics missing without a failure of that DLCI");
    }
    pendingCircuitFailure_ = false;
  }

  void FailureEvent(const zxmgm::SweepFailure& failure) {
    using zxmgm::SweepStep;
    std::vector<const Seen*> fresh = Fresh();
    Require(!stopped_, "a failure after Stop ended the sweep");
    const std::uint32_t code = failure.result.GetdwCode();
    Require(code != 0, "a failure with code 0");
    ++failures_;
    switch (failure.step) {
      case SweepStep::kOpen:
        Require(agent_.calls().size() == 1 && agent_.calls()[0].handle == 0 && code == 1 &&
                    failure.card == 0 && failure.port == 0 && failure.dlci == 0,
                "an open failure other than a refused first open");
        openFailed_ = true;
        return;
      case SweepStep::kCardList:
        Require(listDone_ && !list_.ok && code == list_.code && failure.card == 0,
                "a card list failure other than its read's");
        listFailed_ = true;
        return;
      case SweepStep::kCard:
        Require(failure.port == 0 && failure.dlci == 0, "a card failure with a port or DLCI");
        if (fresh.empty() && !stopAsked_) {
          Require(code == kStatusNoCard && options_.card != 0 && failure.card == options_.card &&
                      walked_ == 0 && cards_.empty() && !filterMiss_,
                  "a card reported missing that the listing held");
          filterMiss_ = true;
          return;
        }
        StartCard(failure.card);
        if (fresh.empty()) {
          Require(Dead() == code, "a card failed unsent on a live link");
        } else {
          const Listing ports = CardListing(fresh, failure.card);
          Require(!ports.ok && ports.code == code, "a card failure other than its reads'");
        }
        cardOpen_ = false;
        return;
      case SweepStep::kPortInfo:
        if (fresh.empty() && !stopAsked_ && portWalk_ == 0) {
          Require(code == kStatusNoPort && options_.port != 0 && failure.port == options_.port &&
                      ports_.empty() && cardOpen_ && failure.card == card_ && !portMiss_,
                  "a port reported missing that the card's listing held");
          portMiss_ = true;
          return;
        }
        break;
      case SweepStep::kPortService:
        PortEvent(failure.card, failure.port);
        Require(!portGone_ && !cardGone_,
                "a service failure after the agent no longer knew its port");
        Require(fresh.empty() && code == zxmgm::kCodeUnsupportedProtocol && portDone_ &&
                    failure.card == card_ && failure.port == port_ &&
                    protocol_ != zxcomm::kProtocolPlain &&
                    protocol_ != zxcomm::kProtocolFrameRelay &&
                    protocol_ != zxcomm::kProtocolDefault,
                "a service failure of a port whose type has a service");
        return;
      default:
        break;
    }
    // A port's or a circuit's read.
    if (failure.step == SweepStep::kCircuitStat) {
      Require(serviceOpen_ && failure.card == card_ && failure.port == port_ &&
                  circuit_ < serviceCircuits_,
              "a circuit failure outside its service");
      Require(fresh.size() <= 1, "circuit statistics sent twice");
      if (!fresh.empty()) {
        const std::uint8_t* record =
            service_.data() + fr_summary::kSize + circuit_ * circuit_record::kSize;
        RequireCircuitRequest(*fresh.front(), LoadU16(record + circuit_record::kPortRef));
        RequireCode(*fresh.front(), code);
      } else {
        Require(Dead() == code, "circuit statistics failed unsent on a live link");
      }
      pendingCircuitFailure_ = true;
      pendingDlci_ = failure.dlci;
      {
        const std::uint8_t* record =
            service_.data() + fr_summary::kSize + circuit_ * circuit_record::kSize;
        Require(failure.dlci == LoadU16(record + circuit_record::kDlci),
                "a circuit failure without its DLCI");
      }
      return;
    }
    Require(failure.dlci == 0, "a port failure with a DLCI");
    PortEvent(failure.card, failure.port);
    Require(!portGone_ && !cardGone_, "a port's read after the agent no longer knew it");
    const std::uint32_t command = failure.step == SweepStep::kDialer     ? zxcomm::kCmdDialerInfo
                                  : failure.step == SweepStep::kPortInfo ? zxcomm::kCmdPortInfo
                                  : failure.step == SweepStep::kPortStat ? zxcomm::kCmdPortStat
                                                                         : zxcomm::kCmdFrameRelay;
    TakePortAnswers(fresh);
    Require(failed_.insert(failure.step).second, "a port's step failed twice");
    if (failure.step == SweepStep::kFrameRelay) {
      Require(portDone_ && protocol_ == zxcomm::kProtocolFrameRelay && !serviceOpen_,
              "a frame relay failure not after its frame relay port");
    } else {
      Require(!portDone_, "a port's failure after its record");
    }
    const Seen* s = !fresh.empty() && fresh.back()->command == command ? fresh.back() : nullptr;
    if (s != nullptr) {
      RequireCode(*s, code);
      if (command == zxcomm::kCmdFrameRelay)
        Require(s->status != kStatusShortBuffer, "a frame relay head taken as a failure");
    } else {
      Require(Answered(command) == nullptr && Dead() == code,
              "a port's read failed unsent on a live link");
    }
  }

  // After the sweep returned: its code, its calls and what it left out.
  void Finish(const CzxMgmRetVal& result) {
    RequireToldFailures();
    std::vector<const Seen*> fresh = Fresh();
    Require(fresh.empty(), "answers read after the last record");
    const std::uint32_t code = result.GetdwCode();
    if (openFailed_) {
      Require(code == 1 && failures_ == 1, "a sweep without a handle did more than fail");
      return;
    }
    Require(listDone_, "a sweep that did not read the card list");
    if (!list_.ok) {
      Require(listFailed_ && code == list_.code && failures_ == 1 && walked_ == 0,
              "a sweep whose card list failed did more than fail");
    } else {
      Require(code == 0, "a sweep whose card list was read did not succeed");
    }
    if (stopped_) {
      Require(agent_.seen().size() == stopSeen_, "commands sent after Stop ended the sweep");
    } else if (list_.ok) {
      EndCard();
      Require(cards_.empty(), "cards of the listing left out");
      const bool missing = options_.card != 0 && walked_ == 0;
      Require(filterMiss_ == missing, "a card asked for not reported missing");
    }
    RequireCalls();
  }

 private:
  // A record's failed read: checked as it happened, and awaited as a failure after the record.
  void Expect(zxmgm::SweepStep step, const CzxMgmRetVal& result, std::uint32_t card,
              std::uint32_t port = 0, std::uint32_t dlci = 0) {
    // The failure takes the answers up to its own read, as if told right after it.
    upTo_ = step == zxmgm::SweepStep::kDialer     ? zxcomm::kCmdDialerInfo
            : step == zxmgm::SweepStep::kPortInfo ? zxcomm::kCmdPortInfo
            : step == zxmgm::SweepStep::kPortStat ? zxcomm::kCmdPortStat
                                                  : 0;
    zxmgm::SweepFailure f;
    f.step = step;
    f.card = card;
    f.port = port;
    f.dlci = dlci;
    f.result = result;
    FailureEvent(f);
    upTo_ = 0;
    expected_.push_back(f);
  }
  void RequireToldFailures() const {
    Require(expected_.empty(), "a record's failure not told after it");
  }

  std::vector<zxmgm::SweepFailure> expected_;
  std::uint32_t upTo_ = 0;  // nonzero: Fresh stops after the first answer to this command

  struct Listing {
    bool ok = false;
    std::uint32_t code = 0;
    const Seen* last = nullptr;
    std::uint32_t listed = 0;
  };

  // The answers given since the last sink call; the card list's reads are taken first.
  std::vector<const Seen*> Fresh() {
    const std::vector<Seen>& seen = agent_.seen();
    std::vector<const Seen*> out;
    std::size_t i = mark_;
    while (i < seen.size()) {
      const bool resent = seen[i].status == zxmgm::kStatusUnreachable && i + 1 < seen.size() &&
                          seen[i + 1].command == seen[i].command &&
                          seen[i + 1].request == seen[i].request &&
                          seen[i + 1].responseLength == seen[i].responseLength;
      if (!resent) out.push_back(&seen[i]);
      ++i;
      if (!resent && upTo_ != 0 && seen[i - 1].command == upTo_) break;
    }
    mark_ = i;
    const bool refused = agent_.calls().size() == 1 && agent_.calls()[0].handle == 0;
    if (!listDone_ && !refused) {
      std::vector<const Seen*> reads;
      while (!out.empty() && out.front()->command == zxcomm::kCmdCardList) {
        reads.push_back(out.front());
        out.erase(out.begin());
      }
      Require(!reads.empty() || Dead() == 1, "a sweep that did not start with the card list");
      list_ = ListingOf(reads, count_head::kSize, count_head::kCount, card_record::kSize);
      if (list_.ok) cards_ = Filtered(list_, card_record::kCard, options_.card);
      list_.last = nullptr;  // the answers it points into move as more arrive
      listDone_ = true;
    }
    for (const Seen* s : out) {
      Require(s->command != zxcomm::kCmdCardList, "the card list read again");
      Require(s->command != zxcomm::kCmdDialerInfo || options_.dialers, "command 12 unasked");
      Require(s->command != zxcomm::kCmdPortInfo || options_.portSummaries, "command 3 unasked");
      Require(s->command != zxcomm::kCmdPortStat || options_.portStats, "command 4 unasked");
      Require(s->command != zxcomm::kCmdCircuitStat || options_.circuitStats, "command 10 unasked");
      Require(s->command == zxcomm::kCmdCardInfo || s->command == zxcomm::kCmdDialerInfo ||
                  s->command == zxcomm::kCmdPortInfo || s->command == zxcomm::kCmdPortStat ||
                  s->command == zxcomm::kCmdFrameRelay || s->command == zxcomm::kCmdCircuitStat,
              "a command outside the sweep's table");
      if (s->command == zxcomm::kCmdFrameRelay) {
        Require(s->responseLength == kSweepFrameRelayAnswer,
                "command 6 not asked for all that its count byte can announce");
      }
    }
    return out;
  }

  // The reads of one counted listing: a first read with room for 64 records, and a second
  // one of the exact size only when the first was cut short.
  Listing ListingOf(const std::vector<const Seen*>& reads, std::uint32_t head,
                    std::uint32_t countAt, std::uint32_t record) {
    Listing out;
    if (reads.empty()) {  // unsent: the reopen found no handle
      out.code = Dead();
      return out;
    }
    Require(reads.size() <= 2, "a listing read more than twice");
    const Seen& first = *reads.front();
    Require(first.responseLength == head + kSweepFirstCards * record,
            "a listing's first read not of the documented size");
    out.last = reads.back();
    if (first.status != kStatusOk && first.status != kStatusShortBuffer) {
      Require(reads.size() == 1, "a failed listing read again");
      out.code = LostCode(first);
      return out;
    }
    const std::uint32_t count = LoadU32(first.buffer.data() + countAt);
    const std::uint64_t bytes = proto::ListingBytes(head, count, record);
    const bool cut = first.status == kStatusShortBuffer || bytes > first.responseLength;
    if (!cut) {
      Require(reads.size() == 1, "a whole listing read twice");
      out.ok = true;
      out.listed = std::min(count, WholeRecords(first, head, record));
      return out;
    }
    if (reads.size() == 1) {  // the exact size cannot be had
      Require(bytes > 0xFFFFFFFFu, "a cut listing not read again");
      out.code = zxmgm::kCodeNoMemory;
      return out;
    }
    const Seen& second = *reads.back();
    Require(second.responseLength == bytes, "a listing's second read not of the exact size");
    if (second.status != kStatusOk) {
      out.code = LostCode(second);
      return out;
    }
    out.ok = true;
    out.listed = std::min(
        {count, LoadU32(second.buffer.data() + countAt), WholeRecords(second, head, record)});
    return out;
  }

  // A card's listing: its reads carry its number.
  Listing CardListing(const std::vector<const Seen*>& fresh, std::uint32_t card) {
    for (const Seen* s : fresh) {
      Require(s->command == zxcomm::kCmdCardInfo &&
                  s->request.size() == proto::card_request::kSize &&
                  LoadU32(s->request.data() + proto::card_request::kCard) == card,
              "a card's read that is not its own");
    }
    return ListingOf(fresh, card_record::kSize, card_record::kPortCount, port_record::kSize);
  }

  // The records of a listing, in order, that the filter keeps.
  static std::vector<std::vector<std::uint8_t>> Filtered(const Listing& listing,
                                                         std::uint32_t numberAt,
                                                         std::uint32_t want) {
    const std::uint32_t head =
        listing.last->command == zxcomm::kCmdCardList ? count_head::kSize : card_record::kSize;
    const std::uint32_t record =
        listing.last->command == zxcomm::kCmdCardList ? card_record::kSize : port_record::kSize;
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t i = 0; i < listing.listed; ++i) {
      const std::uint8_t* p = listing.last->buffer.data() + head + i * record;
      if (want == 0 || LoadU32(p + numberAt) == want) out.emplace_back(p, p + record);
    }
    return out;
  }

  // Status 11 whose reopen found no handle is code 1.
  std::uint32_t LostCode(const Seen& s) {
    return s.status == zxmgm::kStatusUnreachable && Dead() == 1 ? 1 : s.status;
  }
  void RequireCode(const Seen& s, std::uint32_t code) {
    Require(code == LostCode(s), "a failure's code other than its answer's status");
  }

  // The link's failure once nothing more is sent: 1 when the reopen found no handle, 11 when
  // the new handle was lost too; 0 while the link lives.
  std::uint32_t Dead() const {
    int opens = 0;
    int lost = 0;
    for (const Call& c : agent_.calls()) {
      if (c.kind == 'O') {
        ++opens;
        if (c.handle == 0) return opens == 1 ? 0 : 1;
      }
      if (c.kind == 'X' && agent_.seen()[c.seen].status == zxmgm::kStatusUnreachable) ++lost;
    }
    return lost >= 2 ? zxmgm::kStatusUnreachable : 0;
  }

  void StartCard(std::uint32_t card) {
    Require(!stopped_, "a record after Stop ended the sweep");
    Require(stopAsked_, "a card without Stop asked before it");
    stopAsked_ = false;
    EndCard();
    Require(!cards_.empty() && LoadU32(cards_.front().data() + card_record::kCard) == card,
            "a card other than the listing's next");
    cards_.erase(cards_.begin());
    if (options_.card != 0) Require(card == options_.card, "a card the filter leaves out");
    card_ = card;
    ++walked_;
    ports_.clear();
    portWalk_ = 0;
    cardGone_ = false;
    portMiss_ = false;
  }

  // The card's walk is over: every port of its listing was walked, unless the card went.
  void EndCard() {
    EndPort();
    if (cardOpen_ && !cardGone_ && !stopped_) {
      Require(ports_.empty(), "ports of the card's listing left out");
      Require(portMiss_ == (options_.port != 0 && portWalk_ == 0),
              "a port asked for not reported missing");
    }
    cardOpen_ = false;
  }

  void EndPort() {
    if (serviceOpen_ && !stopped_ && !portGone_ && !cardGone_) {
      Require(circuit_ == serviceCircuits_, "circuits of the answer left out");
    }
    serviceOpen_ = false;
  }

  // A port's event: a new port's walk begins after Stop.
  void PortEvent(std::uint32_t card, std::uint32_t port) {
    Require(!stopped_, "a record after Stop ended the sweep");
    Require(cardOpen_ && card == card_, "a port outside its card");
    if (stopAsked_) {
      Require(!cardGone_, "a port of a card the agent no longer knows");
      stopAsked_ = false;
      EndPort();
      Require(!ports_.empty() && LoadU32(ports_.front().data() + port_record::kPort) == port,
              "a port other than the card's listing's next");
      if (options_.port != 0) Require(port == options_.port, "a port the filter leaves out");
      record_ = ports_.front();
      ports_.erase(ports_.begin());
      port_ = port;
      ++portWalk_;
      portDone_ = false;
      portGone_ = false;
      protocol_ = 0;
      failed_.clear();
      answered_.clear();
      return;
    }
    Require(portWalk_ > 0 && port == port_, "a port's event outside its walk");
  }

  void TakePortAnswers(const std::vector<const Seen*>& fresh) {
    for (const Seen* s : fresh) {
      Require(s->command != zxcomm::kCmdCardInfo && s->command != zxcomm::kCmdCircuitStat,
              "a card's or circuit's read among a port's");
      Require(LoadU32(s->request.data() + proto::port_request::kCard) == card_ &&
                  LoadU32(s->request.data() + proto::port_request::kPort) == port_,
              "a port's read without its card and port numbers");
      Require(answered_.count(s->command) == 0, "a port's read sent twice");
      answered_[s->command] = *s;
      if (s->status == kStatusNoCard) cardGone_ = true;
      if (s->status == kStatusNoPort) portGone_ = true;
    }
  }
  const Seen* Answered(std::uint32_t command) const {
    const auto it = answered_.find(command);
    return it == answered_.end() ? nullptr : &it->second;
  }

  void RequireCircuitRequest(const Seen& s, std::uint16_t portRef) {
    Require(s.command == zxcomm::kCmdCircuitStat &&
                LoadU32(s.request.data() + proto::circuit_request::kCard) == card_ &&
                LoadU32(s.request.data() + proto::circuit_request::kPort) == port_ &&
                LoadU16(s.request.data() + proto::circuit_request::kPortRef) == portRef,
            "circuit statistics asked for under another card, port or port reference");
    if (s.status == kStatusNoCard) cardGone_ = true;
    if (s.status == kStatusNoPort) portGone_ = true;
  }

  static bool SamePort(const CzxMgmPortInfo& info, const std::uint8_t* p, std::uint32_t info5) {
    return info.dwPortNum == LoadU32(p + port_record::kPort) &&
           info.dwInfo1 == LoadU32(p + port_record::kInfo1) &&
           info.dwProtocol == LoadU32(p + port_record::kProtocol) &&
           info.dwInfo3 == LoadU32(p + port_record::kInfo3) &&
           info.dwInfo4 == LoadU32(p + port_record::kInfo4) && info.dwInfo5 == info5;
  }
  static bool SamePort(const CzxMgmPortInfo& info, const std::vector<std::uint8_t>& record,
                       std::uint32_t info5) {
    return record.size() == port_record::kSize && SamePort(info, record.data(), info5);
  }
  static bool SamePortInfo(const CzxMgmPortInfo& a, const CzxMgmPortInfo& b) {
    return a.dwPortNum == b.dwPortNum && a.dwInfo1 == b.dwInfo1 && a.dwProtocol == b.dwProtocol &&
           a.dwInfo3 == b.dwInfo3 && a.dwInfo4 == b.dwInfo4 && a.dwInfo5 == b.dwInfo5;
  }

  // One open, one close; after an answer 11 the handle is closed, one new one opened and the
  // command sent again; after a refused reopen or a second 11 nothing more is sent.
  void RequireCalls() const {
    const std::vector<Call>& calls = agent_.calls();
    Require(!calls.empty() && calls.front().kind == 'O', "a sweep that did not open first");
    std::uint32_t handle = calls.front().handle;
    int opens = 1;
    bool dead = handle == 0;
    bool lost = false;
    for (std::size_t i = 1; i < calls.size(); ++i) {
      const Call& c = calls[i];
      Require(handle != 0, "a call after a refused open");
      if (c.kind == 'X') {
        Require(!dead, "a command sent once the link was lost for good");
        Require(c.handle == handle, "a command on another handle");
        const Seen& s = agent_.seen()[c.seen];
        if (s.status == zxmgm::kStatusUnreachable) {
          if (opens == 2) dead = true;
          lost = true;
        }
      } else if (c.kind == 'C') {
        Require(c.handle == handle, "closed another handle");
        const bool last = i + 1 == calls.size();
        if (!last) {
          Require(lost && opens == 1 && i + 1 < calls.size() && calls[i + 1].kind == 'O',
                  "a close other than the sweep's last or its reopen's");
        }
      } else {
        Require(lost && opens == 1 && calls[i - 1].kind == 'C', "a second open without a loss");
        ++opens;
        handle = c.handle;
        lost = false;
        if (handle == 0) Require(i + 1 == calls.size(), "calls after a refused reopen");
      }
    }
    if (handle != 0) Require(calls.back().kind == 'C', "a sweep that did not close last");
  }

  FuzzAgent& agent_;
  const zxmgm::SweepOptions& options_;
  std::size_t mark_ = 0;
  bool stopAsked_ = false;
  bool stopped_ = false;
  std::size_t stopSeen_ = 0;
  bool openFailed_ = false;
  bool listDone_ = false;
  bool listFailed_ = false;
  bool filterMiss_ = false;
  Listing list_;
  int failures_ = 0;
  std::vector<std::vector<std::uint8_t>> cards_;  // the listing's cards not yet walked
  std::uint32_t walked_ = 0;
  std::uint32_t card_ = 0;
  bool cardOpen_ = false;
  bool cardGone_ = false;
  std::vector<std::vector<std::uint8_t>> ports_;  // the card's ports not yet walked
  std::uint32_t portWalk_ = 0;
  std::uint32_t port_ = 0;
  std::vector<std::uint8_t> record_;  // the port's record in the card's listing
  bool portDone_ = false;
  bool portGone_ = false;
  std::uint32_t protocol_ = 0;
  std::set<zxmgm::SweepStep> failed_;
  std::map<std::uint32_t, Seen> answered_;
  bool portMiss_ = false;
  bool serviceOpen_ = false;
  std::vector<std::uint8_t> service_;
  std::uint32_t serviceCircuits_ = 0;
  std::uint32_t circuit_ = 0;
  bool pendingCircuitFailure_ = false;
  std::uint32_t pendingDlci_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The run: discovery, then every query and control on every node reached.

class Run {
 public:
  explicit Run(FuzzAgent& agent) : agent_(agent) {}

  void Go() {
    auto server = std::make_unique<CzxMgmServer>();
    const CzxMgmRetVal init = Op(false, [&] { return server->Init(); });
    {
      CList<CzxMgmCard, CzxMgmCard&>* list = Sentinel<CList<CzxMgmCard, CzxMgmCard&>>();
      const CzxMgmRetVal r = Op(false, [&] { return server->GetCardList(&list); });
      if (init.GetBool()) {
        Require(r.GetBool() && list == &server->GetcardList(), "GetCardList after Init");
      } else {
        Require(r.GetdwCode() == zxmgm::kCodeServerNotInit &&
                    list == Sentinel<CList<CzxMgmCard, CzxMgmCard&>>(),
                "GetCardList of a server that failed Init");
      }
    }
    {
      CzxMgmRouter* router = Sentinel<CzxMgmRouter>();
      const CzxMgmRetVal r = Op(false, [&] { return server->GetRouter(&router); });
      Require(r.GetdwCode() == zxmgm::kCodeNoRouter && router == Sentinel<CzxMgmRouter>(),
              "GetRouter");
    }
    ServerQueries(*server, init.GetBool());

    CzxMgmSmartRef<CzxMgmProtocol> kept;
    for (CzxMgmCard& card : server->GetcardList()) {
      ExerciseCard(card);
      for (const CzxMgmPort& port : card.GetportList()) {
        CzxMgmSmartRef<CzxMgmProtocol> ref = port.GetsmartProtocolRef();
        if (kept.Get() == nullptr && dynamic_cast<CzxMgmFrameRelay*>(ref.Get()) != nullptr) {
          kept = ref;
        }
      }
    }

    // Rebuild and reset: every pointer into the old tree is dropped.
    const CzxMgmRetVal update = Op(false, [&] { return server->UpdateFromCfg(); });
    if (!init.GetBool())
      Require(update.GetdwCode() == zxmgm::kCodeServerNotInit, "UpdateFromCfg before Init");
    Op(false, [&] { return server->Init(); });
    const CzxMgmRetVal reset = Op(false, [&] { return server->Reset(); });
    Require(reset.GetdwCode() == 0 && server->GetcardList().IsEmpty(), "Reset");
    {
      CList<CzxMgmCard, CzxMgmCard&>* list = Sentinel<CList<CzxMgmCard, CzxMgmCard&>>();
      const CzxMgmRetVal r = Op(false, [&] { return server->GetCardList(&list); });
      Require(r.GetdwCode() == zxmgm::kCodeServerNotInit &&
                  list == Sentinel<CList<CzxMgmCard, CzxMgmCard&>>(),
              "GetCardList after Reset");
    }
    server.reset();

    // A counted reference outlives the tree: the service and its circuits still answer.
    if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(kept.Get())) ExerciseFrameRelay(*fr);
    kept = static_cast<CzxMgmProtocol*>(nullptr);

    SweepAll();
  }

 private:
  template <class T>
  static T* Sentinel() {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(0xA5A5A5A0u));
  }

  // Runs one operation and checks what every operation owes: its code, its handles, its waits.
  // may12: the plain sender's busy, or a card lookup's code; no retrying send returns 12.
  template <class F>
  CzxMgmRetVal Op(bool may12, F&& f) {
    agent_.BeginOp();
    const CzxMgmRetVal r = f();
    agent_.EndOp();
    const std::uint32_t code = r.GetdwCode();
    const bool library =
        std::find(kLibraryCodes.begin(), kLibraryCodes.end(), code) != kLibraryCodes.end();
    Require(library || agent_.Gave(code), "a code neither the library's nor the agent's");
    Require(may12 || code != zxmgm::kStatusBusy, "busy reached the caller of a retrying send");
    Require((r.GetBool() != 0) == (code == 0), "GetBool does not match the code");
    return r;
  }

  // The whole host once more, through the sweep, with options from the input.
  void SweepAll() {
    zxmgm::SweepOptions want;
    if (agent_.planner() != nullptr) want = agent_.planner()->SweepPlan();
    zxmgm::SweepOptions options;
    const std::uint32_t filter = agent_.Decide(0, 3, want.card == 0 ? 0 : want.port == 0 ? 1 : 2);
    if (filter == 1 || filter == 2) options.card = agent_.Decide(0, 15, want.card);
    if (filter == 2) options.port = agent_.Decide(0, 15, want.port);
    const std::uint32_t flags =
        agent_.Decide(0, 15,
                      (want.portStats ? 0u : 1u) | (want.dialers ? 2u : 0u) |
                          (want.circuitStats ? 0u : 4u) | (want.portSummaries ? 0u : 8u));
    options.portStats = (flags & 1u) == 0;
    options.dialers = (flags & 2u) != 0;
    options.circuitStats = (flags & 4u) == 0;
    options.portSummaries = (flags & 8u) == 0;
    SweepCheck check(agent_, options);
    const CzxMgmRetVal r = Op(false, [&] { return zxmgm::Sweep(check, options); });
    check.Finish(r);
  }

  void ServerQueries(CzxMgmServer& server, bool initialised) {
    {
      CList<CzxMgmCardInfo, CzxMgmCardInfo&> list;
      list.AddTail(SentinelCardInfo());
      const CzxMgmRetVal r = Op(false, [&] { return server.GetCardInfoList(list); });
      Require(list.GetCount() >= 1 && SameCardInfo(list.GetHead(), SentinelCardInfo()),
              "GetCardInfoList touched the entries already in the list");
      if (!r.GetBool()) {
        Require(list.GetCount() == 1, "GetCardInfoList failed but appended");
      } else {
        const Seen* fetch = agent_.Last(zxcomm::kCmdCardList);
        Require(fetch != nullptr, "GetCardInfoList succeeded without a fetch");
        CheckAppended(list, 1, *fetch, proto::count_head::kSize, card_record::kSize,
                      proto::count_head::kCount,
                      [](const CzxMgmCardInfo& e, const std::uint8_t* p) {
                        return e.dwCardNum == LoadU32(p + card_record::kCard) &&
                               e.dwInfo1 == LoadU32(p + card_record::kInfo1) &&
                               e.dwPortCount == LoadU32(p + card_record::kPortCount) &&
                               e.dwInfo3 == LoadU32(p + card_record::kInfo3);
                      });
      }
    }
    {
      std::uint32_t count = kSentinel;
      Op(false, [&] { return server.GetTraceNumber(count); });
      // The library never writes the caller's count: only the agent does.
      const Seen* s = agent_.Last(zxcomm::kCmdTraceList);
      Require(s != nullptr ? count == LoadU32(s->buffer.data()) : count == kSentinel,
              "GetTraceNumber wrote the count itself");
    }
    {
      CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
      CzxMgmTraceSpec first;
      first.dwCardNum = kSentinel;
      first.SetstrName(u"caller's own");
      list.AddTail(first);
      const CzxMgmRetVal r = Op(false, [&] { return server.GetTraceList(list); });
      Require(list.GetCount() >= 1 && list.GetHead().dwCardNum == kSentinel &&
                  list.GetHead().GetstrName() == u"caller's own",
              "GetTraceList touched the entries already in the list");
      if (!r.GetBool()) {
        Require(list.GetCount() == 1, "GetTraceList failed but appended");
      } else {
        const Seen* fetch = agent_.Last(zxcomm::kCmdTraceList);
        Require(fetch != nullptr, "GetTraceList succeeded without a fetch");
        CheckAppended(list, 1, *fetch, proto::count_head::kSize, trace_record::kSize,
                      proto::count_head::kCount,
                      [](const CzxMgmTraceSpec& e, const std::uint8_t* p) {
                        if (e.dwCardNum != LoadU32(p + trace_record::kCard) ||
                            e.dwPortNum != LoadU32(p + trace_record::kPort)) {
                          return false;
                        }
                        const std::uint32_t params[trace_record::kParamCount] = {
                            e.dwParam1, e.dwParam2, e.dwParam3, e.dwParam4,
                            e.dwParam5, e.dwParam6, e.dwParam7};
                        for (std::uint32_t i = 0; i < trace_record::kParamCount; ++i) {
                          if (params[i] != LoadU32(p + trace_record::kParams + 4 * i)) return false;
                        }
                        const char16_t* name = e.GetlpszName();
                        return name != nullptr && e.GetstrName() == std::u16string(name);
                      });
      }
    }
    // Lookups by number.
    std::uint32_t absent = 0x5EED0000u;
    for (CzxMgmCard& card : server.GetcardList()) {
      CzxMgmCard* found = Sentinel<CzxMgmCard>();
      const CzxMgmRetVal r = Op(true, [&] { return server.GetCard(card.GetdwCardNum(), &found); });
      if (initialised) {
        Require(r.GetBool() && found != nullptr && found->GetdwCardNum() == card.GetdwCardNum(),
                "GetCard of a listed card");
      } else {
        Require(r.GetdwCode() == zxmgm::kCodeServerNotInit && found == Sentinel<CzxMgmCard>(),
                "GetCard before Init");
      }
      absent ^= card.GetdwCardNum();
    }
    bool listed = false;
    for (CzxMgmCard& card : server.GetcardList()) listed = listed || card.GetdwCardNum() == absent;
    if (!listed) {
      CzxMgmCard* found = Sentinel<CzxMgmCard>();
      const CzxMgmRetVal r = Op(true, [&] { return server.GetCard(absent, &found); });
      Require(r.GetdwCode() == (initialised ? zxmgm::kCodeNoSuchCard : zxmgm::kCodeServerNotInit) &&
                  found == Sentinel<CzxMgmCard>(),
              "GetCard of an absent card");
    }
  }

  void ExerciseCard(CzxMgmCard& card) {
    {
      CzxMgmCardInfo info = SentinelCardInfo();
      const CzxMgmRetVal r = Op(false, [&] { return card.GetInfo(info); });
      if (!r.GetBool())
        Require(SameCardInfo(info, SentinelCardInfo()), "card GetInfo failed but wrote");
    }
    {
      CList<CzxMgmPortInfo, CzxMgmPortInfo&> list;
      list.AddTail(SentinelPortInfo());
      const CzxMgmRetVal r = Op(false, [&] { return card.GetPortInfoList(list); });
      Require(list.GetCount() >= 1 && SamePortInfo(list.GetHead(), SentinelPortInfo()),
              "GetPortInfoList touched the entries already in the list");
      if (!r.GetBool()) {
        Require(list.GetCount() == 1, "GetPortInfoList failed but appended");
      } else {
        const Seen* fetch = agent_.Last(zxcomm::kCmdCardInfo);
        Require(fetch != nullptr, "GetPortInfoList succeeded without a fetch");
        CheckAppended(list, 1, *fetch, card_record::kSize, port_record::kSize,
                      card_record::kPortCount, [](const CzxMgmPortInfo& e, const std::uint8_t* p) {
                        return e.dwPortNum == LoadU32(p + port_record::kPort) &&
                               e.dwInfo1 == LoadU32(p + port_record::kInfo1) &&
                               e.dwProtocol == LoadU32(p + port_record::kProtocol) &&
                               e.dwInfo3 == LoadU32(p + port_record::kInfo3) &&
                               e.dwInfo4 == LoadU32(p + port_record::kInfo4);
                      });
      }
    }
    Op(false, [&] { return card.ResetCard(); });

    CList<CzxMgmPort, CzxMgmPort&>* ports = Sentinel<CList<CzxMgmPort, CzxMgmPort&>>();
    const CzxMgmRetVal r = Op(false, [&] { return card.GetPortList(&ports); });
    if (!r.GetBool()) {
      Require(r.GetdwCode() == zxmgm::kCodeCardNotInit &&
                  ports == Sentinel<CList<CzxMgmPort, CzxMgmPort&>>(),
              "GetPortList of a card that is not initialised");
      Require(card.GetportList().IsEmpty(), "a card that is not initialised holds ports");
      CzxMgmPort* found = Sentinel<CzxMgmPort>();
      const CzxMgmRetVal g = Op(false, [&] { return card.GetPort(1, &found); });
      Require(g.GetdwCode() == zxmgm::kCodeCardNotInit && found == Sentinel<CzxMgmPort>(),
              "GetPort before Init");
      return;
    }
    Require(ports == &card.GetportList(), "GetPortList handed out another list");
    for (CzxMgmPort& port : *ports) {
      RequireWiring(card, port);
      CzxMgmPort* found = Sentinel<CzxMgmPort>();
      const CzxMgmRetVal g = Op(false, [&] { return card.GetPort(port.GetdwPortNum(), &found); });
      Require(g.GetBool() && found->GetdwPortNum() == port.GetdwPortNum(),
              "GetPort of a listed port");
      ExercisePort(port);
    }
  }

  // Every per-port request of the last operation carried these numbers.
  void RequirePortRequests(std::uint32_t card, std::uint32_t port) {
    for (const Seen& s : agent_.seen()) {
      if (s.request.size() < proto::port_request::kSize || s.command == zxcomm::kCmdTraceAdd ||
          s.command == zxcomm::kCmdTraceRemove) {
        continue;
      }
      Require(LoadU32(s.request.data() + proto::port_request::kCard) == card &&
                  LoadU32(s.request.data() + proto::port_request::kPort) == port,
              "a request without the node's card and port numbers");
    }
  }

  // How discovery wired the port: owners, numbers, flag and service.
  static void RequireWiring(const CzxMgmCard& card, CzxMgmPort& port) {
    Require(port.GetportOwner() == &card && port.GetdwCardNum() == card.GetdwCardNum(),
            "a port that does not name its card");
    CzxMgmDialer* dialer = nullptr;
    port.GetDialer(&dialer);
    Require(dialer->GetdialerOwner() == &port, "a dialer that does not name its port");
    CzxMgmProtocol* service = port.GetsmartProtocolRef().Get();
    Require((service != nullptr) == (CzxMgmAccess::Init(port) == 1),
            "a port initialised without a service, or a service on a port that is not");
    if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(service)) {
      Require(fr->GetprotocolOwner() == &port && fr->GetdwCardNum() == port.GetdwCardNum() &&
                  fr->GetdwPortNum() == port.GetdwPortNum(),
              "a frame relay service that does not name its port");
      Require(CzxMgmAccess::Init(*fr) == 1 || fr->GetdlciList().IsEmpty(),
              "circuits on a service that is not initialised");
      for (const CzxMgmFrameRelayCircuit& c : fr->GetdlciList()) {
        Require(c.GetfrCircuitOwner() == fr && c.GetdwCardNum() == fr->GetdwCardNum() &&
                    c.GetdwPortNum() == fr->GetdwPortNum() && c.GetdwDlciNum() <= 0xFFFF,
                "a circuit that does not name its service");
      }
    } else if (service != nullptr) {
      Require(service->GetdwProtocol() == zxcomm::kProtocolPlain ||
                  service->GetdwProtocol() == zxcomm::kProtocolDefault,
              "a plain service of another type");
      Require(service->GetprotocolOwner() == nullptr && service->GetdwCardNum() == 0 &&
                  service->GetdwPortNum() == 0,
              "a plain service that was initialised");
    }
  }

  void ExercisePort(CzxMgmPort& port) {
    {
      CzxMgmPortInfo info = SentinelPortInfo();
      const CzxMgmRetVal r = Op(false, [&] { return port.GetInfo(info); });
      RequirePortRequests(port.GetdwCardNum(), port.GetdwPortNum());
      const Seen* summary = agent_.Last(zxcomm::kCmdPortInfo);
      if (!r.GetBool()) {
        Require(SamePortInfo(info, SentinelPortInfo()), "port GetInfo failed but wrote");
      } else if (!SamePortInfo(info, SentinelPortInfo())) {  // it may succeed without writing
        Require(summary != nullptr && summary->buffer.size() == port_record::kSize,
                "port GetInfo wrote without a summary");
        const std::uint8_t* p = summary->buffer.data();
        Require(info.dwPortNum == LoadU32(p + port_record::kPort) &&
                    info.dwInfo1 == LoadU32(p + port_record::kInfo1) && info.dwInfo1 != 0 &&
                    info.dwProtocol == LoadU32(p + port_record::kProtocol) &&
                    info.dwInfo3 == LoadU32(p + port_record::kInfo3) &&
                    info.dwInfo4 == LoadU32(p + port_record::kInfo4) &&
                    info.dwInfo5 == LoadU32(p + port_record::kInfo5),
                "port GetInfo wrote something other than the summary");
      }
    }
    {
      CzxMgmPortStat stat;
      std::memset(static_cast<void*>(&stat), kSentinelByte, sizeof stat);
      const CzxMgmRetVal r = Op(false, [&] { return port.GetStat(stat); });
      RequirePortRequests(port.GetdwCardNum(), port.GetdwPortNum());
      Require(stat.dwStat8 == kSentinel, "GetStat wrote dwStat8");
      if (!r.GetBool())
        Require(AllBytes(&stat, sizeof stat, kSentinelByte), "GetStat failed but wrote");
    }
    {
      CzxMgmDialer* dialer = nullptr;
      const CzxMgmRetVal r = Op(false, [&] { return port.GetDialer(&dialer); });
      Require(r.GetBool() && dialer != nullptr, "GetDialer");
      CzxMgmDialerInfo info{kSentinel, kSentinel};
      const CzxMgmRetVal d = Op(false, [&] { return dialer->GetInfo(info); });
      if (!d.GetBool())
        Require(info.dwInfo0 == kSentinel && info.dwInfo1 == kSentinel,
                "dialer GetInfo failed but wrote");
    }
    {
      CzxMgmTrSpecPort spec;
      FillSpec(spec);
      Op(true, [&] { return port.AddTrace(spec); });
      CheckSpec(spec, port.GetdwCardNum(), port.GetdwPortNum());
      FillSpec(spec);
      Op(true, [&] { return port.RemoveTrace(spec); });
      CheckSpec(spec, port.GetdwCardNum(), port.GetdwPortNum());
    }
    Op(false, [&] { return port.UpdateFromCfg(); });

    CzxMgmProtocol* protocol = Sentinel<CzxMgmProtocol>();
    const CzxMgmRetVal r = Op(false, [&] { return port.GetProtocol(&protocol); });
    const CzxMgmSmartRef<CzxMgmProtocol> held = port.GetsmartProtocolRef();
    if (r.GetdwCode() == zxmgm::kCodePortNotInit) {
      Require(protocol == Sentinel<CzxMgmProtocol>(),
              "GetProtocol of a port that is not initialised wrote");
      return;
    }
    if (r.GetdwCode() == zxmgm::kCodeNoProtocol) {
      Require(protocol == nullptr && held.Get() == nullptr, "GetProtocol without a service");
      return;
    }
    Require(r.GetBool() && protocol == held.Get() && protocol != nullptr, "GetProtocol");
    if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol)) {
      Require(fr->GetdwProtocol() == 1, "a frame relay service whose type is not 1");
      ExerciseFrameRelay(*fr);
    }
  }

  void ExerciseFrameRelay(CzxMgmFrameRelay& fr) {
    {
      CzxMgmFrameRelayInfo info;
      std::memset(static_cast<void*>(&info), kSentinelByte, sizeof info);
      const CzxMgmRetVal r = Op(false, [&] { return fr.GetInfo(info); });
      if (!r.GetBool())
        Require(AllBytes(&info, sizeof info, kSentinelByte),
                "frame relay GetInfo failed but wrote");
    }
    {
      CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> list;
      CzxMgmDLCIBriefInfo sentinel;
      sentinel.wDlciNum = sentinel.wPortRefNum = sentinel.wStatus = 0xA5A5;
      list.AddTail(sentinel);
      list.AddTail(sentinel);
      const CzxMgmRetVal r = Op(false, [&] { return fr.GetDlciStatusList(list); });
      bool summaryRead = false;
      const Seen* fetch = nullptr;
      for (const Seen& s : agent_.seen()) {
        if (s.command != zxcomm::kCmdFrameRelay) continue;
        if (s.responseLength == fr_summary::kSize) {
          summaryRead = s.status == kStatusOk || s.status == kStatusShortBuffer;
        }
        if (s.responseLength > fr_summary::kSize) fetch = &s;
      }
      if (!r.GetBool()) {
        // Emptied once the summary was read; left as it was otherwise.
        Require(summaryRead ? list.IsEmpty() : list.GetCount() == 2, "GetDlciStatusList failed");
      } else if (fetch == nullptr) {
        Require(list.IsEmpty(), "GetDlciStatusList without a fetch holds entries");
      } else {
        const std::uint32_t end = std::min(fetch->returned, fetch->responseLength);
        const std::uint32_t delivered =
            end >= fr_summary::kSize ? (end - fr_summary::kSize) / circuit_record::kSize : 0;
        Require(list.GetCount() <= delivered, "more circuits than the agent delivered");
        std::uint32_t offset = fr_summary::kSize;
        for (const CzxMgmDLCIBriefInfo& e : list) {
          Require(std::memcmp(&e, fetch->buffer.data() + offset, circuit_record::kSize) == 0,
                  "a circuit record other than the agent's");
          offset += circuit_record::kSize;
        }
      }
    }
    {
      CzxMgmTrSpecFrameR spec;
      FillSpec(spec);
      Op(true, [&] { return fr.AddTrace(spec); });
      CheckSpec(spec, fr.GetdwCardNum(), fr.GetdwPortNum());
      FillSpec(spec);
      Op(true, [&] { return fr.RemoveTrace(spec); });
      CheckSpec(spec, fr.GetdwCardNum(), fr.GetdwPortNum());
    }
    CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* list =
        Sentinel<CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>>();
    const CzxMgmRetVal r = Op(false, [&] { return fr.GetDlciList(&list); });
    if (!r.GetBool()) {
      Require(r.GetdwCode() == zxmgm::kCodeFrameRelayNotInit && fr.GetdlciList().IsEmpty() &&
                  list == Sentinel<CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>>(),
              "GetDlciList of a service that is not initialised");
      return;
    }
    for (CzxMgmFrameRelayCircuit& circuit : *list) {
      CzxMgmFrameRelayCircuit* found = Sentinel<CzxMgmFrameRelayCircuit>();
      const CzxMgmRetVal g = Op(false, [&] { return fr.GetDlci(circuit.GetdwDlciNum(), &found); });
      Require(g.GetBool() && found->GetdwDlciNum() == circuit.GetdwDlciNum(),
              "GetDlci of a listed circuit");
      ExerciseCircuit(circuit);
    }
  }

  void ExerciseCircuit(CzxMgmFrameRelayCircuit& circuit) {
    {
      CzxMgmDLCIBriefInfo info;
      info.wDlciNum = info.wPortRefNum = info.wStatus = 0xA5A5;
      const CzxMgmRetVal r = Op(false, [&] { return circuit.GetCircuitStatus(info); });
      if (r.GetBool()) {
        Require(info.wDlciNum == circuit.GetdwDlciNum(), "GetCircuitStatus of another DLCI");
      } else {
        Require(info.wDlciNum == 0xA5A5 && info.wPortRefNum == 0xA5A5 && info.wStatus == 0xA5A5,
                "GetCircuitStatus failed but wrote");
      }
    }
    {
      CzxMgmDLCIStat stat;
      std::memset(static_cast<void*>(&stat), kSentinelByte, sizeof stat);
      const CzxMgmRetVal r = Op(false, [&] { return circuit.GetCircuitEntry(stat); });
      RequirePortRequests(circuit.GetdwCardNum(), circuit.GetdwPortNum());
      // Statistics are asked for under the port reference of the first record with the DLCI.
      const Seen* entry = agent_.Last(zxcomm::kCmdCircuitStat);
      if (entry != nullptr) {
        const Seen* list = agent_.Last(zxcomm::kCmdFrameRelay);
        Require(list != nullptr && list->responseLength > fr_summary::kSize,
                "statistics without a circuit list");
        const std::uint32_t end = std::min(list->returned, list->responseLength);
        std::uint32_t offset = fr_summary::kSize;
        while (offset + circuit_record::kSize <= end &&
               static_cast<std::uint32_t>(
                   LoadU16(list->buffer.data() + offset + circuit_record::kDlci)) !=
                   circuit.GetdwDlciNum()) {
          offset += circuit_record::kSize;
        }
        Require(offset + circuit_record::kSize <= end &&
                    LoadU16(entry->request.data() + proto::circuit_request::kPortRef) ==
                        LoadU16(list->buffer.data() + offset + circuit_record::kPortRef),
                "statistics asked for under another port reference");
      }
      if (r.GetBool()) {
        const Seen* s = agent_.Last(zxcomm::kCmdCircuitStat);
        Require(s != nullptr && s->status == kStatusOk &&
                    std::memcmp(&stat, s->buffer.data(), proto::circuit_stat::kSize) == 0,
                "GetCircuitEntry gave other bytes than the agent's");
      } else {
        Require(AllBytes(&stat, sizeof stat, kSentinelByte), "GetCircuitEntry failed but wrote");
      }
    }
  }

  // The entries appended after the first `kept` are the agent's records, no more of them than
  // its answer holds and claims (the claim is the word at headerOffset).
  template <class T, class Same>
  void CheckAppended(const CList<T, T&>& list, std::size_t kept, const Seen& fetch,
                     std::uint32_t head, std::uint32_t record, std::uint32_t headerOffset,
                     Same same) {
    const std::uint32_t room = (fetch.responseLength - head) / record;
    const std::uint32_t claimed = LoadU32(fetch.buffer.data() + headerOffset);
    Require(list.GetCount() - kept <= std::min(room, claimed),
            "more entries than the agent delivered");
    std::size_t i = 0;
    for (const T& e : list) {
      if (i >= kept) {
        Require(same(e, fetch.buffer.data() + head + (i - kept) * record),
                "an entry other than the agent's record");
      }
      ++i;
    }
  }

  static void FillSpec(CzxMgmTraceSpec& spec) {
    spec.dwCardNum = spec.dwPortNum = kSentinel;
    spec.dwNameRef = 0x01020304u;
    spec.dwParam1 = 11;
    spec.dwParam7 = 77;
  }

  void CheckSpec(const CzxMgmTraceSpec& spec, std::uint32_t card, std::uint32_t port) {
    Require(spec.dwCardNum == card && spec.dwPortNum == port,
            "trace request without the node's numbers");
    Require(spec.dwNameRef == 0x01020304u && spec.dwParam1 == 11 && spec.dwParam7 == 77,
            "trace request bytes 8-39 changed");
    // What was sent is the caller's object as it stands now.
    const Seen* s = agent_.seen().empty() ? nullptr : &agent_.seen().back();
    if (s != nullptr) {
      Require(s->request.size() == trace_record::kSize &&
                  std::memcmp(s->request.data(), static_cast<const CzxMgmTraceRecord*>(&spec),
                              trace_record::kSize) == 0,
              "the trace request sent differs from the caller's object");
    }
  }

  static CzxMgmCardInfo SentinelCardInfo() {
    CzxMgmCardInfo info;
    info.dwCardNum = info.dwInfo1 = info.dwPortCount = info.dwInfo3 = kSentinel;
    return info;
  }
  static bool SameCardInfo(const CzxMgmCardInfo& a, const CzxMgmCardInfo& b) {
    return a.dwCardNum == b.dwCardNum && a.dwInfo1 == b.dwInfo1 && a.dwPortCount == b.dwPortCount &&
           a.dwInfo3 == b.dwInfo3;
  }
  static CzxMgmPortInfo SentinelPortInfo() {
    CzxMgmPortInfo info;
    info.dwPortNum = info.dwInfo1 = info.dwProtocol = info.dwInfo3 = info.dwInfo4 = info.dwInfo5 =
        kSentinel;
    return info;
  }
  static bool SamePortInfo(const CzxMgmPortInfo& a, const CzxMgmPortInfo& b) {
    return a.dwPortNum == b.dwPortNum && a.dwInfo1 == b.dwInfo1 && a.dwProtocol == b.dwProtocol &&
           a.dwInfo3 == b.dwInfo3 && a.dwInfo4 == b.dwInfo4 && a.dwInfo5 == b.dwInfo5;
  }
  static bool AllBytes(const void* p, std::size_t n, std::uint8_t value) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::all_of(b, b + n, [value](std::uint8_t x) { return x == value; });
  }

  FuzzAgent& agent_;
};

}  // namespace

void RunAgentHarness(Source& source, Planner* planner) {
  FuzzAgent agent(source, planner);
  g_agent = &agent;
  const zxos::SleepFunction previous = zxos::InstallSleep(&CountWait);
  agent.SetUpNames();
  Run(agent).Go();
  zxos::InstallSleep(previous);
  g_agent = nullptr;
}

}  // namespace zxfuzz

// The command library of the fuzz targets: every call goes to the agent of the current run.
extern "C" {

uint32_t ZxCommMgOpen(void) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "open outside a run");
  return zxfuzz::g_agent->Open();
}

uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                         uint32_t requestLength, void* response, uint32_t responseLength,
                         uint32_t* returnedLength) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "command outside a run");
  return zxfuzz::g_agent->Command(handle, command, request, requestLength, response, responseLength,
                                  returnedLength);
}

uint32_t ZxCommMgClose(uint32_t handle) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "close outside a run");
  return zxfuzz::g_agent->Close(handle);
}

uint32_t ZxCommMgNameRef(const char16_t* text) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "name reference outside a run");
  return zxfuzz::g_agent->NameRef(text);
}

uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "name text outside a run");
  return zxfuzz::g_agent->NameText(nameRef, buffer, capacity);
}
}
