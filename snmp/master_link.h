// The subagent's link to the master agent: connects, pings while connected, and after a loss
// (or while no master is there) tries again after 0.5 s, doubling up to kMaxBackoff, with one
// log line per loss and per return. net-snmp's own reattach timer repeats at a fixed period;
// this one backs off. Everything runs on net-snmp's thread, driven by its alarms.
#ifndef ZXMGM_SNMP_MASTER_LINK_H
#define ZXMGM_SNMP_MASTER_LINK_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mib.h"

namespace zxsnmp {

inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{8000};

// Routes net-snmp's log lines to standard error (foreground) or syslog, leaving out its own
// lines about the master's comings and goings, which MasterLink says itself.
void RouteLog(bool toStderr, const char* ident);

// The subtrees the master agent must hand to us, told to it over the link: all of them after
// each (re)connection, the new ones as they come. One the master refuses (another registrant
// holds it, as while a subagent that was told to stop is still there) is asked for again
// after kFirstBackoff, doubling up to kMaxBackoff, with one log line when the refusals start
// and one when every subtree is ours again.
class Registrations {
 public:
  explicit Registrations(const char* name) : name_(name) {}
  void Add(std::vector<Subtree> subtrees);
  void Attached();  // a session with the master is open
  void Detached();  // and lost: nothing is registered any more
  void Tick();
  bool Complete() const { return attached_ && sent_ == subtrees_.size() && refused_.empty(); }
  // The tables of which some subtree is refused, for the log.
  std::string Refused() const;
  // Called after a pass that left every subtree registered, the first and after refusals.
  std::function<void()> OnComplete;

 private:
  using Clock = std::chrono::steady_clock;
  void Send(std::size_t from, std::size_t to);
  void Retry();

  const char* name_;
  std::vector<Subtree> subtrees_;
  std::size_t sent_ = 0;              // subtrees_[0, sent_) have been asked for in this session
  std::vector<std::size_t> refused_;  // of those, the ones the master refused
  bool attached_ = false;
  bool refusing_ = false;  // said that the master refuses
  std::chrono::milliseconds backoff_{0};
  Clock::time_point nextRetry_{};
};

class MasterLink {
 public:
  // Call before init_agent: the link takes over from net-snmp's reattach timer, and tells
  // registrations of each connection.
  MasterLink(std::string socket, std::chrono::seconds ping, Registrations& registrations);
  // Call after init_snmp, which has made the first attempt.
  void Start();
  bool Connected() const { return connected_; }

  // net-snmp callbacks.
  void OnConnected();
  void OnLost();
  void Tick();

 private:
  using Clock = std::chrono::steady_clock;
  std::string socket_;
  std::chrono::seconds ping_;
  Registrations& registrations_;
  bool connected_ = false;
  bool everConnected_ = false;
  bool saidMissing_ = false;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  Clock::time_point nextAttempt_{};
  Clock::time_point nextPing_{};
};

}  // namespace zxsnmp

#endif
