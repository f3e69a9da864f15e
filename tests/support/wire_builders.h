// Agent answers and requests of the discovery commands, built field by field so that a test
// reads like the conversation it scripts, and the expected shape of each call.
#ifndef ZXMGM_TESTS_SUPPORT_WIRE_BUILDERS_H
#define ZXMGM_TESTS_SUPPORT_WIRE_BUILDERS_H

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "bytes.h"
#include "scripted_agent.h"

namespace zxtest {

// Requests.
inline Bytes PortRequest(std::uint32_t card, std::uint32_t port) { return U32Bytes({card, port}); }
inline Bytes CardRequest(std::uint32_t card) { return U32Bytes({card}); }

// Card record of commands 1 and 2.
struct CardRec {
  std::uint32_t num = 0;
  std::uint32_t info1 = 0;
  std::uint32_t portCount = 0;
  std::uint32_t info3 = 0;
};
inline Bytes CardRecord(const CardRec& c) {
  return U32Bytes({c.num, c.info1, c.portCount, c.info3});
}

// Command 1 fetch answer: the header word, then the card records.
inline Bytes CardListAnswer(std::uint32_t header, std::initializer_list<CardRec> cards) {
  Le b;
  b.U32(header);
  for (const CardRec& c : cards) b.Append(CardRecord(c));
  return b;
}
inline Bytes CardListAnswer(std::initializer_list<CardRec> cards) {
  return CardListAnswer(static_cast<std::uint32_t>(cards.size()), cards);
}

// Port record of command 2 and port summary of command 3: six words.
struct PortRec {
  std::uint32_t num = 0;
  std::uint32_t info1 = 1;  // nonzero: a summary that GetInfo takes over
  std::uint32_t protocol = 0;
  std::uint32_t info3 = 0;
  std::uint32_t info4 = 0;
  std::uint32_t word5 = 0;
};
inline Bytes PortRecord(const PortRec& p) {
  return U32Bytes({p.num, p.info1, p.protocol, p.info3, p.info4, p.word5});
}

// Command 2 answer: the card record with its port count, then the port records.
inline Bytes CardAnswer(CardRec card, std::initializer_list<PortRec> ports) {
  card.portCount = static_cast<std::uint32_t>(ports.size());
  Le b;
  b.Append(CardRecord(card));
  for (const PortRec& p : ports) b.Append(PortRecord(p));
  return b;
}

// Command 6: the 104-byte summary with a recognisable fill around the circuit count.
inline Bytes FrameRelaySummary(std::uint8_t dlciCount, std::uint8_t fill = 0xA5) {
  Bytes b(104);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i);
  b[18] = dlciCount;
  return b;
}
struct CircuitRec {
  std::uint16_t dlci = 0;
  std::uint16_t portRef = 0;
  std::uint16_t status = 0;
};
inline Bytes CircuitListAnswer(std::initializer_list<CircuitRec> circuits,
                               std::uint8_t fill = 0xA5) {
  Le b;
  b.Append(FrameRelaySummary(static_cast<std::uint8_t>(circuits.size()), fill));
  for (const CircuitRec& c : circuits) b.U16(c.dlci).U16(c.portRef).U16(c.status);
  return b;
}

// What a test expects of one call: command, request (null when empty) and buffer size.
struct Sent {
  std::uint32_t command = 0;
  Bytes request;
  std::uint32_t responseLength = 0;

  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << "{cmd " << s.command << ", request [";
    for (std::size_t i = 0; i < s.request.size(); ++i) os << (i ? " " : "") << int(s.request[i]);
    return os << "], buffer " << s.responseLength << "}";
  }
};

// The calls the agent saw, in the shape of Sent. An empty request must be a null address and a
// null buffer must have length 0, else the call shows a command that no expectation matches.
inline std::vector<Sent> SentCalls(const ScriptedAgent& agent) {
  std::vector<Sent> out;
  for (const Call& c : agent.calls()) {
    Sent s{c.command, c.request, c.responseLength};
    if ((c.requestLength == 0) != c.requestNull || (c.responseNull && c.responseLength != 0)) {
      s.command = 0xBAD;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace zxtest

#endif
