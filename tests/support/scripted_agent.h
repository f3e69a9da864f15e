// A ZXCOMM agent for tests: it answers each call from a script and records every call, open,
// close and wait, so that a test states the conversation it expects and then checks it.
//
//   ScriptedAgent agent;                          // installed while it lives
//   agent.Answer(kCmdCardList, U32Bytes({2}))     // count phase: status 0
//        .Answer(kCmdCardList, cardListBytes)     // fetch phase
//        .Busy(kCmdCardInfo, 3)                   // three busy answers, then...
//        .Status(kCmdCardInfo, 5);                // ...status 5
//   ... run the library ...
//   EXPECT_EQ(agent.commands(), (std::vector<std::uint32_t>{1, 1, 2, 2, 2, 2}));
//
// Answer() delivers min(bytes, buffer) bytes with status 0, or 4 when the bytes do not fit;
// Status() gives the status it names. The returned-length cell receives the bytes delivered
// unless Returned() says otherwise. A call beyond the script, a command other than the one
// scripted, or a close of a handle that is not open is a problem that AgentTest reports.
#ifndef ZXMGM_TESTS_SUPPORT_SCRIPTED_AGENT_H
#define ZXMGM_TESTS_SUPPORT_SCRIPTED_AGENT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zxmgm/zxcomm_agent.h>

#include "bytes.h"

namespace zxtest {

// One ZxCommMgCommand as the agent saw it.
struct Call {
  std::uint32_t handle = 0;
  std::uint32_t command = 0;
  bool requestNull = true;
  Bytes request;  // requestLength bytes read from the request address
  std::uint32_t requestLength = 0;
  bool responseNull = true;
  std::uint32_t responseLength = 0;
  bool hasReturnedCell = false;
  std::uint32_t returnedOnEntry = 0;  // what the cell held when the call came in
};

// Writes a custom answer: returns the status; may write up to call.responseLength bytes to
// response and set *returned (which starts at 0).
using Responder =
    std::function<std::uint32_t(const Call& call, std::uint8_t* response, std::uint32_t* returned)>;

class ScriptedAgent : public zxcomm::Agent {
 public:
  ScriptedAgent();
  ~ScriptedAgent() override;
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  // The script, in the order of the calls to come.
  ScriptedAgent& Answer(std::uint32_t command, Bytes bytes);
  ScriptedAgent& Status(std::uint32_t command, std::uint32_t status, Bytes bytes = {});
  ScriptedAgent& Busy(std::uint32_t command, int times = 1);
  ScriptedAgent& Custom(std::uint32_t command, Responder responder);
  // The returned length of the last scripted answer.
  ScriptedAgent& Returned(std::uint32_t length);
  // The next opens answer handle 0.
  ScriptedAgent& RefuseOpen(int times = 1);

  // A name the agent knows; returns its reference.
  std::uint32_t AddName(const std::u16string& text) { return names_.Ref(text); }

  // What happened.
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::uint32_t> commands() const;
  int opens() const { return opens_; }  // handles handed out (refusals not counted)
  int refusedOpens() const { return refused_; }
  int closes() const { return static_cast<int>(closed_.size()); }
  int waits() const { return static_cast<int>(waitMs_.size()); }
  const std::vector<std::uint32_t>& waitMs() const { return waitMs_; }
  int nameTextCalls() const { return nameTextCalls_; }
  // "open 1", "refuse", "cmd 2 h1", "wait 100", "close 1", in order.
  const std::vector<std::string>& log() const { return log_; }
  // Calls beyond the script, mismatched commands, bad closes, handles left open.
  std::vector<std::string> problems() const;
  std::size_t pending() const { return script_.size(); }
  void ClearRecords();

  // zxcomm::Agent
  std::uint32_t Open() override;
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override;
  std::uint32_t Close(std::uint32_t handle) override;
  std::uint32_t NameRef(const char16_t* text) override { return names_.Ref(text); }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    ++nameTextCalls_;
    return names_.Text(ref, buffer, capacity);
  }

 private:
  struct Step {
    std::uint32_t command = 0;
    std::optional<std::uint32_t> status;  // empty: 0, or 4 when the bytes do not fit
    Bytes bytes;
    std::optional<std::uint32_t> returned;
    Responder responder;
  };
  static void CountWait(std::uint32_t ms);

  std::deque<Step> script_;
  std::vector<Call> calls_;
  std::vector<std::string> log_;
  std::vector<std::string> problems_;
  std::vector<std::uint32_t> waitMs_;
  std::vector<std::uint32_t> closed_;
  std::set<std::uint32_t> open_;
  std::uint32_t nextHandle_ = 1;
  int toRefuse_ = 0;
  int opens_ = 0;
  int refused_ = 0;
  int nameTextCalls_ = 0;
  zxcomm::NameTable names_;
  zxcomm::Agent* previousAgent_ = nullptr;
  void (*previousSleep_)(std::uint32_t) = nullptr;
};

// A test with a scripted agent that must have been used exactly as scripted.
class AgentTest : public ::testing::Test {
 protected:
  void TearDown() override;
  ScriptedAgent agent;
};

}  // namespace zxtest

#endif
