// The card summary, the port summaries and port discovery.
#include <zxmgm/card.h>

#include <algorithm>
#include <array>

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>

#include "frame/wire.h"

CzxMgmRetVal CzxMgmCard::GetInfo(CzxMgmCardInfo& info) {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodeCardRequest(dwCardNum);
  std::array<std::uint8_t, zxcomm::card_record::kSize> record{};
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdCardInfo, request.data(),
                                         zxcomm::card_request::kSize, record.data(),
                                         zxcomm::card_record::kSize, nullptr);
  // Only the card record is asked for: a short buffer is the normal answer of a card with ports.
  if (result.GetdwCode() == zxmgm::kStatusShortBuffer) result.SetdwCode(0);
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
      zxcomm::card_record::kSize, info.dwPortCount, zxcomm::port_record::kSize));
  if (!buffer.ok()) return CzxMgmRetVal(zxmgm::kCodeNoMemory);

  const auto request = zxmgm::wire::EncodeCardRequest(card.GetdwCardNum());
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdCardInfo, request.data(),
                                         zxcomm::card_request::kSize, buffer.data(), buffer.size(),
                                         nullptr);
  if (!result.GetBool()) return result;

  // Ports may have gone since the first read: only the records the agent wrote are taken.
  const std::uint32_t written = std::min(
      info.dwPortCount, zxmgm::wire::LoadU32(buffer.data() + zxcomm::card_record::kPortCount));
  for (std::uint32_t i = 0; i < written; ++i) {
    visit(buffer.data() + zxcomm::card_record::kSize + i * zxcomm::port_record::kSize);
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
