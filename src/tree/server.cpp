// Server discovery and the card summaries.
#include <zxmgm/server.h>

#include <algorithm>
#include <array>

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>

#include "frame/wire.h"

namespace {

// The two reads of GetCardInfoList; visit gets each card record the agent wrote, in order,
// once both reads succeeded, and stops the walk by returning false. Discovery visits the
// records where they lie instead of gathering summaries first.
template <class Visit>
CzxMgmRetVal ForEachCardRecord(Visit visit) {
  CzxMgmRetVal result(0);
  std::array<std::uint8_t, zxcomm::count_head::kSize> head{};
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdCardList, nullptr, 0, head.data(),
                                         zxcomm::count_head::kSize, nullptr);
  // Only the count is asked for: a short buffer is the normal answer when there are cards.
  if (result.GetdwCode() == zxmgm::kStatusShortBuffer) result.SetdwCode(0);
  if (!result.GetBool()) return result;

  // A count whose answer size does not fit 32 bits is a buffer that cannot be had.
  const std::uint32_t count = zxmgm::wire::LoadU32(head.data());
  zxmgm::wire::ResponseBuffer buffer(
      zxmgm::wire::ListingSize(zxcomm::count_head::kSize, count, zxcomm::card_record::kSize));
  if (!buffer.ok()) return CzxMgmRetVal(zxmgm::kCodeNoMemory);

  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdCardList, nullptr, 0, buffer.data(),
                                         buffer.size(), nullptr);
  if (!result.GetBool()) return result;

  // Cards may have gone since the count: only the records the agent wrote are taken.
  const std::uint32_t written = std::min(count, zxmgm::wire::LoadU32(buffer.data()));
  for (std::uint32_t i = 0; i < written; ++i) {
    if (!visit(buffer.data() + zxcomm::count_head::kSize + i * zxcomm::card_record::kSize)) break;
  }
  return result;
}

}  // namespace

CzxMgmRetVal CzxMgmServer::GetCardInfoList(CList<CzxMgmCardInfo, CzxMgmCardInfo&>& list) {
  return ForEachCardRecord([&list](const std::uint8_t* record) {
    list.AddTail(zxmgm::wire::DecodeCardRecord(record));
    return true;
  });
}

CzxMgmRetVal CzxMgmServer::Init() {
  if (GetbInit()) return CzxMgmRetVal(0);
  // Each card is initialised where the list keeps it, so its ports name that element. Cards
  // appended before a failure stay, and the walk stops at the first card that fails.
  bool anyCard = false;
  CzxMgmRetVal cardResult(0);
  CzxMgmRetVal result = ForEachCardRecord([&](const std::uint8_t* record) {
    anyCard = true;
    cardList.AddTail(CzxMgmCard());
    cardResult = cardList.GetTail().Init(this, zxmgm::wire::DecodeCardRecord(record).dwCardNum);
    return cardResult.GetBool() != 0;
  });
  if (!result.GetBool()) return result;
  if (anyCard) result = cardResult;
  if (!result.GetBool()) return result;
  SetbInit(1);
  return result;
}

CzxMgmRetVal CzxMgmServer::GetRouter(CzxMgmRouter**) { return CzxMgmRetVal(zxmgm::kCodeNoRouter); }
