// The node classes' copying, lookups and identity-only Init operations.
#include <zxmgm/card.h>
#include <zxmgm/circuit.h>
#include <zxmgm/codes.h>
#include <zxmgm/dialer.h>
#include <zxmgm/framerelay.h>
#include <zxmgm/port.h>
#include <zxmgm/protocol.h>
#include <zxmgm/server.h>

namespace {

// The first element, from the head, whose number matches.
template <class T, class Number>
T* FindFirst(CList<T, T&>& list, std::uint32_t wanted, Number number) {
  for (T& element : list) {
    if (number(element) == wanted) return &element;
  }
  return nullptr;
}

}  // namespace

// Server.

CzxMgmRetVal CzxMgmServer::GetCard(std::uint32_t cardNum, CzxMgmCard** card) {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodeServerNotInit);
  CzxMgmCard* found =
      FindFirst(cardList, cardNum, [](const CzxMgmCard& c) { return c.GetdwCardNum(); });
  if (found == nullptr) return CzxMgmRetVal(zxmgm::kCodeNoSuchCard);
  *card = found;
  return CzxMgmRetVal(0);
}

CzxMgmRetVal CzxMgmServer::GetCardList(CList<CzxMgmCard, CzxMgmCard&>** list) {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodeServerNotInit);
  *list = &cardList;
  return CzxMgmRetVal(0);
}

// Card.

const CzxMgmCard& CzxMgmCard::operator=(const CzxMgmCard& other) {
  if (this == &other) return *this;
  dwCardNum = other.dwCardNum;
  bInit = other.bInit;
  cardOwner = other.cardOwner;
  portList.RemoveAll();
  for (const CzxMgmPort& port : other.portList) {
    portList.AddTail(port);
  }
  return *this;
}

CzxMgmRetVal CzxMgmCard::GetPort(std::uint32_t portNum, CzxMgmPort** port) {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodeCardNotInit);
  CzxMgmPort* found =
      FindFirst(portList, portNum, [](const CzxMgmPort& p) { return p.GetdwPortNum(); });
  if (found == nullptr) return CzxMgmRetVal(zxmgm::kCodeNoSuchPort);
  *port = found;
  return CzxMgmRetVal(0);
}

CzxMgmRetVal CzxMgmCard::GetPortList(CList<CzxMgmPort, CzxMgmPort&>** list) {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodeCardNotInit);
  *list = &portList;
  return CzxMgmRetVal(0);
}

// Port.

CzxMgmPort::CzxMgmPort(const CzxMgmPort& other) : CzxMgmTraceTarget() { *this = other; }

const CzxMgmPort& CzxMgmPort::operator=(const CzxMgmPort& other) {
  if (this == &other) return *this;
  dwCardNum = other.dwCardNum;
  dwPortNum = other.dwPortNum;
  portOwner = other.portOwner;
  smartProtocolRef = other.smartProtocolRef;
  dialer.SetdialerOwner(this);
  bInit = other.bInit;
  return *this;
}

CzxMgmRetVal CzxMgmPort::GetProtocol(CzxMgmProtocol** protocol) {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodePortNotInit);
  *protocol = smartProtocolRef.Get();
  return CzxMgmRetVal(*protocol != nullptr ? 0 : zxmgm::kCodeNoProtocol);
}

CzxMgmRetVal CzxMgmPort::GetDialer(CzxMgmDialer** out) {
  *out = &dialer;
  return CzxMgmRetVal(0);
}

// Dialer.

CzxMgmRetVal CzxMgmDialer::Init(CzxMgmPort* port) {
  dialerOwner = port;
  return CzxMgmRetVal(0);
}

// Protocol service.

CzxMgmProtocol::~CzxMgmProtocol() = default;

CzxMgmRetVal CzxMgmProtocol::Init(CzxMgmPort* port) {
  if (port != nullptr) {
    dwCardNum = port->GetdwCardNum();
    dwPortNum = port->GetdwPortNum();
  }
  protocolOwner = port;
  return CzxMgmRetVal(0);
}

// Frame relay service.

CzxMgmFrameRelay::CzxMgmFrameRelay() { SetdwProtocol(zxcomm::kProtocolFrameRelay); }

CzxMgmFrameRelay::~CzxMgmFrameRelay() { dlciList.RemoveAll(); }

const CzxMgmFrameRelay& CzxMgmFrameRelay::operator=(const CzxMgmFrameRelay& other) {
  if (this == &other) return *this;
  CzxMgmProtocol::operator=(other);
  bInit = other.bInit;
  dlciList.RemoveAll();
  for (const CzxMgmFrameRelayCircuit& circuit : other.dlciList) {
    dlciList.AddTail(circuit);
  }
  return *this;
}

CzxMgmRetVal CzxMgmFrameRelay::GetDlci(std::uint32_t dlci, CzxMgmFrameRelayCircuit** circuit) {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodeFrameRelayNotInit);
  CzxMgmFrameRelayCircuit* found =
      FindFirst(dlciList, dlci, [](const CzxMgmFrameRelayCircuit& c) { return c.GetdwDlciNum(); });
  if (found == nullptr) return CzxMgmRetVal(zxmgm::kCodeNoSuchDlci);
  *circuit = found;
  return CzxMgmRetVal(0);
}

CzxMgmRetVal CzxMgmFrameRelay::GetDlciList(
    CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>** list) {
  if (!GetbInit()) return CzxMgmRetVal(zxmgm::kCodeFrameRelayNotInit);
  *list = &dlciList;
  return CzxMgmRetVal(0);
}

// Circuit.

const CzxMgmFrameRelayCircuit& CzxMgmFrameRelayCircuit::operator=(
    const CzxMgmFrameRelayCircuit& other) {
  if (this == &other) return *this;
  dwCardNum = other.dwCardNum;
  dwPortNum = other.dwPortNum;
  dwDlciNum = other.dwDlciNum;
  frCircuitOwner = other.frCircuitOwner;
  return *this;
}

CzxMgmRetVal CzxMgmFrameRelayCircuit::Init(CzxMgmFrameRelay* frameRelay, std::uint32_t dlci) {
  dwDlciNum = dlci;
  dwCardNum = frameRelay != nullptr ? frameRelay->GetdwCardNum() : 0;
  dwPortNum = frameRelay != nullptr ? frameRelay->GetdwPortNum() : 0;
  frCircuitOwner = frameRelay;
  return CzxMgmRetVal(0);
}
