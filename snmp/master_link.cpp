#include "master_link.h"

// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// The AgentX subagent's session calls of net-snmp's agent library (agentx/subagent.c). They
// are exported by libnetsnmpagent but not declared in its installed headers.
extern "C" {
int subagent_open_master_session(void);
void agentx_check_session(unsigned int clientreg, void* clientarg);
extern netsnmp_session* main_session;
}

namespace zxsnmp {
namespace {

bool logToStderr = true;
MasterLink* activeLink = nullptr;

extern "C" int LogLine(int, int, void* serverarg, void*) {
  const auto* m = static_cast<const snmp_log_message*>(serverarg);
  if (m == nullptr || m->msg == nullptr) return 0;
  // Said by MasterLink in its own words, once per event.
  for (const char* own : {"AgentX master disconnected us", "AgentX subagent connected",
                          "Failed to connect to the agentx master agent"}) {
    if (std::strstr(m->msg, own) != nullptr) return 0;
  }
  if (logToStderr) {
    std::fputs(m->msg, stderr);
    std::fflush(stderr);
  } else {
    syslog(m->priority, "%s", m->msg);
  }
  return 0;
}

extern "C" int Session(int, int minor, void*, void*) {
  if (activeLink == nullptr) return 0;
  if (minor == SNMPD_CALLBACK_INDEX_START) activeLink->OnConnected();
  if (minor == SNMPD_CALLBACK_INDEX_STOP) activeLink->OnLost();
  return 0;
}

extern "C" void TickAlarm(unsigned int, void*) {
  if (activeLink != nullptr) activeLink->Tick();
}

}  // namespace

void RouteLog(bool toStderr, const char* ident) {
  logToStderr = toStderr;
  if (!toStderr) openlog(ident, LOG_PID, LOG_DAEMON);
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_INFO);
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogLine, nullptr);
}

MasterLink::MasterLink(std::string socket, std::chrono::seconds ping)
    : socket_(std::move(socket)), ping_(ping) {
  activeLink = this;
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, Session, nullptr);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, Session, nullptr);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
}

void MasterLink::Start() {
  // With net-snmp's reattach timer off, its first connection sent none of the registrations.
  if (connected_) register_mib_reattach();
  if (!connected_) {
    snmp_log(
        LOG_WARNING,
        "zxmgm-snmp: no master agent at %s; trying again after %.1f s, backing off to %lld s\n",
        socket_.c_str(), kFirstBackoff.count() / 1000.0,
        static_cast<long long>(kMaxBackoff.count() / 1000));
    saidMissing_ = true;
    nextAttempt_ = Clock::now() + backoff_;
  }
  struct timeval every {
    0, 250000
  };
  snmp_alarm_register_hr(every, SA_REPEAT, TickAlarm, nullptr);
}

void MasterLink::OnConnected() {
  connected_ = true;
  backoff_ = kFirstBackoff;
  nextPing_ = Clock::now() + ping_;
  snmp_log(LOG_INFO, "zxmgm-snmp: %s the master agent at %s\n",
           everConnected_ ? "connected again to" : "connected to", socket_.c_str());
  everConnected_ = true;
  saidMissing_ = false;
}

void MasterLink::OnLost() {
  connected_ = false;
  if (!saidMissing_) {
    snmp_log(LOG_WARNING,
             "zxmgm-snmp: lost the master agent at %s; trying again after %.1f s, backing off to "
             "%lld s\n",
             socket_.c_str(), kFirstBackoff.count() / 1000.0,
             static_cast<long long>(kMaxBackoff.count() / 1000));
    saidMissing_ = true;
  }
  backoff_ = kFirstBackoff;
  nextAttempt_ = Clock::now() + backoff_;
}

void MasterLink::Tick() {
  const Clock::time_point now = Clock::now();
  if (connected_) {
    if (now < nextPing_ || main_session == nullptr) return;
    nextPing_ = now + ping_;
    // A master that does not answer is closed and tried once more at once; a failure there
    // ends in OnLost and the backoff below.
    agentx_check_session(0, main_session);
    return;
  }
  if (now < nextAttempt_) return;
  if (main_session == nullptr && subagent_open_master_session() == 0) {
    register_mib_reattach();
    return;
  }
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  nextAttempt_ = now + backoff_;
}

}  // namespace zxsnmp
