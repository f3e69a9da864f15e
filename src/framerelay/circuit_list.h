// The circuit list of a frame relay service read as GetDlciStatusList reads it (summary, then
// the whole list bounded by the delivered length), left in its response buffer for the caller
// to walk, so that discovery and the circuit queries build no list of their own.
#ifndef ZXMGM_SRC_FRAMERELAY_CIRCUIT_LIST_H
#define ZXMGM_SRC_FRAMERELAY_CIRCUIT_LIST_H

#include <array>
#include <cstdint>
#include <optional>

#include <zxmgm/framerelay.h>
#include <zxmgm/retval.h>

#include "frame/wire.h"

namespace zxmgm::framerelay {

// The summary read of CzxMgmFrameRelay::GetInfo: command 6 for the port with a response buffer
// of exactly the summary (the caller's, zeroed), status 4 taken as success.
CzxMgmRetVal ReadSummary(std::uint32_t card, std::uint32_t port,
                         std::array<std::uint8_t, zxcomm::fr_summary::kSize>& summary);

class CircuitList {
 public:
  // The listing's result, as GetDlciStatusList returns it.
  CzxMgmRetVal Read(const CzxMgmFrameRelay& service);
  // Whether the summary read succeeded (GetDlciStatusList empties the caller's list then).
  bool summaryRead() const { return summaryRead_; }
  // The whole records the agent delivered, in its order; empty unless Read succeeded.
  const std::uint8_t* begin() const { return begin_; }
  const std::uint8_t* end() const { return end_; }

 private:
  std::optional<wire::ResponseBuffer> buffer_;
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool summaryRead_ = false;
};

}  // namespace zxmgm::framerelay

#endif
