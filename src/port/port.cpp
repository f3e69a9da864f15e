// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/port.h>

CzxMgmRetVal CzxMgmPort::Init(CzxMgmCard*, std::uint32_t) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmPort::GetInfo(CzxMgmPortInfo&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmPort::GetStat(CzxMgmPortStat&) { return CzxMgmRetVal(2); }
