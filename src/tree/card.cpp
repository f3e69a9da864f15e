// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/card.h>

CzxMgmRetVal CzxMgmCard::Init(CzxMgmServer*, std::uint32_t) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmCard::GetInfo(CzxMgmCardInfo&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmCard::GetPortInfoList(CList<CzxMgmPortInfo, CzxMgmPortInfo&>&) {
  return CzxMgmRetVal(2);
}
