// The result value's members that belong to the sibling library: construction from a code,
// destruction and GetBool.
#include <zxmgm/retval.h>

CzxMgmRetVal::CzxMgmRetVal(std::uint32_t code) : dwCode(code), hResult(zxmgm::MakehResult(code)) {}

CzxMgmRetVal::~CzxMgmRetVal() = default;

int CzxMgmRetVal::GetBool() const { return dwCode == 0 ? 1 : 0; }
