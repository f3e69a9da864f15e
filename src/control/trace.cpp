// Placeholder definitions; replaced as this subsystem is written.
#include <zxmgm/framerelay.h>
#include <zxmgm/port.h>
#include <zxmgm/server.h>
#include <zxmgm/tracetarget.h>

CzxMgmRetVal CzxMgmTraceTarget::SendAddTrace(const CzxMgmTraceRecord*) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmTraceTarget::SendRemoveTrace(const CzxMgmTraceRecord*) {
  return CzxMgmRetVal(2);
}
CzxMgmRetVal CzxMgmPort::AddTrace(CzxMgmTrSpecPort&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmPort::RemoveTrace(CzxMgmTrSpecPort&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmFrameRelay::AddTrace(CzxMgmTrSpecFrameR&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmFrameRelay::RemoveTrace(CzxMgmTrSpecFrameR&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmServer::GetTraceNumber(std::uint32_t&) { return CzxMgmRetVal(2); }
CzxMgmRetVal CzxMgmServer::GetTraceList(CList<CzxMgmTraceSpec, CzxMgmTraceSpec&>&) {
  return CzxMgmRetVal(2);
}
