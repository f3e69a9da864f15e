// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/dialer.h>

CzxMgmRetVal CzxMgmDialer::GetInfo(CzxMgmDialerInfo&) { return CzxMgmRetVal(2); }
