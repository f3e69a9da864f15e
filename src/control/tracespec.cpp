// Trace records that own their names. The name field holds the reference of the object's own
// text, so a copy never shares text or points at another object's storage.
#include <zxmgm/tracespec.h>

#include <zxmgm/zxcomm.h>

CzxMgmTraceSpec::CzxMgmTraceSpec(const CzxMgmTraceSpec& other) : CzxMgmTraceRecord(other) {
  SetstrName(other.GetlpszName());
}

CzxMgmTraceSpec& CzxMgmTraceSpec::operator=(const CzxMgmTraceSpec& other) {
  if (this == &other) return *this;
  dwCardNum = other.dwCardNum;
  dwPortNum = other.dwPortNum;
  SetstrName(other.GetlpszName());
  dwParam1 = other.dwParam1;
  dwParam2 = other.dwParam2;
  dwParam3 = other.dwParam3;
  dwParam4 = other.dwParam4;
  dwParam5 = other.dwParam5;
  dwParam6 = other.dwParam6;
  dwParam7 = other.dwParam7;
  return *this;
}

void CzxMgmTraceSpec::SetstrName(const char16_t* lpszName) {
  strName = lpszName != nullptr ? lpszName : u"";
  dwNameRef = strName.empty() ? 0 : ZxCommMgNameRef(strName.c_str());
}
