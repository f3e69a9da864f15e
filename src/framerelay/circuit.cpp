// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/circuit.h>

CzxMgmRetVal CzxMgmFrameRelayCircuit::GetCircuitStatus(CzxMgmDLCIBriefInfo&) {
  return CzxMgmRetVal(2);
}
CzxMgmRetVal CzxMgmFrameRelayCircuit::GetCircuitEntry(CzxMgmDLCIStat&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmFrameRelayCircuit::GetPortRefNum(std::uint32_t, std::uint16_t&) {
  return CzxMgmRetVal(2);
}
