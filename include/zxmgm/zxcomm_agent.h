// The agent behind the ZXCOMM stand-in: the five C functions hand every call to the agent
// installed for the process. Programs and tests install their own; otherwise the default
// agent answers.
#ifndef ZXMGM_ZXCOMM_AGENT_H
#define ZXMGM_ZXCOMM_AGENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zxmgm/codes.h>
#include <zxmgm/export.h>
#include <zxmgm/zxcomm.h>

namespace zxcomm {

// Statuses of the agents of this project: named and explained once, in <zxmgm/codes.h>.
using zxmgm::kStatusBusy;
using zxmgm::kStatusMalformed;
using zxmgm::kStatusNoCard;
using zxmgm::kStatusNoCircuit;
using zxmgm::kStatusNoHandleFree;
using zxmgm::kStatusNoPort;
using zxmgm::kStatusNotFrameRelay;
using zxmgm::kStatusNoTrace;
using zxmgm::kStatusOk;
using zxmgm::kStatusShortBuffer;
using zxmgm::kStatusUnknownCommand;
using zxmgm::kStatusUnreachable;

// One agent behind the five functions: the simulated agent, a daemon reached over a socket, a
// recorder or a replay, a test's script.
//
// Threads: a program that calls the library from several threads calls the agent from them
// at once (each operation on its own handle), so the agents of the programs are safe to call
// concurrently: those of this project serialise internally. No order holds between calls of
// different threads. The library itself starts no thread and calls back into nothing.
//
// Ownership: the agent never keeps a pointer the caller passed. request, response, text and
// buffer are the caller's, valid during the call only; the agent writes response and buffer
// only within the lengths given, and *returnedLength (when not null) on every return.
//
// Statuses of Command, and what the library makes of them:
//   0 (kStatusOk)       done; *returnedLength bytes of response are the answer.
//   4 (kStatusShortBuffer)  the answer needs more than responseLength: response holds its head,
//                       *returnedLength says how much was delivered; the caller may ask again
//                       with more room.
//   12 (kStatusBusy)    the agent cannot take the command now; the library sends it again on
//                       the same handle. An agent returns busy only when a later try can
//                       succeed: never for a peer that is gone.
//   11 (kStatusUnreachable)  the agent (or the handle) is gone: no such open handle, the
//                       daemon lost or never reached. Final for that handle.
//   10 (kStatusNoHandleFree)  the agent was reached but had no handle for this client when it
//                       was opened (a daemon bounds each user's share). Final for that handle.
//   2, 3, 5-9           the command's own refusals (<zxmgm/codes.h>), final.
// Open returns 0 when no handle can be given; a handle is valid until its Close, and Close's
// result carries no meaning for callers. An agent may give a handle without reaching its peer
// (the unix: transport does): then the first command on it answers 11, never 12, or 10 when
// the daemon had no handle free for it.
// NameRef gives 0 for the empty text only; a text the agent cannot keep gets a reference it
// does not know (a trace naming it is refused with status 3), never 0.
class ZXMGM_API Agent {
 public:
  virtual ~Agent() = default;
  virtual std::uint32_t Open() = 0;
  virtual std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                                std::uint32_t requestLength, void* response,
                                std::uint32_t responseLength, std::uint32_t* returnedLength) = 0;
  virtual std::uint32_t Close(std::uint32_t handle) = 0;
  virtual std::uint32_t NameRef(const char16_t* text) = 0;
  virtual std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer,
                                 std::uint32_t capacity) = 0;
  // Several commands on one handle, carried out in order as Command carries out each, under
  // ZxCommMgCommandBatch's contract (<zxmgm/zxcomm.h>): every entry receives its own status and
  // returned length. The default sends them one by one through Command, so every agent takes a
  // batch; an agent whose round trip costs more than its work (one in another process) carries
  // the batch whole. A wrapper forwards it as a batch, so that what it wraps keeps its round trips.
  virtual std::uint32_t CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                                     std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      ZxCommMgBatchEntry& e = entries[i];
      e.returnedLength = 0;
      e.status = Command(handle, e.command, e.request, e.requestLength, e.response,
                         e.responseLength, &e.returnedLength);
    }
    return kStatusOk;
  }
  // The agent's uptime in seconds now: the clock that circuits' creation and change times count
  // in (hundredths of it). Empty when the agent does not tell it, or cannot be reached.
  virtual std::optional<double> Uptime() { return std::nullopt; }
  // A one-line reason for the last failed Open or the last connection lost (an agent in
  // another process: what was reached, and why it failed), or empty when there is none. For
  // people reading an error, never for deciding what to do.
  virtual std::string LastFailure() const { return {}; }
  // The references in refs are held by no client any more (a daemon's client that registered
  // them left): the agent forgets those its own state does not use (a running trace's name)
  // and leaves in refs the ones it keeps, so that they can be offered again later. An agent
  // that keeps every name leaves refs as it is.
  virtual void ReleaseNames(std::vector<std::uint32_t>& refs) { (void)refs; }
};

// Forwards every call to a target agent. An agent that changes some calls (a recorder, a
// counter, a test's hook) derives from it and overrides those alone: every other call, one
// added to Agent later included, reaches the target unchanged, LastFailure and ReleaseNames
// as much as the commands.
class ZXMGM_API AgentWrapper : public Agent {
 public:
  // The caller keeps target alive while the wrapper lives.
  explicit AgentWrapper(Agent& target) : target_(&target) {}
  // The wrapper owns target.
  explicit AgentWrapper(std::unique_ptr<Agent> target)
      : owned_(std::move(target)), target_(owned_.get()) {}

  Agent& target() const { return *target_; }

  std::uint32_t Open() override { return target_->Open(); }
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    return target_->Command(handle, command, request, requestLength, response, responseLength,
                            returnedLength);
  }
  std::uint32_t Close(std::uint32_t handle) override { return target_->Close(handle); }
  std::uint32_t NameRef(const char16_t* text) override { return target_->NameRef(text); }
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) override {
    return target_->NameText(nameRef, buffer, capacity);
  }
  std::uint32_t CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override {
    return target_->CommandBatch(handle, entries, count);
  }
  std::optional<double> Uptime() override { return target_->Uptime(); }
  std::string LastFailure() const override { return target_->LastFailure(); }
  void ReleaseNames(std::vector<std::uint32_t>& refs) override { target_->ReleaseNames(refs); }

 private:
  std::unique_ptr<Agent> owned_;
  Agent* target_;
};

// Installs agent for the process (nullptr restores the default agent) and returns the agent
// installed before. The caller keeps ownership and keeps the agent alive while installed.
// The switch is atomic (a call sees the old agent or the new one, whole), but a call already
// under way goes on with the old one: install before the threads that call the library start
// and uninstall after they end (ScopedAgent in main or in a test's body), or keep the old agent
// alive until its calls are done.
ZXMGM_API Agent* InstallAgent(Agent* agent);

// The agent that answers while no other is installed.
ZXMGM_API Agent& DefaultAgent();

// Installs an agent for the lifetime of the guard.
class ScopedAgent {
 public:
  explicit ScopedAgent(Agent& agent) : previous_(InstallAgent(&agent)) {}
  ~ScopedAgent() { InstallAgent(previous_); }
  ScopedAgent(const ScopedAgent&) = delete;
  ScopedAgent& operator=(const ScopedAgent&) = delete;

 private:
  Agent* previous_;
};

// The name references of one agent: the same text always gives the same reference while it
// is in the table; 0 is the empty text. Looking up a known text allocates nothing.
//
// Bounded: at most kMaxNames texts of kMaxUnits units in all. A text that does not fit gets
// kFull, a reference that names nothing (a trace record naming it is refused as malformed),
// and the table does not grow. References are handed out in order from 1 and a released one
// is not handed out again (until the 32-bit count wraps), so a stale reference reads as
// unknown, never as another text.
class ZXMGM_API NameTable {
 public:
  static constexpr std::size_t kMaxNames = 16 * 1024;
  static constexpr std::size_t kMaxUnits = 4 * 1024 * 1024;
  static constexpr std::uint32_t kFull = 0xFFFFFFFF;

  std::uint32_t Ref(const char16_t* text);
  std::uint32_t Ref(std::u16string_view text);
  // The text of ref, or nullptr for 0 and unknown references.
  const std::u16string* Find(std::uint32_t ref) const;
  // ZxCommMgNameText's contract over this table.
  std::uint32_t Text(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) const;
  // Forgets ref's text; false when ref names nothing.
  bool Erase(std::uint32_t ref);
  // Number of texts with a reference; until one is erased, their references are 1 to size().
  std::size_t size() const { return texts_.size(); }
  // Units of all the texts together.
  std::size_t units() const { return units_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view text) const {
      return std::hash<std::u16string_view>{}(text);
    }
  };
  std::unordered_map<std::u16string, std::uint32_t, TextHash, std::equal_to<>> refs_;
  // reference -> its text, the key in refs_ (nodes of an unordered_map never move)
  std::unordered_map<std::uint32_t, const std::u16string*> texts_;
  std::uint32_t last_ = 0;  // the latest reference handed out
  std::size_t units_ = 0;
};

// Copies text into buffer under ZxCommMgNameText's contract; returns text's length.
ZXMGM_API std::uint32_t CopyNameText(const std::u16string& text, char16_t* buffer,
                                     std::uint32_t capacity);

}  // namespace zxcomm

#endif
