#include "replay_agent.h"

#include <algorithm>
#include <cstdio>

#include <zxmgm/zxcomm.h>

namespace zxbench {
namespace {

std::vector<std::uint8_t> PortRequest(std::uint32_t card, std::uint32_t port) {
  std::vector<std::uint8_t> r(kPortRequestSize);
  StoreU32(&r[zxcomm::port_request::kCard], card);
  StoreU32(&r[zxcomm::port_request::kPort], port);
  return r;
}

std::vector<std::uint8_t> PortAnswerWords(std::uint32_t card, std::uint32_t port,
                                          std::uint32_t protocol, std::uint32_t words) {
  std::vector<std::uint8_t> a(words * 4);
  for (std::uint32_t w = 0; w < words; ++w) StoreU32(&a[w * 4], card * 1000 + port * 10 + w);
  StoreU32(&a[zxcomm::port_record::kPort], port);
  if (words > 2) StoreU32(&a[zxcomm::port_record::kProtocol], protocol);
  return a;
}

}  // namespace

std::string RecordedCall::Describe() const {
  char text[160];
  switch (kind) {
    case kOpen:
      return "open";
    case kClose:
      std::snprintf(text, sizeof text, "close %u", handle);
      return text;
    case kNameRef:
      return "nameref";
    case kNameText:
      std::snprintf(text, sizeof text, "nametext ref %u buffer %s capacity %u", nameRef,
                    bufferNull ? "null" : "given", capacity);
      return text;
    case kCommand:
      break;
  }
  std::string req;
  for (std::uint8_t b : request) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", b);
    req += hex;
  }
  std::snprintf(text, sizeof text, "cmd %u h %u req %s[%s] resp %s/%u cell %s(%u)", command, handle,
                requestNull ? "null" : "", req.c_str(), responseNull ? "null" : "buf",
                responseLength, hasReturnedCell ? "yes" : "no", returnedOnEntry);
  return text;
}

std::size_t ReplayAgent::KeyHash::operator()(const Key& k) const {
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  std::memcpy(&a, k.bytes.data(), 8);
  std::memcpy(&b, k.bytes.data() + 8, 4);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<std::uint64_t>(b) << 32 | k.command << 8 | k.length) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

bool ReplayAgent::MakeKey(std::uint32_t command, const void* request, std::uint32_t length,
                          Key& key) {
  if (length > kMaxKeyedRequest || (length > 0 && request == nullptr)) return false;
  key.command = command;
  key.length = length;
  if (length > 0) std::memcpy(key.bytes.data(), request, length);
  return true;
}

void ReplayAgent::Clear() {
  answers_.clear();
  arena_.clear();
  names_ = zxcomm::NameTable();
}

void ReplayAgent::AddAnswer(std::uint32_t command, const std::uint8_t* request,
                            std::uint32_t requestLength, const std::vector<std::uint8_t>& answer) {
  Key key;
  if (!MakeKey(command, request, requestLength, key)) return;
  answers_[key] = Span{arena_.size(), static_cast<std::uint32_t>(answer.size())};
  arena_.insert(arena_.end(), answer.begin(), answer.end());
}

std::uint32_t ReplayAgent::AddName(const std::u16string& text) { return names_.Ref(text); }

const std::u16string& ReplayAgent::NameOf(std::uint32_t ref) const {
  static const std::u16string kEmpty;
  const std::u16string* text = names_.Find(ref);
  return text != nullptr ? *text : kEmpty;
}

void ReplayAgent::LoadHost(const HostShape& host) {
  Clear();
  // Command 1: the card list.
  std::vector<std::uint8_t> list(kCountSize + kCardRecordSize * host.cards);
  StoreU32(&list[zxcomm::count_head::kCount], host.cards);
  std::vector<std::vector<std::uint8_t>> cardRecords;
  for (std::uint32_t c = 1; c <= host.cards; ++c) {
    std::uint8_t* r = &list[kCountSize + kCardRecordSize * (c - 1)];
    StoreU32(r + zxcomm::card_record::kCard, c);
    StoreU32(r + zxcomm::card_record::kInfo1, 0x100 + c);
    StoreU32(r + zxcomm::card_record::kPortCount, host.portsPerCard);
    StoreU32(r + zxcomm::card_record::kInfo3, 3);
  }
  AddAnswer(kCmdCardList, nullptr, 0, list);

  for (std::uint32_t c = 1; c <= host.cards; ++c) {
    // Command 2: the card record, then the port records.
    std::vector<std::uint8_t> card(kCardRecordSize + kPortRecordSize * host.portsPerCard);
    std::memcpy(card.data(), &list[kCountSize + kCardRecordSize * (c - 1)], kCardRecordSize);
    for (std::uint32_t p = 1; p <= host.portsPerCard; ++p) {
      const std::uint32_t protocol =
          host.IsFrameRelay(p) ? zxcomm::kProtocolFrameRelay : zxcomm::kProtocolDefault;
      auto words = PortAnswerWords(c, p, protocol, kPortRecordSize / 4);
      std::memcpy(&card[kCardRecordSize + kPortRecordSize * (p - 1)], words.data(),
                  kPortRecordSize);
    }
    std::uint8_t cardReq[kCardRequestSize];
    StoreU32(cardReq + zxcomm::card_request::kCard, c);
    AddAnswer(kCmdCardInfo, cardReq, kCardRequestSize, card);

    for (std::uint32_t p = 1; p <= host.portsPerCard; ++p) {
      const auto req = PortRequest(c, p);
      const std::uint32_t protocol =
          host.IsFrameRelay(p) ? zxcomm::kProtocolFrameRelay : zxcomm::kProtocolDefault;
      AddAnswer(kCmdDialerInfo, req.data(), kPortRequestSize,
                PortAnswerWords(c, p, protocol, kDialerAnswerSize / 4));
      AddAnswer(kCmdPortInfo, req.data(), kPortRequestSize,
                PortAnswerWords(c, p, protocol, kPortSummarySize / 4));
      AddAnswer(kCmdPortStat, req.data(), kPortRequestSize,
                PortAnswerWords(c, p, protocol, kPortStatSize / 4));
      std::uint8_t refresh[kRefreshRequestSize];
      StoreU32(refresh + zxcomm::refresh_request::kCard, c);
      StoreU32(refresh + zxcomm::refresh_request::kPort, p);
      StoreU32(refresh + zxcomm::refresh_request::kAction, kRefreshAction);
      AddAnswer(kCmdRefresh, refresh, kRefreshRequestSize,
                std::vector<std::uint8_t>(kPortUpdateResponseSize));
      if (!host.IsFrameRelay(p)) continue;

      // Command 6: the summary with its circuit count, then the circuit records.
      const std::uint32_t n =
          std::min(host.circuitsPerFrPort, zxcomm::fr_summary::kMaxCircuitRecords);
      std::vector<std::uint8_t> fr(kFrSummarySize + kCircuitRecordSize * n);
      for (std::uint32_t i = 0; i < kFrSummarySize; ++i) fr[i] = static_cast<std::uint8_t>(i + p);
      fr[kFrCountOffset] = static_cast<std::uint8_t>(n);
      for (std::uint32_t k = 0; k < n; ++k) {
        std::uint8_t* r = &fr[kFrSummarySize + kCircuitRecordSize * k];
        StoreU16(r + zxcomm::circuit_record::kDlci, DlciOf(k));
        StoreU16(r + zxcomm::circuit_record::kPortRef, PortRefOf(k));
        StoreU16(r + zxcomm::circuit_record::kStatus, static_cast<std::uint16_t>(k % 3));
        // Command 10: the statistics, keyed by the port reference number.
        std::uint8_t statReq[kCircuitRequestSize] = {};
        StoreU32(statReq + zxcomm::circuit_request::kCard, c);
        StoreU32(statReq + zxcomm::circuit_request::kPort, p);
        StoreU16(statReq + zxcomm::circuit_request::kPortRef, PortRefOf(k));
        std::vector<std::uint8_t> stat(kCircuitStatSize);
        for (std::uint32_t i = 0; i < kCircuitStatSize; ++i) {
          stat[i] = static_cast<std::uint8_t>(i * 7 + k);
        }
        StoreU16(&stat[zxcomm::circuit_stat::kUnit], static_cast<std::uint16_t>(c));
        StoreU16(&stat[zxcomm::circuit_stat::kPortRef], PortRefOf(k));
        StoreU16(&stat[zxcomm::circuit_stat::kDlci], DlciOf(k));
        AddAnswer(kCmdCircuitStat, statReq, kCircuitRequestSize, stat);
      }
      AddAnswer(kCmdFrameRelay, req.data(), kPortRequestSize, fr);
    }
  }
}

void ReplayAgent::LoadCardList(std::uint32_t count) {
  HostShape shape;
  shape.cards = count;
  Clear();
  std::vector<std::uint8_t> list(kCountSize + kCardRecordSize * count);
  StoreU32(&list[zxcomm::count_head::kCount], count);
  for (std::uint32_t c = 0; c < count; ++c) {
    std::uint8_t* r = &list[kCountSize + kCardRecordSize * c];
    StoreU32(r + zxcomm::card_record::kCard, c + 1);
    StoreU32(r + zxcomm::card_record::kInfo1, 0x100 + c);
    StoreU32(r + zxcomm::card_record::kPortCount, c % 33);
    StoreU32(r + zxcomm::card_record::kInfo3, c * 3);
  }
  AddAnswer(kCmdCardList, nullptr, 0, list);
}

void ReplayAgent::LoadTraceList(std::uint32_t count) {
  Clear();
  std::vector<std::uint8_t> list(kCountSize + kTraceRecordSize * count);
  StoreU32(&list[zxcomm::count_head::kCount], count);
  for (std::uint32_t t = 0; t < count; ++t) {
    std::uint8_t* r = &list[kCountSize + kTraceRecordSize * t];
    const std::string ascii = "trace " + std::to_string(t) + " on port " + std::to_string(t % 32);
    const std::u16string name(ascii.begin(), ascii.end());
    namespace f = zxcomm::trace_record;
    StoreU32(r + f::kCard, t % 16 + 1);
    StoreU32(r + f::kPort, t % 32 + 1);
    StoreU32(r + f::kNameRef, AddName(name));
    for (std::uint32_t w = 0; w < f::kParamCount; ++w) {
      StoreU32(r + f::kParams + 4 * w, t * 10 + w + 3);
    }
  }
  AddAnswer(kCmdTraceList, nullptr, 0, list);
}

std::uint32_t ReplayAgent::Open() {
  if (recording_) calls_.push_back(RecordedCall{.kind = RecordedCall::kOpen});
  return kHandle;
}

std::uint32_t ReplayAgent::Close(std::uint32_t handle) {
  if (recording_) calls_.push_back(RecordedCall{.kind = RecordedCall::kClose, .handle = handle});
  return 0;
}

std::uint32_t ReplayAgent::Command(std::uint32_t handle, std::uint32_t command, const void* request,
                                   std::uint32_t requestLength, void* response,
                                   std::uint32_t responseLength, std::uint32_t* returnedLength) {
  if (recording_) {
    RecordedCall call{.kind = RecordedCall::kCommand, .handle = handle, .command = command};
    call.requestNull = request == nullptr;
    if (request != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(request);
      call.request.assign(bytes, bytes + requestLength);
    }
    call.responseNull = response == nullptr;
    call.responseLength = responseLength;
    call.hasReturnedCell = returnedLength != nullptr;
    call.returnedOnEntry = returnedLength != nullptr ? *returnedLength : 0;
    calls_.push_back(std::move(call));
  }
  if (handle != kHandle) return kStatusUnreachable;
  Key key;
  if (!MakeKey(command, request, requestLength, key)) return kStatusUnknown;
  const auto it = answers_.find(key);
  if (it == answers_.end()) return kStatusUnknown;
  const Span span = it->second;
  const std::uint32_t delivered =
      response == nullptr ? 0 : std::min<std::uint32_t>(span.size, responseLength);
  if (delivered > 0) std::memcpy(response, arena_.data() + span.offset, delivered);
  if (returnedLength != nullptr) *returnedLength = delivered;
  return delivered < span.size ? kStatusShort : kStatusOk;
}

std::uint32_t ReplayAgent::NameRef(const char16_t* text) {
  if (recording_) {
    calls_.push_back(RecordedCall{.kind = RecordedCall::kNameRef,
                                  .text = text != nullptr ? std::u16string(text) : u""});
  }
  return names_.Ref(text);
}

std::uint32_t ReplayAgent::NameText(std::uint32_t nameRef, char16_t* buffer,
                                    std::uint32_t capacity) {
  if (recording_) {
    calls_.push_back(RecordedCall{.kind = RecordedCall::kNameText,
                                  .nameRef = nameRef,
                                  .bufferNull = buffer == nullptr,
                                  .capacity = capacity});
  }
  return names_.Text(nameRef, buffer, capacity);
}

ReplayAgent& Replay() {
  static ReplayAgent agent;
  return agent;
}

}  // namespace zxbench

// A benchmark that picks its agent at run time links the project's ZXCOMM instead and installs
// the replay agent through the agent interface.
#ifndef ZXBENCH_OWN_ZXCOMM
extern "C" {

uint32_t ZxCommMgOpen(void) { return zxbench::Replay().Open(); }

uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                         uint32_t requestLength, void* response, uint32_t responseLength,
                         uint32_t* returnedLength) {
  return zxbench::Replay().Command(handle, command, request, requestLength, response,
                                   responseLength, returnedLength);
}

uint32_t ZxCommMgClose(uint32_t handle) { return zxbench::Replay().Close(handle); }

uint32_t ZxCommMgNameRef(const char16_t* text) { return zxbench::Replay().NameRef(text); }

uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  return zxbench::Replay().NameText(nameRef, buffer, capacity);
}
}
#endif
