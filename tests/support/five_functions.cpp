// A command library of the five functions alone, as a real host's is: every call goes to the
// agent installed with InstallAgent, and there is no batch extension, so the library sends each
// command on its own. Test binaries that state the library's exact calls on such a host link
// this in place of the project's ZXCOMM.
#include <atomic>

#include <zxmgm/zxcomm.h>
#include <zxmgm/zxcomm_agent.h>

namespace zxcomm {
namespace {

// Nothing is installed: nothing can be opened.
class NoAgent final : public Agent {
 public:
  std::uint32_t Open() override { return 0; }
  std::uint32_t Command(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*,
                        std::uint32_t, std::uint32_t* returnedLength) override {
    if (returnedLength != nullptr) *returnedLength = 0;
    return kStatusUnreachable;
  }
  std::uint32_t Close(std::uint32_t) override { return kStatusUnreachable; }
  std::uint32_t NameRef(const char16_t*) override { return 0; }
  std::uint32_t NameText(std::uint32_t, char16_t* buffer, std::uint32_t capacity) override {
    return CopyNameText(std::u16string(), buffer, capacity);
  }
};

std::atomic<Agent*> g_installed{nullptr};

Agent& Current() {
  Agent* agent = g_installed.load(std::memory_order_acquire);
  return agent != nullptr ? *agent : DefaultAgent();
}

}  // namespace

Agent* InstallAgent(Agent* agent) { return g_installed.exchange(agent, std::memory_order_acq_rel); }

Agent& DefaultAgent() {
  static NoAgent none;
  return none;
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
