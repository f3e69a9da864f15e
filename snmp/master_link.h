// The subagent's link to the master agent: connects, pings while connected, and after a loss
// (or while no master is there) tries again after 0.5 s, doubling up to kMaxBackoff, with one
// log line per loss and per return. net-snmp's own reattach timer repeats at a fixed period;
// this one backs off. Everything runs on net-snmp's thread, driven by its alarms.
#ifndef ZXMGM_SNMP_MASTER_LINK_H
#define ZXMGM_SNMP_MASTER_LINK_H

#include <chrono>
#include <string>

namespace zxsnmp {

inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{8000};

// Routes net-snmp's log lines to standard error (foreground) or syslog, leaving out its own
// lines about the master's comings and goings, which MasterLink says itself.
void RouteLog(bool toStderr, const char* ident);

class MasterLink {
 public:
  // Call before init_agent: the link takes over from net-snmp's reattach timer.
  MasterLink(std::string socket, std::chrono::seconds ping);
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
  bool connected_ = false;
  bool everConnected_ = false;
  bool saidMissing_ = false;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  Clock::time_point nextAttempt_{};
  Clock::time_point nextPing_{};
};

}  // namespace zxsnmp

#endif
