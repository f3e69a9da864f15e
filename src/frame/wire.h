// Wire records of the command index: little-endian load/store on byte buffers, and the one
// place where each record is encoded or decoded. Records whose bytes are the caller's record
// (frame relay summary, circuit brief status, circuit statistics, trace record) are copied
// byte for byte; their layouts are checked where they are declared.
#ifndef ZXMGM_SRC_FRAME_WIRE_H
#define ZXMGM_SRC_FRAME_WIRE_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <zxmgm/dlcistat.h>
#include <zxmgm/records.h>
#include <zxmgm/tracespec.h>

static_assert(std::endian::native == std::endian::little,
              "records are exchanged with the command library in host byte order");

namespace zxmgm::wire {

inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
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

// Port request of commands 3, 4, 6 and 12: card number, port number.
inline constexpr std::uint32_t kPortRequestSize = 8;
inline std::array<std::uint8_t, kPortRequestSize> EncodePortRequest(std::uint32_t card,
                                                                    std::uint32_t port) {
  std::array<std::uint8_t, kPortRequestSize> r{};
  StoreU32(&r[0], card);
  StoreU32(&r[4], port);
  return r;
}

// Card request of command 2: card number.
inline constexpr std::uint32_t kCardRequestSize = 4;
inline std::array<std::uint8_t, kCardRequestSize> EncodeCardRequest(std::uint32_t card) {
  std::array<std::uint8_t, kCardRequestSize> r{};
  StoreU32(&r[0], card);
  return r;
}

// Head of a counted answer (commands 1 and 15): the number of records.
inline constexpr std::uint32_t kCountSize = 4;

// Card record of commands 1 and 2: number, info 1, port count, info 3.
inline constexpr std::uint32_t kCardRecordSize = 16;
inline constexpr std::uint32_t kCardRecordPortCount = 8;
inline CzxMgmCardInfo DecodeCardRecord(const std::uint8_t* p) {
  CzxMgmCardInfo info;
  info.dwCardNum = LoadU32(p);
  info.dwInfo1 = LoadU32(p + 4);
  info.dwPortCount = LoadU32(p + kCardRecordPortCount);
  info.dwInfo3 = LoadU32(p + 12);
  return info;
}

// Port record of command 2, behind the card record: words 0-4 of the summary; word 5 unread.
inline constexpr std::uint32_t kPortRecordSize = 24;
inline CzxMgmPortInfo DecodePortRecord(const std::uint8_t* p) {
  CzxMgmPortInfo info;
  info.dwPortNum = LoadU32(p);
  info.dwInfo1 = LoadU32(p + 4);
  info.dwProtocol = LoadU32(p + 8);
  info.dwInfo3 = LoadU32(p + 12);
  info.dwInfo4 = LoadU32(p + 16);
  return info;
}

// Port summary of command 3: six words.
inline constexpr std::uint32_t kPortSummarySize = 24;
inline constexpr std::uint32_t kPortSummaryInfo1 = 4;
inline void DecodePortSummary(const std::uint8_t* p, CzxMgmPortInfo& info) {
  info.dwPortNum = LoadU32(p);
  info.dwInfo1 = LoadU32(p + kPortSummaryInfo1);
  info.dwProtocol = LoadU32(p + 8);
  info.dwInfo3 = LoadU32(p + 12);
  info.dwInfo4 = LoadU32(p + 16);
  info.dwInfo5 = LoadU32(p + 20);
}

// Port statistics of command 4: eleven words; word 8 is not taken over.
inline constexpr std::uint32_t kPortStatSize = 44;
inline void DecodePortStat(const std::uint8_t* p, CzxMgmPortStat& stat) {
  stat.dwStat0 = LoadU32(p);
  stat.dwStat1 = LoadU32(p + 4);
  stat.dwStat2 = LoadU32(p + 8);
  stat.dwStat3 = LoadU32(p + 12);
  stat.dwStat4 = LoadU32(p + 16);
  stat.dwStat5 = LoadU32(p + 20);
  stat.dwStat6 = LoadU32(p + 24);
  stat.dwStat7 = LoadU32(p + 28);
  stat.dwStat9 = LoadU32(p + 36);
  stat.dwStat10 = LoadU32(p + 40);
}

// Dialer answer of command 12: two words.
inline constexpr std::uint32_t kDialerAnswerSize = 8;
inline void DecodeDialerAnswer(const std::uint8_t* p, CzxMgmDialerInfo& info) {
  info.dwInfo0 = LoadU32(p);
  info.dwInfo1 = LoadU32(p + 4);
}

// Command 6: the 104-byte summary, then 6-byte circuit records.
inline constexpr std::uint32_t kFrameRelaySummarySize = CzxMgmFrameRelayInfo::kSize;
inline constexpr std::uint32_t kCircuitRecordSize = sizeof(CzxMgmDLCIBriefInfo);
static_assert(kFrameRelaySummarySize == 104 && kCircuitRecordSize == 6);
inline void DecodeFrameRelaySummary(const std::uint8_t* p, CzxMgmFrameRelayInfo& info) {
  std::memcpy(static_cast<void*>(&info), p, kFrameRelaySummarySize);
}
inline CzxMgmDLCIBriefInfo DecodeCircuitRecord(const std::uint8_t* p) {
  CzxMgmDLCIBriefInfo info;
  std::memcpy(&info, p, kCircuitRecordSize);
  return info;
}

// Circuit entry request of command 10: card, port, port reference number, zero padding.
inline constexpr std::uint32_t kCircuitEntryRequestSize = 12;
inline std::array<std::uint8_t, kCircuitEntryRequestSize> EncodeCircuitEntryRequest(
    std::uint32_t card, std::uint32_t port, std::uint16_t portRef) {
  std::array<std::uint8_t, kCircuitEntryRequestSize> r{};
  StoreU32(&r[0], card);
  StoreU32(&r[4], port);
  StoreU16(&r[8], portRef);
  return r;
}

// Circuit statistics of command 10: one FRBS_STATS.
inline constexpr std::uint32_t kCircuitStatSize = sizeof(FRBS_STATS);
static_assert(kCircuitStatSize == 72);
inline FRBS_STATS DecodeCircuitStat(const std::uint8_t* p) {
  FRBS_STATS stats;
  std::memcpy(&stats, p, kCircuitStatSize);
  return stats;
}

// Refresh request of command 16: card, port (0 for a card reset), action code.
inline constexpr std::uint32_t kRefreshRequestSize = 12;
inline constexpr std::uint32_t kRefreshAction = 7;
inline constexpr std::uint32_t kCardResetResponseSize = 8;
inline constexpr std::uint32_t kPortUpdateResponseSize = 4;
inline std::array<std::uint8_t, kRefreshRequestSize> EncodeRefreshRequest(std::uint32_t card,
                                                                          std::uint32_t port) {
  std::array<std::uint8_t, kRefreshRequestSize> r{};
  StoreU32(&r[0], card);
  StoreU32(&r[4], port);
  StoreU32(&r[8], kRefreshAction);
  return r;
}

// Trace record of commands 13, 14 and 15.
inline constexpr std::uint32_t kTraceRecordSize = sizeof(CzxMgmTraceRecord);
static_assert(kTraceRecordSize == 40);
inline CzxMgmTraceRecord DecodeTraceRecord(const std::uint8_t* p) {
  CzxMgmTraceRecord record;
  std::memcpy(&record, p, kTraceRecordSize);
  return record;
}
// Size of head + count records, or 0 when it does not fit the 32-bit response length.
inline std::uint32_t ListingSize(std::uint32_t head, std::uint32_t count, std::uint32_t record) {
  const std::uint64_t size =
      static_cast<std::uint64_t>(head) + static_cast<std::uint64_t>(count) * record;
  return size > UINT32_MAX ? 0 : static_cast<std::uint32_t>(size);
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
