// An agent that forwards every call to another and counts what it is asked: opens, closes and
// commands by number, for tests that state exactly how many calls a client makes.
#ifndef ZXMGM_TESTS_COUNTING_AGENT_H
#define ZXMGM_TESTS_COUNTING_AGENT_H

#include <zxmgm/zxcomm_agent.h>

#include <cstdint>
#include <map>

namespace zxtest {

class CountingAgent final : public zxcomm::AgentWrapper {
 public:
  explicit CountingAgent(zxcomm::Agent& inner) : AgentWrapper(inner) {}
  std::uint32_t Open() override {
    ++opens;
    return AgentWrapper::Open();
  }
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    ++commands[command];
    return AgentWrapper::Command(handle, command, request, requestLength, response, responseLength,
                                 returnedLength);
  }
  // Counted as its commands, and once as a batch: round trips are what a batch saves.
  std::uint32_t CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override {
    ++batches;
    for (std::uint32_t i = 0; i < count; ++i) ++commands[entries[i].command];
    return AgentWrapper::CommandBatch(handle, entries, count);
  }
  std::uint32_t Close(std::uint32_t handle) override {
    ++closes;
    return AgentWrapper::Close(handle);
  }
  long Calls() const {
    long n = opens + closes;
    for (const auto& [command, count] : commands) n += count;
    return n;
  }

  long opens = 0;
  long closes = 0;
  long batches = 0;
  std::map<std::uint32_t, long> commands;
};

}  // namespace zxtest

#endif
