// The agent a management client talks to, chosen the same way by every program and by the
// SNMP module: --agent, else $ZXMGM_AGENT, else the simulated agent in this process on --host
// (else $ZXMGM_HOST, else the built-in host), timed by $ZXMGM_SIM_CLOCK. The daemon chooses its
// own agent through the same function, from a spec of its own.
#ifndef ZXSTART_AGENT_H
#define ZXSTART_AGENT_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zxmgm/zxcomm_agent.h>

namespace zxstart {

// What was refused when no agent could be chosen.
enum class AgentFault {
  kUsage,    // the command line's --agent
  kSetting,  // a setting of the environment: $ZXMGM_AGENT, or a spec of the program's own
  kHost,     // the embedded agent's host description
  kClock,    // $ZXMGM_SIM_CLOCK
};

// Why no agent could be chosen: a wrong --agent is a usage error (2); a refused host
// description, clock setting or $ZXMGM_AGENT is a refused setting (3).
struct AgentError {
  AgentFault fault = AgentFault::kSetting;
  int exitCode = 0;    // of fault, as every program documents it
  std::string where;   // "--agent", "ZXMGM_AGENT", "host description" or "ZXMGM_SIM_CLOCK"
  std::string reason;  // one line
  std::string line;    // what the program says after "NAME: "
};

// The time a client shares with its embedded agent: seconds on the simulated host's clock
// ($ZXMGM_SIM_CLOCK set), else the real time since the start.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() = 0;
  // A clock of $ZXMGM_SIM_CLOCK is moved on by seconds (true); the real time is not (false):
  // the caller waits instead.
  virtual bool Advance(double seconds) = 0;
};

struct AgentChoice {
  std::optional<AgentError> error;  // set when nothing was chosen
  std::string spec;                 // "embedded", or the agent spec naming an agent elsewhere
  bool embedded = false;            // the simulated agent in this process
  // Every client has one; the embedded agent reads it too, so that both keep one time.
  std::unique_ptr<Clock> clock;
  std::unique_ptr<zxcomm::Agent> agent;

  // The agent to install. Call once, after a successful choice.
  std::unique_ptr<zxcomm::Agent> TakeAgent() { return std::move(agent); }
};

// agentOption is the program's --agent ("" when not given); hostFile its --host.
AgentChoice ChooseAgent(const std::string& agentOption, const std::string& hostFile);

// The same for a spec that the program decides itself, never $ZXMGM_AGENT (the daemon: its
// host description or its --replay): a refusal is a refused setting, its line the reason.
AgentChoice ChooseOwnAgent(std::string_view spec, const std::string& hostFile);

}  // namespace zxstart

#endif
