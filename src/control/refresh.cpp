// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/card.h>
#include <zxmgm/port.h>
#include <zxmgm/server.h>

CzxMgmRetVal CzxMgmCard::ResetCard() { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmPort::UpdateFromCfg() { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmServer::UpdateFromCfg() { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmServer::Reset() { return CzxMgmRetVal(0); }
