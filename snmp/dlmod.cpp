// The same tables served inside snmpd itself, as a module that snmpd loads with its "dlmod"
// directive: no AgentX exchange per object, the handlers and the refresh of the subagent
// (mib.cpp, refresh.cpp) on snmpd's own thread. Settings come from snmpd's environment, as
// the directive takes no arguments:
//   ZXMGM_AGENT              embedded (default) or unix:PATH
//   ZXMGM_HOST               the embedded agent's host description
//   ZXMGM_SNMP_REFRESH       seconds between two sweeps (default 10, 0.2 to 86400)
//   ZXMGM_SNMP_IFINDEX_BASE  the ifIndex rule's BASE (default 1000000)
// A setting that cannot be used is said in snmpd's log, and the module then serves nothing.
// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <zxmgm/zxcomm_agent.h>
#include <zxstart/agent.h>

#include "mib.h"
#include "refresh.h"

#ifndef ZXMGM_SNMP_ENTERPRISE
#error "ZXMGM_SNMP_ENTERPRISE comes from mibs/ZXMGM-FR-EXT-MIB.txt through CMake"
#endif

// snmpd's own flag, cleared when it is told to stop (agent library, not in its headers).
extern "C" int netsnmp_running;

namespace {

constexpr const char* kName = "zxmgm-snmp (dlmod)";

// What one load of the module holds; snmpd loads a module once per dlmod line.
struct Module {
  std::unique_ptr<zxcomm::Agent> agent;
  std::unique_ptr<zxcomm::ScopedAgent> installed;
  std::unique_ptr<zxsnmp::Mib> mib;
  std::unique_ptr<zxsnmp::Refresher> refresher;
  unsigned int alarm = 0;
};

Module* loaded = nullptr;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool Number(const char* name, double lo, double hi, double& out) {
  const char* v = Env(name);
  if (v == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v, &end);
  if (errno != 0 || end == v || *end != '\0' || !(d >= lo && d <= hi)) {
    snmp_log(LOG_ERR, "%s: %s=%s is not a number from %g to %g; serving nothing\n", kName, name, v,
             lo, hi);
    return false;
  }
  out = d;
  return true;
}

// As every program chooses, from snmpd's environment: $ZXMGM_AGENT, else the embedded agent on
// $ZXMGM_HOST.
std::unique_ptr<zxcomm::Agent> MakeAgent() {
  zxstart::AgentChoice choice = zxstart::ChooseAgent("", "");
  if (choice.error) {
    snmp_log(LOG_ERR, "%s: %s; serving nothing\n", kName, choice.error->line.c_str());
    return nullptr;
  }
  return choice.TakeAgent();
}

extern "C" void RefreshAlarm(unsigned int, void*) {
  if (loaded != nullptr) loaded->refresher->Refresh();
}

}  // namespace

// snmpd calls init_NAME and deinit_NAME of a module loaded as "dlmod NAME PATH".
extern "C" __attribute__((visibility("default"))) void init_zxmgm_snmp() {
  if (loaded != nullptr) return;
  double refresh = 10, base = 1000000;
  if (!Number("ZXMGM_SNMP_REFRESH", 0.2, 86400, refresh) ||
      !Number("ZXMGM_SNMP_IFINDEX_BASE", 0, 2147483647, base)) {
    return;
  }
  auto m = std::make_unique<Module>();
  m->agent = MakeAgent();
  if (!m->agent) return;
  m->installed = std::make_unique<zxcomm::ScopedAgent>(*m->agent);
  m->mib = std::make_unique<zxsnmp::Mib>(ZXMGM_SNMP_ENTERPRISE, zxsnmp::TrapSettings{},
                                         zxsnmp::Host::kInsideSnmpd);
  m->refresher =
      std::make_unique<zxsnmp::Refresher>(*m->mib, static_cast<std::uint32_t>(base), kName);
  m->mib->Register();
  m->refresher->Refresh();
  struct timeval every;
  every.tv_sec = static_cast<time_t>(refresh);
  every.tv_usec = static_cast<suseconds_t>((refresh - static_cast<double>(every.tv_sec)) * 1e6);
  m->alarm = snmp_alarm_register_hr(every, SA_REPEAT, RefreshAlarm, nullptr);
  snmp_log(LOG_INFO, "%s: serving %zu ports and %zu circuits, refresh every %g s\n", kName,
           m->mib->Current().interfaces.size(), m->mib->Current().circuits.size(), refresh);
  loaded = m.release();
}

extern "C" __attribute__((visibility("default"))) void deinit_zxmgm_snmp() {
  if (loaded == nullptr) return;
  snmp_alarm_unregister(loaded->alarm);
  // A module unloaded while snmpd runs takes its registrations back. When snmpd is stopping it
  // clears its whole registry after the modules, and taking thousands of interface rows back
  // one by one (each a walk of its list) would hold its stop for many seconds.
  if (netsnmp_running != 0) loaded->mib->Unregister();
  delete loaded;
  loaded = nullptr;
}
