#include "peer.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace zxagentd {

namespace fr = zxcomm::frame;

Peer::Step Peer::Fault(std::vector<std::uint8_t>& out, std::string what, fr::Refusal reason) {
  fault_ = std::move(what);
  fr::EncodeRefused(out, reason, fault_);
  return Step::kFault;
}

Peer::Step Peer::Next(zxcomm::Agent& agent, std::vector<std::uint8_t>& scratch,
                      std::vector<std::uint8_t>& out, std::size_t answerRoom) {
  if (!fault_.empty()) return Step::kFault;
  // Opens and closes have no answer: they are taken in turn until a frame that has one.
  for (;;) {
    fr::Frame f;
    switch (reader_.Next(f)) {
      case fr::Reader::Status::kNeedMore:
        return Step::kNeedMore;
      case fr::Reader::Status::kFault:
        return Fault(out, reader_.fault());
      case fr::Reader::Status::kFrame:
        break;
    }

    if (!greeted_) {
      if (f.type != fr::Type::kHello) return Fault(out, "the first frame is not a hello");
      const auto hello = fr::DecodeHello(f.body);
      if (!hello) return Fault(out, "malformed hello");
      if (hello->magic != fr::kMagic || hello->version != fr::kVersion) {
        return Fault(out,
                     hello->magic != fr::kMagic
                         ? "the hello's magic number " + std::to_string(hello->magic) +
                               " is not this protocol's"
                         : "the client speaks protocol version " + std::to_string(hello->version) +
                               ", this daemon version " + std::to_string(fr::kVersion),
                     fr::Refusal::kVersion);
      }
      greeted_ = true;
      fr::EncodeHello(out, fr::Type::kHelloOk);
      return Step::kAnswered;
    }

    switch (f.type) {
      case fr::Type::kOpen: {
        const auto handle = fr::DecodeWord(f.body);
        if (!handle) return Fault(out, "malformed open frame");
        if (*handle == 0) return Fault(out, "an open of handle 0");
        if (AgentHandle(*handle) != 0 || Starved(*handle)) {
          return Fault(out, "handle " + std::to_string(*handle) + " opened twice");
        }
        // No answer: a handle beyond the connection's bound stays unknown (its commands answer
        // unreachable); one that no agent handle is free for answers "no handle free".
        if (handles_.size() + starved_.size() < kMaxHandlesPerConnection) {
          const bool inShare = share_ == nullptr || share_->held < share_->limit;
          const std::uint32_t agentHandle = inShare ? agent.Open() : 0;
          if (agentHandle != 0) {
            handles_.emplace_back(*handle, agentHandle);
            if (share_ != nullptr) ++share_->held;
          } else {
            starved_.push_back(*handle);
            noHandle_ = inShare ? NoHandle::kAgent : NoHandle::kShare;
          }
        }
        continue;
      }
      case fr::Type::kCommand: {
        const auto r = fr::DecodeCommand(f.body);
        if (!r) return Fault(out, "malformed command frame");
        ++commands_;
        const std::uint32_t handle = AgentHandle(r->handle);
        if (handle == 0) {
          // Opened when none was free, or never opened, or closed: nothing is open under it.
          fr::EncodeAnswer(
              out, Starved(r->handle) ? zxcomm::kStatusNoHandleFree : zxcomm::kStatusUnreachable,
              {});
          return Step::kAnswered;
        }
        if (r->responseCapacity > kResponseReuse && r->responseCapacity > answerRoom) {
          fr::EncodeAnswer(out, zxcomm::kStatusBusy, {});
          return Step::kAnswered;
        }
        // Not zeroed: only the bytes the agent writes are ever read, and a large buffer that a
        // short answer leaves untouched costs neither the time nor the memory of filling it.
        std::unique_ptr<std::uint8_t[]> large;
        std::uint8_t* response = nullptr;
        if (r->responseCapacity > kResponseReuse) {
          large = std::make_unique_for_overwrite<std::uint8_t[]>(r->responseCapacity);
          response = large.get();
        } else if (r->responseCapacity != 0) {
          if (scratch.size() < kResponseReuse) scratch.resize(kResponseReuse);
          response = scratch.data();
        }
        std::uint32_t returned = 0;
        const std::uint32_t status =
            agent.Command(handle, r->command, r->request.empty() ? nullptr : r->request.data(),
                          static_cast<std::uint32_t>(r->request.size()), response,
                          r->responseCapacity, &returned);
        // Only what the agent wrote travels back.
        returned = std::min(returned, r->responseCapacity);
        fr::EncodeAnswer(out, status, {response, returned});
        return Step::kAnswered;
      }
      case fr::Type::kClose: {
        const auto handle = fr::DecodeWord(f.body);
        if (!handle) return Fault(out, "malformed close frame");
        // No answer. A handle this connection does not hold closes nothing: the handles of
        // other connections are out of its reach.
        const auto it = std::find_if(handles_.begin(), handles_.end(),
                                     [&](const auto& h) { return h.first == *handle; });
        if (it != handles_.end()) {
          agent.Close(it->second);
          *it = handles_.back();
          handles_.pop_back();
          if (share_ != nullptr) --share_->held;
        }
        std::erase(starved_, *handle);
        continue;
      }
      case fr::Type::kNameRef: {
        const auto text = fr::DecodeNameRef(f.body);
        if (!text) return Fault(out, "a name with a 0 unit");
        const std::uint32_t ref = agent.NameRef(text->c_str());
        if (ref == zxcomm::NameTable::kFull) {
          nameRefused_ = true;
        } else if (ref != 0) {
          if (names_.insert(ref).second) newName_ = ref;
        }
        fr::EncodeWord(out, fr::Type::kNameRefIs, ref);
        return Step::kAnswered;
      }
      case fr::Type::kNameText: {
        const auto r = fr::DecodeNameText(f.body);
        if (!r) return Fault(out, "malformed name text frame");
        const std::uint32_t capacity = std::min(r->capacity, fr::kMaxNameUnits + 1);
        std::u16string buffer(capacity, u'\0');
        const std::uint32_t full =
            agent.NameText(r->ref, capacity != 0 ? buffer.data() : nullptr, capacity);
        // What the agent copied: the text's head, at most capacity - 1 units.
        const std::size_t units = capacity == 0 ? 0 : std::min<std::size_t>(full, capacity - 1);
        fr::EncodeNameTextAnswer(out, full, std::u16string_view(buffer.data(), units));
        return Step::kAnswered;
      }
      case fr::Type::kBatch:
        return Batch(agent, f.body, scratch, out, answerRoom);
      case fr::Type::kUptime: {
        // Microseconds, rounded: circuits' times count in hundredths of a second.
        const std::optional<double> uptime = agent.Uptime();
        std::optional<std::uint64_t> micros;
        if (uptime && *uptime >= 0 && *uptime < 1e12) {
          micros = static_cast<std::uint64_t>(*uptime * 1e6 + 0.5);
        }
        fr::EncodeUptime(out, micros);
        return Step::kAnswered;
      }
      default:
        return Fault(out, "a second hello");
    }
  }
}

Peer::Step Peer::Batch(zxcomm::Agent& agent, std::span<const std::uint8_t> body,
                       std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out,
                       std::size_t answerRoom) {
  auto r = fr::DecodeBatch(body);
  if (!r) return Fault(out, "malformed batch frame");
  const auto count = static_cast<std::uint32_t>(r->commands.size());
  commands_ += count;
  const std::uint32_t handle = AgentHandle(r->handle);
  std::uint64_t capacities = 0;
  for (const fr::BatchCommand& c : r->commands) capacities += c.responseCapacity;
  // Not sent to the agent: opened when none was free (no handle free), never opened or closed
  // (unreachable), or too large while others' answers wait (busy).
  std::uint32_t unsent = 0;
  if (handle == 0) {
    unsent = Starved(r->handle) ? zxcomm::kStatusNoHandleFree : zxcomm::kStatusUnreachable;
  } else if (capacities > kResponseReuse && capacities > answerRoom) {
    unsent = zxcomm::kStatusBusy;
  }
  if (unsent != 0) {
    fr::EncodeBatchAnswerHead(out, count, fr::kBatchAnswerHead + count * fr::kBatchAnswerEntryHead);
    for (std::uint32_t i = 0; i < count; ++i) fr::AppendBatchAnswer(out, unsent, {});
    return Step::kAnswered;
  }
  // One buffer for every answer, bounded with the frame (DecodeBatch checked the sum); not
  // zeroed, since only what the agent writes travels back.
  std::unique_ptr<std::uint8_t[]> large;
  std::uint8_t* responses = nullptr;
  if (capacities > kResponseReuse) {
    large = std::make_unique_for_overwrite<std::uint8_t[]>(capacities);
    responses = large.get();
  } else if (capacities != 0) {
    if (scratch.size() < kResponseReuse) scratch.resize(kResponseReuse);
    responses = scratch.data();
  }
  std::vector<ZxCommMgBatchEntry> entries(count);
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const fr::BatchCommand& c = r->commands[i];
    entries[i] = {c.command,
                  c.request.empty() ? nullptr : c.request.data(),
                  static_cast<std::uint32_t>(c.request.size()),
                  c.responseCapacity != 0 ? responses + at : nullptr,
                  c.responseCapacity,
                  0,
                  zxcomm::kStatusUnreachable};
    at += c.responseCapacity;
  }
  if (count != 0) agent.CommandBatch(handle, entries.data(), count);
  std::uint64_t size = fr::kBatchAnswerHead;
  for (ZxCommMgBatchEntry& e : entries) {
    // Only what the agent wrote travels back.
    e.returnedLength = std::min(e.returnedLength, e.responseLength);
    size += fr::kBatchAnswerEntryHead + e.returnedLength;
  }
  fr::EncodeBatchAnswerHead(out, count, static_cast<std::uint32_t>(size));
  for (const ZxCommMgBatchEntry& e : entries) {
    fr::AppendBatchAnswer(out, e.status,
                          {static_cast<const std::uint8_t*>(e.response), e.returnedLength});
  }
  return Step::kAnswered;
}

std::uint32_t Peer::AgentHandle(std::uint32_t clientHandle) const {
  for (const auto& [client, agentHandle] : handles_) {
    if (client == clientHandle) return agentHandle;
  }
  return 0;
}

bool Peer::Starved(std::uint32_t clientHandle) const {
  return std::find(starved_.begin(), starved_.end(), clientHandle) != starved_.end();
}

std::size_t Peer::Drop(zxcomm::Agent& agent) {
  const std::size_t n = handles_.size();
  for (const auto& h : handles_) agent.Close(h.second);
  if (share_ != nullptr) share_->held -= n;
  share_ = nullptr;  // the connection ends: its user's share may go before it
  handles_.clear();
  starved_.clear();
  return n;
}

std::size_t Peer::ForgetHandles() {
  const std::size_t n = handles_.size();
  if (share_ != nullptr) share_->held -= n;
  handles_.clear();
  starved_.clear();
  names_.clear();
  newName_ = 0;
  return n;
}

}  // namespace zxagentd
