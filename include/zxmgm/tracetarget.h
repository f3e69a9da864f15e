// The base of the nodes that traces run on: ports and frame relay services.
#ifndef ZXMGM_TRACETARGET_H
#define ZXMGM_TRACETARGET_H

#include <zxmgm/export.h>
#include <zxmgm/retval.h>
#include <zxmgm/tracespec.h>

class ZXMGM_API CzxMgmTraceTarget {
 public:
  // Sends: command 13 (add) or 14 (remove) once, with the 40 bytes of *lpTrace and no response
  //   buffer; a busy agent is not asked again.
  // On success or failure: nothing is written.
  // Codes: 0; 1; a status, 12 (busy) included.
  CzxMgmRetVal SendAddTrace(const CzxMgmTraceRecord* lpTrace);
  CzxMgmRetVal SendRemoveTrace(const CzxMgmTraceRecord* lpTrace);
};

#endif
