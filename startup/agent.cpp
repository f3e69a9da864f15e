#include "zxstart/agent.h"

#include <zxmgm/zxcomm_factory.h>

#include "zxstart/program.h"

namespace zxstart {

namespace {

AgentChoice Refuse(int code, std::string where, std::string reason, std::string line) {
  AgentChoice choice;
  choice.error = AgentError{code, std::move(where), std::move(reason), std::move(line)};
  return choice;
}

}  // namespace

std::unique_ptr<zxcomm::Agent> AgentChoice::TakeAgent() {
  if (agent) return std::move(agent);
  return std::make_unique<zxsim::SimAgent>(std::move(host), std::move(clock));
}

AgentChoice ChooseAgent(const std::string& agentOption, const std::string& hostFile) {
  const bool fromEnvironment = agentOption.empty();
  const std::string spec = fromEnvironment ? zxcomm::AgentSpecFromEnvironment() : agentOption;
  std::string error;
  // A clock setting refused is not a host description refused: it says so in its own words.
  std::unique_ptr<zxsim::Clock> clock = zxsim::TryClockFromEnvironment(error);
  if (!clock) return Refuse(kExitRefused, "ZXMGM_SIM_CLOCK", error, error);

  AgentChoice choice;
  if (spec.empty() || spec == "embedded") {
    // Loaded here, so that a refused description exits 3 with its reason.
    zxsim::HostLoad load = zxsim::TrySelectHost(hostFile);
    if (!load) {
      return Refuse(kExitRefused, "host description", load.error,
                    "host description refused: " + load.error);
    }
    choice.spec = "embedded";
    choice.host = std::move(load.host);
  } else {
    choice.agent = zxcomm::MakeAgent(spec, hostFile, &error);
    if (!choice.agent) {
      const std::string where = fromEnvironment ? "ZXMGM_AGENT" : "--agent";
      // What the environment says is a setting; what the command line says, its usage.
      return Refuse(fromEnvironment ? kExitRefused : kExitUsage, where, error,
                    where + ": " + error);
    }
    choice.spec = spec;
  }
  choice.clock = std::move(clock);
  return choice;
}

}  // namespace zxstart
