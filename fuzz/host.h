// A small honest host for the fuzz harnesses: it answers every indexed command from its cards,
// ports, circuits and traces the way a well-behaved agent does (the head of the answer and
// status 4 when the buffer is short, the true returned length).
#ifndef ZXMGM_FUZZ_HOST_H
#define ZXMGM_FUZZ_HOST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zxfuzz {

// The name references of one agent: the same text gives the same reference; 0 is the empty text.
class Names {
 public:
  std::uint32_t Ref(const std::u16string& text);
  const std::u16string* Find(std::uint32_t ref) const;
  std::size_t size() const { return texts_.size(); }

 private:
  std::map<std::u16string, std::uint32_t> refs_;
  std::vector<std::u16string> texts_;  // reference r names texts_[r - 1]
};

// Copies text under ZxCommMgNameText's contract and returns its length.
std::uint32_t CopyName(const std::u16string& text, char16_t* buffer, std::uint32_t capacity);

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
    std::uint32_t protocol = 0;  // 0, 1 (frame relay), 200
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
    std::uint32_t params[7] = {};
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

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v);
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v);
std::uint32_t GetU32(const std::uint8_t* p);
void SetU32(std::uint8_t* p, std::uint32_t v);

}  // namespace zxfuzz

#endif
