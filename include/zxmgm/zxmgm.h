// The whole public interface of the management library.
#ifndef ZXMGM_ZXMGM_H
#define ZXMGM_ZXMGM_H

#include <zxmgm/card.h>
#include <zxmgm/circuit.h>
#include <zxmgm/clist.h>
#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/dialer.h>
#include <zxmgm/dlcistat.h>
#include <zxmgm/framerelay.h>
#include <zxmgm/port.h>
#include <zxmgm/protocol.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>
#include <zxmgm/router.h>
#include <zxmgm/server.h>
#include <zxmgm/smartref.h>
#include <zxmgm/sweep.h>
#include <zxmgm/tracespec.h>
#include <zxmgm/tracetarget.h>
#include <zxmgm/vocabulary.h>
#include <zxmgm/wstring.h>

#endif
