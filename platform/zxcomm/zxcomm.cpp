#include "zxcomm.h"

#include "zxcomm_agent.h"

namespace zxcomm {
namespace {

Agent* g_installed = nullptr;

Agent& Current() { return g_installed != nullptr ? *g_installed : DefaultAgent(); }

}  // namespace

Agent* InstallAgent(Agent* agent) {
  Agent* previous = g_installed;
  g_installed = agent;
  return previous;
}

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
}
