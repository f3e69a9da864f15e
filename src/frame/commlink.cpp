#include <zxmgm/commlink.h>

#include <zxmgm/codes.h>

#include <zxmgm/zxcomm.h>

#include <zxmgm/vocabulary.h>

std::uint32_t CzxMgmCommLink::Open() {
  hComm = ZxCommMgOpen();
  return hComm;
}

void CzxMgmCommLink::Close() { ZxCommMgClose(hComm); }

CzxMgmRetVal CzxMgmCommLink::SendPlain(std::uint32_t command, const void* request,
                                       std::uint32_t requestLength) {
  std::uint32_t returned = 0;
  if (Open() == 0) return CzxMgmRetVal(zxmgm::kCodeNoHandle);
  const std::uint32_t status =
      ZxCommMgCommand(hComm, command, request, requestLength, nullptr, 0, &returned);
  Close();
  return CzxMgmRetVal(status);
}

CzxMgmRetVal CzxMgmCommLink::SendRetrying(std::uint32_t command, const void* request,
                                          std::uint32_t requestLength, void* response,
                                          std::uint32_t responseLength,
                                          std::uint32_t* returnedLength) {
  std::uint32_t returned = 0;
  if (Open() == 0) return CzxMgmRetVal(zxmgm::kCodeNoHandle);
  std::uint32_t* cell = returnedLength != nullptr ? returnedLength : &returned;
  const std::uint32_t status = zxmgm::RetryWhileBusy([&] {
    return ZxCommMgCommand(hComm, command, request, requestLength, response, responseLength, cell);
  });
  Close();
  return CzxMgmRetVal(status);
}
