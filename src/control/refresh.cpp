// Port update from the stored configuration, card reset, and the server's rebuild and reset.
#include <zxmgm/card.h>
#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/port.h>
#include <zxmgm/server.h>
#include <array>

#include "frame/wire.h"

CzxMgmRetVal CzxMgmCard::ResetCard() {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodeCardNotInit);
  // Port number 0 asks for the whole card; the answer is not read.
  const auto request = zxmgm::wire::EncodeRefreshRequest(dwCardNum, 0);
  std::array<std::uint8_t, zxcomm::card_reset_answer::kSize> response{};
  return CzxMgmCommLink().SendRetrying(zxcomm::kCmdRefresh, request.data(),
                                       zxcomm::refresh_request::kSize, response.data(),
                                       zxcomm::card_reset_answer::kSize, nullptr);
}

CzxMgmRetVal CzxMgmPort::UpdateFromCfg() {
  // The answer is not read, and nothing of the port is re-read: the tree changes only when the
  // server rebuilds it.
  const auto request = zxmgm::wire::EncodeRefreshRequest(dwCardNum, dwPortNum);
  std::array<std::uint8_t, zxcomm::port_update_answer::kSize> response{};
  return CzxMgmCommLink().SendRetrying(zxcomm::kCmdRefresh, request.data(),
                                       zxcomm::refresh_request::kSize, response.data(),
                                       zxcomm::port_update_answer::kSize, nullptr);
}

CzxMgmRetVal CzxMgmServer::UpdateFromCfg() {
  CzxMgmRetVal result(0);
  CList<CzxMgmCard, CzxMgmCard&>* cards = nullptr;
  result = GetCardList(&cards);
  if (!result.GetBool()) return result;

  // The first failure keeps the old tree; ports updated before it stay updated at the agent.
  for (CzxMgmCard& card : *cards) {
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    result = card.GetPortList(&ports);
    if (!result.GetBool()) return result;
    for (CzxMgmPort& port : *ports) {
      result = port.UpdateFromCfg();
      if (!result.GetBool()) return result;
    }
  }

  Reset();
  return Init();
}

CzxMgmRetVal CzxMgmServer::Reset() {
  // Destroys the cards head first; each takes its ports, dialers and service references along.
  cardList.RemoveAll();
  SetbInit(0);
  return CzxMgmRetVal(0);
}
