#include "zxstart/agent.h"

#include <mutex>

#include <zxmgm/zxcomm_factory.h>
#include <zxsim/sim.h>

#include "zxstart/program.h"

namespace zxstart {

namespace {

int ExitCode(AgentFault fault) { return fault == AgentFault::kUsage ? kExitUsage : kExitRefused; }

AgentChoice Refuse(AgentFault fault, std::string where, std::string reason, std::string line) {
  AgentChoice choice;
  choice.error =
      AgentError{fault, ExitCode(fault), std::move(where), std::move(reason), std::move(line)};
  return choice;
}

// The simulated clock, shared by the client (Clock) and its embedded agent (zxsim::Clock), each
// read under one lock: the agent reads it on the threads that call it, the client on its own,
// and a $ZXMGM_SIM_CLOCK clock moves on at every read.
struct LockedClock {
  explicit LockedClock(std::shared_ptr<zxsim::Clock> c) : clock(std::move(c)) {}
  std::mutex mutex;
  std::shared_ptr<zxsim::Clock> clock;
};

class SimTime final : public Clock {
 public:
  explicit SimTime(std::shared_ptr<LockedClock> clock) : clock_(std::move(clock)) {}
  double Now() override {
    std::lock_guard lock(clock_->mutex);
    return clock_->clock->Now();
  }
  bool Advance(double seconds) override {
    std::lock_guard lock(clock_->mutex);
    auto* manual = dynamic_cast<zxsim::ManualClock*>(clock_->clock.get());
    if (manual != nullptr) manual->Advance(seconds);
    return manual != nullptr;
  }

 private:
  std::shared_ptr<LockedClock> clock_;
};

class AgentTime final : public zxsim::Clock {
 public:
  explicit AgentTime(std::shared_ptr<LockedClock> clock) : clock_(std::move(clock)) {}
  double Now() override {
    std::lock_guard lock(clock_->mutex);
    return clock_->clock->Now();
  }

 private:
  std::shared_ptr<LockedClock> clock_;
};

enum class From { kCommandLine, kEnvironment, kProgram };

AgentChoice Choose(std::string_view spec, From from, const std::string& hostFile) {
  std::string error;
  // A clock setting refused is not a host description refused: it says so in its own words.
  std::shared_ptr<zxsim::Clock> read = zxsim::TryClockFromEnvironment(error);
  if (!read) return Refuse(AgentFault::kClock, "ZXMGM_SIM_CLOCK", error, error);
  auto clock = std::make_shared<LockedClock>(std::move(read));

  AgentChoice choice;
  if (spec.empty() || spec == "embedded") {
    // Loaded here, so that a refused description exits 3 with its reason.
    zxsim::HostLoad load = zxsim::TrySelectHost(hostFile);
    if (!load) {
      return Refuse(AgentFault::kHost, "host description", load.error,
                    "host description refused: " + load.error);
    }
    choice.spec = "embedded";
    choice.embedded = true;
    choice.agent =
        std::make_unique<zxsim::SimAgent>(std::move(load.host), std::make_unique<AgentTime>(clock));
  } else {
    choice.agent = zxcomm::MakeAgent(spec, hostFile, &error);
    if (!choice.agent) {
      switch (from) {
        case From::kCommandLine:  // what the command line says is its usage
          return Refuse(AgentFault::kUsage, "--agent", error, "--agent: " + error);
        case From::kEnvironment:  // what the environment says, a setting
          return Refuse(AgentFault::kSetting, "ZXMGM_AGENT", error, "ZXMGM_AGENT: " + error);
        case From::kProgram:
          return Refuse(AgentFault::kSetting, std::string(spec), error, error);
      }
    }
    choice.spec = std::string(spec);
  }
  choice.clock = std::make_unique<SimTime>(std::move(clock));
  return choice;
}

}  // namespace

AgentChoice ChooseAgent(const std::string& agentOption, const std::string& hostFile) {
  if (!agentOption.empty()) return Choose(agentOption, From::kCommandLine, hostFile);
  return Choose(zxcomm::AgentSpecFromEnvironment(), From::kEnvironment, hostFile);
}

AgentChoice ChooseOwnAgent(std::string_view spec, const std::string& hostFile) {
  return Choose(spec, From::kProgram, hostFile);
}

}  // namespace zxstart
