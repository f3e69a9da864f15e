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

// Every operation below returns its outcome as a code (see <zxmgm/codes.h>) and throws nothing
// of its own; only a list that cannot grow ends with the allocator's exception. "A status"
// means a status of the command library passed through as the code.
class ZXMGM_API CzxMgmServer {
 public:
  CzxMgmServer() = default;
  CzxMgmServer(const CzxMgmServer&) = delete;
  CzxMgmServer& operator=(const CzxMgmServer&) = delete;
  ~CzxMgmServer() = default;

  // Sends: nothing when initialised; else command 1 (count, then fetch) and, for each card
  //   record in turn, the card's Init (command 2, then each port's commands 12, 3 and 6).
  // On success: cardList holds one initialised card per record the agent wrote; flag set.
  // On failure: the cards appended up to the one that failed stay; the flag stays clear.
  // Codes: 0 (also at once when initialised); 1; 27; a status of the card list (4 only from
  //   its fetch); the first failing card's code.
  CzxMgmRetVal Init();
  // Sends: command 1 with a 4-byte buffer for the count, then again with 4 + 16 × count bytes.
  //   Works before Init too.
  // On success: one summary per card record the agent wrote (at most the count) appended to
  //   list.
  // On failure: list untouched; no fetch after a failed count or allocation.
  // Codes: 0 (status 4 of the count is success); 1; 27 (no buffer, or a size beyond 32
  //   bits); a status (4 from the fetch included).
  CzxMgmRetVal GetCardInfoList(CList<CzxMgmCardInfo, CzxMgmCardInfo&>& list);
  // Sends: nothing. On success: never. On failure: *router untouched. Codes: always 28.
  CzxMgmRetVal GetRouter(CzxMgmRouter** router);

  // Sends: nothing.
  // On success: *card points at the first card in cardList with the number.
  // On failure: *card untouched.
  // Codes: 0; 17 not initialised; 12 no card has the number (not the agent's busy).
  CzxMgmRetVal GetCard(std::uint32_t cardNum, CzxMgmCard** card);
  // Sends: nothing. On success: *list points at cardList itself. On failure: *list untouched.
  // Codes: 0; 17 not initialised.
  CzxMgmRetVal GetCardList(CList<CzxMgmCard, CzxMgmCard&>** list);

  // Sends: command 15 with count itself as the 4-byte response buffer.
  // On success: count holds the number of traces.
  // On failure: count holds whatever the agent left in it; the library never writes it.
  // Codes: 0 (status 4 is success); 1; a status.
  CzxMgmRetVal GetTraceNumber(std::uint32_t& count);
  // Sends: command 15 for the count, then again with 4 + 40 × count bytes; then the name of
  //   each named record, read with ZxCommMgNameText (64 units, then the whole when longer).
  // On success: one element per trace record the agent wrote (at most the count) appended,
  //   each owning its name under a reference of its own.
  // On failure: list untouched, also when a name cannot be read.
  // Codes: 0; 1; 27 (no buffer for the list or for a long name); a status (4 from the fetch
  //   included).
  CzxMgmRetVal GetTraceList(CList<CzxMgmTraceSpec, CzxMgmTraceSpec&>& list);

  // Sends: command 16 (port update) for every port of every card in turn, then Reset and
  //   Init: the whole discovery again.
  // On success: the tree is rebuilt from what the agent lists now.
  // On failure before the rebuild: the old tree stays; ports updated before the failure stay
  //   updated at the agent. On failure of the rebuild: as Init leaves it.
  // Codes: 0; 17 not initialised; 18 a card not initialised; a port update's code; Init's.
  CzxMgmRetVal UpdateFromCfg();
  // Sends: nothing. Destroys the cards (head first, each with its ports, dialers and service
  //   references) and clears the flag. Codes: always 0.
  CzxMgmRetVal Reset();

  CList<CzxMgmCard, CzxMgmCard&>& GetcardList() { return cardList; }

 private:
  int GetbInit() const { return bInit; }
  void SetbInit(int value) { bInit = value; }

  CList<CzxMgmCard, CzxMgmCard&> cardList;
  int bInit = 0;
};

#endif
