// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/framerelay.h>

CzxMgmRetVal CzxMgmFrameRelay::Init(CzxMgmPort* port) { return CzxMgmProtocol::Init(port); }
CzxMgmRetVal CzxMgmFrameRelay::GetInfo(CzxMgmFrameRelayInfo&) const { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmFrameRelay::GetDlciStatusList(
    CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>&) const {
  return CzxMgmRetVal(2);
}
