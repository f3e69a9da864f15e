// Reading a frame relay service's circuit list into a buffer of its own: the summary, then the
// whole list, bounded by the length the agent says it delivered.
#include "framerelay/circuit_list.h"

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>

namespace zxmgm::framerelay {

CzxMgmRetVal ReadSummary(std::uint32_t card, std::uint32_t port,
                         std::array<std::uint8_t, zxcomm::fr_summary::kSize>& summary) {
  const auto request = wire::EncodePortRequest(card, port);
  CzxMgmRetVal result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdFrameRelay, request.data(),
                                                      zxcomm::port_request::kSize, summary.data(),
                                                      zxcomm::fr_summary::kSize, nullptr);
  // Only the head of the circuit list is asked for: a short buffer is the normal answer.
  if (result.GetdwCode() == zxmgm::kStatusShortBuffer) result.SetdwCode(0);
  return result;
}

CzxMgmRetVal CircuitList::Read(const CzxMgmFrameRelay& service) {
  CzxMgmRetVal result(0);
  // The count phase is GetInfo's read, taken where it lies.
  std::array<std::uint8_t, zxcomm::fr_summary::kSize> summary{};
  result = ReadSummary(service.GetdwCardNum(), service.GetdwPortNum(), summary);
  if (!result.GetBool()) return result;
  summaryRead_ = true;
  const std::uint32_t count = summary[zxcomm::fr_summary::kCircuitCount];
  if (count == 0) return result;

  buffer_.emplace(
      wire::ListingSize(zxcomm::fr_summary::kSize, count, zxcomm::circuit_record::kSize));
  if (!buffer_->ok()) return CzxMgmRetVal(zxmgm::kCodeNoMemory);

  const auto request = wire::EncodePortRequest(service.GetdwCardNum(), service.GetdwPortNum());
  std::uint32_t returned = 0;
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdFrameRelay, request.data(),
                                         zxcomm::port_request::kSize, buffer_->data(),
                                         buffer_->size(), &returned);
  if (!result.GetBool()) return result;

  // The circuit set may have changed since the summary: the delivered length bounds the walk,
  // and a trailing part record is not taken.
  const std::uint32_t records = wire::WholeRecords(
      returned, buffer_->size(), zxcomm::fr_summary::kSize, zxcomm::circuit_record::kSize);
  begin_ = buffer_->data() + zxcomm::fr_summary::kSize;
  end_ = begin_ + records * zxcomm::circuit_record::kSize;
  return result;
}

}  // namespace zxmgm::framerelay
