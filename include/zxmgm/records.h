// Records that the library fills for callers: summaries of cards, ports and dialers, port
// statistics, and the frame relay summary and circuit status, which keep the agent's bytes.
#ifndef ZXMGM_RECORDS_H
#define ZXMGM_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zxmgm/zxcomm_protocol.h>

// Card summary: the card record of commands 1 and 2.
class CzxMgmCardInfo {
 public:
  CzxMgmCardInfo() = default;

  std::uint32_t GetdwCardNum() const { return dwCardNum; }
  void SetdwCardNum(std::uint32_t value) { dwCardNum = value; }
  std::uint32_t GetdwInfo1() const { return dwInfo1; }
  void SetdwInfo1(std::uint32_t value) { dwInfo1 = value; }
  std::uint32_t GetdwPortCount() const { return dwPortCount; }
  void SetdwPortCount(std::uint32_t value) { dwPortCount = value; }
  std::uint32_t GetdwInfo3() const { return dwInfo3; }
  void SetdwInfo3(std::uint32_t value) { dwInfo3 = value; }

  std::uint32_t dwCardNum = 0;
  std::uint32_t dwInfo1 = 0;
  std::uint32_t dwPortCount = 0;  // sizes the port records of command 2
  std::uint32_t dwInfo3 = 0;
};

// Port summary: the answer of command 3, or a port record of command 2 (without word 5).
class CzxMgmPortInfo {
 public:
  CzxMgmPortInfo() = default;

  std::uint32_t GetdwPortNum() const { return dwPortNum; }
  void SetdwPortNum(std::uint32_t value) { dwPortNum = value; }
  std::uint32_t GetdwInfo1() const { return dwInfo1; }
  void SetdwInfo1(std::uint32_t value) { dwInfo1 = value; }
  std::uint32_t GetdwProtocol() const { return dwProtocol; }
  void SetdwProtocol(std::uint32_t value) { dwProtocol = value; }
  std::uint32_t GetdwInfo3() const { return dwInfo3; }
  void SetdwInfo3(std::uint32_t value) { dwInfo3 = value; }
  std::uint32_t GetdwInfo4() const { return dwInfo4; }
  void SetdwInfo4(std::uint32_t value) { dwInfo4 = value; }
  std::uint32_t GetdwInfo5() const { return dwInfo5; }
  void SetdwInfo5(std::uint32_t value) { dwInfo5 = value; }

  std::uint32_t dwPortNum = 0;
  std::uint32_t dwInfo1 = 0;  // zero in the answer of command 3: the answer is not taken over
  std::uint32_t dwProtocol = zxcomm::kProtocolDefault;  // 0, 1 (frame relay) or 200
  std::uint32_t dwInfo3 = 0;
  std::uint32_t dwInfo4 = 10;
  std::uint32_t dwInfo5 = 0;
};

// Port statistics: the eleven words of command 4, uninterpreted.
class CzxMgmPortStat {
 public:
  std::uint32_t dwStat0 = 0;
  std::uint32_t dwStat1 = 0;
  std::uint32_t dwStat2 = 0;
  std::uint32_t dwStat3 = 0;
  std::uint32_t dwStat4 = 0;
  std::uint32_t dwStat5 = 0;
  std::uint32_t dwStat6 = 0;
  std::uint32_t dwStat7 = 0;
  std::uint32_t dwStat8 = 0;  // never written by GetStat
  std::uint32_t dwStat9 = 0;
  std::uint32_t dwStat10 = 0;
};

// Dialer summary: the two words of command 12, uninterpreted.
class CzxMgmDialerInfo {
 public:
  std::uint32_t GetdwInfo0() const { return dwInfo0; }
  void SetdwInfo0(std::uint32_t value) { dwInfo0 = value; }
  std::uint32_t GetdwInfo1() const { return dwInfo1; }
  void SetdwInfo1(std::uint32_t value) { dwInfo1 = value; }

  std::uint32_t dwInfo0 = 0;
  std::uint32_t dwInfo1 = 0;
};

// Frame relay summary: the first 104 bytes of command 6, kept byte for byte.
class CzxMgmFrameRelayInfo {
 public:
  static constexpr std::size_t kSize = zxcomm::fr_summary::kSize;

  CzxMgmFrameRelayInfo() = default;

  // Number of circuit records that follow the summary in the circuit list (0-255).
  std::uint8_t GetbyDlciCount() const { return byDlciCount; }

  // Takes over a raw summary, all 104 bytes.
  const CzxMgmFrameRelayInfo& operator=(const std::uint8_t (&summary)[kSize]) {
    if (static_cast<const void*>(summary) != static_cast<const void*>(this)) {
      std::memcpy(static_cast<void*>(this), summary, kSize);
    }
    return *this;
  }

  // The 104 bytes as the agent sent them.
  const std::uint8_t* GetBytes() const { return reinterpret_cast<const std::uint8_t*>(this); }

  std::uint8_t abySummary1[zxcomm::fr_summary::kCircuitCount] = {};
  std::uint8_t byDlciCount = 0;
  std::uint8_t abySummary2[kSize - zxcomm::fr_summary::kCircuitCount - 1] = {};
};

static_assert(sizeof(CzxMgmFrameRelayInfo) == zxcomm::fr_summary::kSize);
static_assert(offsetof(CzxMgmFrameRelayInfo, byDlciCount) == zxcomm::fr_summary::kCircuitCount);

// Brief status of one circuit: one 6-byte record of the circuit list of command 6.
class CzxMgmDLCIBriefInfo {
 public:
  std::uint16_t GetwDlciNum() const { return wDlciNum; }
  void SetwDlciNum(std::uint16_t value) { wDlciNum = value; }
  std::uint16_t GetwPortRefNum() const { return wPortRefNum; }
  void SetwPortRefNum(std::uint16_t value) { wPortRefNum = value; }
  std::uint16_t GetwStatus() const { return wStatus; }
  void SetwStatus(std::uint16_t value) { wStatus = value; }

  std::uint16_t wDlciNum = 0;
  std::uint16_t wPortRefNum = 0;  // the agent's key for the circuit's statistics
  std::uint16_t wStatus = 0;
};

static_assert(sizeof(CzxMgmDLCIBriefInfo) == zxcomm::circuit_record::kSize);
static_assert(alignof(CzxMgmDLCIBriefInfo) == alignof(std::uint16_t));
static_assert(offsetof(CzxMgmDLCIBriefInfo, wDlciNum) == zxcomm::circuit_record::kDlci);
static_assert(offsetof(CzxMgmDLCIBriefInfo, wPortRefNum) == zxcomm::circuit_record::kPortRef);
static_assert(offsetof(CzxMgmDLCIBriefInfo, wStatus) == zxcomm::circuit_record::kStatus);

#endif
