// The frame relay service: its summary, the brief status of its circuits, circuit discovery.
#include <zxmgm/framerelay.h>

#include <algorithm>
#include <array>

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>

#include "frame/wire.h"
#include "framerelay/circuit_list.h"

CzxMgmRetVal CzxMgmFrameRelay::GetInfo(CzxMgmFrameRelayInfo& info) const {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodePortRequest(GetdwCardNum(), GetdwPortNum());
  std::array<std::uint8_t, zxcomm::fr_summary::kSize> summary{};
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdFrameRelay, request.data(),
                                         zxcomm::port_request::kSize, summary.data(),
                                         zxcomm::fr_summary::kSize, nullptr);
  // Only the head of the circuit list is asked for: a short buffer is the normal answer.
  if (result.GetdwCode() == zxmgm::kStatusShortBuffer) result.SetdwCode(0);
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

  buffer_.emplace(
      wire::ListingSize(zxcomm::fr_summary::kSize, count, zxcomm::circuit_record::kSize));
  if (!buffer_->ok()) return CzxMgmRetVal(zxmgm::kCodeNoMemory);

  const auto request = wire::EncodePortRequest(service.GetdwCardNum(), service.GetdwPortNum());
  std::uint32_t returned = 0;
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdFrameRelay, request.data(),
                                         zxcomm::port_request::kSize, buffer_->data(),
                                         buffer_->size(), &returned);
  if (!result.GetBool()) return result;

  // The circuit set may have changed since the summary: the delivered length bounds the walk,
  // and a trailing part record is not taken.
  const std::uint32_t delivered = std::min(returned, buffer_->size());
  const std::uint32_t records =
      delivered < zxcomm::fr_summary::kSize
          ? 0
          : (delivered - zxcomm::fr_summary::kSize) / zxcomm::circuit_record::kSize;
  begin_ = buffer_->data() + zxcomm::fr_summary::kSize;
  end_ = begin_ + records * zxcomm::circuit_record::kSize;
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
       p += zxcomm::circuit_record::kSize) {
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
       p += zxcomm::circuit_record::kSize) {
    CzxMgmFrameRelayCircuit circuit;
    circuit.Init(this, zxmgm::wire::DecodeCircuitRecord(p).GetwDlciNum());
    dlciList.AddTail(circuit);
  }
  SetbInit(1);
  return result;
}
