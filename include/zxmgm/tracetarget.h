// The base of the nodes that traces run on: ports and frame relay services.
#ifndef ZXMGM_TRACETARGET_H
#define ZXMGM_TRACETARGET_H

#include <zxmgm/export.h>
#include <zxmgm/retval.h>
#include <zxmgm/tracespec.h>

class ZXMGM_API CzxMgmTraceTarget {
 public:
  // Send the 40-byte record once (command 13 or 14); a busy answer comes back as code 12.
  CzxMgmRetVal SendAddTrace(const CzxMgmTraceRecord* lpTrace);
  CzxMgmRetVal SendRemoveTrace(const CzxMgmTraceRecord* lpTrace);
};

#endif
