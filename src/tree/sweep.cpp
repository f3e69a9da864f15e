// The sweep: the whole host on one command handle, each listing read once, each record handed
// to the sink as soon as it is decoded (with batches: as soon as its level is answered). The
// records are those the node classes' queries give; only the calls differ (see <zxmgm/sweep.h>
// for the calls and bench/README.md for their cost).
#include <zxmgm/sweep.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include <zxmgm/codes.h>
#include <zxmgm/vocabulary.h>
#include <zxmgm/zxcomm.h>

#include "frame/wire.h"

// Our command library offers batches as an extension; a ZXCOMM of only the five functions (a
// real host's) leaves this null, and the sweep then sends each command on its own.
extern "C" __attribute__((weak)) uint32_t ZxCommMgCommandBatch(uint32_t handle,
                                                               ZxCommMgBatchEntry* entries,
                                                               uint32_t count);

namespace zxmgm {

namespace proto = zxcomm;

FrameRelaySummary DecodeFrameRelaySummary(const CzxMgmFrameRelayInfo& info) {
  FrameRelaySummary s;
  wire::DecodeFrameRelaySummary(info.GetBytes(), s);
  return s;
}

const char* SweepStepName(SweepStep step) {
  switch (step) {
    case SweepStep::kOpen:
      return "open";
    case SweepStep::kCardList:
      return "card_list";
    case SweepStep::kCard:
      return "card";
    case SweepStep::kPortInfo:
      return "port_info";
    case SweepStep::kPortService:
      return "port_service";
    case SweepStep::kPortStat:
      return "port_stat";
    case SweepStep::kDialer:
      return "dialer";
    case SweepStep::kFrameRelay:
      return "frame_relay";
    case SweepStep::kCircuit:
      return "circuit";
    case SweepStep::kCircuitStat:
      return "circuit_stat";
  }
  return "unknown";
}

void SweepSink::OnCard(const SweepCard&) {}
void SweepSink::OnPort(const SweepPort&) {}
void SweepSink::OnFrameRelay(const SweepFrameRelay&) {}
void SweepSink::OnCircuit(const SweepCircuit&) {}
void SweepSink::OnFailure(const SweepFailure&) {}
bool SweepSink::Stop() { return false; }

namespace {

// Answers that hold a typical host's cards, and a typical card's ports, in the first read.
inline constexpr std::uint32_t kFirstReadCards = 64;
inline constexpr std::uint32_t kFirstReadPorts = 64;
inline constexpr std::uint32_t kCardListFirstRead =
    proto::count_head::kSize + kFirstReadCards * proto::card_record::kSize;
inline constexpr std::uint32_t kCardFirstRead =
    proto::card_record::kSize + kFirstReadPorts * proto::port_record::kSize;
// The count of command 6 is a byte: this answer always holds the summary and every circuit.
inline constexpr std::uint32_t kFrameRelayAnswer =
    proto::fr_summary::kSize + proto::fr_summary::kMaxCircuitRecords * proto::circuit_record::kSize;
// Stop is asked before every this many circuits.
inline constexpr std::uint32_t kCircuitsBetweenStops = 16;

// The one handle of a sweep. Busy answers are asked again after the retrying sender's wait.
// A handle the agent reports lost (status 11) is closed and opened again once per sweep and
// the command sent again; when that fails too, the link is dead and every later command
// answers with its failure (11, or 1 when no handle could be opened) without being sent, so
// that each node not yet read is reported as failed rather than left out in silence.
class Ahead;

class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // A sink that throws leaves the sweep through here: the handle goes back all the same.
  ~Link() { Close(); }

  bool Open() {
    handle_ = ZxCommMgOpen();
    return handle_ != 0;
  }
  void Close() {
    if (handle_ != 0) ZxCommMgClose(handle_);
    handle_ = 0;
  }

  // The answers fetched ahead are the agent's of an earlier moment, so they come first; what
  // was not fetched ahead goes as it would without them.
  std::uint32_t Send(std::uint32_t command, const void* request, std::uint32_t requestLength,
                     void* response, std::uint32_t responseLength, std::uint32_t* returned);

  std::uint32_t SendAlone(std::uint32_t command, const void* request, std::uint32_t requestLength,
                          void* response, std::uint32_t responseLength, std::uint32_t* returned) {
    if (deadCode_ != 0) return deadCode_;
    for (;;) {
      const std::uint32_t status = RetryWhileBusy([&] {
        return ZxCommMgCommand(handle_, command, request, requestLength, response, responseLength,
                               returned);
      });
      if (status != kStatusUnreachable) return status;
      if (reopened_) {
        deadCode_ = status;
        return status;
      }
      reopened_ = true;
      Close();
      if (!Open()) {
        deadCode_ = kCodeNoHandle;
        return deadCode_;
      }
      // The command goes again as it went first: into a zeroed buffer, the cell at 0.
      if (responseLength > 0) std::memset(response, 0, responseLength);
      if (returned != nullptr) *returned = 0;
    }
  }

  template <std::size_t N>
  std::uint32_t Send(std::uint32_t command, const std::array<std::uint8_t, N>& request,
                     void* response, std::uint32_t responseLength, std::uint32_t* returned) {
    return Send(command, request.data(), static_cast<std::uint32_t>(N), response, responseLength,
                returned);
  }

  // Each entry as SendAlone would carry it, in as few batches as busy answers and a lost
  // handle allow: the busy entries go again together after one wait; an entry answered 11 has
  // the handle opened again (once per sweep) and it and those after it go again; a dead link
  // answers every entry left with its code. Buffers start zeroed and go again zeroed.
  void SendBatch(std::vector<ZxCommMgBatchEntry>& entries) {
    // All the room first: once a command is sent, nothing can fail before its answer is kept.
    std::vector<std::uint32_t>& todo = todo_;
    std::vector<ZxCommMgBatchEntry>& sent = sent_;
    std::vector<std::uint32_t>& again = again_;
    todo.resize(entries.size());
    for (std::uint32_t i = 0; i < todo.size(); ++i) todo[i] = i;
    sent.clear();
    sent.reserve(entries.size());
    again.clear();
    again.reserve(entries.size());
    while (!todo.empty()) {
      if (deadCode_ != 0) {
        for (const std::uint32_t i : todo) {
          entries[i].status = deadCode_;
          entries[i].returnedLength = 0;
        }
        return;
      }
      sent.clear();
      for (const std::uint32_t i : todo) sent.push_back(entries[i]);
      ZxCommMgCommandBatch(handle_, sent.data(), static_cast<std::uint32_t>(sent.size()));
      again.clear();
      bool busy = false;
      for (std::size_t k = 0; k < todo.size(); ++k) {
        ZxCommMgBatchEntry& e = entries[todo[k]];
        e.status = sent[k].status;
        e.returnedLength = sent[k].returnedLength;
        if (e.status == kStatusUnreachable) {
          if (!reopened_) {
            reopened_ = true;
            Close();
            if (!Open()) deadCode_ = kCodeNoHandle;
            again.insert(again.end(), todo.begin() + static_cast<std::ptrdiff_t>(k), todo.end());
          } else {
            deadCode_ = e.status;
            again.insert(again.end(), todo.begin() + static_cast<std::ptrdiff_t>(k + 1),
                         todo.end());
          }
          break;
        }
        if (e.status == kStatusBusy) {
          busy = true;
          again.push_back(todo[k]);
        }
      }
      for (const std::uint32_t i : again) {
        ZxCommMgBatchEntry& e = entries[i];
        if (e.responseLength > 0) std::memset(e.response, 0, e.responseLength);
        e.returnedLength = 0;
      }
      if (busy && deadCode_ == 0) zxos::Sleep(kBusyWaitMs);
      todo.swap(again);
    }
  }

  void UseAhead(Ahead* ahead) { ahead_ = ahead; }

 private:
  Ahead* ahead_ = nullptr;
  // SendBatch's room, kept from batch to batch.
  std::vector<std::uint32_t> todo_, again_;
  std::vector<ZxCommMgBatchEntry> sent_;
  std::uint32_t handle_ = 0;
  bool reopened_ = false;
  std::uint32_t deadCode_ = 0;
};

// Answers fetched ahead, one level of the host at a time, for the walk to take as it reaches
// the commands: the walk's commands of each number come in the order they were fetched, less
// those it skips (a card found gone), so each number's answers are taken from a cursor on.
// A command that was not fetched ahead (a second read with the exact size, a port whose
// summary names another protocol than its record did) is sent on its own.
class Ahead {
 public:
  static constexpr std::uint32_t kMaxRequest = proto::circuit_request::kSize;

  // Plans one command of the level under way (command < kCommands).
  template <std::size_t N>
  void Plan(std::uint32_t command, const std::array<std::uint8_t, N>& request,
            std::uint32_t capacity) {
    static_assert(N <= kMaxRequest);
    const std::uint32_t requestLength = N;
    Entry e;
    e.command = command;
    e.requestLength = requestLength;
    std::memcpy(e.request.data(), request.data(), requestLength);
    e.capacity = capacity;
    e.offset = levelBytes_;
    levelBytes_ += capacity;
    planned_.push_back(e);
  }

  // Sends the level planned; returns where its answers start in entries(). transient: the
  // level takes the place (and the room) of the transient level before it, whose answers the
  // walk has taken: a card's circuit statistics, once the card before is walked.
  std::size_t Fetch(Link& link, bool transient = false) {
    if (transient) DropTransient();
    const std::size_t first = entries_.size();
    if (planned_.empty() || levelBytes_ > UINT32_MAX) return Drop(first);
    std::uint8_t* base = nullptr;
    if (transient) {
      transientBuffer_.assign(static_cast<std::size_t>(levelBytes_), 0);
      base = transientBuffer_.data();
      transientFirst_ = first;
    } else {
      wire::ResponseBuffer& buffer = buffers_.emplace_back(static_cast<std::uint32_t>(levelBytes_));
      if (levelBytes_ != 0 && !buffer.ok()) return Drop(first);
      base = buffer.data();
    }
    // Room for the answers' bookkeeping before anything is sent (see Link::SendBatch).
    std::vector<ZxCommMgBatchEntry>& batch = batch_;
    batch.clear();
    batch.reserve(planned_.size());
    entries_.reserve(entries_.size() + planned_.size());
    std::array<std::size_t, kCommands> counts{};
    for (const Entry& e : planned_) ++counts[e.command];
    for (std::uint32_t c = 0; c < kCommands; ++c) {
      byCommand_[c].reserve(byCommand_[c].size() + counts[c]);
    }
    for (Entry& e : planned_) {
      e.response = base + e.offset;
      batch.push_back({e.command, e.request.data(), e.requestLength,
                       e.capacity != 0 ? e.response : nullptr, e.capacity, 0, 0});
    }
    link.SendBatch(batch);
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      planned_[i].status = batch[i].status;
      planned_[i].returned = batch[i].returnedLength;
      // The entry first: an index is never handed out for an entry that is not there.
      entries_.push_back(planned_[i]);
      byCommand_[planned_[i].command].push_back(static_cast<std::uint32_t>(entries_.size() - 1));
    }
    planned_.clear();
    levelBytes_ = 0;
    return first;
  }

  // Forgets what was planned and not sent: a level whose planning ran out of room.
  void Abandon() {
    planned_.clear();
    levelBytes_ = 0;
  }

  // Forgets the transient level's answers, keeping their room.
  void DropTransient() {
    if (transientFirst_ == kNone) return;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(transientFirst_), entries_.end());
    for (std::uint32_t c = 0; c < kCommands; ++c) {
      std::vector<std::uint32_t>& order = byCommand_[c];
      while (!order.empty() && order.back() >= transientFirst_) order.pop_back();
      cursor_[c] = std::min(cursor_[c], order.size());
    }
    transientFirst_ = kNone;
  }

  struct Entry {
    std::uint32_t command = 0;
    std::array<std::uint8_t, kMaxRequest> request{};
    std::uint32_t requestLength = 0;
    std::uint32_t capacity = 0;
    std::uint64_t offset = 0;
    std::uint8_t* response = nullptr;
    std::uint32_t status = 0;
    std::uint32_t returned = 0;
  };
  const std::vector<Entry>& entries() const { return entries_; }

  // The answer fetched for this command, copied as the agent would have written it; false when
  // none was.
  bool Take(std::uint32_t command, const void* request, std::uint32_t requestLength, void* response,
            std::uint32_t responseLength, std::uint32_t* returned, std::uint32_t& status) {
    if (command >= kCommands || requestLength > kMaxRequest) return false;
    const std::vector<std::uint32_t>& order = byCommand_[command];
    for (std::size_t k = cursor_[command]; k < order.size(); ++k) {
      const Entry& e = entries_[order[k]];
      if (e.requestLength != requestLength || e.capacity != responseLength ||
          (requestLength != 0 && std::memcmp(e.request.data(), request, requestLength) != 0)) {
        continue;
      }
      cursor_[command] = k + 1;
      if (responseLength != 0) std::memcpy(response, e.response, responseLength);
      if (returned != nullptr) *returned = e.returned;
      status = e.status;
      return true;
    }
    return false;
  }

 private:
  static constexpr std::uint32_t kCommands = 16;

  std::size_t Drop(std::size_t first) {
    Abandon();
    return first;
  }

  static constexpr std::size_t kNone = SIZE_MAX;

  std::vector<Entry> planned_;
  std::vector<ZxCommMgBatchEntry> batch_;
  std::vector<std::uint8_t> transientBuffer_;
  std::size_t transientFirst_ = kNone;  // the transient level's first entry
  std::uint64_t levelBytes_ = 0;
  std::vector<Entry> entries_;
  std::vector<wire::ResponseBuffer> buffers_;
  std::array<std::vector<std::uint32_t>, kCommands> byCommand_;
  std::array<std::size_t, kCommands> cursor_{};
};

std::uint32_t Link::Send(std::uint32_t command, const void* request, std::uint32_t requestLength,
                         void* response, std::uint32_t responseLength, std::uint32_t* returned) {
  std::uint32_t status = 0;
  if (ahead_ != nullptr &&
      ahead_->Take(command, request, requestLength, response, responseLength, returned, status)) {
    return status;
  }
  return SendAlone(command, request, requestLength, response, responseLength, returned);
}

// A counted listing (commands 1 and 2): the first read offers room for a typical answer; a
// cut answer (status 4, or a count whose records do not fit) is read once more with the exact
// size. The walk is bounded by the count, by the whole records delivered and, after a second
// read, by its own count too, since the agent's set may have changed in between.
template <std::uint32_t kFirst>
class Listing {
 public:
  // Status 0, the failed read's status, or 27 when the exact size cannot be had (a size that
  // does not fit the 32-bit response length included).
  std::uint32_t Read(Link& link, std::uint32_t command, const void* request,
                     std::uint32_t requestLength, std::uint32_t headSize, std::uint32_t countAt,
                     std::uint32_t recordSize) {
    recordSize_ = recordSize;
    std::uint32_t returned = 0;
    std::uint32_t status =
        link.Send(command, request, requestLength, first_.data(), kFirst, &returned);
    if (status != kStatusOk && status != kStatusShortBuffer) return status;
    const std::uint32_t count = proto::LoadU32(first_.data() + countAt);
    records_ = first_.data() + headSize;
    listed_ = std::min(count, wire::WholeRecords(returned, kFirst, headSize, recordSize));
    if (status == kStatusOk && proto::ListingBytes(headSize, count, recordSize) <= kFirst) {
      return status;
    }
    again_ = wire::ResponseBuffer(wire::ListingSize(headSize, count, recordSize));
    if (!again_.ok()) return kCodeNoMemory;
    returned = 0;
    status = link.Send(command, request, requestLength, again_.data(), again_.size(), &returned);
    if (status != kStatusOk) return status;
    records_ = again_.data() + headSize;
    listed_ = std::min({count, proto::LoadU32(again_.data() + countAt),
                        wire::WholeRecords(returned, again_.size(), headSize, recordSize)});
    return status;
  }
  // The head of the first answer (the card record of command 2).
  const std::uint8_t* head() const { return first_.data(); }
  std::uint32_t listed() const { return listed_; }
  const std::uint8_t* record(std::uint32_t i) const { return records_ + i * recordSize_; }

 private:
  std::array<std::uint8_t, kFirst> first_{};
  wire::ResponseBuffer again_{0};
  const std::uint8_t* records_ = nullptr;
  std::uint32_t listed_ = 0;
  std::uint32_t recordSize_ = 0;
};

// One sweep's walk. Each record is handed over with the results of its reads, then a failure
// for each read that failed; each level hands back whether to go on.
class Walk {
 public:
  // ahead: where the levels are fetched in batches, or null to send each command on its own.
  Walk(SweepSink& sink, const SweepOptions& options, Link& link, Ahead* ahead)
      : sink_(sink), options_(options), link_(link), ahead_(ahead) {}

  CzxMgmRetVal Cards();

 private:
  // The levels below the card list, each in one batch: the card records, then every port's
  // reads with the frame relay listings (of the ports whose records name frame relay), then
  // every listed circuit's statistics. The walk that follows takes the answers from there.
  template <class CardList>
  void FetchAhead(const CardList& list);
  // A card's circuit statistics, in one batch: the last level goes card by card, so that each
  // card's records are handed over before the next card's statistics are asked for, and Stop
  // before a card saves its commands. Its listings are those fetched ahead.
  void FetchCircuitsAhead(std::uint32_t card);

  enum class Next { kGoOn, kPortGone, kCardGone, kStop };

  // Where a failed read leaves the walk: status 5 says the card is gone, 6 the port, and every
  // further read of theirs would fail the same way.
  static Next AfterFailure(std::uint32_t status) {
    if (status == kStatusNoCard) return Next::kCardGone;
    if (status == kStatusNoPort) return Next::kPortGone;
    return Next::kGoOn;
  }

  void Fail(SweepStep step, const CzxMgmRetVal& result, std::uint32_t card = 0,
            std::uint32_t port = 0, std::uint32_t dlci = 0) {
    if (result.GetdwCode() == kCodeSuccess) return;
    SweepFailure failure;
    failure.step = step;
    failure.card = card;
    failure.port = port;
    failure.dlci = dlci;
    failure.result = result;
    sink_.OnFailure(failure);
  }

  Next Card(std::uint32_t card);
  // record: the port's record in the answer of command 2.
  Next Port(std::uint32_t card, std::uint32_t port, const std::uint8_t* record);
  Next FrameRelay(std::uint32_t card, std::uint32_t port);
  // The circuit asked for that the listing does not hold.
  void MissingCircuit(std::uint32_t card, std::uint32_t port);

  SweepSink& sink_;
  const SweepOptions& options_;
  Link& link_;
  Ahead* ahead_;
  // The answers of the ports' level in ahead_->entries().
  std::size_t listingsFirst_ = 0;
  std::size_t listingsEnd_ = 0;
};

template <class CardList>
void Walk::FetchAhead(const CardList& list) {
  namespace card = proto::card_record;
  namespace port = proto::port_record;
  namespace summary = proto::fr_summary;
  Ahead& ahead = *ahead_;
  for (std::uint32_t i = 0; i < list.listed(); ++i) {
    const std::uint32_t number = proto::LoadU32(list.record(i) + card::kCard);
    if (options_.card != 0 && number != options_.card) continue;
    ahead.Plan(proto::kCmdCardInfo, wire::EncodeCardRequest(number), kCardFirstRead);
  }
  std::size_t first = ahead.Fetch(link_);

  for (std::size_t k = first; k < ahead.entries().size(); ++k) {
    const Ahead::Entry& e = ahead.entries()[k];
    if (e.status != kStatusOk) continue;
    // A card of more ports than the first read holds is read again, with its ports, by the walk.
    const std::uint32_t count = proto::LoadU32(e.response + card::kPortCount);
    if (proto::ListingBytes(card::kSize, count, port::kSize) > kCardFirstRead) continue;
    const std::uint32_t number = proto::LoadU32(e.request.data() + proto::card_request::kCard);
    const std::uint32_t ports =
        std::min(count, wire::WholeRecords(e.returned, kCardFirstRead, card::kSize, port::kSize));
    for (std::uint32_t j = 0; j < ports; ++j) {
      const std::uint8_t* record = e.response + card::kSize + j * port::kSize;
      const std::uint32_t portNumber = proto::LoadU32(record + port::kPort);
      if (options_.port != 0 && portNumber != options_.port) continue;
      const auto request = wire::EncodePortRequest(number, portNumber);
      if (options_.dialers) ahead.Plan(proto::kCmdDialerInfo, request, proto::dialer_answer::kSize);
      if (options_.portSummaries) ahead.Plan(proto::kCmdPortInfo, request, port::kSize);
      if (options_.portStats) ahead.Plan(proto::kCmdPortStat, request, proto::port_stat::kSize);
      if (proto::LoadU32(record + port::kProtocol) == proto::kProtocolFrameRelay) {
        ahead.Plan(proto::kCmdFrameRelay, request, kFrameRelayAnswer);
      }
    }
  }
  listingsFirst_ = ahead.Fetch(link_);
  listingsEnd_ = ahead.entries().size();
}

void Walk::FetchCircuitsAhead(std::uint32_t card) {
  namespace summary = proto::fr_summary;
  Ahead& ahead = *ahead_;
  for (std::size_t k = listingsFirst_; k < listingsEnd_; ++k) {
    const Ahead::Entry& e = ahead.entries()[k];
    const std::uint32_t number = proto::LoadU32(e.request.data() + proto::port_request::kCard);
    if (e.command != proto::kCmdFrameRelay || number != card ||
        (e.status != kStatusOk && e.status != kStatusShortBuffer)) {
      continue;
    }
    const std::uint32_t portNumber = proto::LoadU32(e.request.data() + proto::port_request::kPort);
    const std::uint32_t circuits =
        std::min<std::uint32_t>(e.response[summary::kCircuitCount],
                                wire::WholeRecords(e.returned, kFrameRelayAnswer, summary::kSize,
                                                   proto::circuit_record::kSize));
    auto request = wire::EncodeCircuitEntryRequest(number, portNumber, 0);
    for (std::uint32_t c = 0; c < circuits; ++c) {
      const auto brief =
          wire::DecodeCircuitRecord(e.response + summary::kSize + c * proto::circuit_record::kSize);
      if (options_.dlci != 0 && brief.wDlciNum != options_.dlci) continue;
      wire::SetCircuitEntryPortRef(request, brief.wPortRefNum);
      ahead.Plan(proto::kCmdCircuitStat, request, proto::circuit_stat::kSize);
    }
  }
  ahead.Fetch(link_, true);
}

CzxMgmRetVal Walk::Cards() {
  if (!options_.cardRecords && options_.card != 0 && options_.port != 0) {
    if (sink_.Stop()) return CzxMgmRetVal(0);
    if (options_.portSummaries) {
      Port(options_.card, options_.port, nullptr);
    } else {
      FrameRelay(options_.card, options_.port);
    }
    return CzxMgmRetVal(0);
  }
  namespace head = proto::count_head;
  namespace rec = proto::card_record;
  Listing<kCardListFirstRead> list;
  const std::uint32_t status =
      list.Read(link_, proto::kCmdCardList, nullptr, 0, head::kSize, head::kCount, rec::kSize);
  if (status != kStatusOk) {
    Fail(SweepStep::kCardList, CzxMgmRetVal(status));
    return CzxMgmRetVal(status);
  }
  if (ahead_ != nullptr) {
    try {
      link_.UseAhead(ahead_);
      FetchAhead(list);
    } catch (const std::bad_alloc&) {
      // No room to hold a level: what was fetched stays, the rest goes one by one.
      ahead_->Abandon();
    }
  }
  bool found = false;
  for (std::uint32_t i = 0; i < list.listed(); ++i) {
    const std::uint32_t card = proto::LoadU32(list.record(i) + rec::kCard);
    if (options_.card != 0 && card != options_.card) continue;
    found = true;
    if (sink_.Stop() || Card(card) == Next::kStop) return CzxMgmRetVal(0);
  }
  // The agent's own list says the card asked for is not there.
  if (options_.card != 0 && !found) {
    SweepCard out;
    out.card = options_.card;
    out.result = CzxMgmRetVal(kStatusNoCard);
    sink_.OnCard(out);
    Fail(SweepStep::kCard, out.result, out.card);
  }
  return CzxMgmRetVal(0);
}

Walk::Next Walk::Card(std::uint32_t card) {
  namespace rec = proto::card_record;
  const auto request = wire::EncodeCardRequest(card);
  Listing<kCardFirstRead> ports;
  SweepCard out;
  out.card = card;
  out.result = CzxMgmRetVal(ports.Read(link_, proto::kCmdCardInfo, request.data(),
                                       proto::card_request::kSize, rec::kSize, rec::kPortCount,
                                       proto::port_record::kSize));
  if (out.result.GetdwCode() == kStatusOk) out.info = wire::DecodeCardRecord(ports.head());
  sink_.OnCard(out);
  Fail(SweepStep::kCard, out.result, card);
  if (out.result.GetdwCode() != kStatusOk) return Next::kGoOn;
  if (ahead_ != nullptr && options_.circuitStats) {
    try {
      FetchCircuitsAhead(card);
    } catch (const std::bad_alloc&) {
      // No room to hold them: the card's circuits go one by one.
      ahead_->Abandon();
    }
  }

  bool found = false;
  for (std::uint32_t i = 0; i < ports.listed(); ++i) {
    const std::uint8_t* record = ports.record(i);
    const std::uint32_t port = proto::LoadU32(record + proto::port_record::kPort);
    if (options_.port != 0 && port != options_.port) continue;
    found = true;
    if (sink_.Stop()) return Next::kStop;
    const Next next = Port(card, port, record);
    if (next == Next::kStop) return next;
    // The agent no longer knows the card: its remaining ports would each fail the same way.
    if (next == Next::kCardGone) return Next::kGoOn;
  }
  if (options_.port != 0 && !found) {
    SweepPort missing;
    missing.card = card;
    missing.port = options_.port;
    missing.result = CzxMgmRetVal(kStatusNoPort);
    sink_.OnPort(missing);
    Fail(SweepStep::kPortInfo, missing.result, card, missing.port);
  }
  return Next::kGoOn;
}

Walk::Next Walk::Port(std::uint32_t card, std::uint32_t port, const std::uint8_t* record) {
  SweepPort out;
  out.card = card;
  out.port = port;
  const auto request = wire::EncodePortRequest(card, port);
  Next next = Next::kGoOn;

  // CzxMgmPort::GetInfo takes the summary over only when the dialer read succeeded too; that
  // read is sent only when dialers are asked for, so without them only word 1 decides.
  bool dialerAnswered = true;
  if (options_.dialers) {
    std::array<std::uint8_t, proto::dialer_answer::kSize> answer{};
    std::uint32_t returned = 0;
    const std::uint32_t status =
        link_.Send(proto::kCmdDialerInfo, request, answer.data(), answer.size(), &returned);
    out.dialerResult = CzxMgmRetVal(status);
    dialerAnswered = status == kStatusOk;
    if (dialerAnswered) {
      wire::DecodeDialerAnswer(answer.data(), out.dialer);
      out.hasDialer = true;
    } else {
      next = AfterFailure(status);
    }
  }

  const bool infoSent = next == Next::kGoOn && options_.portSummaries;
  if (next == Next::kGoOn) {
    if (options_.portSummaries) {
      std::array<std::uint8_t, proto::port_record::kSize> summary{};
      std::uint32_t returned = 0;
      const std::uint32_t status =
          link_.Send(proto::kCmdPortInfo, request, summary.data(), summary.size(), &returned);
      out.result = CzxMgmRetVal(status);
      // Pre-filled as port discovery does: a summary not taken over reads as protocol type 200.
      if (status == kStatusOk && dialerAnswered &&
          proto::LoadU32(summary.data() + proto::port_record::kInfo1) != 0) {
        wire::DecodePortSummary(summary.data(), out.info);
      }
      next = AfterFailure(status);
    } else if (record != nullptr) {
      out.info = wire::DecodePortRecord(record);
    }
  } else {
    // The dialer read found the card or port gone: the port's own read is not sent.
    out.result = out.dialerResult;
  }

  if (options_.portStats && next == Next::kGoOn && out.result.GetdwCode() == kStatusOk) {
    std::array<std::uint8_t, proto::port_stat::kSize> answer{};
    std::uint32_t returned = 0;
    const std::uint32_t status =
        link_.Send(proto::kCmdPortStat, request, answer.data(), answer.size(), &returned);
    out.statResult = CzxMgmRetVal(status);
    if (status == kStatusOk) {
      wire::DecodePortStat(answer.data(), out.stat);
      out.hasStat = true;
    } else {
      next = AfterFailure(status);
    }
  }

  const bool read = out.result.GetdwCode() == kStatusOk;
  const std::uint32_t protocol = out.info.dwProtocol;
  const bool service = protocol == proto::kProtocolPlain || protocol == proto::kProtocolDefault ||
                       protocol == proto::kProtocolFrameRelay;
  // Port discovery creates no service for any other type either (nor for a port found gone).
  if (read && next == Next::kGoOn && !service)
    out.serviceResult = CzxMgmRetVal(kCodeUnsupportedProtocol);

  sink_.OnPort(out);
  Fail(SweepStep::kDialer, out.dialerResult, card, port);
  if (infoSent) Fail(SweepStep::kPortInfo, out.result, card, port);
  Fail(SweepStep::kPortStat, out.statResult, card, port);
  Fail(SweepStep::kPortService, out.serviceResult, card, port);
  if (next != Next::kGoOn || !read) return next;

  if (protocol != proto::kProtocolFrameRelay) return Next::kGoOn;
  next = FrameRelay(card, port);
  return next == Next::kPortGone ? Next::kGoOn : next;
}

void Walk::MissingCircuit(std::uint32_t card, std::uint32_t port) {
  SweepCircuit missing;
  missing.card = card;
  missing.port = port;
  missing.result = CzxMgmRetVal(kStatusNoCircuit);
  missing.brief.wDlciNum = static_cast<std::uint16_t>(options_.dlci);
  sink_.OnCircuit(missing);
  Fail(SweepStep::kCircuit, missing.result, card, port, options_.dlci);
}

Walk::Next Walk::FrameRelay(std::uint32_t card, std::uint32_t port) {
  namespace summary = proto::fr_summary;
  namespace rec = proto::circuit_record;
  const auto request = wire::EncodePortRequest(card, port);
  std::array<std::uint8_t, kFrameRelayAnswer> answer{};
  std::uint32_t returned = 0;
  const std::uint32_t status =
      link_.Send(proto::kCmdFrameRelay, request, answer.data(), answer.size(), &returned);
  SweepFrameRelay service;
  service.card = card;
  service.port = port;
  // Status 4 still brings the head, as for the summary read of CzxMgmFrameRelay::GetInfo.
  const bool read = status == kStatusOk || status == kStatusShortBuffer;
  if (read) {
    wire::DecodeFrameRelaySummary(answer.data(), service.info);
    service.summary = DecodeFrameRelaySummary(service.info);
    // Bounded by what was delivered, and by the count as the two reads of the listing are.
    service.circuits = std::min<std::uint32_t>(
        service.info.GetbyDlciCount(),
        wire::WholeRecords(returned, answer.size(), summary::kSize, rec::kSize));
  } else {
    service.result = CzxMgmRetVal(status);
  }
  sink_.OnFrameRelay(service);
  Fail(SweepStep::kFrameRelay, service.result, card, port);
  if (!read) return AfterFailure(status);

  // Keyed by each record's own port reference, which is what the agent lists for it; the rest
  // of the request is the port's.
  auto statRequest = wire::EncodeCircuitEntryRequest(card, port, 0);
  bool found = false;
  for (std::uint32_t k = 0, delivered = 0; k < service.circuits; ++k) {
    const auto brief = wire::DecodeCircuitRecord(answer.data() + summary::kSize + k * rec::kSize);
    if (options_.dlci != 0 && brief.wDlciNum != options_.dlci) continue;
    found = true;
    if (delivered % kCircuitsBetweenStops == 0 && delivered != 0 && sink_.Stop()) {
      return Next::kStop;
    }
    ++delivered;
    SweepCircuit circuit;
    circuit.card = card;
    circuit.port = port;
    circuit.brief = brief;
    Next next = Next::kGoOn;
    if (options_.circuitStats) {
      wire::SetCircuitEntryPortRef(statRequest, circuit.brief.wPortRefNum);
      // The record (zeroed by its constructor) is the response buffer: its bytes are the answer.
      std::uint32_t statReturned = 0;
      const std::uint32_t statStatus =
          link_.Send(proto::kCmdCircuitStat, statRequest, wire::CircuitStatBytes(circuit.stat),
                     proto::circuit_stat::kSize, &statReturned);
      circuit.statResult = CzxMgmRetVal(statStatus);
      if (statStatus == kStatusOk) {
        circuit.hasStat = true;
      } else {
        circuit.stat = CzxMgmDLCIStat();
        next = AfterFailure(statStatus);
      }
    }
    sink_.OnCircuit(circuit);
    Fail(SweepStep::kCircuitStat, circuit.statResult, card, port, circuit.brief.wDlciNum);
    if (next != Next::kGoOn) return next;
  }
  if (options_.dlci != 0 && !found) MissingCircuit(card, port);
  return Next::kGoOn;
}

}  // namespace

CzxMgmRetVal Sweep(SweepSink& sink, const SweepOptions& options) {
  Link link;
  if (!link.Open()) {
    SweepFailure failure;
    failure.result = CzxMgmRetVal(kCodeNoHandle);
    sink.OnFailure(failure);
    return failure.result;
  }
  Ahead ahead;
  return Walk(sink, options, link, ZxCommMgCommandBatch != nullptr ? &ahead : nullptr).Cards();
}

}  // namespace zxmgm
