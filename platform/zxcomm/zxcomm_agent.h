// The agent behind the ZXCOMM stand-in: the five C functions hand every call to the agent
// installed for the process. Programs and tests install their own; otherwise the default
// agent answers.
#ifndef ZXMGM_ZXCOMM_AGENT_H
#define ZXMGM_ZXCOMM_AGENT_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <zxmgm/export.h>

namespace zxcomm {

// Statuses of the agents of this project, besides 0, 4 and 12.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusUnknownCommand = 2;
inline constexpr std::uint32_t kStatusMalformed = 3;
inline constexpr std::uint32_t kStatusShortBuffer = 4;
inline constexpr std::uint32_t kStatusNoCard = 5;
inline constexpr std::uint32_t kStatusNoPort = 6;
inline constexpr std::uint32_t kStatusNoCircuit = 7;
inline constexpr std::uint32_t kStatusNotFrameRelay = 8;
inline constexpr std::uint32_t kStatusNoTrace = 9;
inline constexpr std::uint32_t kStatusUnreachable = 11;
inline constexpr std::uint32_t kStatusBusy = 12;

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
// empty text.
class ZXMGM_API NameTable {
 public:
  std::uint32_t Ref(const char16_t* text);
  std::uint32_t Ref(const std::u16string& text);
  // The text of ref, or nullptr for 0 and unknown references.
  const std::u16string* Find(std::uint32_t ref) const;
  // ZxCommMgNameText's contract over this table.
  std::uint32_t Text(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) const;

 private:
  std::unordered_map<std::u16string, std::uint32_t> refs_;
  std::vector<std::u16string> texts_;  // reference r names texts_[r - 1]
};

// Copies text into buffer under ZxCommMgNameText's contract; returns text's length.
ZXMGM_API std::uint32_t CopyNameText(const std::u16string& text, char16_t* buffer,
                                     std::uint32_t capacity);

}  // namespace zxcomm

#endif
