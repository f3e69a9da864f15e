// A small honest host for the fuzz harnesses: it answers every indexed command from its cards,
// ports, circuits and traces the way a well-behaved agent does (the head of the answer and
// status 4 when the buffer is short, the true returned length).
#ifndef ZXMGM_FUZZ_HOST_H
#define ZXMGM_FUZZ_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_protocol.h>

namespace zxfuzz {

// The name references of one agent, and the copy under ZxCommMgNameText's contract.
using Names = zxcomm::NameTable;
using zxcomm::CopyNameText;

struct Answer {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> bytes;  // the whole answer, however long the buffer
  std::uint32_t returned = 0;       // what goes into the returned-length cell
};

class Host {
 public:
  struct Circuit {
    std::uint16_t dlci = 0;
    std::uint16_t portRef = 0;
    std::uint16_t status = 0;
  };
  struct Port {
    std::uint32_t num = 0;
    std::uint32_t protocol = 0;  // a protocol type of zxcomm
    std::vector<Circuit> circuits;
  };
  struct Card {
    std::uint32_t num = 0;
    std::vector<Port> ports;
  };
  struct Trace {
    std::uint32_t card = 0;
    std::uint32_t port = 0;
    std::uint32_t nameRef = 0;
    std::uint32_t params[zxcomm::trace_record::kParamCount] = {};
  };

  std::vector<Card> cards;
  std::vector<Trace> traces;
  Names names;

  // A host of a few cards with every kind of port, some circuits and two named traces.
  static Host Sample();

  // The honest answer to a command, cut to responseLength bytes.
  Answer Respond(std::uint32_t command, const std::uint8_t* request, std::uint32_t requestLength,
                 std::uint32_t responseLength);

 private:
  Answer Full(std::uint32_t command, const std::uint8_t* request, std::uint32_t requestLength);
  const Card* FindCard(std::uint32_t num) const;
  const Port* FindPort(std::uint32_t card, std::uint32_t port) const;
};

using zxcomm::LoadU16;
using zxcomm::LoadU32;
using zxcomm::StoreU16;
using zxcomm::StoreU32;

}  // namespace zxfuzz

#endif
