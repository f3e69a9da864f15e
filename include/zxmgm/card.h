// An adapter card and its ports.
#ifndef ZXMGM_CARD_H
#define ZXMGM_CARD_H

#include <cstdint>

#include <zxmgm/clist.h>
#include <zxmgm/export.h>
#include <zxmgm/port.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>

class CzxMgmServer;

class ZXMGM_API CzxMgmCard {
 public:
  CzxMgmCard() = default;
  CzxMgmCard(const CzxMgmCard&) = delete;
  // Takes the source's number, flag, owner and ports (the ports keep naming the source card).
  const CzxMgmCard& operator=(const CzxMgmCard& other);
  ~CzxMgmCard() = default;

  // Sends: nothing when initialised; else what GetPortInfoList sends, then each port's Init
  //   (commands 12 and 3, and 6 for a frame relay port).
  // On success: number and owner recorded; one port per record the agent wrote appended to
  //   portList, each as its own Init left it (a port that fails stays uninitialised); flag set.
  // On failure: number and owner recorded; no port appended; the flag stays clear.
  // Codes: 0 (also at once when initialised); 1; 27; a status (4 from the second read).
  CzxMgmRetVal Init(CzxMgmServer* server, std::uint32_t cardNum);
  // Sends: command 2 with the 4-byte card request and a 16-byte buffer.
  // On success: info holds the card record.
  // On failure: info untouched.
  // Codes: 0 (status 4, the normal answer of a card with ports, is success); 1; a status.
  CzxMgmRetVal GetInfo(CzxMgmCardInfo& info);
  // Sends: what GetInfo sends, then command 2 again with 16 + 24 × the port count bytes.
  // On success: one summary per port record the agent wrote (at most the count; word 5 is not
  //   taken) appended to list.
  // On failure: list untouched.
  // Codes: 0; 1; 27 (no buffer, or a size beyond 32 bits); a status (4 from the second read).
  CzxMgmRetVal GetPortInfoList(CList<CzxMgmPortInfo, CzxMgmPortInfo&>& list);
  // Sends: nothing when not initialised; else command 16 with card, port 0 and action 7, and an
  //   8-byte buffer whose answer is not read.
  // On success or failure: nothing of the tree changes.
  // Codes: 0; 18 not initialised; 1; a status.
  CzxMgmRetVal ResetCard();

  // Sends: nothing.
  // On success: *port points at the first port in portList with the number.
  // On failure: *port untouched.
  // Codes: 0; 18 not initialised; 13 no port has the number.
  CzxMgmRetVal GetPort(std::uint32_t portNum, CzxMgmPort** port);
  // Sends: nothing. On success: *list points at portList itself. On failure: *list untouched.
  // Codes: 0; 18 not initialised.
  CzxMgmRetVal GetPortList(CList<CzxMgmPort, CzxMgmPort&>** list);

  std::uint32_t GetdwCardNum() const { return dwCardNum; }
  void SetdwCardNum(std::uint32_t value) { dwCardNum = value; }
  const CList<CzxMgmPort, CzxMgmPort&>& GetportList() const { return portList; }
  const CzxMgmServer* GetcardOwner() const { return cardOwner; }
  void SetcardOwner(CzxMgmServer* owner) { cardOwner = owner; }

 private:
  int GetbInit() const { return bInit; }
  void SetbInit(int value) { bInit = value; }

  CList<CzxMgmPort, CzxMgmPort&> portList;
  std::uint32_t dwCardNum = 0;
  int bInit = 0;
  CzxMgmServer* cardOwner = nullptr;
};

#endif
