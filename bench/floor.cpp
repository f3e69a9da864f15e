/*
 * Walks the tree of cards, ports and circuits, lists traces and reads statistics straight through
 * the ZxCommMg calls, with little work around them. Most listings take two reads: one of the fixed
 * head to learn the count, one sized from that count. One family of functions fills flat vectors
 * through a shared Scratch buffer, so records must be copied out before a nested read asks that
 * buffer for room. The Contract family zeroes its response buffers and fills linked lists or a
 * sink. Send opens and closes a handle around each command, while the sweeps hold one handle
 * throughout and read each listing once.
 */
#include "floor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <zxmgm/codes.h>
#include <zxmgm/zxcomm.h>

#include "replay_agent.h"

namespace zxbench::floor {
namespace {

namespace card_record = zxcomm::card_record;
namespace port_record = zxcomm::port_record;
namespace trace_record = zxcomm::trace_record;

// A head read asks for less than the whole answer, so kStatusShort counts as success here. The
// full reads that follow accept kStatusOk alone.
bool HeadRead(std::uint32_t status) { return status == kStatusOk || status == kStatusShort; }

// The array reference makes a request buffer of any other size a compile error.
void PortRequest(std::uint8_t (&r)[kPortRequestSize], std::uint32_t card, std::uint32_t port) {
  StoreU32(r + zxcomm::port_request::kCard, card);
  StoreU32(r + zxcomm::port_request::kPort, port);
}

// Appends the text of a name reference and a terminating 0 to text, reading it as the library
// does: a first read of up to 64 units, a second of the whole when it is longer. Returns its
// length.
constexpr std::uint32_t kNameFirstRead = 64;
// zeroed: the first read's buffer is zeroed before the read (the contract floor).
std::uint32_t ReadName(std::uint32_t ref, std::vector<char16_t>& text, bool zeroed = false) {
  char16_t first[kNameFirstRead];
  if (zeroed) std::memset(first, 0, sizeof first);
  // The returned length is that of the whole name, even when it exceeds the room given; the choice
  // below depends on that.
  const std::uint32_t length = ZxCommMgNameText(ref, first, kNameFirstRead);
  // An index rather than a pointer, because the resize may move the storage.
  const std::size_t at = text.size();
  text.resize(at + length + 1);
  // Strictly less, since the terminator needs a unit too: 63 units fit the first read, while 64 go
  // to the second, which then gets room for 65.
  if (length < kNameFirstRead) {
    std::memcpy(text.data() + at, first, length * sizeof(char16_t));
  } else {
    ZxCommMgNameText(ref, text.data() + at, length + 1);
  }
  // The copy above leaves the terminator out, so it is set here for both routes.
  text[at + length] = 0;
  return length;
}

// A zeroed response buffer for each listing, released with the listing.
class FreshBuffer {
 public:
  // The parentheses zero the bytes, and a failed allocation gives null instead of throwing. The
  // previous block is freed on each call, after the new one is made, so pointers into it end here.
  std::uint8_t* Get(std::uint32_t size) {
    bytes_.reset(new (std::nothrow) std::uint8_t[size]());
    return bytes_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// The contract floor's buffers (every response buffer zeroed, the listing's a fresh one).
template <class Buffer>
constexpr bool kZeroes = std::is_same_v<Buffer, FreshBuffer>;

// The circuit list of a port: the summary, then (with circuits) the whole list with the
// returned length. Returns the status and points records/end at the delivered records.
template <class Buffer>
std::uint32_t ReadCircuitList(const std::uint8_t (&request)[kPortRequestSize], Buffer& scratch,
                              const std::uint8_t*& records, const std::uint8_t*& end) {
  std::uint8_t summary[kFrSummarySize];
  // Decided at compile time by the buffer type: with Scratch the summary is left uninitialised and
  // no memset is compiled in.
  if constexpr (kZeroes<Buffer>) std::memset(summary, 0, sizeof summary);
  std::uint32_t status = Send(kCmdFrameRelay, request, kPortRequestSize, summary, kFrSummarySize);
  // Makes the range empty for each early return, so a caller's loop over a port without circuits
  // simply does not run.
  records = end = nullptr;
  if (!HeadRead(status)) return status;
  // The count is a single byte, so n is at most 255 and the size computed from it stays small.
  const std::uint32_t n = summary[kFrCountOffset];
  if (n == 0) return kStatusOk;
  const std::uint32_t size = kFrSummarySize + kCircuitRecordSize * n;
  std::uint8_t* buffer = scratch.Get(size);
  if (buffer == nullptr) return zxmgm::kCodeNoMemory;
  std::uint32_t returned = 0;
  status = Send(kCmdFrameRelay, request, kPortRequestSize, buffer, size, &returned);
  if (status != kStatusOk) return status;
  // The number of records comes from the returned length, not from the count in the second answer,
  // which may differ from the first. The cap keeps it within the buffer, the test against
  // kFrSummarySize keeps the unsigned subtraction from wrapping, and the division drops a partial
  // record: a summary, two records and one stray byte give 2.
  const std::uint32_t limit = std::min(returned, size);
  const std::uint32_t whole =
      limit < kFrSummarySize ? 0 : (limit - kFrSummarySize) / kCircuitRecordSize;
  // The range points into scratch and holds only until the next Get on it.
  records = buffer + kFrSummarySize;
  end = records + whole * kCircuitRecordSize;
  return kStatusOk;
}

// A port's dialer and summary reads, then its circuits when it is frame relay.
void DiscoverPort(Tree& tree, std::size_t index, Scratch& scratch) {
  const std::uint32_t card = tree.ports[index].card;
  const std::uint32_t number = tree.ports[index].port;
  std::uint8_t request[kPortRequestSize];
  PortRequest(request, card, number);
  std::uint8_t dialer[kDialerAnswerSize];
  // Only the status of this read is used, below, to decide whether the port's own protocol counts.
  // A failure does not end the port.
  const std::uint32_t dialerStatus =
      Send(kCmdDialerInfo, request, kPortRequestSize, dialer, kDialerAnswerSize);
  std::uint8_t summary[kPortSummarySize];
  // On failure the port stays in the tree with the protocol 0 it was added with.
  if (Send(kCmdPortInfo, request, kPortRequestSize, summary, kPortSummarySize) != kStatusOk) return;
  std::uint32_t protocol = zxcomm::kProtocolDefault;
  // The reported protocol is taken only if the dialer read succeeded and kInfo1 is nonzero;
  // otherwise the port gets kProtocolDefault.
  if (dialerStatus == kStatusOk && LoadU32(summary + port_record::kInfo1) != 0) {
    protocol = LoadU32(summary + port_record::kProtocol);
  }
  tree.ports[index].protocol = protocol;
  if (protocol != zxcomm::kProtocolFrameRelay) return;
  const std::uint8_t* records;
  const std::uint8_t* end;
  // A failed circuit listing is not passed on: the port keeps its protocol and has no circuits,
  // and discovery goes on.
  if (ReadCircuitList(request, scratch, records, end) != kStatusOk) return;
  for (; records < end; records += kCircuitRecordSize) {
    tree.circuits.push_back(
        Circuit{card, number, LoadU16(records + zxcomm::circuit_record::kDlci)});
  }
}

// A card's summary, its port records, then each port.
std::uint32_t DiscoverCard(Tree& tree, std::uint32_t card, Scratch& scratch) {
  std::uint8_t request[kCardRequestSize];
  StoreU32(request + zxcomm::card_request::kCard, card);
  std::uint8_t head[kCardRecordSize];
  std::uint32_t status = Send(kCmdCardInfo, request, kCardRequestSize, head, kCardRecordSize);
  if (!HeadRead(status)) return status;
  // This count only sizes the second read; the records are taken from the second answer.
  const std::uint32_t ports = LoadU32(head + card_record::kPortCount);
  const std::uint32_t size = kCardRecordSize + kPortRecordSize * ports;
  std::uint8_t* answer = scratch.Get(size);
  status = Send(kCmdCardInfo, request, kCardRequestSize, answer, size);
  if (status != kStatusOk) return status;
  // Marks where this card's ports begin, so that the loop below leaves those of earlier cards
  // alone.
  const std::size_t first = tree.ports.size();
  // The count can change between the two reads. The first one bounds what the buffer holds, the
  // second what the answer contains: 4 then 6 gives 4, 4 then 3 gives 3.
  const std::uint32_t written = std::min(ports, LoadU32(answer + card_record::kPortCount));
  for (std::uint32_t i = 0; i < written; ++i) {
    tree.ports.push_back(Port{
        card, LoadU32(answer + kCardRecordSize + kPortRecordSize * i + port_record::kPort), 0});
  }
  // Runs only after all port numbers are in the tree, because DiscoverPort may call Get on the
  // same scratch and so end the use of answer.
  for (std::size_t i = first; i < tree.ports.size(); ++i) DiscoverPort(tree, i, scratch);
  return kStatusOk;
}

}  // namespace

// Runs one command on a handle of its own. A caller that passes no returned pointer still has a
// valid cell handed to the library, and a failed open is reported as kCodeNoHandle without sending
// anything.
std::uint32_t Send(std::uint32_t command, const void* request, std::uint32_t requestLength,
                   void* response, std::uint32_t responseLength, std::uint32_t* returned) {
  std::uint32_t local = 0;
  const std::uint32_t handle = ZxCommMgOpen();
  if (handle == 0) return zxmgm::kCodeNoHandle;
  std::uint32_t* cell = returned != nullptr ? returned : &local;
  std::uint32_t status;
  // Repeats for as long as the answer is kStatusBusy, so callers never see that status.
  do {
    status =
        ZxCommMgCommand(handle, command, request, requestLength, response, responseLength, cell);
  } while (status == kStatusBusy);
  ZxCommMgClose(handle);
  return status;
}

// Appends to cards, and only after both reads have succeeded, so on an error the vector is as it
// was. With no cards the second read still takes place, for the head alone.
std::uint32_t ListCards(std::vector<Card>& cards, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head + zxcomm::count_head::kCount);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  const std::uint32_t written = std::min(n, LoadU32(list + zxcomm::count_head::kCount));
  for (std::uint32_t i = 0; i < written; ++i) {
    const std::uint8_t* r = list + kCountSize + kCardRecordSize * i;
    cards.push_back(Card{LoadU32(r + card_record::kCard), LoadU32(r + card_record::kInfo1),
                         LoadU32(r + card_record::kPortCount), LoadU32(r + card_record::kInfo3)});
  }
  return kStatusOk;
}

// Appends to the tree. A card that fails ends the discovery with its status and leaves what was
// gathered so far in place; failures inside a port are absorbed by DiscoverPort.
std::uint32_t Discover(Tree& tree, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head + zxcomm::count_head::kCount);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  // All card numbers are copied out before the first DiscoverCard, which reuses the scratch behind
  // list. Starting at first visits only the cards added by this call.
  const std::size_t first = tree.cards.size();
  const std::uint32_t written = std::min(n, LoadU32(list + zxcomm::count_head::kCount));
  for (std::uint32_t i = 0; i < written; ++i) {
    tree.cards.push_back(LoadU32(list + kCountSize + kCardRecordSize * i + card_record::kCard));
  }
  for (std::size_t i = first; i < tree.cards.size(); ++i) {
    status = DiscoverCard(tree, tree.cards[i], scratch);
    if (status != kStatusOk) return status;
  }
  return kStatusOk;
}

// Keeps the traces in parallel arrays: the raw records end to end, the names end to end with their
// terminators, and in nameStart the index where each name ends and the next begins.
std::uint32_t ListTraces(Traces& traces, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdTraceList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head + zxcomm::count_head::kCount);
  const std::uint32_t size = kCountSize + kTraceRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdTraceList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  const std::uint32_t written = std::min(n, LoadU32(list + zxcomm::count_head::kCount));
  for (std::uint32_t i = 0; i < written; ++i) {
    const std::uint8_t* r = list + kCountSize + kTraceRecordSize * i;
    traces.records.insert(traces.records.end(), r, r + kTraceRecordSize);
    const std::size_t at = traces.text.size();
    const std::uint32_t ref = LoadU32(r + trace_record::kNameRef);
    std::uint32_t length = 0;
    if (ref != 0) {
      length = ReadName(ref, traces.text);
    } else {
      // A trace without a name still gets a terminator, so each record has a stretch of text and
      // the indexes stay in step.
      traces.text.push_back(0);
    }
    // Points just past the terminator. Starting from empty text, a name of 2 units and then a
    // missing name push 3 and 4.
    traces.nameStart.push_back(static_cast<std::uint32_t>(at + length + 1));
    // The element's own reference, as the library takes it for its working copy and for the
    // element it gathers.
    std::uint32_t own = 0;
    // An empty name takes no reference and its record gets 0. Otherwise the value of the first
    // call is stored and the second call is made only for its effect.
    if (length > 0) {
      own = ZxCommMgNameRef(traces.text.data() + at);
      ZxCommMgNameRef(traces.text.data() + at);
    }
    // Replaces the reference in the copy just appended, found by stepping back one record from the
    // end; the response buffer keeps the old one.
    StoreU32(&traces.records[traces.records.size() - kTraceRecordSize + trace_record::kNameRef],
             own);
  }
  // And once more for the element that reaches the caller's list.
  for (std::size_t i = 0; i < traces.Count(); ++i) {
    // The distance includes the terminator, so 1 means an empty name, which is passed over as
    // above.
    if (traces.nameStart[i + 1] - traces.nameStart[i] > 1) {
      ZxCommMgNameRef(traces.text.data() + traces.nameStart[i]);
    }
  }
  return kStatusOk;
}

namespace {

// Finds the circuit by its DLCI in a fresh listing of the port, because the statistics request
// needs the port reference that only the listing supplies. The first match decides and its status
// is returned, even a failure; without a match the result is kCodeNoSuchDlci.
template <class Buffer>
std::uint32_t CircuitEntryWith(const Circuit& circuit, std::uint8_t* stats, Buffer& scratch) {
  std::uint8_t request[kPortRequestSize];
  PortRequest(request, circuit.card, circuit.port);
  const std::uint8_t* records;
  const std::uint8_t* end;
  const std::uint32_t status = ReadCircuitList(request, scratch, records, end);
  if (status != kStatusOk) return status;
  for (; records < end; records += kCircuitRecordSize) {
    if (LoadU16(records + zxcomm::circuit_record::kDlci) != circuit.dlci) continue;
    namespace req = zxcomm::circuit_request;
    // Zeroed so that bytes the three stores below do not cover go out as 0.
    std::uint8_t statRequest[kCircuitRequestSize] = {};
    StoreU32(statRequest + req::kCard, circuit.card);
    StoreU32(statRequest + req::kPort, circuit.port);
    StoreU16(statRequest + req::kPortRef, LoadU16(records + zxcomm::circuit_record::kPortRef));
    std::uint8_t answer[kCircuitStatSize];
    if constexpr (kZeroes<Buffer>) std::memset(answer, 0, sizeof answer);
    const std::uint32_t statStatus =
        Send(kCmdCircuitStat, statRequest, kCircuitRequestSize, answer, kCircuitStatSize);
    // The answer goes through a local buffer, so stats is untouched unless the read succeeded.
    if (statStatus == kStatusOk) std::memcpy(stats, answer, kCircuitStatSize);
    return statStatus;
  }
  return zxmgm::kCodeNoSuchDlci;
}

}  // namespace

std::uint32_t CircuitEntry(const Circuit& circuit, std::uint8_t* stats, Scratch& scratch) {
  return CircuitEntryWith(circuit, stats, scratch);
}

// Choosing FreshBuffer also turns on the zeroing in the shared template. The buffer lives for the
// whole call, so the records stay readable while the statistics request is built from them.
std::uint32_t CircuitEntryContract(const Circuit& circuit, std::uint8_t* stats) {
  FreshBuffer buffer;
  return CircuitEntryWith(circuit, stats, buffer);
}

// Sends a refresh for each known port before anything is cleared. The first failure returns with
// the tree unchanged, although the ports ahead of it have already been refreshed. Once cleared,
// the tree holds whatever Discover manages to gather, even if that fails part way.
std::uint32_t UpdateFromCfg(Tree& tree, Scratch& scratch) {
  for (const Port& port : tree.ports) {
    std::uint8_t request[kRefreshRequestSize];
    StoreU32(request + zxcomm::refresh_request::kCard, port.card);
    StoreU32(request + zxcomm::refresh_request::kPort, port.port);
    StoreU32(request + zxcomm::refresh_request::kAction, kRefreshAction);
    std::uint8_t answer[kPortUpdateResponseSize];
    const std::uint32_t status =
        Send(kCmdRefresh, request, kRefreshRequestSize, answer, kPortUpdateResponseSize);
    if (status != kStatusOk) return status;
  }
  tree.Clear();
  return Discover(tree, scratch);
}

namespace {

// Follows the same reads as DiscoverPort, but the result is a service object. The port is left
// without one when its summary cannot be read or its protocol is not among the three accepted.
void DiscoverContractPort(ListedPort& port) {
  std::uint8_t request[kPortRequestSize];
  PortRequest(request, port.card, port.port);
  std::uint8_t dialer[kDialerAnswerSize] = {};
  const std::uint32_t dialerStatus =
      Send(kCmdDialerInfo, request, kPortRequestSize, dialer, kDialerAnswerSize);
  std::uint8_t summary[kPortSummarySize] = {};
  if (Send(kCmdPortInfo, request, kPortRequestSize, summary, kPortSummarySize) != kStatusOk) return;
  std::uint32_t protocol = zxcomm::kProtocolDefault;
  if (dialerStatus == kStatusOk && LoadU32(summary + port_record::kInfo1) != 0) {
    protocol = LoadU32(summary + port_record::kProtocol);
  }
  if (protocol != zxcomm::kProtocolPlain && protocol != zxcomm::kProtocolFrameRelay &&
      protocol != zxcomm::kProtocolDefault) {
    return;
  }
  // Created before the circuits are read, so a failed listing leaves a service with an empty
  // circuit list rather than none.
  port.service = std::make_shared<ListedService>();
  ListedService& service = *port.service;
  service.card = port.card;
  service.port = port.port;
  service.protocol = protocol;
  if (protocol != zxcomm::kProtocolFrameRelay) return;
  FreshBuffer buffer;
  const std::uint8_t* records;
  const std::uint8_t* end;
  if (ReadCircuitList(request, buffer, records, end) != kStatusOk) return;
  for (; records < end; records += kCircuitRecordSize) {
    // Each circuit gets the plain address of its service, which is good only while a shared_ptr
    // keeps that object alive.
    service.circuits.AddTail(ListedCircuit{
        port.card, port.port, LoadU16(records + zxcomm::circuit_record::kDlci), &service});
  }
}

std::uint32_t DiscoverContractCard(ListedCard& card) {
  std::uint8_t request[kCardRequestSize];
  StoreU32(request + zxcomm::card_request::kCard, card.number);
  std::uint8_t head[kCardRecordSize] = {};
  std::uint32_t status = Send(kCmdCardInfo, request, kCardRequestSize, head, kCardRecordSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t ports = LoadU32(head + card_record::kPortCount);
  const std::uint32_t size = kCardRecordSize + kPortRecordSize * ports;
  {
    // The block ends the buffer's life before the ports are visited, so the card's answer is not
    // held during their reads; the port numbers have been copied by then.
    FreshBuffer buffer;
    std::uint8_t* answer = buffer.Get(size);
    if (answer == nullptr) return zxmgm::kCodeNoMemory;
    status = Send(kCmdCardInfo, request, kCardRequestSize, answer, size);
    if (status != kStatusOk) return status;
    const std::uint32_t written = std::min(ports, LoadU32(answer + card_record::kPortCount));
    for (std::uint32_t i = 0; i < written; ++i) {
      card.ports.AddTail(
          ListedPort{card.number,
                     LoadU32(answer + kCardRecordSize + kPortRecordSize * i + port_record::kPort),
                     {}});
    }
  }
  // Works on the elements inside the list, so each service is attached to the stored port and not
  // to a copy.
  for (ListedPort& port : card.ports) DiscoverContractPort(port);
  return kStatusOk;
}

}  // namespace

// The unnamed Scratch parameter is not used: the response buffer is allocated for this call and
// released on return.
std::uint32_t ListCardsContract(List<Card>& cards, Scratch&) {
  std::uint8_t head[kCountSize] = {};
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head + zxcomm::count_head::kCount);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  FreshBuffer buffer;
  std::uint8_t* list = buffer.Get(size);
  if (list == nullptr) return zxmgm::kCodeNoMemory;
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  const std::uint32_t written = std::min(n, LoadU32(list + zxcomm::count_head::kCount));
  for (std::uint32_t i = 0; i < written; ++i) {
    const std::uint8_t* r = list + kCountSize + kCardRecordSize * i;
    cards.AddTail(Card{LoadU32(r + card_record::kCard), LoadU32(r + card_record::kInfo1),
                       LoadU32(r + card_record::kPortCount), LoadU32(r + card_record::kInfo3)});
  }
  return kStatusOk;
}

std::uint32_t DiscoverContract(List<ListedCard>& cards, Scratch&) {
  std::uint8_t head[kCountSize] = {};
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head + zxcomm::count_head::kCount);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  FreshBuffer buffer;
  std::uint8_t* list = buffer.Get(size);
  if (list == nullptr) return zxmgm::kCodeNoMemory;
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  // The numbers go into the cards before the buffer is reused by the cards' own reads.
  const std::uint32_t written = std::min(n, LoadU32(list + zxcomm::count_head::kCount));
  // Stays null when no card is added, so the second loop does not run; otherwise it keeps that
  // loop off cards that were in the list before.
  POSITION firstNew = nullptr;
  for (std::uint32_t i = 0; i < written; ++i) {
    ListedCard card;
    card.number = LoadU32(list + kCountSize + kCardRecordSize * i + card_record::kCard);
    // The card goes in with its number only, and its ports are added later to the element in the
    // list.
    POSITION at = cards.AddTail(card);
    if (firstNew == nullptr) firstNew = at;
  }
  for (POSITION pos = firstNew; pos != nullptr;) {
    // GetNext yields the current element and moves pos on. A failing card ends the walk, with it
    // and the later cards still in the list.
    status = DiscoverContractCard(cards.GetNext(pos));
    if (status != kStatusOk) return status;
  }
  return kStatusOk;
}

std::uint32_t ListTracesContract(List<ListedTrace>& traces, Scratch&) {
  std::uint8_t head[kCountSize] = {};
  std::uint32_t status = Send(kCmdTraceList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head + zxcomm::count_head::kCount);
  const std::uint32_t size = kCountSize + kTraceRecordSize * n;
  FreshBuffer buffer;
  std::uint8_t* list = buffer.Get(size);
  if (list == nullptr) return zxmgm::kCodeNoMemory;
  status = Send(kCmdTraceList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  const std::uint32_t written = std::min(n, LoadU32(list + zxcomm::count_head::kCount));
  std::vector<char16_t> text;
  POSITION firstNew = nullptr;
  for (std::uint32_t i = 0; i < written; ++i) {
    const std::uint8_t* r = list + kCountSize + kTraceRecordSize * i;
    // An empty element is added first and then filled in place through GetTail, which saves
    // copying a finished record and name.
    POSITION at = traces.AddTail(ListedTrace{});
    if (firstNew == nullptr) firstNew = at;
    ListedTrace& trace = traces.GetTail();
    std::memcpy(trace.record, r, kTraceRecordSize);
    const std::uint32_t ref = LoadU32(r + trace_record::kNameRef);
    // Lets one vector serve all the names: each starts at index 0, and the capacity already gained
    // is kept.
    text.clear();
    const std::uint32_t length = ref == 0 ? 0 : ReadName(ref, text, true);
    trace.name.assign(text.data(), length);
    std::uint32_t own = 0;
    if (length > 0) {
      own = ZxCommMgNameRef(trace.name.c_str());
      ZxCommMgNameRef(trace.name.c_str());
    }
    StoreU32(trace.record + trace_record::kNameRef, own);
  }
  // The third reference for each new element with a name, taken in a second pass after all have
  // been added, as in ListTraces.
  for (POSITION pos = firstNew; pos != nullptr;) {
    ListedTrace& trace = traces.GetNext(pos);
    if (!trace.name.empty()) ZxCommMgNameRef(trace.name.c_str());
  }
  return kStatusOk;
}

// Keeps the order of UpdateFromCfg: all refreshes first, then the emptying, so a failed refresh
// leaves the list intact. The refresh answers are not looked at beyond their status.
std::uint32_t UpdateFromCfgContract(List<ListedCard>& cards, Scratch& scratch) {
  for (const ListedCard& card : cards) {
    for (const ListedPort& port : card.ports) {
      std::uint8_t request[kRefreshRequestSize];
      StoreU32(request + zxcomm::refresh_request::kCard, port.card);
      StoreU32(request + zxcomm::refresh_request::kPort, port.port);
      StoreU32(request + zxcomm::refresh_request::kAction, kRefreshAction);
      std::uint8_t answer[kPortUpdateResponseSize] = {};
      const std::uint32_t status =
          Send(kCmdRefresh, request, kRefreshRequestSize, answer, kPortUpdateResponseSize);
      if (status != kStatusOk) return status;
    }
  }
  cards.RemoveAll();
  return DiscoverContract(cards, scratch);
}

namespace {

// The sweep's room for a first read, and the one read of a frame relay listing.
constexpr std::uint32_t kSweepCardList = kCountSize + 64 * kCardRecordSize;
// Room for one card and 64 ports. The sweep makes no head read to learn a larger size.
constexpr std::uint32_t kSweepCard = kCardRecordSize + 64 * kPortRecordSize;
constexpr std::uint32_t kSweepFrameRelay =
    kFrSummarySize + zxcomm::fr_summary::kMaxCircuitRecords * kCircuitRecordSize;

// Exactly one of out and sink is set, and a sink also turns on the zeroing. The handle is
// borrowed: RunSweep opens it before and closes it after.
class SweepFloor {
 public:
  // sink: the contract floor's (zeroed buffers, records through the sink); else out's.
  SweepFloor(SweepRecords* out, SweepOut* sink, std::uint32_t handle)
      : out_(out), sink_(sink), zeroed_(sink != nullptr), handle_(handle) {}

  std::uint32_t Send(std::uint32_t command, const void* request, std::uint32_t requestLength,
                     std::uint8_t* response, std::uint32_t responseLength,
                     std::uint32_t& returned) {
    // Done once, ahead of the loop, so a repeat after kStatusBusy does not zero the buffer again.
    if (zeroed_) std::memset(response, 0, responseLength);
    // Clears the length left by the previous command, as callers reuse one variable for several
    // reads.
    returned = 0;
    std::uint32_t status;
    do {
      status = ZxCommMgCommand(handle_, command, request, requestLength, response, responseLength,
                               &returned);
    } while (status == kStatusBusy);
    return status;
  }

  std::uint32_t Run() {
    std::uint32_t returned = 0;
    const std::uint32_t status =
        Send(kCmdCardList, nullptr, 0, cardList_, kSweepCardList, returned);
    if (status != kStatusOk) return status;
    // Takes the smaller of the count claimed and the whole records delivered: a count of 5 with
    // room for 3 records in the returned bytes gives 3.
    const std::uint32_t cards = std::min(
        LoadU32(cardList_), (std::min(returned, kSweepCardList) - kCountSize) / kCardRecordSize);
    for (std::uint32_t i = 0; i < cards; ++i) {
      // A stop asked for by the sink ends the sweep early but still returns kStatusOk. Only the
      // card list read can make Run fail; a card that cannot be read is skipped.
      if (sink_ != nullptr && sink_->Stop()) return kStatusOk;
      Card(LoadU32(cardList_ + kCountSize + i * kCardRecordSize + card_record::kCard));
    }
    return kStatusOk;
  }

 private:
  void Card(std::uint32_t card) {
    std::uint8_t request[kCardRequestSize];
    StoreU32(request + zxcomm::card_request::kCard, card);
    std::uint32_t returned = 0;
    if (Send(kCmdCardInfo, request, kCardRequestSize, card_, kSweepCard, returned) != kStatusOk) {
      return;
    }
    if (sink_ != nullptr) {
      // The sink is handed the member buffer itself, which the next card overwrites.
      sink_->Card(card_);
    } else {
      // Only the card's own record is kept; the port records behind it serve just to find the port
      // numbers.
      out_->cards.Append(card_, kCardRecordSize);
    }
    const std::uint32_t ports =
        std::min(LoadU32(card_ + card_record::kPortCount),
                 (std::min(returned, kSweepCard) - kCardRecordSize) / kPortRecordSize);
    for (std::uint32_t i = 0; i < ports; ++i) {
      if (sink_ != nullptr && sink_->Stop()) return;
      Port(card, LoadU32(card_ + kCardRecordSize + i * kPortRecordSize + port_record::kPort));
    }
  }

  void Port(std::uint32_t card, std::uint32_t port) {
    std::uint8_t request[kPortRequestSize];
    PortRequest(request, card, port);
    std::uint8_t summary[kPortSummarySize];
    std::uint32_t returned = 0;
    if (Send(kCmdPortInfo, request, kPortRequestSize, summary, kPortSummarySize, returned) !=
        kStatusOk) {
      return;
    }
    // A port whose kInfo1 is 0 leaves no record at all, and its statistics are not requested.
    if (LoadU32(summary + port_record::kInfo1) == 0) return;
    std::uint8_t stat[kPortStatSize];
    if (Send(kCmdPortStat, request, kPortRequestSize, stat, kPortStatSize, returned) != kStatusOk) {
      return;
    }
    // The line state is blanked before the statistics go to either destination, so the delivered
    // bytes differ from the answer in this field.
    StoreU32(stat + zxcomm::port_stat::kLineState, 0);
    if (sink_ != nullptr) {
      sink_->Port(summary, stat);
    } else {
      // Summary and statistics are appended as a pair, and only once both reads have succeeded, so
      // the stride in ports is constant.
      out_->ports.Append(summary, kPortSummarySize);
      out_->ports.Append(stat, kPortStatSize);
    }
    if (LoadU32(summary + port_record::kProtocol) != zxcomm::kProtocolFrameRelay) return;

    if (Send(kCmdFrameRelay, request, kPortRequestSize, frameRelay_, kSweepFrameRelay, returned) !=
        kStatusOk) {
      return;
    }
    if (sink_ != nullptr) {
      sink_->Service(frameRelay_);
    } else {
      out_->services.Append(frameRelay_, kFrSummarySize);
    }
    // The type is spelled out because the count is a byte and std::min needs both arguments alike.
    const std::uint32_t circuits = std::min<std::uint32_t>(
        frameRelay_[kFrCountOffset],
        (std::min(returned, kSweepFrameRelay) - kFrSummarySize) / kCircuitRecordSize);
    for (std::uint32_t k = 0; k < circuits; ++k) {
      // Asks the sink only at every sixteenth circuit, and not at the first: with 40 circuits that
      // is at k = 16 and k = 32.
      if (sink_ != nullptr && k % 16 == 0 && k != 0 && sink_->Stop()) return;
      const std::uint8_t* record = frameRelay_ + kFrSummarySize + k * kCircuitRecordSize;
      namespace req = zxcomm::circuit_request;
      std::uint8_t statRequest[kCircuitRequestSize] = {};
      StoreU32(statRequest + req::kCard, card);
      StoreU32(statRequest + req::kPort, port);
      StoreU16(statRequest + req::kPortRef, LoadU16(record + zxcomm::circuit_record::kPortRef));
      std::uint8_t answer[kCircuitStatSize];
      if (Send(kCmdCircuitStat, statRequest, kCircuitRequestSize, answer, kCircuitStatSize,
               returned) != kStatusOk) {
        // One failed statistics read ends this port's circuits; those already delivered stay, and
        // the sweep goes on with the next port.
        return;
      }
      if (sink_ != nullptr) {
        sink_->Circuit(record, answer);
      } else {
        out_->circuits.Append(record, kCircuitRecordSize);
        out_->circuits.Append(answer, kCircuitStatSize);
      }
    }
  }

  SweepRecords* out_;
  SweepOut* sink_;
  bool zeroed_;
  std::uint32_t handle_;
  // One buffer per level, because the outer loops go on reading their records while the inner
  // levels send commands. As members they need no allocation of their own.
  std::uint8_t cardList_[kSweepCardList];
  std::uint8_t card_[kSweepCard];
  std::uint8_t frameRelay_[kSweepFrameRelay];
};

std::uint32_t RunSweep(SweepRecords* out, SweepOut* sink) {
  const std::uint32_t handle = ZxCommMgOpen();
  if (handle == 0) return zxmgm::kCodeNoHandle;
  // The temporary holds all three buffers and is gone by the end of this statement, before the
  // handle is closed.
  const std::uint32_t status = SweepFloor(out, sink, handle).Run();
  ZxCommMgClose(handle);
  return status;
}

}  // namespace

std::uint32_t Sweep(SweepRecords& out) { return RunSweep(&out, nullptr); }
std::uint32_t SweepContract(SweepOut& out) { return RunSweep(nullptr, &out); }

}  // namespace zxbench::floor
