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

  // Sends: nothing. Records the DLCI, the service's card and port numbers (0 and 0 without a
  //   service) and the owner. Codes: always 0.
  CzxMgmRetVal Init(CzxMgmFrameRelay* frameRelay, std::uint32_t dlci);

  // Sends: nothing without an owning service; else the service's circuit listing (command 6,
  //   as GetDlciStatusList sends it).
  // On success: info holds the first record with the circuit's DLCI.
  // On failure: info untouched.
  // Codes: 0; 22 no owning service; 1; 27; a status; 14 the agent no longer lists the DLCI
  //   (over the listing's result, hResult kept).
  CzxMgmRetVal GetCircuitStatus(CzxMgmDLCIBriefInfo& info);
  // Sends: what GetCircuitStatus sends, to learn the port reference number of the first
  //   record with the DLCI; then command 10 with card, port and that number (12 bytes) and a
  //   72-byte buffer.
  // On success: stat holds the 72 bytes as the agent sent them.
  // On failure: stat untouched.
  // Codes: as GetCircuitStatus; then command 10's: 1 or a status (4 included).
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
