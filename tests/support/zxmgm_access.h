// Reads and writes the private flag and count accessors of the node classes for tests.
#ifndef ZXMGM_TESTS_SUPPORT_ACCESS_H
#define ZXMGM_TESTS_SUPPORT_ACCESS_H

#include <zxmgm/zxmgm.h>

class CzxMgmAccess {
 public:
  static std::uint32_t RefCount(const CzxMgmSmartRefed& o) { return o.GetdwRefCount(); }
  static void SetRefCount(CzxMgmSmartRefed& o, std::uint32_t n) { o.SetdwRefCount(n); }
  static int Init(const CzxMgmServer& o) { return o.GetbInit(); }
  static int Init(const CzxMgmCard& o) { return o.GetbInit(); }
  static int Init(const CzxMgmPort& o) { return o.GetbInit(); }
  static int Init(const CzxMgmFrameRelay& o) { return o.GetbInit(); }
  static void SetInit(CzxMgmServer& o, int v) { o.SetbInit(v); }
  static void SetInit(CzxMgmCard& o, int v) { o.SetbInit(v); }
  static void SetInit(CzxMgmPort& o, int v) { o.SetbInit(v); }
  static void SetInit(CzxMgmFrameRelay& o, int v) { o.SetbInit(v); }
  static CzxMgmRetVal GetPortRefNum(CzxMgmFrameRelayCircuit& c, std::uint32_t dlci,
                                    std::uint16_t& portRef) {
    return c.GetPortRefNum(dlci, portRef);
  }
};

#endif
