// The agent a management client talks to, chosen the same way by every client: --agent, else
// $ZXMGM_AGENT, else the simulated agent in this process on --host (else $ZXMGM_HOST, else the
// built-in host), timed by $ZXMGM_SIM_CLOCK.
#ifndef ZXSTART_AGENT_H
#define ZXSTART_AGENT_H

#include <memory>
#include <optional>
#include <string>

#include <zxmgm/zxcomm_agent.h>
#include <zxsim/sim.h>

namespace zxstart {

// Why no agent could be chosen, and the exit code that says so: a wrong --agent is a usage
// error (2); a refused host description, clock setting or $ZXMGM_AGENT is a refused setting (3).
struct AgentError {
  int exitCode = 0;
  std::string where;   // "--agent", "ZXMGM_AGENT", "host description" or "ZXMGM_SIM_CLOCK"
  std::string reason;  // one line
  std::string line;    // what the program says after "NAME: "
};

struct AgentChoice {
  std::optional<AgentError> error;  // set when nothing was chosen
  std::string spec;                 // "embedded", or the --agent text naming an agent elsewhere
  // The embedded agent's host, and the clock of the simulated time (every client has one).
  std::shared_ptr<const zxsim::Host> host;
  std::unique_ptr<zxsim::Clock> clock;
  // An agent elsewhere (a daemon, a recording), made by the command library's factory.
  std::unique_ptr<zxcomm::Agent> agent;

  bool embedded() const { return host != nullptr; }
  // The agent to install: the one made, or the simulated agent on host and clock (which takes
  // the clock). Call once, after a successful choice.
  std::unique_ptr<zxcomm::Agent> TakeAgent();
};

// agentOption is the program's --agent ("" when not given); hostFile its --host.
AgentChoice ChooseAgent(const std::string& agentOption, const std::string& hostFile);

}  // namespace zxstart

#endif
