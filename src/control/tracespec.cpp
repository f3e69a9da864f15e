// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/tracespec.h>

CzxMgmTraceSpec::CzxMgmTraceSpec(const CzxMgmTraceSpec& other)
    : CzxMgmTraceRecord(other), strName(other.strName) {}
CzxMgmTraceSpec& CzxMgmTraceSpec::operator=(const CzxMgmTraceSpec&) { return *this; }
void CzxMgmTraceSpec::SetstrName(const char16_t*) {}
