// One simulated agent and one discovered tree, shared by the commands of a run or a shell.
#ifndef ZXMGM_CLI_SESSION_H
#define ZXMGM_CLI_SESSION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxmgm.h>
#include <zxstart/agent.h>

namespace zxcli {

class Session {
 public:
  // Installs the agent chosen for the session's lifetime; its clock times the console's own
  // pauses and rates. label names the host in output.
  Session(zxstart::AgentChoice choice, std::string label);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& label() const { return label_; }

  // The server, discovered on first use and after Rediscover(). Throws Failure.
  CzxMgmServer& Server();
  // The server without discovery, for the operations that need no tree.
  CzxMgmServer& RawServer() { return server_; }
  // The tree is rebuilt before the next lookup; pointers into it become invalid then.
  void Rediscover() { discovered_ = false; }

  // Lookups into the tree; each throws Failure with the library's code.
  CzxMgmCard& Card(std::uint32_t card);
  CzxMgmPort& Port(std::uint32_t card, std::uint32_t port);
  // Throws Refusal when the port's service is not frame relay.
  CzxMgmFrameRelay& FrameRelay(std::uint32_t card, std::uint32_t port);
  CzxMgmFrameRelayCircuit& Circuit(std::uint32_t card, std::uint32_t port, std::uint32_t dlci);

  // The simulated agent in this process (not a daemon's, not a recording).
  bool embedded() const { return embedded_; }
  // A recording answers: a call it lacks is the recording's gap, not the host's fault.
  bool replay() const {
    return label_.rfind("replay:", 0) == 0 || label_.rfind("replay-strict:", 0) == 0;
  }

  // Why the agent last failed to open a handle or lost its connection, "" when it did not
  // say (the embedded agent never fails so).
  std::string AgentFailure() const { return agent_->LastFailure(); }

  // Seconds on the agent's clock.
  double Now() { return clock_->Now(); }
  // The host's uptime in seconds now, which circuits' creation and change times count in, as
  // the agent tells it (the embedded agent and a daemon do; a replay does not).
  std::optional<double> HostUptime() { return agent_->Uptime(); }
  // Lets seconds pass: a simulated clock is advanced, otherwise the console sleeps (until
  // then, or until interrupted).
  void Pause(double seconds);

 private:
  std::string label_;
  bool embedded_;
  std::unique_ptr<zxstart::Clock> clock_;
  std::unique_ptr<zxcomm::Agent> agent_;
  zxcomm::ScopedAgent installed_;
  // Declared last: destroyed while the agent is still installed.
  CzxMgmServer server_;
  bool discovered_ = false;
};

// Where in the tree, for messages: "card 1", "card 1 port 0", "card 1 port 0 dlci 16".
std::string Where(std::uint32_t card);
std::string Where(std::uint32_t card, std::uint32_t port);
std::string Where(std::uint32_t card, std::uint32_t port, std::uint32_t dlci);

}  // namespace zxcli

#endif
