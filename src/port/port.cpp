// Port discovery with the choice of protocol service, the port summary and statistics.
#include <zxmgm/port.h>

#include <array>
#include <memory>
#include <new>

#include <zxmgm/card.h>
#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/framerelay.h>

#include "frame/wire.h"

CzxMgmRetVal CzxMgmPort::Init(CzxMgmCard* card, std::uint32_t portNum) {
  if (GetbInit()) return CzxMgmRetVal(0);
  CzxMgmRetVal result(0);
  dwPortNum = portNum;
  dwCardNum = card != nullptr ? card->GetdwCardNum() : 0;
  portOwner = card;

  result = dialer.Init(this);
  if (!result.GetBool()) return result;

  // Pre-filled: a summary that GetInfo did not take over leaves protocol type 200.
  CzxMgmPortInfo info;
  result = GetInfo(info);
  if (!result.GetBool()) return result;

  switch (info.dwProtocol) {
    case zxcomm::kProtocolPlain:
    case zxcomm::kProtocolDefault: {
      CzxMgmProtocol* service = new (std::nothrow) CzxMgmProtocol;
      if (service == nullptr) {
        result.SetdwCode(zxmgm::kCodeNoMemory);
        return result;
      }
      if (info.dwProtocol == zxcomm::kProtocolDefault)
        service->SetdwProtocol(zxcomm::kProtocolDefault);
      smartProtocolRef = service;
      break;
    }
    case zxcomm::kProtocolFrameRelay: {
      // Owned here until attached, so it is not leaked when circuit discovery throws.
      std::unique_ptr<CzxMgmFrameRelay> service(new (std::nothrow) CzxMgmFrameRelay);
      if (service == nullptr) {
        result.SetdwCode(zxmgm::kCodeNoMemory);
        return result;
      }
      // The port counts as initialised even when the service's discovery failed.
      result = static_cast<CzxMgmProtocol&>(*service).Init(this);
      smartProtocolRef = service.release();
      break;
    }
    default:
      result.SetdwCode(zxmgm::kCodeUnsupportedProtocol);
      return result;
  }
  SetbInit(1);
  return result;
}

CzxMgmRetVal CzxMgmPort::GetInfo(CzxMgmPortInfo& info) {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodePortRequest(dwCardNum, dwPortNum);

  std::array<std::uint8_t, zxcomm::dialer_answer::kSize> dialerAnswer{};
  const bool dialerAnswered =
      CzxMgmCommLink()
          .SendRetrying(zxcomm::kCmdDialerInfo, request.data(), zxcomm::port_request::kSize,
                        dialerAnswer.data(), zxcomm::dialer_answer::kSize, nullptr)
          .GetBool() != 0;

  std::array<std::uint8_t, zxcomm::port_record::kSize> summary{};
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdPortInfo, request.data(),
                                         zxcomm::port_request::kSize, summary.data(),
                                         zxcomm::port_record::kSize, nullptr);
  // Callers tell an answer not taken over by the defaults they pre-filled.
  if (result.GetBool() && dialerAnswered &&
      zxmgm::wire::LoadU32(summary.data() + zxcomm::port_record::kInfo1) != 0) {
    zxmgm::wire::DecodePortSummary(summary.data(), info);
  }
  return result;
}

CzxMgmRetVal CzxMgmPort::GetStat(CzxMgmPortStat& stat) {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodePortRequest(dwCardNum, dwPortNum);
  std::array<std::uint8_t, zxcomm::port_stat::kSize> answer{};
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdPortStat, request.data(),
                                         zxcomm::port_request::kSize, answer.data(),
                                         zxcomm::port_stat::kSize, nullptr);
  if (!result.GetBool()) return result;
  zxmgm::wire::DecodePortStat(answer.data(), stat);
  return result;
}
