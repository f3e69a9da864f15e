#include "host.h"

#include <algorithm>

namespace zxfuzz {

namespace {

namespace proto = zxcomm;

// Appends a zeroed record of size bytes and returns its first byte.
std::uint8_t* Append(std::vector<std::uint8_t>& out, std::uint32_t size) {
  out.resize(out.size() + size);
  return out.data() + out.size() - size;
}

void CardRecord(std::vector<std::uint8_t>& out, std::uint32_t num, std::uint32_t ports) {
  namespace f = proto::card_record;
  std::uint8_t* r = Append(out, f::kSize);
  StoreU32(r + f::kCard, num);
  StoreU32(r + f::kInfo1, 0x11);
  StoreU32(r + f::kPortCount, ports);
  StoreU32(r + f::kInfo3, 0x33);
}

void PortRecord(std::vector<std::uint8_t>& out, std::uint32_t num, std::uint32_t protocol) {
  namespace f = proto::port_record;
  std::uint8_t* r = Append(out, f::kSize);
  StoreU32(r + f::kPort, num);
  StoreU32(r + f::kInfo1, 1);
  StoreU32(r + f::kProtocol, protocol);
  StoreU32(r + f::kInfo3, 3);
  StoreU32(r + f::kInfo4, 4);
  StoreU32(r + f::kInfo5, 5);
}

Answer Refused(std::uint32_t status) { return Answer{status, {}, 0}; }

}  // namespace

Host Host::Sample() {
  Host host;
  host.cards = {
      Card{3,
           {Port{1, zxcomm::kProtocolFrameRelay, {{16, 100, 2}, {17, 101, 2}, {16, 102, 4}}},
            Port{2, zxcomm::kProtocolPlain, {}}, Port{4, zxcomm::kProtocolDefault, {}}}},
      Card{5,
           {Port{1, zxcomm::kProtocolFrameRelay, {}},
            Port{2, zxcomm::kProtocolFrameRelay, {{20, 7, 2}}}}},
  };
  Trace a;
  a.card = 3;
  a.port = 1;
  a.nameRef = host.names.Ref(u"line monitor on the first port");
  for (std::uint32_t i = 0; i < zxcomm::trace_record::kParamCount; ++i) a.params[i] = i + 1;
  Trace b;
  b.card = 5;
  b.port = 2;
  b.nameRef = host.names.Ref(u"dlci");
  host.traces = {a, b};
  return host;
}

const Host::Card* Host::FindCard(std::uint32_t num) const {
  for (const Card& card : cards) {
    if (card.num == num) return &card;
  }
  return nullptr;
}

const Host::Port* Host::FindPort(std::uint32_t card, std::uint32_t port) const {
  const Card* c = FindCard(card);
  if (c == nullptr) return nullptr;
  for (const Port& p : c->ports) {
    if (p.num == port) return &p;
  }
  return nullptr;
}

Answer Host::Respond(std::uint32_t command, const std::uint8_t* request,
                     std::uint32_t requestLength, std::uint32_t responseLength) {
  Answer answer = Full(command, request, requestLength);
  if (answer.status == zxcomm::kStatusOk && answer.bytes.size() > responseLength) {
    answer.status = zxcomm::kStatusShortBuffer;
  }
  if (answer.bytes.size() > responseLength) answer.bytes.resize(responseLength);
  answer.returned = static_cast<std::uint32_t>(answer.bytes.size());
  return answer;
}

Answer Host::Full(std::uint32_t command, const std::uint8_t* request, std::uint32_t requestLength) {
  Answer a;
  auto& out = a.bytes;
  namespace pr = proto::port_request;
  const std::uint32_t w0 = requestLength >= pr::kCard + 4 ? LoadU32(request + pr::kCard) : 0;
  const std::uint32_t w1 = requestLength >= pr::kPort + 4 ? LoadU32(request + pr::kPort) : 0;
  switch (command) {
    case proto::kCmdCardList:
      StoreU32(Append(out, proto::count_head::kSize), static_cast<std::uint32_t>(cards.size()));
      for (const Card& card : cards) {
        CardRecord(out, card.num, static_cast<std::uint32_t>(card.ports.size()));
      }
      return a;
    case proto::kCmdCardInfo: {
      const Card* card = FindCard(w0);
      if (card == nullptr) return Refused(zxcomm::kStatusNoCard);
      CardRecord(out, card->num, static_cast<std::uint32_t>(card->ports.size()));
      for (const Port& port : card->ports) PortRecord(out, port.num, port.protocol);
      return a;
    }
    case proto::kCmdPortInfo:
    case proto::kCmdPortStat:
    case proto::kCmdDialerInfo: {
      const Port* port = FindPort(w0, w1);
      if (port == nullptr) return Refused(zxcomm::kStatusNoPort);
      if (command == proto::kCmdPortInfo) {
        PortRecord(out, port->num, port->protocol);
      } else if (command == proto::kCmdPortStat) {
        std::uint8_t* r = Append(out, proto::port_stat::kSize);
        for (std::uint32_t i = 0; i < proto::port_stat::kSize / 4; ++i)
          StoreU32(r + 4 * i, 1000 + i);
      } else {
        std::uint8_t* r = Append(out, proto::dialer_answer::kSize);
        StoreU32(r + proto::dialer_answer::kInfo0, port->num);
        StoreU32(r + proto::dialer_answer::kInfo1, 2);
      }
      return a;
    }
    case proto::kCmdFrameRelay: {
      const Port* port = FindPort(w0, w1);
      if (port == nullptr) return Refused(zxcomm::kStatusNoPort);
      if (port->protocol != proto::kProtocolFrameRelay)
        return Refused(zxcomm::kStatusNotFrameRelay);
      out.assign(proto::fr_summary::kSize, 0x5A);
      out[proto::fr_summary::kCircuitCount] = static_cast<std::uint8_t>(port->circuits.size());
      for (const Circuit& c : port->circuits) {
        namespace f = proto::circuit_record;
        std::uint8_t* r = Append(out, f::kSize);
        StoreU16(r + f::kDlci, c.dlci);
        StoreU16(r + f::kPortRef, c.portRef);
        StoreU16(r + f::kStatus, c.status);
      }
      return a;
    }
    case proto::kCmdCircuitStat: {
      const Port* port = FindPort(w0, w1);
      if (port == nullptr) return Refused(zxcomm::kStatusNoPort);
      namespace cr = proto::circuit_request;
      const std::uint16_t ref =
          requestLength >= cr::kPortRef + 2 ? LoadU16(request + cr::kPortRef) : 0;
      for (const Circuit& c : port->circuits) {
        if (c.portRef != ref) continue;
        namespace f = proto::circuit_stat;
        std::uint8_t* r = Append(out, f::kSize);
        StoreU16(r + f::kUnit, 1);
        StoreU16(r + f::kPortRef, c.portRef);
        StoreU16(r + f::kDlci, c.dlci);
        for (std::uint32_t i = 0; f::kFramesSent + 4 * i < f::kSize; ++i) {
          StoreU32(r + f::kFramesSent + 4 * i, 0x80000000u + i);
        }
        return a;
      }
      return Refused(zxcomm::kStatusNoCircuit);
    }
    case proto::kCmdTraceAdd:
    case proto::kCmdTraceRemove: {
      namespace f = proto::trace_record;
      if (requestLength != f::kSize) return Refused(zxcomm::kStatusMalformed);
      Trace t;
      t.card = LoadU32(request + f::kCard);
      t.port = LoadU32(request + f::kPort);
      t.nameRef = LoadU32(request + f::kNameRef);
      for (std::uint32_t i = 0; i < f::kParamCount; ++i) {
        t.params[i] = LoadU32(request + f::kParams + 4 * i);
      }
      if (command == proto::kCmdTraceAdd) {
        traces.push_back(t);
        return a;
      }
      for (auto it = traces.begin(); it != traces.end(); ++it) {
        if (it->card == t.card && it->port == t.port) {
          traces.erase(it);
          return a;
        }
      }
      return Refused(zxcomm::kStatusNoTrace);
    }
    case proto::kCmdTraceList:
      StoreU32(Append(out, proto::count_head::kSize), static_cast<std::uint32_t>(traces.size()));
      for (const Trace& t : traces) {
        namespace f = proto::trace_record;
        std::uint8_t* r = Append(out, f::kSize);
        StoreU32(r + f::kCard, t.card);
        StoreU32(r + f::kPort, t.port);
        StoreU32(r + f::kNameRef, t.nameRef);
        for (std::uint32_t i = 0; i < f::kParamCount; ++i)
          StoreU32(r + f::kParams + 4 * i, t.params[i]);
      }
      return a;
    case proto::kCmdRefresh:
      // Nothing in the answer is read: an empty answer fits every buffer.
      return requestLength == proto::refresh_request::kSize ? a : Refused(zxcomm::kStatusMalformed);
    default:
      return Refused(zxcomm::kStatusUnknownCommand);
  }
}

}  // namespace zxfuzz
