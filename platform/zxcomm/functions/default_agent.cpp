// The agent that answers while no other is installed: the one $ZXMGM_AGENT names, by default
// the simulated agent on the host that SelectHost("") picks ($ZXMGM_HOST or the built-in
// default host), timed by the clock of ZXMGM_SIM_CLOCK. When that agent cannot be made (no
// simulated agent in the build, a refused host description, a malformed setting), an agent
// that opens nothing, so every operation of the library reports code 1.
#include <cstdio>
#include <memory>
#include <string>

#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>

namespace zxcomm {
namespace {

class UnreachableAgent final : public Agent {
 public:
  std::uint32_t Open() override { return 0; }
  std::uint32_t Command(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*,
                        std::uint32_t, std::uint32_t* returnedLength) override {
    if (returnedLength != nullptr) *returnedLength = 0;
    return kStatusUnreachable;
  }
  std::uint32_t Close(std::uint32_t) override { return 0; }
  std::uint32_t NameRef(const char16_t* text) override { return names_.Ref(text); }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    return names_.Text(ref, buffer, capacity);
  }

 private:
  NameTable names_;
};

// Null when the agent cannot be made (said once on standard error).
std::unique_ptr<Agent> MakeDefaultAgent() noexcept {
  try {
    std::string error;
    if (auto agent = MakeAgent(AgentSpecFromEnvironment(), "", &error)) return agent;
    std::fprintf(stderr, "%s\n", error.c_str());
  } catch (...) {
    std::fprintf(stderr, "the default agent: not enough memory\n");
  }
  return nullptr;
}

}  // namespace

Agent& DefaultAgent() {
  static UnreachableAgent unreachable;
  static const std::unique_ptr<Agent> agent = MakeDefaultAgent();
  return agent ? *agent : unreachable;
}

}  // namespace zxcomm
