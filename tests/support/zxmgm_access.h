// Reads and writes the private flag and count accessors of the node classes for tests.
//
// The installed headers name no test class. An explicit instantiation may name private
// members (access is not checked there), so each accessor's member pointer is handed out
// through a friend function of such an instantiation.
#ifndef ZXMGM_TESTS_SUPPORT_ACCESS_H
#define ZXMGM_TESTS_SUPPORT_ACCESS_H

#include <zxmgm/zxmgm.h>

namespace zxmgm_test_access {

// F is the member's function type, e.g. int() const.
template <class C, class F>
using MemberPointer = F C::*;

template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Pointer(Tag) { return Member; }
};

#define ZXMGM_TEST_EXPOSE(TAG, CLASS, MEMBER, TYPE) \
  struct TAG {                                      \
    using type = MemberPointer<CLASS, TYPE>;        \
    friend type Pointer(TAG);                       \
  };                                                \
  template struct Expose<TAG, &CLASS::MEMBER>

ZXMGM_TEST_EXPOSE(RefCountGet, CzxMgmSmartRefed, GetdwRefCount, std::uint32_t() const);
ZXMGM_TEST_EXPOSE(RefCountSet, CzxMgmSmartRefed, SetdwRefCount, void(std::uint32_t));
ZXMGM_TEST_EXPOSE(ServerInitGet, CzxMgmServer, GetbInit, int() const);
ZXMGM_TEST_EXPOSE(ServerInitSet, CzxMgmServer, SetbInit, void(int));
ZXMGM_TEST_EXPOSE(CardInitGet, CzxMgmCard, GetbInit, int() const);
ZXMGM_TEST_EXPOSE(CardInitSet, CzxMgmCard, SetbInit, void(int));
ZXMGM_TEST_EXPOSE(PortInitGet, CzxMgmPort, GetbInit, int() const);
ZXMGM_TEST_EXPOSE(PortInitSet, CzxMgmPort, SetbInit, void(int));
ZXMGM_TEST_EXPOSE(FrameRelayInitGet, CzxMgmFrameRelay, GetbInit, int() const);
ZXMGM_TEST_EXPOSE(FrameRelayInitSet, CzxMgmFrameRelay, SetbInit, void(int));
ZXMGM_TEST_EXPOSE(CircuitPortRef, CzxMgmFrameRelayCircuit, GetPortRefNum,
                  CzxMgmRetVal(std::uint32_t, std::uint16_t&));

#undef ZXMGM_TEST_EXPOSE

}  // namespace zxmgm_test_access

class CzxMgmAccess {
  template <class Tag>
  static typename Tag::type Of() {
    return Pointer(Tag{});
  }

 public:
  static std::uint32_t RefCount(const CzxMgmSmartRefed& o) {
    return (o.*Of<zxmgm_test_access::RefCountGet>())();
  }
  static void SetRefCount(CzxMgmSmartRefed& o, std::uint32_t n) {
    (o.*Of<zxmgm_test_access::RefCountSet>())(n);
  }
  static int Init(const CzxMgmServer& o) { return (o.*Of<zxmgm_test_access::ServerInitGet>())(); }
  static int Init(const CzxMgmCard& o) { return (o.*Of<zxmgm_test_access::CardInitGet>())(); }
  static int Init(const CzxMgmPort& o) { return (o.*Of<zxmgm_test_access::PortInitGet>())(); }
  static int Init(const CzxMgmFrameRelay& o) {
    return (o.*Of<zxmgm_test_access::FrameRelayInitGet>())();
  }
  static void SetInit(CzxMgmServer& o, int v) { (o.*Of<zxmgm_test_access::ServerInitSet>())(v); }
  static void SetInit(CzxMgmCard& o, int v) { (o.*Of<zxmgm_test_access::CardInitSet>())(v); }
  static void SetInit(CzxMgmPort& o, int v) { (o.*Of<zxmgm_test_access::PortInitSet>())(v); }
  static void SetInit(CzxMgmFrameRelay& o, int v) {
    (o.*Of<zxmgm_test_access::FrameRelayInitSet>())(v);
  }
  static CzxMgmRetVal GetPortRefNum(CzxMgmFrameRelayCircuit& c, std::uint32_t dlci,
                                    std::uint16_t& portRef) {
    return (c.*Of<zxmgm_test_access::CircuitPortRef>())(dlci, portRef);
  }
};

#endif
