// The command link: one command handle, opened and closed inside every send.
#ifndef ZXMGM_COMMLINK_H
#define ZXMGM_COMMLINK_H

#include <cstdint>

#include <zxmgm/export.h>
#include <zxmgm/retval.h>

namespace zxmgm {

// Milliseconds the retrying sender waits between busy answers.
inline constexpr std::uint32_t kBusyWaitMs = 100;

}  // namespace zxmgm

class ZXMGM_API CzxMgmCommLink {
 public:
  CzxMgmCommLink() = default;
  // Does not close the handle.
  ~CzxMgmCommLink() = default;

  // Opens the command library and keeps the handle, also when it is 0.
  std::uint32_t Open();
  // Closes the kept handle; the handle's value stays.
  void Close();
  std::uint32_t GetHandle() const { return hComm; }

  // Sends once without a response buffer: code 1 without a handle, else the status as it
  // came, busy included.
  CzxMgmRetVal SendPlain(std::uint32_t command, const void* request, std::uint32_t requestLength);

  // Sends, waiting 100 ms and sending again while the agent is busy: code 1 without a
  // handle, else the last status. returnedLength may be null; the command library gets a
  // cell of the sender's own then.
  CzxMgmRetVal SendRetrying(std::uint32_t command, const void* request, std::uint32_t requestLength,
                            void* response, std::uint32_t responseLength,
                            std::uint32_t* returnedLength);

 private:
  std::uint32_t hComm = 0;
};

#endif
