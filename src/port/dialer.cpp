// The dialer summary of a port.
#include <zxmgm/dialer.h>

#include <array>

#include <zxmgm/commlink.h>
#include <zxmgm/port.h>

#include "frame/wire.h"

namespace {

constexpr std::uint32_t kNoOwner = 21;

}  // namespace

CzxMgmRetVal CzxMgmDialer::GetInfo(CzxMgmDialerInfo& info) {
  if (dialerOwner == nullptr) return CzxMgmRetVal(kNoOwner);
  CzxMgmRetVal result(0);
  const auto request =
      zxmgm::wire::EncodePortRequest(dialerOwner->GetdwCardNum(), dialerOwner->GetdwPortNum());
  std::array<std::uint8_t, zxmgm::wire::kDialerAnswerSize> answer{};
  result = CzxMgmCommLink().SendRetrying(zxmgm::kCmdDialerInfo, request.data(),
                                         zxmgm::wire::kPortRequestSize, answer.data(),
                                         zxmgm::wire::kDialerAnswerSize, nullptr);
  if (!result.GetBool()) return result;
  zxmgm::wire::DecodeDialerAnswer(answer.data(), info);
  return result;
}
