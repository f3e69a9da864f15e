// The one agent of the process, as the Python module chooses and holds it.
//
// The command library answers through one agent per process (zxcomm::InstallAgent). The module
// chooses it with the start-up layer's ChooseAgent from a call's agent and host (None for both:
// $ZXMGM_AGENT, else the embedded agent on $ZXMGM_HOST or the built-in host) and keeps it
// installed after the call, so that the next call with the same choice finds the same agent
// (the same simulated host, the same daemon connection). A call with another choice waits
// until the calls under way with the current one are done, then installs its own in its place.
// A Server pins its agent for its lifetime: the handles its nodes hold belong to that agent,
// so a call asking for another one while a Server of a different choice lives is refused.
#ifndef ZXMGM_PYTHON_AGENT_HOLDER_H
#define ZXMGM_PYTHON_AGENT_HOLDER_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include <zxmgm/zxcomm_agent.h>
#include <zxstart/agent.h>

namespace zxpy {

// What a call asked for: the --agent text and the host description's path ("" for none).
struct AgentKey {
  std::string agent;
  std::string host;
  bool operator==(const AgentKey&) const = default;
};

// The choice was refused (a wrong agent text, a refused host description or clock setting):
// raised to Python as ValueError with the start-up layer's line.
struct ChoiceRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Another agent is pinned by a live Server: raised to Python as RuntimeError.
struct AgentPinned : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class AgentHolder;

// One call's (or one Server's) use of the installed agent; the agent stays installed while
// a lease on it lives.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept : holder_(other.holder_), pin_(other.pin_), owner_(other.owner_) {
    other.holder_ = nullptr;
  }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  // Seconds on the agent's clock (the simulated host's time base; a steady clock otherwise).
  double Now() const;
  // Lets seconds pass: a fixed simulated clock ($ZXMGM_SIM_CLOCK) is advanced and true comes
  // back at once; otherwise false, and the caller sleeps.
  bool AdvanceClock(double seconds) const;
  // The agent's uptime in seconds now, where it tells it.
  std::optional<double> Uptime() const;
  // Why the agent last failed to open or lost its peer, "" when it did not say.
  std::string LastFailure() const;

 private:
  friend class AgentHolder;
  Lease(AgentHolder* holder, bool pin, std::thread::id owner)
      : holder_(holder), pin_(pin), owner_(owner) {}
  AgentHolder* holder_ = nullptr;
  bool pin_ = false;
  std::thread::id owner_;  // the thread that acquired it
};

class AgentHolder {
 public:
  static AgentHolder& Instance();

  // Installs the agent of key (choosing it anew when it is not the one installed) and returns
  // a lease on it. pin: the lease is a Server's (see above). Throws ChoiceRefused or
  // AgentPinned. Blocks (call it without the GIL) while calls of another choice are under way;
  // refuses (AgentPinned) when the calling thread itself holds one (an iterator it left
  // half-read), which it would otherwise wait for for ever.
  Lease Acquire(const AgentKey& key, bool pin);
  // Uninstalls and destroys the agent when no lease holds it (a recording is then complete);
  // false when leases still hold it.
  bool Release();

 private:
  friend class Lease;
  void Return(const Lease& lease);
  Lease Grant(bool pin);

  void Uninstall();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<AgentKey> key_;  // the choice installed, if any
  // The time the module shares with an embedded agent (the start-up layer's clock, which may be
  // read from several threads).
  std::unique_ptr<zxstart::Clock> clock_;
  std::unique_ptr<zxcomm::Agent> agent_;
  std::uint32_t leases_ = 0;
  std::uint32_t pins_ = 0;
  std::unordered_map<std::thread::id, std::uint32_t> leasesOf_;  // by the acquiring thread
};

}  // namespace zxpy

#endif
