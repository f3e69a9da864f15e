// The root of the management tree: the host's cards.
#ifndef ZXMGM_SERVER_H
#define ZXMGM_SERVER_H

#include <cstdint>

#include <zxmgm/card.h>
#include <zxmgm/clist.h>
#include <zxmgm/export.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>
#include <zxmgm/router.h>
#include <zxmgm/tracespec.h>

class ZXMGM_API CzxMgmServer {
 public:
  CzxMgmServer() = default;
  CzxMgmServer(const CzxMgmServer&) = delete;
  CzxMgmServer& operator=(const CzxMgmServer&) = delete;
  ~CzxMgmServer() = default;

  // Discovers the cards, ports and protocol services; code 0 at once when initialised.
  CzxMgmRetVal Init();
  // Appends one summary per card to list; works before Init too.
  CzxMgmRetVal GetCardInfoList(CList<CzxMgmCardInfo, CzxMgmCardInfo&>& list);
  // Routers are not offered: always code 28, router untouched.
  CzxMgmRetVal GetRouter(CzxMgmRouter** router);

  // The first card with the number; code 17 when not initialised, 12 when none has it.
  CzxMgmRetVal GetCard(std::uint32_t cardNum, CzxMgmCard** card);
  CzxMgmRetVal GetCardList(CList<CzxMgmCard, CzxMgmCard&>** list);

  // The agent writes the number of traces straight into count.
  CzxMgmRetVal GetTraceNumber(std::uint32_t& count);
  // Appends one element per trace to list.
  CzxMgmRetVal GetTraceList(CList<CzxMgmTraceSpec, CzxMgmTraceSpec&>& list);

  // Has the agent update every port, then rebuilds the tree.
  CzxMgmRetVal UpdateFromCfg();
  // Destroys the tree and clears the flag; always code 0.
  CzxMgmRetVal Reset();

  CList<CzxMgmCard, CzxMgmCard&>& GetcardList() { return cardList; }

 private:
  int GetbInit() const { return bInit; }
  void SetbInit(int value) { bInit = value; }

  CList<CzxMgmCard, CzxMgmCard&> cardList;
  int bInit = 0;
};

#endif
