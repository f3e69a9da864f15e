// The agent that answers while no other is installed: the simulated agent on the host that
// SelectHost("") picks ($ZXMGM_HOST or the built-in default host), timed by the clock of
// ZXMGM_SIM_CLOCK. Without the simulated agent in the build, or when its host description is
// refused, an agent that opens nothing, so every operation of the library reports code 1.
#include <cstdio>
#include <memory>

#include "zxcomm_agent.h"

#ifdef ZXMGM_WITH_SIM
#include <zxsim/sim.h>
#endif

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

std::unique_ptr<Agent> MakeDefaultAgent() {
#ifdef ZXMGM_WITH_SIM
  try {
    return std::make_unique<zxsim::SimAgent>(zxsim::SelectHost(""), zxsim::ClockFromEnvironment());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
#endif
  return std::make_unique<UnreachableAgent>();
}

}  // namespace

Agent& DefaultAgent() {
  static const std::unique_ptr<Agent> agent = MakeDefaultAgent();
  return *agent;
}

}  // namespace zxcomm
