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

  // Discovers the circuits of port into the circuit list; code 0 at once when initialised.
  CzxMgmRetVal Init(CzxMgmPort* port) override;
  // The 104-byte frame relay summary (command 6); a short-buffer answer counts as success.
  CzxMgmRetVal GetInfo(CzxMgmFrameRelayInfo& info) const;
  // Empties list once the summary was read, then fills it with the circuits' brief status.
  CzxMgmRetVal GetDlciStatusList(CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>& list) const;

  CzxMgmRetVal AddTrace(CzxMgmTrSpecFrameR& spec);
  CzxMgmRetVal RemoveTrace(CzxMgmTrSpecFrameR& spec);

  // The first circuit with the DLCI; code 22 when not initialised, 14 when none has it.
  CzxMgmRetVal GetDlci(std::uint32_t dlci, CzxMgmFrameRelayCircuit** circuit);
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
