// The agent that answers while no other is installed: the simulated agent on the host that
// SelectHost("") picks ($ZXMGM_HOST or the built-in default host), timed by the clock of
// ZXMGM_SIM_CLOCK. Without the simulated agent in the build, or when its host description is
// refused, an agent that opens nothing, so every operation of the library reports code 1.
#include <cstdio>
#include <memory>
#include <string>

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

// Null when the host or the clock is refused (said once on standard error) or memory runs out.
std::unique_ptr<Agent> MakeDefaultAgent() noexcept {
#ifdef ZXMGM_WITH_SIM
  zxsim::HostLoad load = zxsim::TrySelectHost("");
  std::string error = load.error;
  std::unique_ptr<zxsim::Clock> clock;
  if (load) clock = zxsim::TryClockFromEnvironment(error);
  if (clock) {
    try {
      return std::make_unique<zxsim::SimAgent>(std::move(load.host), std::move(clock));
    } catch (...) {
      error = "the simulated agent: not enough memory";
    }
  }
  std::fprintf(stderr, "%s\n", error.empty() ? "host description refused" : error.c_str());
#endif
  return nullptr;
}

}  // namespace

Agent& DefaultAgent() {
  static UnreachableAgent unreachable;
  static const std::unique_ptr<Agent> agent = MakeDefaultAgent();
  return agent ? *agent : unreachable;
}

}  // namespace zxcomm
