// The circuit's brief status and statistics. The agent keys the statistics by the port
// reference number, which only the service's current status list tells, so every query lists.
#include <zxmgm/circuit.h>

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/framerelay.h>
#include <array>

#include "frame/wire.h"
#include "framerelay/circuit_list.h"

namespace {

// Lists the service's circuits and copies the first record of dlci into found; code 14 over
// the listing's result when the agent no longer lists it. found is written on success only.
CzxMgmRetVal FindBrief(const CzxMgmFrameRelay& service, std::uint32_t dlci,
                       CzxMgmDLCIBriefInfo& found) {
  CzxMgmRetVal result(0);
  // Searched in the listing's buffer: the query needs one record, not a list of them.
  zxmgm::framerelay::CircuitList circuits;
  result = circuits.Read(service);
  if (!result.GetBool()) return result;
  for (const std::uint8_t* p = circuits.begin(); p != circuits.end();
       p += zxcomm::circuit_record::kSize) {
    // Records carry 16-bit DLCIs: a larger number matches none. Only the number is read
    // until it matches: the walk is the whole cost of a query on a long list.
    if (static_cast<std::uint32_t>(zxmgm::wire::DecodeCircuitRecordDlci(p)) == dlci) {
      found = zxmgm::wire::DecodeCircuitRecord(p);
      return result;
    }
  }
  result.SetdwCode(zxmgm::kCodeNoSuchDlci);
  return result;
}

}  // namespace

CzxMgmRetVal CzxMgmFrameRelayCircuit::GetCircuitStatus(CzxMgmDLCIBriefInfo& info) {
  // Without a service there is nothing to list.
  if (frCircuitOwner == nullptr) return CzxMgmRetVal(zxmgm::kCodeFrameRelayNotInit);
  return FindBrief(*frCircuitOwner, dwDlciNum, info);
}

CzxMgmRetVal CzxMgmFrameRelayCircuit::GetPortRefNum(std::uint32_t dlci, std::uint16_t& portRef) {
  if (frCircuitOwner == nullptr) return CzxMgmRetVal(zxmgm::kCodeFrameRelayNotInit);
  CzxMgmRetVal result(0);
  CzxMgmDLCIBriefInfo brief;
  result = FindBrief(*frCircuitOwner, dlci, brief);
  if (!result.GetBool()) return result;
  portRef = brief.GetwPortRefNum();
  return result;
}

CzxMgmRetVal CzxMgmFrameRelayCircuit::GetCircuitEntry(CzxMgmDLCIStat& stat) {
  CzxMgmRetVal result(0);
  std::uint16_t portRef = 0;
  result = GetPortRefNum(dwDlciNum, portRef);
  if (!result.GetBool()) return result;

  const auto request = zxmgm::wire::EncodeCircuitEntryRequest(dwCardNum, dwPortNum, portRef);
  std::array<std::uint8_t, zxcomm::circuit_stat::kSize> response{};
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdCircuitStat, request.data(),
                                         zxcomm::circuit_request::kSize, response.data(),
                                         zxcomm::circuit_stat::kSize, nullptr);
  if (!result.GetBool()) return result;
  zxmgm::wire::DecodeCircuitStat(response.data(), stat);
  return result;
}
