// The library's side of the agent's protocol (<zxmgm/zxcomm_protocol.h>): the one place where
// each request is encoded and each answer decoded into the caller's records. Records whose
// bytes are the caller's record (frame relay summary, circuit brief status, circuit statistics,
// trace record) are copied byte for byte, and their layouts are checked against the protocol
// here.
#ifndef ZXMGM_SRC_FRAME_WIRE_H
#define ZXMGM_SRC_FRAME_WIRE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <zxmgm/dlcistat.h>
#include <zxmgm/records.h>
#include <zxmgm/sweep.h>
#include <zxmgm/tracespec.h>
#include <zxmgm/zxcomm_protocol.h>

namespace zxmgm::wire {

namespace proto = zxcomm;
using zxcomm::LoadU32;

// Port request of commands 3, 4, 6 and 12.
inline std::array<std::uint8_t, proto::port_request::kSize> EncodePortRequest(std::uint32_t card,
                                                                              std::uint32_t port) {
  std::array<std::uint8_t, proto::port_request::kSize> r{};
  proto::StoreU32(&r[proto::port_request::kCard], card);
  proto::StoreU32(&r[proto::port_request::kPort], port);
  return r;
}

// Card request of command 2.
inline std::array<std::uint8_t, proto::card_request::kSize> EncodeCardRequest(std::uint32_t card) {
  std::array<std::uint8_t, proto::card_request::kSize> r{};
  proto::StoreU32(&r[proto::card_request::kCard], card);
  return r;
}

// Card record of commands 1 and 2.
inline CzxMgmCardInfo DecodeCardRecord(const std::uint8_t* p) {
  namespace f = proto::card_record;
  CzxMgmCardInfo info;
  info.dwCardNum = LoadU32(p + f::kCard);
  info.dwInfo1 = LoadU32(p + f::kInfo1);
  info.dwPortCount = LoadU32(p + f::kPortCount);
  info.dwInfo3 = LoadU32(p + f::kInfo3);
  return info;
}

// Port record of command 2, behind the card record: words 0-4; word 5 is not taken over.
inline CzxMgmPortInfo DecodePortRecord(const std::uint8_t* p) {
  namespace f = proto::port_record;
  CzxMgmPortInfo info;
  info.dwPortNum = LoadU32(p + f::kPort);
  info.dwInfo1 = LoadU32(p + f::kInfo1);
  info.dwProtocol = LoadU32(p + f::kProtocol);
  info.dwInfo3 = LoadU32(p + f::kInfo3);
  info.dwInfo4 = LoadU32(p + f::kInfo4);
  return info;
}

// Port summary of command 3: all six words.
inline void DecodePortSummary(const std::uint8_t* p, CzxMgmPortInfo& info) {
  namespace f = proto::port_record;
  info = DecodePortRecord(p);
  info.dwInfo5 = LoadU32(p + f::kInfo5);
}

// Port statistics of command 4; word 8 is not taken over.
inline void DecodePortStat(const std::uint8_t* p, CzxMgmPortStat& stat) {
  namespace f = proto::port_stat;
  stat.dwStat0 = LoadU32(p + f::kFramesOut);
  stat.dwStat1 = LoadU32(p + f::kFramesIn);
  stat.dwStat2 = LoadU32(p + f::kBytesOut);
  stat.dwStat3 = LoadU32(p + f::kBytesIn);
  stat.dwStat4 = LoadU32(p + f::kCrcErrors);
  stat.dwStat5 = LoadU32(p + f::kAborts);
  stat.dwStat6 = LoadU32(p + f::kOverruns);
  stat.dwStat7 = LoadU32(p + f::kUnderruns);
  stat.dwStat9 = LoadU32(p + f::kCarrierTransitions);
  stat.dwStat10 = LoadU32(p + f::kCounterSeconds);
}

// Dialer answer of command 12.
inline void DecodeDialerAnswer(const std::uint8_t* p, CzxMgmDialerInfo& info) {
  info.dwInfo0 = LoadU32(p + proto::dialer_answer::kInfo0);
  info.dwInfo1 = LoadU32(p + proto::dialer_answer::kInfo1);
}

// Command 6: the summary and the circuit records are the caller's records byte for byte; their
// layouts are checked against the protocol where they are declared.
inline void DecodeFrameRelaySummary(const std::uint8_t* p, CzxMgmFrameRelayInfo& info) {
  std::memcpy(static_cast<void*>(&info), p, proto::fr_summary::kSize);
}
// The summary's fields by name.
inline void DecodeFrameRelaySummary(const std::uint8_t* p, FrameRelaySummary& s) {
  namespace f = proto::fr_summary;
  using proto::LoadU16;
  s.card = LoadU32(p + f::kCard);
  s.port = LoadU32(p + f::kPort);
  s.lmi = LoadU16(p + f::kLmi);
  s.role = LoadU16(p + f::kRole);
  s.pollSeconds = LoadU16(p + f::kPollSeconds);
  s.fullEnquiryEvery = LoadU16(p + f::kFullEnquiryEvery);
  s.maxCircuits = LoadU16(p + f::kMaxCircuits);
  s.circuitCount = p[f::kCircuitCount];
  s.errorThreshold = p[f::kErrorThreshold];
  s.monitoredEvents = p[f::kMonitoredEvents];
  s.lineState = p[f::kLineState];
  s.enquiriesSent = LoadU32(p + f::kEnquiriesSent);
  s.enquiriesAnswered = LoadU32(p + f::kEnquiriesAnswered);
  s.fullEnquiries = LoadU32(p + f::kFullEnquiries);
  s.errors = LoadU32(p + f::kErrors);
  s.active = LoadU32(p + f::kActive);
  s.inactive = LoadU32(p + f::kInactive);
  s.total = LoadU32(p + f::kTotal);
}
inline CzxMgmDLCIBriefInfo DecodeCircuitRecord(const std::uint8_t* p) {
  CzxMgmDLCIBriefInfo info;
  std::memcpy(&info, p, proto::circuit_record::kSize);
  return info;
}
// The DLCI alone, for walks that look for one circuit or take only the number.
inline std::uint16_t DecodeCircuitRecordDlci(const std::uint8_t* p) {
  return proto::LoadU16(p + proto::circuit_record::kDlci);
}

// Circuit request of command 10; the padding stays zero.
inline std::array<std::uint8_t, proto::circuit_request::kSize> EncodeCircuitEntryRequest(
    std::uint32_t card, std::uint32_t port, std::uint16_t portRef) {
  namespace f = proto::circuit_request;
  std::array<std::uint8_t, f::kSize> r{};
  proto::StoreU32(&r[f::kCard], card);
  proto::StoreU32(&r[f::kPort], port);
  proto::StoreU16(&r[f::kPortRef], portRef);
  return r;
}

// The port reference of a circuit request, for requests that go to one port's circuits in turn.
inline void SetCircuitEntryPortRef(std::array<std::uint8_t, proto::circuit_request::kSize>& r,
                                   std::uint16_t portRef) {
  proto::StoreU16(&r[proto::circuit_request::kPortRef], portRef);
}

// The caller's statistics record as the response buffer of command 10: its storage is one
// FRBS_STATS, whose layout is the answer's (checked where it is declared).
inline std::uint8_t* CircuitStatBytes(CzxMgmDLCIStat& stat) {
  static_assert(sizeof(CzxMgmDLCIStat) == proto::circuit_stat::kSize);
  return reinterpret_cast<std::uint8_t*>(&stat);
}

// Circuit statistics of command 10 into the caller's record, whose storage is one FRBS_STATS.
inline void DecodeCircuitStat(const std::uint8_t* p, CzxMgmDLCIStat& stat) {
  std::memcpy(CircuitStatBytes(stat), p, proto::circuit_stat::kSize);
}

// Refresh request of command 16: port 0 asks for a card reset.
inline std::array<std::uint8_t, proto::refresh_request::kSize> EncodeRefreshRequest(
    std::uint32_t card, std::uint32_t port) {
  namespace f = proto::refresh_request;
  std::array<std::uint8_t, f::kSize> r{};
  proto::StoreU32(&r[f::kCard], card);
  proto::StoreU32(&r[f::kPort], port);
  proto::StoreU32(&r[f::kAction], f::kRefresh);
  return r;
}

// Trace record of commands 13, 14 and 15: the first bytes of the caller's trace objects.
inline CzxMgmTraceRecord DecodeTraceRecord(const std::uint8_t* p) {
  CzxMgmTraceRecord record;
  std::memcpy(&record, p, proto::trace_record::kSize);
  return record;
}

// Size of head + count records, or 0 when it does not fit the 32-bit response length.
inline std::uint32_t ListingSize(std::uint32_t head, std::uint32_t count, std::uint32_t record) {
  const std::uint64_t size = proto::ListingBytes(head, count, record);
  return size > UINT32_MAX ? 0 : static_cast<std::uint32_t>(size);
}

// Whole records of recordSize behind a head of headSize in the delivered part of an answer:
// the returned length, bounded by the buffer's size; a trailing part record is not taken.
inline std::uint32_t WholeRecords(std::uint32_t returned, std::uint32_t bufferSize,
                                  std::uint32_t headSize, std::uint32_t recordSize) {
  const std::uint32_t delivered = returned < bufferSize ? returned : bufferSize;
  return delivered < headSize ? 0 : (delivered - headSize) / recordSize;
}

// A zeroed response buffer of a listing; empty when it cannot be had.
class ResponseBuffer {
 public:
  explicit ResponseBuffer(std::uint32_t size)
      : data_(size == 0 ? nullptr : new (std::nothrow) std::uint8_t[size]()),
        size_(data_ ? size : 0) {}
  bool ok() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint32_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint32_t size_;
};

}  // namespace zxmgm::wire

#endif
