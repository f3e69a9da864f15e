// The frame relay service: its summary, the brief status of its circuits, circuit discovery.
#include <zxmgm/framerelay.h>

#include <array>

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>

#include "frame/wire.h"
#include "framerelay/circuit_list.h"

CzxMgmRetVal CzxMgmFrameRelay::GetInfo(CzxMgmFrameRelayInfo& info) const {
  CzxMgmRetVal result(0);
  std::array<std::uint8_t, zxcomm::fr_summary::kSize> summary{};
  result = zxmgm::framerelay::ReadSummary(GetdwCardNum(), GetdwPortNum(), summary);
  if (!result.GetBool()) return result;
  zxmgm::wire::DecodeFrameRelaySummary(summary.data(), info);
  return result;
}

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
    circuit.Init(this, zxmgm::wire::DecodeCircuitRecordDlci(p));
    dlciList.AddTail(circuit);
  }
  SetbInit(1);
  return result;
}
