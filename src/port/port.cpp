// Port discovery with the choice of protocol service, the port summary and statistics.
#include <zxmgm/port.h>

#include <array>
#include <memory>
#include <new>

#include <zxmgm/card.h>
#include <zxmgm/commlink.h>
#include <zxmgm/framerelay.h>

#include "frame/wire.h"

namespace {

constexpr std::uint32_t kNoMemory = 27;
constexpr std::uint32_t kUnsupportedProtocol = 32;

// Protocol types of a port summary.
constexpr std::uint32_t kProtocolPlain = 0;
constexpr std::uint32_t kProtocolFrameRelay = 1;
constexpr std::uint32_t kProtocolDefault = 200;

}  // namespace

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
    case kProtocolPlain:
    case kProtocolDefault: {
      CzxMgmProtocol* service = new (std::nothrow) CzxMgmProtocol;
      if (service == nullptr) {
        result.SetdwCode(kNoMemory);
        return result;
      }
      if (info.dwProtocol == kProtocolDefault) service->SetdwProtocol(kProtocolDefault);
      smartProtocolRef = service;
      break;
    }
    case kProtocolFrameRelay: {
      // Owned here until attached, so it is not leaked when circuit discovery throws.
      std::unique_ptr<CzxMgmFrameRelay> service(new (std::nothrow) CzxMgmFrameRelay);
      if (service == nullptr) {
        result.SetdwCode(kNoMemory);
        return result;
      }
      // The port counts as initialised even when the service's discovery failed.
      result = static_cast<CzxMgmProtocol&>(*service).Init(this);
      smartProtocolRef = service.release();
      break;
    }
    default:
      result.SetdwCode(kUnsupportedProtocol);
      return result;
  }
  SetbInit(1);
  return result;
}

CzxMgmRetVal CzxMgmPort::GetInfo(CzxMgmPortInfo& info) {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodePortRequest(dwCardNum, dwPortNum);

  std::array<std::uint8_t, zxmgm::wire::kDialerAnswerSize> dialerAnswer{};
  const bool dialerAnswered =
      CzxMgmCommLink()
          .SendRetrying(zxmgm::kCmdDialerInfo, request.data(), zxmgm::wire::kPortRequestSize,
                        dialerAnswer.data(), zxmgm::wire::kDialerAnswerSize, nullptr)
          .GetBool() != 0;

  std::array<std::uint8_t, zxmgm::wire::kPortSummarySize> summary{};
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdPortInfo, request.data(),
                                         zxmgm::wire::kPortRequestSize, summary.data(),
                                         zxmgm::wire::kPortSummarySize, nullptr);
  // Callers tell an answer not taken over by the defaults they pre-filled.
  if (result.GetBool() && dialerAnswered &&
      zxmgm::wire::LoadU32(summary.data() + zxmgm::wire::kPortSummaryInfo1) != 0) {
    zxmgm::wire::DecodePortSummary(summary.data(), info);
  }
  return result;
}

CzxMgmRetVal CzxMgmPort::GetStat(CzxMgmPortStat& stat) {
  CzxMgmRetVal result(0);
  const auto request = zxmgm::wire::EncodePortRequest(dwCardNum, dwPortNum);
  std::array<std::uint8_t, zxmgm::wire::kPortStatSize> answer{};
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdPortStat, request.data(),
                                         zxmgm::wire::kPortRequestSize, answer.data(),
                                         zxmgm::wire::kPortStatSize, nullptr);
  if (!result.GetBool()) return result;
  zxmgm::wire::DecodePortStat(answer.data(), stat);
  return result;
}
