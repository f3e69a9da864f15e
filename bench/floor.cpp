#include "floor.h"

#include <algorithm>
#include <cstring>

#include <zxmgm/zxcomm.h>

#include "replay_agent.h"

namespace zxbench::floor {
namespace {

constexpr std::uint32_t kBusy = 12;

bool HeadRead(std::uint32_t status) { return status == kStatusOk || status == kStatusShort; }

void PortRequest(std::uint8_t (&r)[8], std::uint32_t card, std::uint32_t port) {
  StoreU32(r, card);
  StoreU32(r + 4, port);
}

// The circuit list of a port: the summary, then (with circuits) the whole list with the
// returned length. Returns the status and points records/end at the delivered records.
std::uint32_t ReadCircuitList(const std::uint8_t (&request)[8], Scratch& scratch,
                              const std::uint8_t*& records, const std::uint8_t*& end) {
  std::uint8_t summary[kFrSummarySize];
  std::uint32_t status = Send(kCmdFrameRelay, request, 8, summary, kFrSummarySize);
  records = end = nullptr;
  if (!HeadRead(status)) return status;
  const std::uint32_t n = summary[kFrCountOffset];
  if (n == 0) return kStatusOk;
  const std::uint32_t size = kFrSummarySize + kCircuitRecordSize * n;
  std::uint8_t* buffer = scratch.Get(size);
  std::uint32_t returned = 0;
  status = Send(kCmdFrameRelay, request, 8, buffer, size, &returned);
  if (status != kStatusOk) return status;
  const std::uint32_t limit = std::min(returned, size);
  const std::uint32_t whole =
      limit < kFrSummarySize ? 0 : (limit - kFrSummarySize) / kCircuitRecordSize;
  records = buffer + kFrSummarySize;
  end = records + whole * kCircuitRecordSize;
  return kStatusOk;
}

// A port's dialer and summary reads, then its circuits when it is frame relay.
void DiscoverPort(Tree& tree, std::size_t index, Scratch& scratch) {
  const std::uint32_t card = tree.ports[index].card;
  const std::uint32_t number = tree.ports[index].port;
  std::uint8_t request[8];
  PortRequest(request, card, number);
  std::uint8_t dialer[kDialerAnswerSize];
  const std::uint32_t dialerStatus = Send(kCmdDialerInfo, request, 8, dialer, kDialerAnswerSize);
  std::uint8_t summary[kPortSummarySize];
  if (Send(kCmdPortInfo, request, 8, summary, kPortSummarySize) != kStatusOk) return;
  std::uint32_t protocol = 200;
  if (dialerStatus == kStatusOk && LoadU32(summary + 4) != 0) protocol = LoadU32(summary + 8);
  tree.ports[index].protocol = protocol;
  if (protocol != 1) return;
  const std::uint8_t* records;
  const std::uint8_t* end;
  if (ReadCircuitList(request, scratch, records, end) != kStatusOk) return;
  for (; records < end; records += kCircuitRecordSize) {
    tree.circuits.push_back(Circuit{card, number, LoadU16(records)});
  }
}

// A card's summary, its port records, then each port.
std::uint32_t DiscoverCard(Tree& tree, std::uint32_t card, Scratch& scratch) {
  std::uint8_t request[4];
  StoreU32(request, card);
  std::uint8_t head[kCardRecordSize];
  std::uint32_t status = Send(kCmdCardInfo, request, 4, head, kCardRecordSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t ports = LoadU32(head + 8);
  const std::uint32_t size = kCardRecordSize + kPortRecordSize * ports;
  std::uint8_t* answer = scratch.Get(size);
  status = Send(kCmdCardInfo, request, 4, answer, size);
  if (status != kStatusOk) return status;
  const std::size_t first = tree.ports.size();
  const std::uint32_t written = std::min(ports, LoadU32(answer + 8));
  for (std::uint32_t i = 0; i < written; ++i) {
    tree.ports.push_back(Port{card, LoadU32(answer + kCardRecordSize + kPortRecordSize * i), 0});
  }
  for (std::size_t i = first; i < tree.ports.size(); ++i) DiscoverPort(tree, i, scratch);
  return kStatusOk;
}

}  // namespace

std::uint32_t Send(std::uint32_t command, const void* request, std::uint32_t requestLength,
                   void* response, std::uint32_t responseLength, std::uint32_t* returned) {
  std::uint32_t local = 0;
  const std::uint32_t handle = ZxCommMgOpen();
  if (handle == 0) return 1;
  std::uint32_t* cell = returned != nullptr ? returned : &local;
  std::uint32_t status;
  do {
    status =
        ZxCommMgCommand(handle, command, request, requestLength, response, responseLength, cell);
  } while (status == kBusy);
  ZxCommMgClose(handle);
  return status;
}

std::uint32_t ListCards(std::vector<Card>& cards, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  const std::uint32_t written = std::min(n, LoadU32(list));
  for (std::uint32_t i = 0; i < written; ++i) {
    const std::uint8_t* r = list + kCountSize + kCardRecordSize * i;
    cards.push_back(Card{LoadU32(r), LoadU32(r + 4), LoadU32(r + 8), LoadU32(r + 12)});
  }
  return kStatusOk;
}

std::uint32_t Discover(Tree& tree, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  const std::size_t first = tree.cards.size();
  const std::uint32_t written = std::min(n, LoadU32(list));
  for (std::uint32_t i = 0; i < written; ++i) {
    tree.cards.push_back(LoadU32(list + kCountSize + kCardRecordSize * i));
  }
  for (std::size_t i = first; i < tree.cards.size(); ++i) {
    status = DiscoverCard(tree, tree.cards[i], scratch);
    if (status != kStatusOk) return status;
  }
  return kStatusOk;
}

std::uint32_t ListTraces(Traces& traces, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdTraceList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head);
  const std::uint32_t size = kCountSize + kTraceRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdTraceList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* r = list + kCountSize + kTraceRecordSize * i;
    traces.records.insert(traces.records.end(), r, r + kTraceRecordSize);
    // The name as the library reads it: its length, then its text.
    const std::uint32_t ref = LoadU32(r + 8);
    const std::uint32_t length = ZxCommMgNameText(ref, nullptr, 0);
    const std::size_t at = traces.text.size();
    traces.text.resize(at + length + 1);
    ZxCommMgNameText(ref, traces.text.data() + at, length + 1);
    traces.text.pop_back();
    traces.nameStart.push_back(static_cast<std::uint32_t>(traces.text.size()));
  }
  return kStatusOk;
}

std::uint32_t CircuitEntry(const Circuit& circuit, std::uint8_t* stats, Scratch& scratch) {
  std::uint8_t request[8];
  PortRequest(request, circuit.card, circuit.port);
  const std::uint8_t* records;
  const std::uint8_t* end;
  const std::uint32_t status = ReadCircuitList(request, scratch, records, end);
  if (status != kStatusOk) return status;
  for (; records < end; records += kCircuitRecordSize) {
    if (LoadU16(records) != circuit.dlci) continue;
    std::uint8_t statRequest[12] = {};
    StoreU32(statRequest, circuit.card);
    StoreU32(statRequest + 4, circuit.port);
    std::memcpy(statRequest + 8, records + 2, 2);
    std::uint8_t answer[kCircuitStatSize];
    const std::uint32_t statStatus =
        Send(kCmdCircuitStat, statRequest, 12, answer, kCircuitStatSize);
    if (statStatus == kStatusOk) std::memcpy(stats, answer, kCircuitStatSize);
    return statStatus;
  }
  return 14;
}

std::uint32_t UpdateFromCfg(Tree& tree, Scratch& scratch) {
  for (const Port& port : tree.ports) {
    std::uint8_t request[12];
    StoreU32(request, port.card);
    StoreU32(request + 4, port.port);
    StoreU32(request + 8, kRefreshAction);
    std::uint8_t answer[kPortUpdateResponseSize];
    const std::uint32_t status = Send(kCmdRefresh, request, 12, answer, kPortUpdateResponseSize);
    if (status != kStatusOk) return status;
  }
  tree.Clear();
  return Discover(tree, scratch);
}

namespace {

// The name of a trace record, as the library reads it.
void ReadName(std::uint32_t ref, std::u16string& name) {
  const std::uint32_t length = ZxCommMgNameText(ref, nullptr, 0);
  name.resize(length);
  ZxCommMgNameText(ref, name.data(), length + 1);
}

void DiscoverListedPort(ListedPort& port, Scratch& scratch) {
  std::uint8_t request[8];
  PortRequest(request, port.card, port.port);
  std::uint8_t dialer[kDialerAnswerSize];
  const std::uint32_t dialerStatus = Send(kCmdDialerInfo, request, 8, dialer, kDialerAnswerSize);
  std::uint8_t summary[kPortSummarySize];
  if (Send(kCmdPortInfo, request, 8, summary, kPortSummarySize) != kStatusOk) return;
  std::uint32_t protocol = 200;
  if (dialerStatus == kStatusOk && LoadU32(summary + 4) != 0) protocol = LoadU32(summary + 8);
  if (protocol != 0 && protocol != 1 && protocol != 200) return;
  port.service = std::make_shared<ListedService>();
  ListedService& service = *port.service;
  service.card = port.card;
  service.port = port.port;
  service.protocol = protocol;
  if (protocol != 1) return;
  const std::uint8_t* records;
  const std::uint8_t* end;
  if (ReadCircuitList(request, scratch, records, end) != kStatusOk) return;
  for (; records < end; records += kCircuitRecordSize) {
    service.circuits.AddTail(ListedCircuit{port.card, port.port, LoadU16(records), &service});
  }
}

std::uint32_t DiscoverListedCard(ListedCard& card, Scratch& scratch) {
  std::uint8_t request[4];
  StoreU32(request, card.number);
  std::uint8_t head[kCardRecordSize];
  std::uint32_t status = Send(kCmdCardInfo, request, 4, head, kCardRecordSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t ports = LoadU32(head + 8);
  const std::uint32_t size = kCardRecordSize + kPortRecordSize * ports;
  std::uint8_t* answer = scratch.Get(size);
  status = Send(kCmdCardInfo, request, 4, answer, size);
  if (status != kStatusOk) return status;
  const std::uint32_t written = std::min(ports, LoadU32(answer + 8));
  for (std::uint32_t i = 0; i < written; ++i) {
    card.ports.AddTail(
        ListedPort{card.number, LoadU32(answer + kCardRecordSize + kPortRecordSize * i), {}});
  }
  for (ListedPort& port : card.ports) DiscoverListedPort(port, scratch);
  return kStatusOk;
}

}  // namespace

std::uint32_t ListCardsListed(List<Card>& cards, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  const std::uint32_t written = std::min(n, LoadU32(list));
  for (std::uint32_t i = 0; i < written; ++i) {
    const std::uint8_t* r = list + kCountSize + kCardRecordSize * i;
    cards.AddTail(Card{LoadU32(r), LoadU32(r + 4), LoadU32(r + 8), LoadU32(r + 12)});
  }
  return kStatusOk;
}

std::uint32_t DiscoverListed(List<ListedCard>& cards, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdCardList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head);
  const std::uint32_t size = kCountSize + kCardRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdCardList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  // The numbers go into the cards before the buffer is reused by the cards' own reads.
  const std::uint32_t written = std::min(n, LoadU32(list));
  POSITION firstNew = nullptr;
  for (std::uint32_t i = 0; i < written; ++i) {
    ListedCard card;
    card.number = LoadU32(list + kCountSize + kCardRecordSize * i);
    POSITION at = cards.AddTail(card);
    if (firstNew == nullptr) firstNew = at;
  }
  for (POSITION pos = firstNew; pos != nullptr;) {
    status = DiscoverListedCard(cards.GetNext(pos), scratch);
    if (status != kStatusOk) return status;
  }
  return kStatusOk;
}

std::uint32_t ListTracesListed(List<ListedTrace>& traces, Scratch& scratch) {
  std::uint8_t head[kCountSize];
  std::uint32_t status = Send(kCmdTraceList, nullptr, 0, head, kCountSize);
  if (!HeadRead(status)) return status;
  const std::uint32_t n = LoadU32(head);
  const std::uint32_t size = kCountSize + kTraceRecordSize * n;
  std::uint8_t* list = scratch.Get(size);
  status = Send(kCmdTraceList, nullptr, 0, list, size);
  if (status != kStatusOk) return status;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* r = list + kCountSize + kTraceRecordSize * i;
    traces.AddTail(ListedTrace{});
    ListedTrace& trace = traces.GetTail();
    std::memcpy(trace.record, r, kTraceRecordSize);
    ReadName(LoadU32(r + 8), trace.name);
  }
  return kStatusOk;
}

std::uint32_t UpdateFromCfgListed(List<ListedCard>& cards, Scratch& scratch) {
  for (const ListedCard& card : cards) {
    for (const ListedPort& port : card.ports) {
      std::uint8_t request[12];
      StoreU32(request, port.card);
      StoreU32(request + 4, port.port);
      StoreU32(request + 8, kRefreshAction);
      std::uint8_t answer[kPortUpdateResponseSize];
      const std::uint32_t status = Send(kCmdRefresh, request, 12, answer, kPortUpdateResponseSize);
      if (status != kStatusOk) return status;
    }
  }
  cards.RemoveAll();
  return DiscoverListed(cards, scratch);
}

}  // namespace zxbench::floor
