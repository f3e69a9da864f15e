// Placeholder until circuit discovery lands.
#include <zxmgm/framerelay.h>

CzxMgmRetVal CzxMgmFrameRelay::Init(CzxMgmPort* port) { return CzxMgmProtocol::Init(port); }
