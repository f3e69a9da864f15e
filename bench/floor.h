// The floor of each measured operation: the same ZXCOMM calls as the library makes (same
// commands, requests, buffer sizes, opens and closes, in the same order), decoding the same
// fields into flat vectors that keep their capacity between runs, without the library. Nothing
// is cheaper that still asks the agent what the operation must ask.
#ifndef ZXMGM_BENCH_FLOOR_H
#define ZXMGM_BENCH_FLOOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zxmgm/clist.h>
#include <zxmgm/zxcomm_protocol.h>

namespace zxbench::floor {

// A response buffer that keeps its storage between runs and is not cleared.
class Scratch {
 public:
  std::uint8_t* Get(std::uint32_t size) {
    if (bytes_.size() < size) bytes_.resize(size);
    return bytes_.data();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Card {
  std::uint32_t number, info1, portCount, info3;
  bool operator==(const Card&) const = default;
};
struct Port {
  std::uint32_t card, port, protocol;
  bool operator==(const Port&) const = default;
};
struct Circuit {
  std::uint32_t card, port, dlci;
  bool operator==(const Circuit&) const = default;
};

// What discovery learns: the cards, their ports with the protocol chosen, the circuits.
struct Tree {
  std::vector<std::uint32_t> cards;
  std::vector<Port> ports;
  std::vector<Circuit> circuits;
  void Clear() {
    cards.clear();
    ports.clear();
    circuits.clear();
  }
};

// Trace elements: the 40-byte records, and the names side by side in one text.
struct Traces {
  std::vector<std::uint8_t> records;
  std::vector<char16_t> text;
  // Name i is text[nameStart[i] .. nameStart[i + 1] - 1), followed by its terminating 0.
  std::vector<std::uint32_t> nameStart;
  void Clear() {
    records.clear();
    text.clear();
    nameStart.assign(1, 0);
  }
  std::size_t Count() const { return records.size() / zxcomm::trace_record::kSize; }
};

// Open, command, close, as every send of the library does; the agent always gets a cell.
std::uint32_t Send(std::uint32_t command, const void* request, std::uint32_t requestLength,
                   void* response, std::uint32_t responseLength, std::uint32_t* returned = nullptr);

// Each returns 0 or the first failing status, as the library's operation would.
std::uint32_t ListCards(std::vector<Card>& cards, Scratch& scratch);
std::uint32_t Discover(Tree& tree, Scratch& scratch);
std::uint32_t ListTraces(Traces& traces, Scratch& scratch);
// Statistics of one circuit: the circuit list read anew, then command 10 into stats.
std::uint32_t CircuitEntry(const Circuit& circuit, std::uint8_t* stats, Scratch& scratch);
// A port update for every port of tree, then a fresh discovery into tree.
std::uint32_t UpdateFromCfg(Tree& tree, Scratch& scratch);

// The contract floor: the same again, with what the contract demands of the library on top of
// the commands: the containers of the exported signatures (the host class library's list, its
// nodes allocated in blocks; one service object per port), and a zeroed response buffer of its
// own for every listing (the library keeps no state between calls). Elements are built straight
// from the response buffers.
template <class T>
using List = CList<T, T&>;

struct ListedCircuit {
  std::uint32_t card = 0, port = 0, dlci = 0;
  const void* owner = nullptr;
};
struct ListedService {
  std::uint32_t card = 0, port = 0, protocol = 0;
  List<ListedCircuit> circuits;
};
struct ListedPort {
  std::uint32_t card = 0, port = 0;
  std::shared_ptr<ListedService> service;
};
struct ListedCard {
  std::uint32_t number = 0;
  List<ListedPort> ports;
  ListedCard() = default;
  // Cards are appended empty and filled where the list keeps them.
  ListedCard& operator=(const ListedCard& other) {
    number = other.number;
    return *this;
  }
};
struct ListedTrace {
  std::uint8_t record[zxcomm::trace_record::kSize] = {};
  std::u16string name;
};

std::uint32_t ListCardsContract(List<Card>& cards, Scratch& scratch);
std::uint32_t DiscoverContract(List<ListedCard>& cards, Scratch& scratch);
std::uint32_t ListTracesContract(List<ListedTrace>& traces, Scratch& scratch);
std::uint32_t UpdateFromCfgContract(List<ListedCard>& cards, Scratch& scratch);
std::uint32_t CircuitEntryContract(const Circuit& circuit, std::uint8_t* stats);

}  // namespace zxbench::floor

#endif
