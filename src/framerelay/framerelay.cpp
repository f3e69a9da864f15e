// The frame relay service: its summary, the brief status of its circuits, circuit discovery.
#include <zxmgm/framerelay.h>

#include <algorithm>
#include <array>

#include <zxmgm/commlink.h>

#include "frame/wire.h"
#include "framerelay/circuit_list.h"

namespace {

constexpr std::uint32_t kNoMemory = 27;
constexpr std::uint32_t kShortBuffer = 4;

}  // namespace

CzxMgmRetVal CzxMgmFrameRelay::GetInfo(CzxMgmFrameRelayInfo& info) const {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodePortRequest(GetdwCardNum(), GetdwPortNum());
  std::array<std::uint8_t, zxmgm::wire::kFrameRelaySummarySize> summary{};
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdFrameRelay, request.data(),
                                         zxmgm::wire::kPortRequestSize, summary.data(),
                                         zxmgm::wire::kFrameRelaySummarySize, nullptr);
  // Only the head of the circuit list is asked for: a short buffer is the normal answer.
  if (result.GetdwCode() == kShortBuffer) result.SetdwCode(0);
  if (!result.GetBool()) return result;
  zxmgm::wire::DecodeFrameRelaySummary(summary.data(), info);
  return result;
}

namespace zxmgm::framerelay {

CzxMgmRetVal CircuitList::Read(const CzxMgmFrameRelay& service) {
  CzxMgmRetVal result(0);
  CzxMgmFrameRelayInfo summary;
  result = service.GetInfo(summary);
  if (!result.GetBool()) return result;
  summaryRead_ = true;
  const std::uint32_t count = summary.GetbyDlciCount();
  if (count == 0) return result;

  buffer_.emplace(wire::ListingSize(wire::kFrameRelaySummarySize, count, wire::kCircuitRecordSize));
  if (!buffer_->ok()) return CzxMgmRetVal(kNoMemory);

  const auto request = wire::EncodePortRequest(service.GetdwCardNum(), service.GetdwPortNum());
  std::uint32_t returned = 0;
  result = CzxMgmCommLink().SendRetrying(kCmdFrameRelay, request.data(), wire::kPortRequestSize,
                                         buffer_->data(), buffer_->size(), &returned);
  if (!result.GetBool()) return result;

  // The circuit set may have changed since the summary: the delivered length bounds the walk,
  // and a trailing part record is not taken.
  const std::uint32_t delivered = std::min(returned, buffer_->size());
  const std::uint32_t records =
      delivered < wire::kFrameRelaySummarySize
          ? 0
          : (delivered - wire::kFrameRelaySummarySize) / wire::kCircuitRecordSize;
  begin_ = buffer_->data() + wire::kFrameRelaySummarySize;
  end_ = begin_ + records * wire::kCircuitRecordSize;
  return result;
}

}  // namespace zxmgm::framerelay

CzxMgmRetVal CzxMgmFrameRelay::GetDlciStatusList(
    CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>& list) const {
  CzxMgmRetVal result(0);
  zxmgm::framerelay::CircuitList circuits;
  result = circuits.Read(*this);
  // Emptied once the summary was read, whatever became of the fetch.
  if (circuits.summaryRead()) list.RemoveAll();
  if (!result.GetBool()) return result;
  for (const std::uint8_t* p = circuits.begin(); p != circuits.end();
       p += zxmgm::wire::kCircuitRecordSize) {
    list.AddTail(zxmgm::wire::DecodeCircuitRecord(p));
  }
  return result;
}

CzxMgmRetVal CzxMgmFrameRelay::Init(CzxMgmPort* port) {
  if (GetbInit()) return CzxMgmRetVal(0);
  CzxMgmRetVal result(0);
  CzxMgmProtocol::Init(port);

  // The circuits come straight from the listing's buffer; taken as delivered: a repeated
  // DLCI gives a second circuit.
  zxmgm::framerelay::CircuitList circuits;
  result = circuits.Read(*this);
  if (!result.GetBool()) return result;
  for (const std::uint8_t* p = circuits.begin(); p != circuits.end();
       p += zxmgm::wire::kCircuitRecordSize) {
    CzxMgmFrameRelayCircuit circuit;
    circuit.Init(this, zxmgm::wire::DecodeCircuitRecord(p).GetwDlciNum());
    dlciList.AddTail(circuit);
  }
  SetbInit(1);
  return result;
}
