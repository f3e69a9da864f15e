#include "peer.h"

#include <algorithm>
#include <memory>

namespace zxagentd {

namespace fr = zxcomm::frame;

Peer::Step Peer::Fault(std::vector<std::uint8_t>& out, std::string what, fr::Refusal reason) {
  fault_ = std::move(what);
  fr::EncodeRefused(out, reason, fault_);
  return Step::kFault;
}

Peer::Step Peer::Next(zxcomm::Agent& agent, std::vector<std::uint8_t>& scratch,
                      std::vector<std::uint8_t>& out) {
  if (!fault_.empty()) return Step::kFault;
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
                   "protocol version " + std::to_string(hello->version) + " (magic " +
                       std::to_string(hello->magic) + ") is not version " +
                       std::to_string(fr::kVersion),
                   fr::Refusal::kVersion);
    }
    greeted_ = true;
    fr::EncodeHello(out, fr::Type::kHelloOk);
    return Step::kAnswered;
  }

  switch (f.type) {
    case fr::Type::kOpen: {
      std::uint32_t handle = 0;
      if (handles_.size() < kMaxHandlesPerConnection) handle = agent.Open();
      if (handle != 0) handles_.insert(handle);
      fr::EncodeWord(out, fr::Type::kOpened, handle);
      return Step::kAnswered;
    }
    case fr::Type::kCommand: {
      const auto r = fr::DecodeCommand(f.body);
      if (!r) return Fault(out, "malformed command frame");
      ++commands_;
      if (handles_.count(r->handle) == 0) {
        // Another connection's handle, or none: this client has nothing open under it.
        fr::EncodeAnswer(out, zxcomm::kStatusUnreachable, {});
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
      const std::uint32_t status = agent.Command(
          r->handle, r->command, r->request.empty() ? nullptr : r->request.data(),
          static_cast<std::uint32_t>(r->request.size()), response, r->responseCapacity, &returned);
      // Only what the agent wrote travels back.
      returned = std::min(returned, r->responseCapacity);
      fr::EncodeAnswer(out, status, {response, returned});
      return Step::kAnswered;
    }
    case fr::Type::kClose: {
      const auto handle = fr::DecodeWord(f.body);
      if (!handle) return Fault(out, "malformed close frame");
      std::uint32_t result = zxcomm::kStatusUnreachable;
      if (handles_.erase(*handle) != 0) result = agent.Close(*handle);
      fr::EncodeWord(out, fr::Type::kClosed, result);
      return Step::kAnswered;
    }
    case fr::Type::kNameRef: {
      const auto text = fr::DecodeNameRef(f.body);
      if (!text) return Fault(out, "a name with a 0 unit");
      fr::EncodeWord(out, fr::Type::kNameRefIs, agent.NameRef(text->c_str()));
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
    default:
      return Fault(out, "a second hello");
  }
}

std::size_t Peer::Drop(zxcomm::Agent& agent) {
  const std::size_t n = handles_.size();
  for (std::uint32_t h : handles_) agent.Close(h);
  handles_.clear();
  return n;
}

std::size_t Peer::ForgetHandles() {
  const std::size_t n = handles_.size();
  handles_.clear();
  return n;
}

}  // namespace zxagentd
