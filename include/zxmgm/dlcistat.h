// Statistics of one frame relay circuit: the 72-byte answer of command 10, kept byte for byte.
#ifndef ZXMGM_DLCISTAT_H
#define ZXMGM_DLCISTAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zxmgm/zxcomm_protocol.h>

// Frame relay bearer service statistics as the agent delivers them; little-endian, natural
// alignment, fixed offsets. Counters and times are signed; numbers, bursts and throughput are
// unsigned 16-bit.
struct FRBS_STATS {
  std::uint16_t unit;
  std::uint16_t port_ref;
  std::uint16_t dlci;
  std::uint8_t padding1[2];
  std::int32_t frame_sent;
  std::int32_t frame_recv;
  std::int32_t Bytes_sent;
  std::int32_t Bytes_recv;
  std::int32_t dlci_up;
  std::int32_t dlci_down;
  std::int32_t becn;
  std::int32_t fecn;
  std::int32_t frCircuitCreationTime;
  std::int32_t frCircuitLastTimeChange;
  std::int32_t rx_window_overflow;
  std::int32_t segm_flush;
  std::uint16_t frCircuitCommittedBurst;
  std::uint16_t frCircuitExcessBurst;
  std::uint16_t frCircuitThroughput;
  std::uint8_t padding2[2];
  std::int32_t txnegxid;
  std::int32_t rxnegxid;
};

static_assert(sizeof(FRBS_STATS) == zxcomm::circuit_stat::kSize);
static_assert(offsetof(FRBS_STATS, unit) == zxcomm::circuit_stat::kUnit);
static_assert(offsetof(FRBS_STATS, port_ref) == zxcomm::circuit_stat::kPortRef);
static_assert(offsetof(FRBS_STATS, dlci) == zxcomm::circuit_stat::kDlci);
static_assert(offsetof(FRBS_STATS, frame_sent) == zxcomm::circuit_stat::kFramesSent);
static_assert(offsetof(FRBS_STATS, frame_recv) == zxcomm::circuit_stat::kFramesReceived);
static_assert(offsetof(FRBS_STATS, Bytes_sent) == zxcomm::circuit_stat::kBytesSent);
static_assert(offsetof(FRBS_STATS, Bytes_recv) == zxcomm::circuit_stat::kBytesReceived);
static_assert(offsetof(FRBS_STATS, dlci_up) == zxcomm::circuit_stat::kUps);
static_assert(offsetof(FRBS_STATS, dlci_down) == zxcomm::circuit_stat::kDowns);
static_assert(offsetof(FRBS_STATS, becn) == zxcomm::circuit_stat::kBecn);
static_assert(offsetof(FRBS_STATS, fecn) == zxcomm::circuit_stat::kFecn);
static_assert(offsetof(FRBS_STATS, frCircuitCreationTime) == zxcomm::circuit_stat::kCreationTime);
static_assert(offsetof(FRBS_STATS, frCircuitLastTimeChange) == zxcomm::circuit_stat::kLastChange);
static_assert(offsetof(FRBS_STATS, rx_window_overflow) == zxcomm::circuit_stat::kWindowOverflows);
static_assert(offsetof(FRBS_STATS, segm_flush) == zxcomm::circuit_stat::kSegmentFlushes);
static_assert(offsetof(FRBS_STATS, frCircuitCommittedBurst) ==
              zxcomm::circuit_stat::kCommittedBurst);
static_assert(offsetof(FRBS_STATS, frCircuitExcessBurst) == zxcomm::circuit_stat::kExcessBurst);
static_assert(offsetof(FRBS_STATS, frCircuitThroughput) == zxcomm::circuit_stat::kThroughput);
static_assert(offsetof(FRBS_STATS, txnegxid) == zxcomm::circuit_stat::kTxNegXid);
static_assert(offsetof(FRBS_STATS, rxnegxid) == zxcomm::circuit_stat::kRxNegXid);
static_assert(offsetof(FRBS_STATS, padding1) == zxcomm::circuit_stat::kPadding1);
static_assert(offsetof(FRBS_STATS, padding2) == zxcomm::circuit_stat::kPadding2);

// The caller's statistics record: its whole storage is one FRBS_STATS.
class CzxMgmDLCIStat {
 public:
  CzxMgmDLCIStat() { std::memset(&stats, 0, sizeof stats); }
  explicit CzxMgmDLCIStat(const FRBS_STATS& other) { std::memcpy(&stats, &other, sizeof stats); }
  CzxMgmDLCIStat(const CzxMgmDLCIStat& other) = default;
  ~CzxMgmDLCIStat() = default;

  const CzxMgmDLCIStat& operator=(const FRBS_STATS& other) {
    if (&other != &stats) std::memcpy(&stats, &other, sizeof stats);
    return *this;
  }
  CzxMgmDLCIStat& operator=(const CzxMgmDLCIStat& other) = default;

  const FRBS_STATS& GetStats() const { return stats; }

  std::uint16_t Getunit() const { return stats.unit; }
  void Setunit(std::uint16_t value) { stats.unit = value; }
  std::uint16_t Getport_ref() const { return stats.port_ref; }
  void Setport_ref(std::uint16_t value) { stats.port_ref = value; }
  std::uint16_t Getdlci() const { return stats.dlci; }
  void Setdlci(std::uint16_t value) { stats.dlci = value; }
  std::int32_t Getframe_sent() const { return stats.frame_sent; }
  void Setframe_sent(std::int32_t value) { stats.frame_sent = value; }
  std::int32_t Getframe_recv() const { return stats.frame_recv; }
  void Setframe_recv(std::int32_t value) { stats.frame_recv = value; }
  std::int32_t GetBytes_sent() const { return stats.Bytes_sent; }
  void SetBytes_sent(std::int32_t value) { stats.Bytes_sent = value; }
  std::int32_t GetBytes_recv() const { return stats.Bytes_recv; }
  void SetBytes_recv(std::int32_t value) { stats.Bytes_recv = value; }
  std::int32_t Getdlci_up() const { return stats.dlci_up; }
  void Setdlci_up(std::int32_t value) { stats.dlci_up = value; }
  std::int32_t Getdlci_down() const { return stats.dlci_down; }
  void Setdlci_down(std::int32_t value) { stats.dlci_down = value; }
  std::int32_t Getbecn() const { return stats.becn; }
  void Setbecn(std::int32_t value) { stats.becn = value; }
  std::int32_t Getfecn() const { return stats.fecn; }
  void Setfecn(std::int32_t value) { stats.fecn = value; }
  std::int32_t GetfrCircuitCreationTime() const { return stats.frCircuitCreationTime; }
  void SetfrCircuitCreationTime(std::int32_t value) { stats.frCircuitCreationTime = value; }
  std::int32_t GetfrCircuitLastTimeChange() const { return stats.frCircuitLastTimeChange; }
  void SetfrCircuitLastTimeChange(std::int32_t value) { stats.frCircuitLastTimeChange = value; }
  std::int32_t Getrx_window_overflow() const { return stats.rx_window_overflow; }
  void Setrx_window_overflow(std::int32_t value) { stats.rx_window_overflow = value; }
  std::int32_t Getsegm_flush() const { return stats.segm_flush; }
  void Setsegm_flush(std::int32_t value) { stats.segm_flush = value; }
  std::uint16_t GetfrCircuitCommittedBurst() const { return stats.frCircuitCommittedBurst; }
  void SetfrCircuitCommittedBurst(std::uint16_t value) { stats.frCircuitCommittedBurst = value; }
  std::uint16_t GetfrCircuitExcessBurst() const { return stats.frCircuitExcessBurst; }
  void SetfrCircuitExcessBurst(std::uint16_t value) { stats.frCircuitExcessBurst = value; }
  std::uint16_t GetfrCircuitThroughput() const { return stats.frCircuitThroughput; }
  void SetfrCircuitThroughput(std::uint16_t value) { stats.frCircuitThroughput = value; }
  std::int32_t Gettxnegxid() const { return stats.txnegxid; }
  void Settxnegxid(std::int32_t value) { stats.txnegxid = value; }
  std::int32_t Getrxnegxid() const { return stats.rxnegxid; }
  void Setrxnegxid(std::int32_t value) { stats.rxnegxid = value; }

 private:
  FRBS_STATS stats;
};

static_assert(sizeof(CzxMgmDLCIStat) == sizeof(FRBS_STATS));

#endif
