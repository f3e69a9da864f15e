// The frame relay service: its summary, the brief status of its circuits, circuit discovery.
#include <zxmgm/framerelay.h>

#include <algorithm>
#include <array>

#include <zxmgm/commlink.h>

#include "frame/wire.h"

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

CzxMgmRetVal CzxMgmFrameRelay::GetDlciStatusList(
    CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>& list) const {
  CzxMgmRetVal result(0);
  CzxMgmFrameRelayInfo summary;
  result = GetInfo(summary);
  if (!result.GetBool()) return result;

  list.RemoveAll();
  const std::uint32_t count = summary.GetbyDlciCount();
  if (count == 0) return result;

  zxmgm::wire::ResponseBuffer buffer(zxmgm::wire::ListingSize(
      zxmgm::wire::kFrameRelaySummarySize, count, zxmgm::wire::kCircuitRecordSize));
  if (!buffer.ok()) return CzxMgmRetVal(kNoMemory);

  const auto request = zxmgm::wire::EncodePortRequest(GetdwCardNum(), GetdwPortNum());
  std::uint32_t returned = 0;
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdFrameRelay, request.data(),
                                         zxmgm::wire::kPortRequestSize, buffer.data(),
                                         buffer.size(), &returned);
  if (!result.GetBool()) return result;

  // The circuit set may have changed since the summary: the delivered length bounds the walk.
  const std::uint32_t end = std::min(returned, buffer.size());
  for (std::uint32_t offset = zxmgm::wire::kFrameRelaySummarySize;
       offset + zxmgm::wire::kCircuitRecordSize <= end; offset += zxmgm::wire::kCircuitRecordSize) {
    list.AddTail(zxmgm::wire::DecodeCircuitRecord(buffer.data() + offset));
  }
  return result;
}

CzxMgmRetVal CzxMgmFrameRelay::Init(CzxMgmPort* port) {
  if (GetbInit()) return CzxMgmRetVal(0);
  CzxMgmRetVal result(0);
  CzxMgmProtocol::Init(port);

  CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> circuits;
  result = GetDlciStatusList(circuits);
  if (!result.GetBool()) return result;

  // Taken as delivered: a repeated DLCI gives a second circuit.
  for (const CzxMgmDLCIBriefInfo& brief : circuits) {
    CzxMgmFrameRelayCircuit circuit;
    circuit.Init(this, brief.GetwDlciNum());
    dlciList.AddTail(circuit);
  }
  SetbInit(1);
  return result;
}
