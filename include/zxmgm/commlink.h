// The command link: one command handle, opened and closed inside every send.
#ifndef ZXMGM_COMMLINK_H
#define ZXMGM_COMMLINK_H

#include <cstdint>

#include <zxmgm/export.h>
#include <zxmgm/retval.h>
#include <zxmgm/vocabulary.h>  // kBusyWaitMs

class ZXMGM_API CzxMgmCommLink {
 public:
  CzxMgmCommLink() = default;
  // Does not close the handle.
  ~CzxMgmCommLink() = default;

  // Sends: ZxCommMgOpen. Writes: the handle it gave, kept also when it is 0. Returns it.
  std::uint32_t Open();
  // Sends: ZxCommMgClose of the kept handle, whose result is ignored; the handle's value stays.
  void Close();
  std::uint32_t GetHandle() const { return hComm; }

  // Sends: Open; then, with a handle, command once with request and no response buffer (a
  //   returned-length cell of its own), and Close.
  // Writes: nothing of the caller's.
  // Codes: 1 without a handle (nothing sent, nothing closed); else the status as it came, 12
  //   (busy) included.
  CzxMgmRetVal SendPlain(std::uint32_t command, const void* request, std::uint32_t requestLength);

  // Sends: Open; then, with a handle, command with the same arguments again after each 100 ms
  //   wait for as long as the status is 12, without limit, and Close.
  // Writes: response and *returnedLength as the command library leaves them (a cell of the
  //   sender's own when returnedLength is null), success or not.
  // Codes: 1 without a handle (nothing sent, nothing closed); else the last status, never 12.
  CzxMgmRetVal SendRetrying(std::uint32_t command, const void* request, std::uint32_t requestLength,
                            void* response, std::uint32_t responseLength,
                            std::uint32_t* returnedLength);

 private:
  std::uint32_t hComm = 0;
};

#endif
