#include <zxmgm/smartref.h>

CzxMgmSmartRefed::~CzxMgmSmartRefed() = default;

void CzxMgmSmartRefed::AddRef() { ++dwRefCount; }

void CzxMgmSmartRefed::RemoveRef() {
  if (--dwRefCount == 0) delete this;
}
