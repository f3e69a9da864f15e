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

  // Sends: nothing when initialised; else what GetInfo sends, and for a frame relay port what
  //   the service's Init sends (command 6).
  // On success: numbers, owner and the dialer's owner recorded; a service of the summary's
  //   protocol type held (0 and 200 plain, 1 frame relay); flag set. A frame relay service
  //   whose own Init failed is held too, the port initialised, and that failure returned.
  // On failure: numbers, owner and the dialer's owner recorded; no service; the flag stays
  //   clear, so a later Init tries again.
  // Codes: 0 (also at once when initialised); 1; the summary's status; 27 no memory for the
  //   service and 32 another protocol type (both over the summary read's result, hResult
  //   kept); the frame relay service's Init code.
  CzxMgmRetVal Init(CzxMgmCard* card, std::uint32_t portNum);
  // Sends: command 12 (dialer summary, 8 bytes), then command 3 (port summary, 24 bytes), both
  //   with the 8-byte port request.
  // On success: info holds the six words, but only when command 12 also succeeded and word 1
  //   of the summary is nonzero; otherwise info is untouched: callers pre-fill.
  // On failure: info untouched.
  // Codes: command 3's: 0; 1; a status (4 included). Command 12's result is never returned.
  CzxMgmRetVal GetInfo(CzxMgmPortInfo& info);
  // Sends: command 4 with the 8-byte port request and a 44-byte buffer.
  // On success: stat holds words 0-7, 9 and 10; dwStat8 keeps the caller's value.
  // On failure: stat untouched.
  // Codes: 0; 1; a status (4 included).
  CzxMgmRetVal GetStat(CzxMgmPortStat& stat);

  // Writes the port's card and port numbers into spec, whatever comes after.
  // Sends: command 13 (add) or 14 (remove) once, with the 40-byte record of spec (bytes 8-39 as
  //   the caller set them) and no response buffer; a busy agent is not asked again.
  // On success or failure: nothing else is written.
  // Codes: 0; 1; a status, 12 (busy) included.
  CzxMgmRetVal AddTrace(CzxMgmTrSpecPort& spec);
  CzxMgmRetVal RemoveTrace(CzxMgmTrSpecPort& spec);
  // Sends: command 16 with card, port and action 7, and a 4-byte buffer whose answer is not
  //   read: the agent updates the port from its stored configuration.
  // On success or failure: nothing of the port is read again; the tree changes only when the
  //   server rebuilds it.
  // Codes: 0; 1; a status.
  CzxMgmRetVal UpdateFromCfg();

  // Sends: nothing.
  // On success: *protocol is the held service, not counted.
  // On failure: code 19 leaves *protocol untouched; code 16 writes null into it.
  // Codes: 0; 19 not initialised; 16 initialised without a service.
  CzxMgmRetVal GetProtocol(CzxMgmProtocol** protocol);
  // Sends: nothing. Writes the address of the port's own dialer into *dialer, also before
  //   Init. Codes: always 0.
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
