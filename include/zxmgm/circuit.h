// A permanent virtual circuit (DLCI) of a frame relay service.
#ifndef ZXMGM_CIRCUIT_H
#define ZXMGM_CIRCUIT_H

#include <cstdint>

#include <zxmgm/dlcistat.h>
#include <zxmgm/export.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>

class CzxMgmFrameRelay;

class ZXMGM_API CzxMgmFrameRelayCircuit {
 public:
  CzxMgmFrameRelayCircuit() = default;
  CzxMgmFrameRelayCircuit(const CzxMgmFrameRelayCircuit& other) = default;
  const CzxMgmFrameRelayCircuit& operator=(const CzxMgmFrameRelayCircuit& other);
  ~CzxMgmFrameRelayCircuit() = default;

  // Records the DLCI, the service's numbers (0 and 0 without a service) and the owner;
  // always code 0.
  CzxMgmRetVal Init(CzxMgmFrameRelay* frameRelay, std::uint32_t dlci);

  // The circuit's record in the service's current status list; code 14 when the agent no
  // longer lists the DLCI, code 22 without an owning service.
  CzxMgmRetVal GetCircuitStatus(CzxMgmDLCIBriefInfo& info);
  // The circuit's statistics (command 10), keyed by the port reference number found in the
  // service's current status list.
  CzxMgmRetVal GetCircuitEntry(CzxMgmDLCIStat& stat);

  std::uint32_t GetdwCardNum() const { return dwCardNum; }
  void SetdwCardNum(std::uint32_t value) { dwCardNum = value; }
  std::uint32_t GetdwPortNum() const { return dwPortNum; }
  void SetdwPortNum(std::uint32_t value) { dwPortNum = value; }
  std::uint32_t GetdwDlciNum() const { return dwDlciNum; }
  void SetdwDlciNum(std::uint32_t value) { dwDlciNum = value; }
  const CzxMgmFrameRelay* GetfrCircuitOwner() const { return frCircuitOwner; }
  void SetfrCircuitOwner(CzxMgmFrameRelay* owner) { frCircuitOwner = owner; }

 private:
  CzxMgmRetVal GetPortRefNum(std::uint32_t dlci, std::uint16_t& portRef);

  std::uint32_t dwCardNum = 0;
  std::uint32_t dwPortNum = 0;
  std::uint32_t dwDlciNum = 0;
  CzxMgmFrameRelay* frCircuitOwner = nullptr;
};

#endif
