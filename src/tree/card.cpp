// The card summary, the port summaries and port discovery.
#include <zxmgm/card.h>

#include <algorithm>
#include <array>

#include <zxmgm/commlink.h>

#include "frame/wire.h"

namespace {

constexpr std::uint32_t kNoMemory = 27;
constexpr std::uint32_t kShortBuffer = 4;

}  // namespace

CzxMgmRetVal CzxMgmCard::GetInfo(CzxMgmCardInfo& info) {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodeCardRequest(dwCardNum);
  std::array<std::uint8_t, zxmgm::wire::kCardRecordSize> record{};
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdCardInfo, request.data(),
                                         zxmgm::wire::kCardRequestSize, record.data(),
                                         zxmgm::wire::kCardRecordSize, nullptr);
  // Only the card record is asked for: a short buffer is the normal answer of a card with ports.
  if (result.GetdwCode() == kShortBuffer) result.SetdwCode(0);
  if (!result.GetBool()) return result;
  info = zxmgm::wire::DecodeCardRecord(record.data());
  return result;
}

namespace {

// The two reads of GetPortInfoList; visit gets each port record the agent wrote, in order,
// once both reads succeeded. Discovery visits the records where they lie instead of gathering
// summaries first.
template <class Visit>
CzxMgmRetVal ForEachPortRecord(CzxMgmCard& card, Visit visit) {
  CzxMgmRetVal result(0);
  CzxMgmCardInfo info;
  result = card.GetInfo(info);
  if (!result.GetBool()) return result;

  // A port count whose answer size does not fit 32 bits is a buffer that cannot be had.
  zxmgm::wire::ResponseBuffer buffer(zxmgm::wire::ListingSize(
      zxmgm::wire::kCardRecordSize, info.dwPortCount, zxmgm::wire::kPortRecordSize));
  if (!buffer.ok()) return CzxMgmRetVal(kNoMemory);

  const auto request = zxmgm::wire::EncodeCardRequest(card.GetdwCardNum());
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdCardInfo, request.data(),
                                         zxmgm::wire::kCardRequestSize, buffer.data(),
                                         buffer.size(), nullptr);
  if (!result.GetBool()) return result;

  // Ports may have gone since the first read: only the records the agent wrote are taken.
  const std::uint32_t written = std::min(
      info.dwPortCount, zxmgm::wire::LoadU32(buffer.data() + zxmgm::wire::kCardRecordPortCount));
  for (std::uint32_t i = 0; i < written; ++i) {
    visit(buffer.data() + zxmgm::wire::kCardRecordSize + i * zxmgm::wire::kPortRecordSize);
  }
  return result;
}

}  // namespace

CzxMgmRetVal CzxMgmCard::GetPortInfoList(CList<CzxMgmPortInfo, CzxMgmPortInfo&>& list) {
  return ForEachPortRecord(*this, [&list](const std::uint8_t* record) {
    list.AddTail(zxmgm::wire::DecodePortRecord(record));
  });
}

CzxMgmRetVal CzxMgmCard::Init(CzxMgmServer* server, std::uint32_t cardNum) {
  if (GetbInit()) return CzxMgmRetVal(0);
  CzxMgmRetVal result(0);
  dwCardNum = cardNum;
  cardOwner = server;

  // Each port is initialised where the list keeps it, so its dialer and service name that
  // element; a port that fails stays as its Init left it.
  result = ForEachPortRecord(*this, [this](const std::uint8_t* record) {
    portList.AddTail(CzxMgmPort());
    portList.GetTail().Init(this, zxmgm::wire::DecodePortRecord(record).dwPortNum);
  });
  if (!result.GetBool()) return result;
  SetbInit(1);
  return result;
}
