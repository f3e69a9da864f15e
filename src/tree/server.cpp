// Server discovery and the card summaries.
#include <zxmgm/server.h>

#include <algorithm>
#include <array>

#include <zxmgm/commlink.h>

#include "frame/wire.h"

namespace {

constexpr std::uint32_t kNoMemory = 27;
constexpr std::uint32_t kShortBuffer = 4;
constexpr std::uint32_t kNoRouter = 28;

}  // namespace

CzxMgmRetVal CzxMgmServer::GetCardInfoList(CList<CzxMgmCardInfo, CzxMgmCardInfo&>& list) {
  CzxMgmRetVal result(0);
  std::array<std::uint8_t, zxmgm::wire::kCountSize> head{};
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdCardList, nullptr, 0, head.data(),
                                         zxmgm::wire::kCountSize, nullptr);
  // Only the count is asked for: a short buffer is the normal answer when there are cards.
  if (result.GetdwCode() == kShortBuffer) result.SetdwCode(0);
  if (!result.GetBool()) return result;

  // A count whose answer size does not fit 32 bits is a buffer that cannot be had.
  const std::uint32_t count = zxmgm::wire::LoadU32(head.data());
  zxmgm::wire::ResponseBuffer buffer(
      zxmgm::wire::ListingSize(zxmgm::wire::kCountSize, count, zxmgm::wire::kCardRecordSize));
  if (!buffer.ok()) return CzxMgmRetVal(kNoMemory);

  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdCardList, nullptr, 0, buffer.data(),
                                         buffer.size(), nullptr);
  if (!result.GetBool()) return result;

  // Cards may have gone since the count: only the records the agent wrote are taken.
  const std::uint32_t written = std::min(count, zxmgm::wire::LoadU32(buffer.data()));
  for (std::uint32_t i = 0; i < written; ++i) {
    list.AddTail(zxmgm::wire::DecodeCardRecord(buffer.data() + zxmgm::wire::kCountSize +
                                               i * zxmgm::wire::kCardRecordSize));
  }
  return result;
}

CzxMgmRetVal CzxMgmServer::Init() {
  if (GetbInit()) return CzxMgmRetVal(0);
  CzxMgmRetVal result(0);
  CList<CzxMgmCardInfo, CzxMgmCardInfo&> cards;
  result = GetCardInfoList(cards);
  if (!result.GetBool()) return result;

  // Each card is initialised where the list keeps it, so its ports name that element. Cards
  // appended before a failure stay.
  for (const CzxMgmCardInfo& info : cards) {
    cardList.AddTail(CzxMgmCard());
    result = cardList.GetTail().Init(this, info.dwCardNum);
    if (!result.GetBool()) return result;
  }
  SetbInit(1);
  return result;
}

CzxMgmRetVal CzxMgmServer::GetRouter(CzxMgmRouter**) { return CzxMgmRetVal(kNoRouter); }
