// One connection's side of the protocol, without the socket: bytes in, answers out, and the
// handles the connection holds. The server moves the bytes; the fuzz target drives it directly.
#ifndef ZXAGENTD_PEER_H
#define ZXAGENTD_PEER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zxmgm/zxcomm_agent.h>

#include "agent_frame.h"

namespace zxagentd {

using zxcomm::frame::kMaxHandlesPerConnection;

// The agent handles one user holds over all its connections, and how many it may.
struct HandleShare {
  std::size_t held = 0;
  std::size_t limit = SIZE_MAX;
};

class Peer {
 public:
  enum class Step {
    kNeedMore,  // no whole frame is waiting
    kAnswered,  // one frame was answered; its answer was appended to out (the opens and
                // closes before it, which have no answer, were taken on the way)
    kFault,     // the stream broke the format: out holds the refusal, fault() says why, and
                // the connection is to end (Drop)
  };

  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Receive(const std::uint8_t* data, std::size_t size) { reader_.Append(data, size); }
  // The share this connection's handles count in (its user's); none bounds them otherwise.
  // REQUIRES: before the first open; share outlives the peer's handles.
  void SetShare(HandleShare* share) { share_ = share; }
  // Answers the next whole frame on agent. scratch is the response buffer of commands whose
  // buffer is small, shared by every peer. A command whose response buffer is larger than
  // kResponseReuse and than answerRoom is answered busy (12) without reaching the agent: the
  // answers of others are to leave first. So is every command of a batch whose buffers together
  // are.
  Step Next(zxcomm::Agent& agent, std::vector<std::uint8_t>& scratch,
            std::vector<std::uint8_t>& out, std::size_t answerRoom = SIZE_MAX);
  // Closes every handle the connection holds; returns how many.
  std::size_t Drop(zxcomm::Agent& agent);
  // The agent was replaced: the handles and names of the old one are gone.
  std::size_t ForgetHandles();
  // The name references this connection was given (at most the agent's name table holds).
  const std::unordered_set<std::uint32_t>& names() const { return names_; }
  // Whether a name was refused for a full name table since the last call.
  bool TakeNameRefusal() { return std::exchange(nameRefused_, false); }
  // Why an open was given no agent handle since the last call: kShare (the user's share is
  // in use), kAgent (the agent gave none), or kNone. Commands on that handle answer status 10.
  enum class NoHandle { kNone, kShare, kAgent };
  NoHandle TakeNoHandle() { return std::exchange(noHandle_, NoHandle::kNone); }
  // The reference this connection was given first since the last call, or 0 (one at most:
  // a call of Next answers one name request).
  std::uint32_t TakeNewName() { return std::exchange(newName_, 0); }

  bool greeted() const { return greeted_; }
  // Bytes of a frame under way.
  std::size_t pending() const { return reader_.Pending(); }
  std::uint64_t commands() const { return commands_; }
  std::size_t handles() const { return handles_.size(); }
  // The agent's handle behind the client's handle, or 0 when the client has none under it.
  std::uint32_t AgentHandle(std::uint32_t clientHandle) const;
  // Whether the client's handle was opened when no agent handle was free for it.
  bool Starved(std::uint32_t clientHandle) const;
  const std::string& fault() const { return fault_; }

 private:
  Step Fault(std::vector<std::uint8_t>& out, std::string what,
             zxcomm::frame::Refusal reason = zxcomm::frame::Refusal::kMalformed);
  // A batch frame: its commands in one call of the agent, their answers in one frame.
  // Its response buffers together are held to answerRoom as a command's buffer is.
  Step Batch(zxcomm::Agent& agent, std::span<const std::uint8_t> body,
             std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out,
             std::size_t answerRoom);

  zxcomm::frame::Reader reader_{zxcomm::frame::Side::kDaemon};
  bool greeted_ = false;
  // The client's handle and the agent's behind it; at most kMaxHandlesPerConnection, so a
  // scan is as quick as any lookup.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> handles_;
  // The client's handles opened when none was free: with handles_, at most
  // kMaxHandlesPerConnection.
  std::vector<std::uint32_t> starved_;
  HandleShare* share_ = nullptr;
  NoHandle noHandle_ = NoHandle::kNone;
  std::unordered_set<std::uint32_t> names_;
  bool nameRefused_ = false;
  std::uint32_t newName_ = 0;
  std::uint64_t commands_ = 0;
  std::string fault_;
};

// Response buffers up to this size are the shared scratch; a larger one is allocated for its
// command and given back right after.
inline constexpr std::size_t kResponseReuse = 64 * 1024;

}  // namespace zxagentd

#endif
