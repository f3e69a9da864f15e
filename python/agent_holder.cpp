#include "agent_holder.h"


namespace zxpy {

Lease::~Lease() {
  if (holder_ != nullptr) holder_->Return(*this);
}

double Lease::Now() const {
  return holder_->clock_->Now();
}

bool Lease::AdvanceClock(double seconds) const {
  return holder_->clock_->Advance(seconds);
}

std::optional<double> Lease::Uptime() const { return holder_->agent_->Uptime(); }

std::string Lease::LastFailure() const { return holder_->agent_->LastFailure(); }

AgentHolder& AgentHolder::Instance() {
  // Never destroyed: Python may still run a thread when the process exits, and the agent must
  // outlive every call. release() (and the module's exit hook) uninstalls it in good time.
  static auto* holder = new AgentHolder;
  return *holder;
}

Lease AgentHolder::Grant(bool pin) {
  ++leases_;
  if (pin) ++pins_;
  const std::thread::id self = std::this_thread::get_id();
  ++leasesOf_[self];
  return Lease(this, pin, self);
}

Lease AgentHolder::Acquire(const AgentKey& key, bool pin) {
  std::unique_lock lock(mutex_);
  if (key_ && *key_ == key) return Grant(pin);
  if (pins_ > 0) {
    throw AgentPinned("a live zxmgm.Server holds another agent: close it before asking for a "
                      "different agent or host");
  }
  if (leasesOf_.count(std::this_thread::get_id()) != 0) {
    throw AgentPinned("this thread still holds a sweep of another agent or host (an iterator "
                      "not read to its end): close it before asking for a different one");
  }
  // Calls of the current choice finish first: a call under way keeps the agent it started with.
  idle_.wait(lock, [this] { return leases_ == 0; });
  if (pins_ > 0) throw AgentPinned("a live zxmgm.Server holds another agent: close it first");
  if (key_ && *key_ == key) return Grant(pin);
  Uninstall();
  zxstart::AgentChoice choice = zxstart::ChooseAgent(key.agent, key.host);
  if (choice.error) throw ChoiceRefused(choice.error->line);
  // The embedded agent reads the same clock: time given to a simulated host (a fixed
  // $ZXMGM_SIM_CLOCK advanced between two sweeps) is the agent's time too.
  clock_ = std::move(choice.clock);
  agent_ = choice.TakeAgent();
  zxcomm::InstallAgent(agent_.get());
  key_ = key;
  return Grant(pin);
}

bool AgentHolder::Release() {
  std::lock_guard lock(mutex_);
  if (leases_ > 0) return false;
  Uninstall();
  return true;
}

void AgentHolder::Return(const Lease& lease) {
  std::lock_guard lock(mutex_);
  --leases_;
  if (lease.pin_) --pins_;
  if (const auto it = leasesOf_.find(lease.owner_); it != leasesOf_.end() && --it->second == 0) {
    leasesOf_.erase(it);
  }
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
