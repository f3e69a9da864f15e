// The floor of each measured operation: the same ZXCOMM calls as the library makes (same
// commands, requests, buffer sizes, opens and closes, in the same order), decoding the same
// fields into flat vectors that keep their capacity between runs, without the library. Nothing
// is cheaper that still asks the agent what the operation must ask.
#ifndef ZXMGM_BENCH_FLOOR_H
#define ZXMGM_BENCH_FLOOR_H

#include <cstdint>
#include <cstring>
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
// nodes allocated in blocks; one service object per port), a fresh response buffer of its own
// for every listing (the library keeps no state between calls), and every response buffer
// zeroed before its command (the library's own buffers start zeroed, so that a short answer
// never hands stale bytes on). Elements are built straight from the response buffers.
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

// The sweep's records side by side, as the wire has them: card records (16 bytes), port
// summaries with their statistics (24 + 44, statistics word 8 zero), frame relay summaries
// (104), circuit records with their statistics (6 + 72).
// Bytes appended one record at a time into storage kept between runs, the same code on the
// library's side and the floor's, so that neither pays more than the other for its output.
class ByteLog {
 public:
  void Append(const void* bytes, std::size_t size) {
    if (used_ + size > bytes_.size()) bytes_.resize(2 * (used_ + size));
    std::memcpy(bytes_.data() + used_, bytes, size);
    used_ += size;
  }
  void clear() { used_ = 0; }
  bool operator==(const ByteLog& other) const {
    return used_ == other.used_ && std::memcmp(bytes_.data(), other.bytes_.data(), used_) == 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

struct SweepRecords {
  ByteLog cards, ports, services, circuits;
  void Clear() {
    cards.clear();
    ports.clear();
    services.clear();
    circuits.clear();
  }
};
// The sweep's calls (one handle; commands 1, 2 per card, 3 and 4 per port, 6 per frame relay
// port, 10 per circuit, each listing read once into room for a typical answer), the records
// appended to out, the response buffers reused as they are.
std::uint32_t Sweep(SweepRecords& out);

// What the sweep's contract demands on top: each record handed to the caller's sink through a
// virtual call as it comes, the sink asked whether to stop before every card, every port and
// every 16th circuit, and every response buffer zeroed before its command (the library's own
// buffers start zeroed).
class SweepOut {
 public:
  virtual ~SweepOut() = default;
  virtual void Card(const std::uint8_t* record) = 0;
  virtual void Port(const std::uint8_t* summary, const std::uint8_t* stat) = 0;
  virtual void Service(const std::uint8_t* summary) = 0;
  virtual void Circuit(const std::uint8_t* record, const std::uint8_t* stat) = 0;
  virtual bool Stop() = 0;
};
std::uint32_t SweepContract(SweepOut& out);

std::uint32_t ListCardsContract(List<Card>& cards, Scratch& scratch);
std::uint32_t DiscoverContract(List<ListedCard>& cards, Scratch& scratch);
std::uint32_t ListTracesContract(List<ListedTrace>& traces, Scratch& scratch);
std::uint32_t UpdateFromCfgContract(List<ListedCard>& cards, Scratch& scratch);
std::uint32_t CircuitEntryContract(const Circuit& circuit, std::uint8_t* stats);

}  // namespace zxbench::floor

#endif
