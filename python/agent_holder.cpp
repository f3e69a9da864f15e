#include "agent_holder.h"

#include <zxstart/agent.h>

namespace zxpy {

Lease::~Lease() {
  if (holder_ != nullptr) holder_->Return(pin_);
}

double Lease::Now() const {
  std::lock_guard lock(holder_->clockMutex_);
  return holder_->clock_->Now();
}

bool Lease::AdvanceClock(double seconds) const {
  std::lock_guard lock(holder_->clockMutex_);
  if (auto* manual = dynamic_cast<zxsim::ManualClock*>(holder_->clock_.get())) {
    manual->Advance(seconds);
    return true;
  }
  return false;
}

std::optional<double> Lease::Uptime() const { return holder_->agent_->Uptime(); }

std::string Lease::LastFailure() const { return holder_->agent_->LastFailure(); }

AgentHolder& AgentHolder::Instance() {
  // Never destroyed: Python may still run a thread when the process exits, and the agent must
  // outlive every call. release() (and the module's exit hook) uninstalls it in good time.
  static auto* holder = new AgentHolder;
  return *holder;
}

Lease AgentHolder::Acquire(const AgentKey& key, bool pin) {
  std::unique_lock lock(mutex_);
  if (key_ && *key_ == key) {
    ++leases_;
    if (pin) ++pins_;
    return Lease(this, pin);
  }
  if (pins_ > 0) {
    throw AgentPinned(
        "a live zxmgm.Server holds another agent (" + (key_->agent.empty() ? "default" : key_->agent) +
        "): close it before asking for a different agent or host");
  }
  // Calls of the current choice finish first: a call under way keeps the agent it started with.
  idle_.wait(lock, [this] { return leases_ == 0; });
  if (pins_ > 0) throw AgentPinned("a live zxmgm.Server holds another agent: close it first");
  if (key_ && *key_ == key) {
    ++leases_;
    if (pin) ++pins_;
    return Lease(this, pin);
  }
  Uninstall();
  zxstart::AgentChoice choice = zxstart::ChooseAgent(key.agent, key.host);
  if (choice.error) throw ChoiceRefused(choice.error->line);
  if (choice.embedded()) {
    // The module reads the same clock as the agent, so that time given to a simulated host
    // (a fixed $ZXMGM_SIM_CLOCK advanced between two sweeps) is the agent's time too.
    clock_ = std::move(choice.clock);
    agent_ = std::make_unique<zxsim::SimAgent>(std::move(choice.host),
                                               std::make_unique<SharedClock>(*clock_, clockMutex_));
  } else {
    clock_ = std::move(choice.clock);
    agent_ = choice.TakeAgent();
  }
  zxcomm::InstallAgent(agent_.get());
  key_ = key;
  ++leases_;
  if (pin) ++pins_;
  return Lease(this, pin);
}

bool AgentHolder::Release() {
  std::lock_guard lock(mutex_);
  if (leases_ > 0) return false;
  Uninstall();
  return true;
}

void AgentHolder::Return(bool pin) {
  std::lock_guard lock(mutex_);
  --leases_;
  if (pin) --pins_;
  if (leases_ == 0) idle_.notify_all();
}

void AgentHolder::Uninstall() {
  if (!agent_) return;
  zxcomm::InstallAgent(nullptr);
  agent_.reset();
  clock_.reset();
  key_.reset();
}

}  // namespace zxpy
