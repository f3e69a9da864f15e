// The protocol service of a port, shared by the copies of the port through counted references.
#ifndef ZXMGM_PROTOCOL_H
#define ZXMGM_PROTOCOL_H

#include <cstdint>

#include <zxmgm/export.h>
#include <zxmgm/retval.h>
#include <zxmgm/smartref.h>

class CzxMgmPort;

class ZXMGM_API CzxMgmProtocol : public CzxMgmSmartRefed {
 public:
  CzxMgmProtocol() = default;
  CzxMgmProtocol(const CzxMgmProtocol& other) = default;
  CzxMgmProtocol& operator=(const CzxMgmProtocol& other) = default;
  ~CzxMgmProtocol() override;

  // Sends: nothing. Records port's card and port numbers (when port is not null) and port as
  //   the owner. Codes: always 0. The frame relay service's override discovers its circuits.
  virtual CzxMgmRetVal Init(CzxMgmPort* port);

  std::uint32_t GetdwCardNum() const { return dwCardNum; }
  void SetdwCardNum(std::uint32_t value) { dwCardNum = value; }
  std::uint32_t GetdwPortNum() const { return dwPortNum; }
  void SetdwPortNum(std::uint32_t value) { dwPortNum = value; }
  std::uint32_t GetdwProtocol() const { return dwProtocol; }
  void SetdwProtocol(std::uint32_t value) { dwProtocol = value; }
  const CzxMgmPort* GetprotocolOwner() const { return protocolOwner; }
  void SetprotocolOwner(CzxMgmPort* owner) { protocolOwner = owner; }

 private:
  std::uint32_t dwCardNum = 0;
  std::uint32_t dwPortNum = 0;
  std::uint32_t dwProtocol = 0;  // 1 frame relay; 0 or 200 for a plain service
  CzxMgmPort* protocolOwner = nullptr;
};

#endif
