// The statistics record: 72 bytes kept as the agent sent them, each accessor on its own bytes.
#include <zxmgm/dlcistat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>

#include "bytes.h"

namespace {

using zxtest::Bytes;
using zxtest::BytesOf;

// One accessor pair, with the offset and width of its field in the agent's record.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t width;
  bool isSigned;
  std::function<void(CzxMgmDLCIStat&, std::uint32_t)> set;
  std::function<std::int64_t(const CzxMgmDLCIStat&)> get;
};

template <class T>
Field Make(const char* name, std::size_t offset, T (CzxMgmDLCIStat::*get)() const,
           void (CzxMgmDLCIStat::*set)(T)) {
  return Field{name,
               offset,
               sizeof(T),
               std::is_signed_v<T>,
               [set](CzxMgmDLCIStat& s, std::uint32_t v) { (s.*set)(static_cast<T>(v)); },
               [get](const CzxMgmDLCIStat& s) -> std::int64_t { return (s.*get)(); }};
}

using S = CzxMgmDLCIStat;
const Field kFields[] = {
    Make("unit", 0, &S::Getunit, &S::Setunit),
    Make("port_ref", 2, &S::Getport_ref, &S::Setport_ref),
    Make("dlci", 4, &S::Getdlci, &S::Setdlci),
    Make("frame_sent", 8, &S::Getframe_sent, &S::Setframe_sent),
    Make("frame_recv", 12, &S::Getframe_recv, &S::Setframe_recv),
    Make("Bytes_sent", 16, &S::GetBytes_sent, &S::SetBytes_sent),
    Make("Bytes_recv", 20, &S::GetBytes_recv, &S::SetBytes_recv),
    Make("dlci_up", 24, &S::Getdlci_up, &S::Setdlci_up),
    Make("dlci_down", 28, &S::Getdlci_down, &S::Setdlci_down),
    Make("becn", 32, &S::Getbecn, &S::Setbecn),
    Make("fecn", 36, &S::Getfecn, &S::Setfecn),
    Make("frCircuitCreationTime", 40, &S::GetfrCircuitCreationTime, &S::SetfrCircuitCreationTime),
    Make("frCircuitLastTimeChange", 44, &S::GetfrCircuitLastTimeChange,
         &S::SetfrCircuitLastTimeChange),
    Make("rx_window_overflow", 48, &S::Getrx_window_overflow, &S::Setrx_window_overflow),
    Make("segm_flush", 52, &S::Getsegm_flush, &S::Setsegm_flush),
    Make("frCircuitCommittedBurst", 56, &S::GetfrCircuitCommittedBurst,
         &S::SetfrCircuitCommittedBurst),
    Make("frCircuitExcessBurst", 58, &S::GetfrCircuitExcessBurst, &S::SetfrCircuitExcessBurst),
    Make("frCircuitThroughput", 60, &S::GetfrCircuitThroughput, &S::SetfrCircuitThroughput),
    Make("txnegxid", 64, &S::Gettxnegxid, &S::Settxnegxid),
    Make("rxnegxid", 68, &S::Getrxnegxid, &S::Setrxnegxid),
};

// A record whose every byte, padding included, differs from its neighbours.
Bytes Pattern() {
  Bytes b(72);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x40 + i);
  return b;
}

FRBS_STATS StatsOf(const Bytes& b) {
  FRBS_STATS s;
  std::memcpy(&s, b.data(), sizeof s);
  return s;
}

void PutLe(Bytes& b, std::size_t offset, std::size_t width, std::uint32_t v) {
  for (std::size_t i = 0; i < width; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(DlciStatTest, DefaultRecordIsAllZero) {
  const CzxMgmDLCIStat stat;
  EXPECT_EQ(BytesOf(stat), Bytes(72, 0));
  for (const Field& f : kFields) EXPECT_EQ(f.get(stat), 0) << f.name;
}

TEST(DlciStatTest, EachAccessorReadsAndWritesOnlyItsOwnBytes) {
  // Top bit set: a counter reads back negative, a 16-bit field as its full unsigned value.
  const std::uint32_t kTopBit32 = 0x80000001u;
  const std::uint32_t kMax16 = 0xFFFFu;
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    const std::uint32_t value = f.width == 4 ? kTopBit32 : kMax16;
    Bytes delivered = Pattern();
    PutLe(delivered, f.offset, f.width, value);
    const CzxMgmDLCIStat read(StatsOf(delivered));
    EXPECT_EQ(f.get(read), f.isSigned ? -2147483647 : 65535);

    CzxMgmDLCIStat written(StatsOf(Pattern()));
    f.set(written, value);
    EXPECT_EQ(BytesOf(written), delivered);
  }
}

TEST(DlciStatTest, ConstructionAndAssignmentCopyAll72Bytes) {
  const FRBS_STATS stats = StatsOf(Pattern());
  const CzxMgmDLCIStat constructed(stats);
  CzxMgmDLCIStat assigned;
  assigned = stats;
  EXPECT_EQ(BytesOf(constructed), Pattern());
  EXPECT_EQ(BytesOf(assigned), Pattern());

  CzxMgmDLCIStat copied;
  copied = constructed;
  EXPECT_EQ(BytesOf(copied), Pattern());
  EXPECT_EQ(BytesOf(CzxMgmDLCIStat(constructed)), Pattern());
}

TEST(DlciStatTest, AssigningItsOwnStorageChangesNothing) {
  CzxMgmDLCIStat stat(StatsOf(Pattern()));
  const FRBS_STATS* volatile own = &stat.GetStats();
  const CzxMgmDLCIStat& back = (stat = *own);
  EXPECT_EQ(&back, &stat);
  EXPECT_EQ(BytesOf(stat), Pattern());
  zxtest::SelfAssign(stat);
  EXPECT_EQ(BytesOf(stat), Pattern());
}

}  // namespace
