// The agent behind the ZXCOMM stand-in: the five C functions hand every call to the agent
// installed for the process. Programs and tests install their own; otherwise the default
// agent answers.
#ifndef ZXMGM_ZXCOMM_AGENT_H
#define ZXMGM_ZXCOMM_AGENT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zxmgm/codes.h>
#include <zxmgm/export.h>

namespace zxcomm {

// Statuses of the agents of this project: named and explained once, in <zxmgm/codes.h>.
using zxmgm::kStatusBusy;
using zxmgm::kStatusMalformed;
using zxmgm::kStatusNoCard;
using zxmgm::kStatusNoCircuit;
using zxmgm::kStatusNoPort;
using zxmgm::kStatusNotFrameRelay;
using zxmgm::kStatusNoTrace;
using zxmgm::kStatusOk;
using zxmgm::kStatusShortBuffer;
using zxmgm::kStatusUnknownCommand;
using zxmgm::kStatusUnreachable;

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
  // A one-line reason for the last failed Open or the last connection lost (an agent in
  // another process: what was reached, and why it failed), or empty when there is none. For
  // people reading an error, never for deciding what to do.
  virtual std::string LastFailure() const { return {}; }
};

// Installs agent for the process (nullptr restores the default agent) and returns the agent
// installed before. The caller keeps ownership and keeps the agent alive while installed.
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

// The name references of one agent: the same text always gives the same reference; 0 is the
// empty text. Looking up a known text allocates nothing.
class ZXMGM_API NameTable {
 public:
  std::uint32_t Ref(const char16_t* text);
  std::uint32_t Ref(std::u16string_view text);
  // The text of ref, or nullptr for 0 and unknown references.
  const std::u16string* Find(std::uint32_t ref) const;
  // ZxCommMgNameText's contract over this table.
  std::uint32_t Text(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) const;
  // Number of texts with a reference; their references are 1 to size().
  std::size_t size() const { return texts_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view text) const {
      return std::hash<std::u16string_view>{}(text);
    }
  };
  std::unordered_map<std::u16string, std::uint32_t, TextHash, std::equal_to<>> refs_;
  std::deque<std::u16string> texts_;  // reference r names texts_[r - 1]; never moved
};

// Copies text into buffer under ZxCommMgNameText's contract; returns text's length.
ZXMGM_API std::uint32_t CopyNameText(const std::u16string& text, char16_t* buffer,
                                     std::uint32_t capacity);

}  // namespace zxcomm

#endif
