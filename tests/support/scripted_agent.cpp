#include "scripted_agent.h"

#include <algorithm>
#include <cstring>

#include <zxmgm/os_wait.h>

namespace zxtest {
namespace {
ScriptedAgent* g_current = nullptr;
}

ScriptedAgent::ScriptedAgent() {
  previousAgent_ = zxcomm::InstallAgent(this);
  previousSleep_ = zxos::InstallSleep(&ScriptedAgent::CountWait);
  g_current = this;
}

ScriptedAgent::~ScriptedAgent() {
  zxcomm::InstallAgent(previousAgent_);
  zxos::InstallSleep(previousSleep_);
  g_current = nullptr;
}

void ScriptedAgent::CountWait(std::uint32_t ms) {
  if (g_current == nullptr) return;
  g_current->waitMs_.push_back(ms);
  g_current->log_.push_back("wait " + std::to_string(ms));
}

ScriptedAgent& ScriptedAgent::Answer(std::uint32_t command, Bytes bytes) {
  script_.push_back(Step{command, std::nullopt, std::move(bytes), std::nullopt, nullptr});
  return *this;
}

ScriptedAgent& ScriptedAgent::Status(std::uint32_t command, std::uint32_t status, Bytes bytes) {
  script_.push_back(Step{command, status, std::move(bytes), std::nullopt, nullptr});
  return *this;
}

ScriptedAgent& ScriptedAgent::Busy(std::uint32_t command, int times) {
  for (int i = 0; i < times; ++i) Status(command, zxcomm::kStatusBusy);
  return *this;
}

ScriptedAgent& ScriptedAgent::Custom(std::uint32_t command, Responder responder) {
  script_.push_back(Step{command, std::nullopt, {}, std::nullopt, std::move(responder)});
  return *this;
}

ScriptedAgent& ScriptedAgent::Returned(std::uint32_t length) {
  if (!script_.empty()) script_.back().returned = length;
  return *this;
}

ScriptedAgent& ScriptedAgent::RefuseOpen(int times) {
  toRefuse_ += times;
  return *this;
}

std::vector<std::uint32_t> ScriptedAgent::commands() const {
  std::vector<std::uint32_t> out;
  for (const Call& c : calls_) out.push_back(c.command);
  return out;
}

std::vector<std::string> ScriptedAgent::problems() const {
  std::vector<std::string> out = problems_;
  for (std::uint32_t h : open_) out.push_back("handle " + std::to_string(h) + " never closed");
  return out;
}

void ScriptedAgent::ClearRecords() {
  calls_.clear();
  log_.clear();
  waitMs_.clear();
  closed_.clear();
  opens_ = refused_ = nameTextCalls_ = 0;
}

std::uint32_t ScriptedAgent::Open() {
  if (toRefuse_ > 0) {
    --toRefuse_;
    ++refused_;
    log_.push_back("refuse");
    return 0;
  }
  const std::uint32_t handle = nextHandle_++;
  open_.insert(handle);
  ++opens_;
  log_.push_back("open " + std::to_string(handle));
  return handle;
}

std::uint32_t ScriptedAgent::Close(std::uint32_t handle) {
  closed_.push_back(handle);
  log_.push_back("close " + std::to_string(handle));
  if (open_.erase(handle) == 0) {
    problems_.push_back("close of handle " + std::to_string(handle) + " that is not open");
  }
  return 0;
}

std::uint32_t ScriptedAgent::Command(std::uint32_t handle, std::uint32_t command,
                                     const void* request, std::uint32_t requestLength,
                                     void* response, std::uint32_t responseLength,
                                     std::uint32_t* returnedLength) {
  Call call;
  call.handle = handle;
  call.command = command;
  call.requestNull = request == nullptr;
  call.requestLength = requestLength;
  if (request != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(request);
    call.request.assign(p, p + requestLength);
  }
  call.responseNull = response == nullptr;
  call.responseLength = responseLength;
  call.hasReturnedCell = returnedLength != nullptr;
  call.returnedOnEntry = returnedLength != nullptr ? *returnedLength : 0;
  calls_.push_back(call);
  log_.push_back("cmd " + std::to_string(command) + " h" + std::to_string(handle));

  if (open_.count(handle) == 0) {
    problems_.push_back("command " + std::to_string(command) + " on handle " +
                        std::to_string(handle) + " that is not open");
  }
  if (script_.empty()) {
    problems_.push_back("command " + std::to_string(command) + " beyond the script");
    if (returnedLength != nullptr) *returnedLength = 0;
    return zxcomm::kStatusUnreachable;
  }
  Step step = std::move(script_.front());
  script_.pop_front();
  if (step.command != command) {
    problems_.push_back("command " + std::to_string(command) + " where the script has " +
                        std::to_string(step.command));
  }

  auto* out = static_cast<std::uint8_t*>(response);
  std::uint32_t delivered = 0;
  std::uint32_t status = 0;
  if (step.responder) {
    status = step.responder(call, out, &delivered);
  } else {
    const std::uint32_t room = out != nullptr ? responseLength : 0;
    delivered = static_cast<std::uint32_t>(std::min<std::size_t>(step.bytes.size(), room));
    if (delivered > 0) std::memcpy(out, step.bytes.data(), delivered);
    status = step.status.value_or(step.bytes.size() > room ? zxcomm::kStatusShortBuffer
                                                           : zxcomm::kStatusOk);
  }
  if (returnedLength != nullptr) *returnedLength = step.returned.value_or(delivered);
  return status;
}

void AgentTest::TearDown() {
  EXPECT_EQ(agent.problems(), std::vector<std::string>{});
  EXPECT_EQ(agent.pending(), 0u) << "scripted answers left unused";
}

}  // namespace zxtest
