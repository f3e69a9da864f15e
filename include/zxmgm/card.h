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

  // Records the number and owner and discovers the ports; code 0 at once when initialised.
  CzxMgmRetVal Init(CzxMgmServer* server, std::uint32_t cardNum);
  // The card summary (command 2); a short-buffer answer counts as success.
  CzxMgmRetVal GetInfo(CzxMgmCardInfo& info);
  // Appends one summary per port of the card to list.
  CzxMgmRetVal GetPortInfoList(CList<CzxMgmPortInfo, CzxMgmPortInfo&>& list);
  // Has the agent reset the card (command 16); code 18 when not initialised.
  CzxMgmRetVal ResetCard();

  // The first port with the number; code 18 when not initialised, 13 when none has it.
  CzxMgmRetVal GetPort(std::uint32_t portNum, CzxMgmPort** port);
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
