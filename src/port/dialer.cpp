// The dialer summary of a port.
#include <zxmgm/dialer.h>

#include <array>

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/port.h>

#include "frame/wire.h"

CzxMgmRetVal CzxMgmDialer::GetInfo(CzxMgmDialerInfo& info) {
  if (dialerOwner == nullptr) return CzxMgmRetVal(zxmgm::kCodeDialerNoOwner);
  CzxMgmRetVal result(0);
  const auto request =
      zxmgm::wire::EncodePortRequest(dialerOwner->GetdwCardNum(), dialerOwner->GetdwPortNum());
  std::array<std::uint8_t, zxcomm::dialer_answer::kSize> answer{};
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdDialerInfo, request.data(),
                                         zxcomm::port_request::kSize, answer.data(),
                                         zxcomm::dialer_answer::kSize, nullptr);
  if (!result.GetBool()) return result;
  zxmgm::wire::DecodeDialerAnswer(answer.data(), info);
  return result;
}
