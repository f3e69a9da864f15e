/*
 * Keeps the subagent's AgentX session with the master open and its tables registered there.
 * Registrations holds the list of subtrees, sends it whole to each new session and asks again for
 * the refused ones; MasterLink pings the master, closes a session that stops answering and opens
 * the next. The link must exist before init_snmp, because net-snmp reports the first connection
 * through a callback that finds the link by activeLink; Start comes after, when the outcome is
 * known. From then on one repeating alarm drives pings, retries and reconnection through Tick.
 */
#include "master_link.h"

// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

// The AgentX subagent's session calls of net-snmp's agent library (agentx/subagent.c). They
// are exported by libnetsnmpagent but not declared in its installed headers.
extern "C" {
// C linkage matches these by name alone: a signature that differs from the library's would still
// link and then go wrong at run time.
int subagent_open_master_session(void);
int agentx_send_ping(netsnmp_session* ss);
int agentx_close_session(netsnmp_session* ss, int why);
void agentx_unregister_callbacks(netsnmp_session* ss);
int agentx_register(netsnmp_session* ss, oid start[], size_t startlen, int priority,
                    int range_subid, oid range_ubound, int timeout, u_char flags,
                    const char* contextName);
extern netsnmp_session* main_session;
}

namespace zxsnmp {
namespace {

bool logToStderr = true;
MasterLink* activeLink = nullptr;
// The error status of the last registration the master refused: net-snmp says it only in its
// log line, which is ours to say.
long lastRefusal = 0;
constexpr const char* kRefusedLine = "registering pdu failed: ";

extern "C" int LogLine(int, int, void* serverarg, void*) {
  const auto* m = static_cast<const snmp_log_message*>(serverarg);
  if (m == nullptr || m->msg == nullptr) return 0;
  // The code follows the phrase directly and strtol stops at the first character that is no digit,
  // so "registering pdu failed: 263!" leaves 263 in lastRefusal.
  if (const char* at = std::strstr(m->msg, kRefusedLine)) {
    lastRefusal = std::strtol(at + std::strlen(kRefusedLine), nullptr, 10);
    return 0;
  }
  // Said by MasterLink in its own words, once per event.
  for (const char* own : {"AgentX master disconnected us", "AgentX subagent connected",
                          "Failed to connect to the agentx master agent"}) {
    if (std::strstr(m->msg, own) != nullptr) return 0;
  }
  if (logToStderr) {
    std::fputs(m->msg, stderr);
    std::fflush(stderr);
  } else {
    // The message goes in as an argument, so that a percent sign in it is not read as a format.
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
  // Both calls are needed: this handler turns log messages into library callbacks, and the next
  // line has LogLine receive them.
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_INFO);
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogLine, nullptr);
}

void Registrations::Add(std::vector<Subtree> subtrees) {
  // Without a session the subtrees just wait in the list for Attached; with one, the new tail
  // alone is sent, from the old size on.
  const std::size_t from = subtrees_.size();
  subtrees_.insert(subtrees_.end(), std::make_move_iterator(subtrees.begin()),
                   std::make_move_iterator(subtrees.end()));
  if (attached_) Send(from, subtrees_.size());
}

// A new session starts with nothing registered, so the list is sent from its first entry, and Send
// fills refused_ afresh.
void Registrations::Attached() {
  attached_ = true;
  sent_ = 0;
  refused_.clear();
  Send(0, subtrees_.size());
}

// The list itself stays for the next session. So do backoff_ and refusing_, so a master that still
// refuses after a reconnect is not warned about twice.
void Registrations::Detached() {
  attached_ = false;
  sent_ = 0;
  refused_.clear();
}

namespace {

// What a refusal means, in a word: 263 is AgentX's duplicateRegistration.
std::string Why(long status) {
  if (status == 263) return "code 263, another registrant holds them";
  if (status == 0) return "no answer";
  return "code " + std::to_string(status);
}

}  // namespace

void Registrations::Send(std::size_t from, std::size_t to) {
  bool refusedNow = false;
  for (std::size_t i = from; i < to && main_session != nullptr; ++i) {
    Subtree& t = subtrees_[i];
    std::vector<oid> root(t.root.begin(), t.root.end());
    lastRefusal = 0;
    if (agentx_register(main_session, root.data(), root.size(), DEFAULT_MIB_PRIORITY,
                        static_cast<int>(t.rangeSubid), t.upperBound, 0, 0, nullptr) != 1) {
      refused_.push_back(i);
      refusedNow = true;
    }
  }
  sent_ = std::max(sent_, to);
  if (refusedNow) {
    // Warned once per spell of refusals: refusing_ stays set until Complete() holds.
    if (!refusing_) {
      snmp_log(LOG_WARNING,
               "%s: the master agent refused %s (%s); asking again after %.1f s, backing off to "
               "%lld s\n",
               name_, Refused().c_str(), Why(lastRefusal).c_str(), kFirstBackoff.count() / 1000.0,
               static_cast<long long>(kMaxBackoff.count() / 1000));
      refusing_ = true;
    }
    // Zero means that no backoff is running. A refusal during one keeps the longer wait and starts
    // it again from now.
    if (backoff_.count() == 0) backoff_ = kFirstBackoff;
    nextRetry_ = Clock::now() + backoff_;
    return;
  }
  if (Complete()) {
    if (refusing_) snmp_log(LOG_INFO, "%s: the master agent took every table now\n", name_);
    refusing_ = false;
    backoff_ = std::chrono::milliseconds{0};
    if (OnComplete) OnComplete();
  }
}

void Registrations::Retry() {
  std::vector<std::size_t> again;
  // Taken out first, because the loop below puts what is refused again back into refused_.
  again.swap(refused_);
  bool refusedNow = false;
  for (const std::size_t i : again) {
    Subtree& t = subtrees_[i];
    std::vector<oid> root(t.root.begin(), t.root.end());
    lastRefusal = 0;
    // A session that has gone counts as a refusal, so the subtree's index stays on the list
    // instead of being dropped.
    if (main_session == nullptr ||
        agentx_register(main_session, root.data(), root.size(), DEFAULT_MIB_PRIORITY,
                        static_cast<int>(t.rangeSubid), t.upperBound, 0, 0, nullptr) != 1) {
      refused_.push_back(i);
      refusedNow = true;
    }
  }
  if (refusedNow) {
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    nextRetry_ = Clock::now() + backoff_;
    return;
  }
  // The empty range registers nothing and goes straight to the check for completion.
  Send(sent_, sent_);  // says so, and tells OnComplete
}

void Registrations::Tick() {
  if (attached_ && !refused_.empty() && Clock::now() >= nextRetry_) Retry();
}

std::string Registrations::Refused() const {
  std::vector<std::string> tables;
  for (const std::size_t i : refused_) {
    // One table can have many refused subtrees; it is named once, in the order of first refusal.
    if (std::find(tables.begin(), tables.end(), subtrees_[i].table) == tables.end()) {
      tables.push_back(subtrees_[i].table);
    }
  }
  std::string out;
  for (const std::string& t : tables) out += (out.empty() ? "" : ", ") + t;
  return out;
}

MasterLink::MasterLink(std::string socket, std::chrono::seconds ping, Registrations& registrations)
    : socket_(std::move(socket)), ping_(ping), registrations_(registrations) {
  activeLink = this;
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, Session, nullptr);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, Session, nullptr);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
}

void MasterLink::Start() {
  // The registrations are ours to send: net-snmp's own would tell the master every table
  // whole, the interfaces among them.
  if (connected_) registrations_.Attached();
  if (!connected_) {
    snmp_log(
        LOG_WARNING,
        "zxmgm-snmp: no master agent at %s; trying again after %.1f s, backing off to %lld s\n",
        socket_.c_str(), kFirstBackoff.count() / 1000.0,
        static_cast<long long>(kMaxBackoff.count() / 1000));
    saidMissing_ = true;
    nextAttempt_ = Clock::now() + backoff_;
  }
  // Four ticks a second: a ping or a retry can start about 250 ms after it falls due.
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

// Reached through Session, also from within Tick when a ping fails. saidMissing_ keeps the loss to
// one log line until OnConnected clears it.
void MasterLink::OnLost() {
  connected_ = false;
  registrations_.Detached();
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
    registrations_.Tick();
    if (now < nextPing_ || main_session == nullptr) return;
    // Set before the ping is sent, so the interval runs from the start of one ping to the start of
    // the next.
    nextPing_ = now + ping_;
    if (agentx_send_ping(main_session) == 1) return;
    // A master that does not answer is closed and tried again at once, and then with the
    // backoff below. net-snmp's own check would send the tables' registrations itself.
    netsnmp_session* ss = main_session;
    // The order matters: whatever uses ss comes before snmp_close, which frees it, and
    // main_session is cleared after that, or the test further down would never open a new session.
    agentx_unregister_callbacks(ss);
    agentx_close_session(ss, 4);  // AgentX reason timeouts(4)
    snmp_call_callbacks(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, ss);
    register_mib_detach();
    remove_trap_session(ss);
    snmp_close(ss);
    main_session = nullptr;
    // Overrides the wait that OnLost has just set through the STOP callback, so the first attempt
    // follows in this same tick.
    nextAttempt_ = now;
  }
  if (now < nextAttempt_) return;
  if (main_session == nullptr && subagent_open_master_session() == 0) {
    // OnConnected sends no registrations, so they are sent here once the session is open.
    registrations_.Attached();
    return;
  }
  // After a failed ping the attempt made at once has no wait before it, so its failure waits twice
  // kFirstBackoff, the next four times, up to kMaxBackoff.
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  nextAttempt_ = now + backoff_;
}

}  // namespace zxsnmp
