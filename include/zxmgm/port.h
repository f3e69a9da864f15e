// A line port of a card.
#ifndef ZXMGM_PORT_H
#define ZXMGM_PORT_H

#include <cstdint>

#include <zxmgm/dialer.h>
#include <zxmgm/export.h>
#include <zxmgm/protocol.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>
#include <zxmgm/smartref.h>
#include <zxmgm/tracespec.h>
#include <zxmgm/tracetarget.h>

class CzxMgmCard;

class ZXMGM_API CzxMgmPort : public CzxMgmTraceTarget {
 public:
  CzxMgmPort() = default;
  CzxMgmPort(const CzxMgmPort& other);
  // Shares the source's service; the dialer names this port; the owner stays the source's.
  const CzxMgmPort& operator=(const CzxMgmPort& other);
  ~CzxMgmPort() = default;

  // Records the numbers and owner, reads the summary and creates the protocol service it
  // names; code 0 at once when initialised.
  CzxMgmRetVal Init(CzxMgmCard* card, std::uint32_t portNum);
  // The port summary (commands 12 and 3). Can succeed without writing info: callers pre-fill.
  CzxMgmRetVal GetInfo(CzxMgmPortInfo& info);
  // The port statistics (command 4); dwStat8 keeps the caller's value.
  CzxMgmRetVal GetStat(CzxMgmPortStat& stat);

  CzxMgmRetVal AddTrace(CzxMgmTrSpecPort& spec);
  CzxMgmRetVal RemoveTrace(CzxMgmTrSpecPort& spec);
  // Has the agent update the port from its stored configuration (command 16).
  CzxMgmRetVal UpdateFromCfg();

  // The held service, not counted: code 19 when not initialised; null and code 16 without one.
  CzxMgmRetVal GetProtocol(CzxMgmProtocol** protocol);
  // The port's own dialer; always code 0.
  CzxMgmRetVal GetDialer(CzxMgmDialer** dialer);

  std::uint32_t GetdwCardNum() const { return dwCardNum; }
  void SetdwCardNum(std::uint32_t value) { dwCardNum = value; }
  std::uint32_t GetdwPortNum() const { return dwPortNum; }
  void SetdwPortNum(std::uint32_t value) { dwPortNum = value; }
  const CzxMgmCard* GetportOwner() const { return portOwner; }
  void SetportOwner(CzxMgmCard* owner) { portOwner = owner; }
  CzxMgmDialer Getdialer() const { return dialer; }
  void Setdialer(CzxMgmDialer value) { dialer = value; }
  CzxMgmSmartRef<CzxMgmProtocol> GetsmartProtocolRef() const { return smartProtocolRef; }
  void SetsmartProtocolRef(CzxMgmSmartRef<CzxMgmProtocol> ref) { smartProtocolRef = ref; }

 private:
  int GetbInit() const { return bInit; }
  void SetbInit(int value) { bInit = value; }

  std::uint32_t dwCardNum = 0;
  std::uint32_t dwPortNum = 0;
  int bInit = 0;
  CzxMgmCard* portOwner = nullptr;
  // Declared before the service reference: the reference is released first, then the dialer.
  CzxMgmDialer dialer;
  CzxMgmSmartRef<CzxMgmProtocol> smartProtocolRef;
};

#endif
