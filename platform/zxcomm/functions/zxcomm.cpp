#include <zxmgm/zxcomm.h>

#include <atomic>

#include <zxmgm/zxcomm_agent.h>

namespace zxcomm {
namespace {

// Atomic, so that an installation racing a call is not a data race; acquire pairs with the
// installer's release, so the call sees the agent as constructed.
std::atomic<Agent*> g_installed{nullptr};

Agent& Current() {
  Agent* agent = g_installed.load(std::memory_order_acquire);
  return agent != nullptr ? *agent : DefaultAgent();
}

}  // namespace

Agent* InstallAgent(Agent* agent) { return g_installed.exchange(agent, std::memory_order_acq_rel); }

}  // namespace zxcomm

extern "C" {

uint32_t ZxCommMgOpen(void) { return zxcomm::Current().Open(); }

uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                         uint32_t requestLength, void* response, uint32_t responseLength,
                         uint32_t* returnedLength) {
  return zxcomm::Current().Command(handle, command, request, requestLength, response,
                                   responseLength, returnedLength);
}

uint32_t ZxCommMgClose(uint32_t handle) { return zxcomm::Current().Close(handle); }

uint32_t ZxCommMgNameRef(const char16_t* text) { return zxcomm::Current().NameRef(text); }

uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  return zxcomm::Current().NameText(nameRef, buffer, capacity);
}

// Built without it, this is a command library of the five functions alone, as a real host's
// is (the tests build one, to state the library's exact calls there).
#ifndef ZXMGM_ZXCOMM_FIVE_FUNCTIONS
uint32_t ZxCommMgCommandBatch(uint32_t handle, ZxCommMgBatchEntry* entries, uint32_t count) {
  if (count == 0) return zxcomm::kStatusOk;
  if (entries == nullptr) return zxcomm::kStatusMalformed;
  return zxcomm::Current().CommandBatch(handle, entries, count);
}
#endif
}
