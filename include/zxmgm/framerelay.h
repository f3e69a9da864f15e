// The frame relay service of a port, with its circuits.
#ifndef ZXMGM_FRAMERELAY_H
#define ZXMGM_FRAMERELAY_H

#include <cstdint>

#include <zxmgm/circuit.h>
#include <zxmgm/clist.h>
#include <zxmgm/export.h>
#include <zxmgm/protocol.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>
#include <zxmgm/tracespec.h>
#include <zxmgm/tracetarget.h>

class ZXMGM_API CzxMgmFrameRelay : public CzxMgmProtocol, public CzxMgmTraceTarget {
 public:
  CzxMgmFrameRelay();
  CzxMgmFrameRelay(const CzxMgmFrameRelay&) = delete;
  // Takes the source's numbers, owner, flag and circuits (the circuits keep naming the source
  // as their owner); the reference count stays.
  const CzxMgmFrameRelay& operator=(const CzxMgmFrameRelay& other);
  // Empties the circuit list before the bases go.
  ~CzxMgmFrameRelay() override;

  // Sends: nothing when initialised; else what GetDlciStatusList sends.
  // On success: port's numbers and port as the owner recorded; one circuit per record the
  //   agent delivered appended to the circuit list, in its order (a repeated DLCI gives a
  //   second circuit); flag set.
  // On failure: numbers and owner recorded; the circuit list untouched; the flag stays clear.
  // Codes: 0 (also at once when initialised); 1; 27; a status (4 from the fetch).
  CzxMgmRetVal Init(CzxMgmPort* port) override;
  // Sends: command 6 with the 8-byte port request and a 104-byte buffer.
  // On success: info holds the 104 bytes as the agent sent them.
  // On failure: info untouched.
  // Codes: 0 (status 4, the normal answer when circuits follow, is success); 1; a status.
  CzxMgmRetVal GetInfo(CzxMgmFrameRelayInfo& info) const;
  // Sends: what GetInfo sends; then, when the summary counts circuits, command 6 again with
  //   104 + 6 × count bytes and a returned-length cell.
  // On success: list emptied, then one brief status per whole record within the returned
  //   length appended, in the agent's order.
  // On failure: list untouched when the summary read failed; emptied when a later step failed.
  // Codes: 0; 1; 27; a status (4 from the fetch included).
  CzxMgmRetVal GetDlciStatusList(CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>& list) const;

  // Writes the service's card and port numbers into spec, whatever comes after.
  // Sends: command 13 (add) or 14 (remove) once, with the 40-byte record of spec (bytes 8-39 as
  //   the caller set them) and no response buffer; a busy agent is not asked again.
  // On success or failure: nothing else is written.
  // Codes: 0; 1; a status, 12 (busy) included.
  CzxMgmRetVal AddTrace(CzxMgmTrSpecFrameR& spec);
  CzxMgmRetVal RemoveTrace(CzxMgmTrSpecFrameR& spec);

  // Sends: nothing.
  // On success: *circuit points at the first circuit in the circuit list with the DLCI.
  // On failure: *circuit untouched.
  // Codes: 0; 22 not initialised; 14 no circuit has the DLCI.
  CzxMgmRetVal GetDlci(std::uint32_t dlci, CzxMgmFrameRelayCircuit** circuit);
  // Sends: nothing. On success: *list points at the circuit list itself. On failure: *list
  //   untouched. Codes: 0; 22 not initialised.
  CzxMgmRetVal GetDlciList(CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>** list);

  const CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>& GetdlciList() const {
    return dlciList;
  }

 private:
  int GetbInit() const { return bInit; }
  void SetbInit(int value) { bInit = value; }

  CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&> dlciList;
  int bInit = 0;
};

#endif
