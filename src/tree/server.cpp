// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/server.h>

CzxMgmRetVal CzxMgmServer::Init() { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmServer::GetCardInfoList(CList<CzxMgmCardInfo, CzxMgmCardInfo&>&) {
  return CzxMgmRetVal(2);
}
CzxMgmRetVal CzxMgmServer::GetRouter(CzxMgmRouter**) { return CzxMgmRetVal(28); }
