// The command link: one command handle, opened and closed inside every send.
#ifndef ZXMGM_COMMLINK_H
#define ZXMGM_COMMLINK_H

#include <cstdint>

#include <zxmgm/export.h>
#include <zxmgm/retval.h>

namespace zxmgm {

// The command index: the only commands the library ever sends.
inline constexpr std::uint32_t kCmdCardList = 1;      // card summaries, count then fetch
inline constexpr std::uint32_t kCmdCardInfo = 2;      // card record and its port records
inline constexpr std::uint32_t kCmdPortInfo = 3;      // port summary
inline constexpr std::uint32_t kCmdPortStat = 4;      // port statistics
inline constexpr std::uint32_t kCmdFrameRelay = 6;    // frame relay summary and circuit list
inline constexpr std::uint32_t kCmdCircuitStat = 10;  // statistics of one circuit
inline constexpr std::uint32_t kCmdDialerInfo = 12;   // dialer summary
inline constexpr std::uint32_t kCmdTraceAdd = 13;     // start a trace
inline constexpr std::uint32_t kCmdTraceRemove = 14;  // stop a trace
inline constexpr std::uint32_t kCmdTraceList = 15;    // traces, count then fetch
inline constexpr std::uint32_t kCmdRefresh = 16;      // port update or card reset

constexpr bool IsIndexedCommand(std::uint32_t command) {
  switch (command) {
    case kCmdCardList:
    case kCmdCardInfo:
    case kCmdPortInfo:
    case kCmdPortStat:
    case kCmdFrameRelay:
    case kCmdCircuitStat:
    case kCmdDialerInfo:
    case kCmdTraceAdd:
    case kCmdTraceRemove:
    case kCmdTraceList:
    case kCmdRefresh:
      return true;
    default:
      return false;
  }
}

// Milliseconds the retrying sender waits between busy answers.
inline constexpr std::uint32_t kBusyWaitMs = 100;

// Status of the command library that means the agent is busy.
inline constexpr std::uint32_t kStatusBusy = 12;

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
