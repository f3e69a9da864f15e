// zxmgm-snmp: an AgentX subagent of the host's snmpd that serves the frame relay DTE MIB and an
// enterprise extension from the management library.
// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zxmgm/record_agents.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>
#include <CLI/CLI.hpp>

#include "master_link.h"
#include "mib.h"
#include "snapshot.h"

#ifndef ZXMGM_VERSION
#define ZXMGM_VERSION "0"
#endif
#ifndef ZXMGM_SNMP_ENTERPRISE
#error "ZXMGM_SNMP_ENTERPRISE comes from mibs/ZXMGM-FR-EXT-MIB.txt through CMake"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr const char* kName = "zxmgm-snmp";

volatile std::sig_atomic_t running = 1;
extern "C" void Stop(int) { running = 0; }

struct Options {
  std::string agentxSocket;
  std::string agent;
  std::string hostFile;
  double refresh = 10;
  std::uint32_t ifIndexBase = 1000000;
  bool foreground = false;
  std::string trapState = "enabled";
  std::uint32_t trapMaxRate = 0;
  int agentxPing = 5;
};

// The refresh and the handlers share net-snmp's one thread: a sweep runs between two requests.
struct Subagent {
  Options options;
  zxsnmp::Mib* mib = nullptr;
  CzxMgmServer server;
  bool failing = false;
  std::vector<std::string> said;  // the last sweep's problems

  void Refresh() {
    auto next = std::make_unique<zxsnmp::Snapshot>();
    zxsnmp::SweepOptions so;
    so.ifIndexBase = options.ifIndexBase;
    so.sysUpTime = static_cast<std::uint32_t>(netsnmp_get_agent_uptime());
    so.expectedCircuits = mib->Current().circuits.size();
    const zxsnmp::SweepResult r = zxsnmp::Sweep(server, so, *next);
    if (!r.ok) {
      // Keep serving the last rows rather than reporting every circuit invalid at once.
      if (!failing) {
        snmp_log(LOG_WARNING, "%s: discovery failed: code %u, %s; serving the last rows\n", kName,
                 static_cast<unsigned>(r.code), zxmgm::CodeMeaning(r.code));
      }
      failing = true;
      return;
    }
    if (failing) snmp_log(LOG_INFO, "%s: discovery works again\n", kName);
    failing = false;
    // A problem that stays is said when it first shows, not at every sweep.
    for (const std::string& p : r.problems) {
      if (std::find(said.begin(), said.end(), p) == said.end()) {
        snmp_log(LOG_WARNING, "%s: %s\n", kName, p.c_str());
      }
    }
    said = r.problems;
    mib->Install(std::move(next));
  }
};

Subagent* subagent = nullptr;

extern "C" void RefreshAlarm(unsigned int, void*) { subagent->Refresh(); }

bool Flush(std::FILE* f) { return std::fflush(f) == 0 && !std::ferror(f); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "AgentX subagent of snmpd: the frame relay DTE MIB (RFC 2115) and an enterprise "
      "extension, served from the management library.",
      kName};
  app.set_version_flag("--version", std::string(kName) + " " + ZXMGM_VERSION);
  app.add_option("--agentx-socket", o.agentxSocket,
                 "the master agent's AgentX socket (default: net-snmp's, /var/agentx/master)");
  app.add_option("--agent", o.agent,
                 "the management agent: embedded, or unix:PATH for the agent daemon (default "
                 "$ZXMGM_AGENT, else embedded)");
  app.add_option("--host", o.hostFile,
                 "host description of the embedded agent (default $ZXMGM_HOST, else built in)");
  app.add_option("--refresh", o.refresh, "seconds between two sweeps of the library (default 10)")
      ->check(CLI::Range(0.2, 86400.0));
  app.add_option("--ifindex-base", o.ifIndexBase,
                 "ifIndex of card C port P is BASE + 1000 C + P (default 1000000)")
      ->check(CLI::Range(0u, 2147483647u));
  app.add_flag("--foreground", o.foreground, "stay in the foreground and log to standard error");
  app.add_option("--trap-state", o.trapState, "frTrapState: enabled (default) or disabled")
      ->check(CLI::IsMember({"enabled", "disabled"}));
  app.add_option("--trap-max-rate", o.trapMaxRate,
                 "frTrapMaxRate: milliseconds at least between two traps (default 0, no limit)")
      ->check(CLI::Range(0u, 3600000u));
  app.add_option("--agentx-ping", o.agentxPing,
                 "seconds between AgentX pings of the master (default 5)")
      ->check(CLI::Range(1, 3600));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    errno = 0;
    if (!Flush(stdout)) {
      std::fprintf(stderr, "%s: standard output: %s\n", kName,
                   std::strerror(errno != 0 ? errno : EIO));
      return kExitFailed;
    }
    return rc == 0 ? kExitOk : kExitUsage;
  }

  // The embedded agent is made here, so that a refused host description exits 3; any other
  // agent comes from the command library's factory.
  const bool fromEnvironment = o.agent.empty();
  const std::string spec = fromEnvironment ? zxcomm::AgentSpecFromEnvironment() : o.agent;
  std::unique_ptr<zxcomm::Agent> agent;
  std::string error;
  if (spec.empty() || spec == "embedded") {
    zxsim::HostLoad load = zxsim::TrySelectHost(o.hostFile);
    if (!load) {
      std::fprintf(stderr, "%s: host description refused: %s\n", kName, load.error.c_str());
      return kExitRefused;
    }
    std::unique_ptr<zxsim::Clock> clock = zxsim::TryClockFromEnvironment(error);
    if (!clock) {
      std::fprintf(stderr, "%s: host description refused: %s\n", kName, error.c_str());
      return kExitRefused;
    }
    agent = std::make_unique<zxsim::SimAgent>(std::move(load.host), std::move(clock));
  } else {
    agent = zxcomm::MakeAgent(spec, o.hostFile, &error);
    if (!agent) {
      std::fprintf(stderr, "%s: %s: %s\n", kName, fromEnvironment ? "ZXMGM_AGENT" : "--agent",
                   error.c_str());
      return fromEnvironment ? kExitRefused : kExitUsage;
    }
  }
  zxcomm::ScopedAgent installed(*agent);

  zxsnmp::RouteLog(o.foreground, kName);
  if (!o.foreground) {
    if (netsnmp_daemonize(1, 0) != 0) {
      std::fprintf(stderr, "%s: cannot go to the background\n", kName);
      return kExitFailed;
    }
  }

  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  if (!o.agentxSocket.empty()) {
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                          o.agentxSocket.c_str());
  }
  // Nothing of ours is worth keeping between runs, and the state directory may not be ours.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  setenv("MIBS", "", 1);  // the subagent resolves no names

  Subagent sub;
  sub.options = o;
  subagent = &sub;
  zxsnmp::Mib mib(ZXMGM_SNMP_ENTERPRISE,
                  zxsnmp::TrapSettings{o.trapState == "enabled", o.trapMaxRate});
  sub.mib = &mib;

  zxsnmp::MasterLink master(o.agentxSocket.empty() ? "/var/agentx/master" : o.agentxSocket,
                            std::chrono::seconds(o.agentxPing));
  init_agent(kName);
  // init_agent sets net-snmp's reattach timer; the link's backoff replaces it.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 0);
  mib.Register();
  sub.Refresh();
  init_snmp(kName);
  master.Start();
  struct timeval every;
  every.tv_sec = static_cast<time_t>(o.refresh);
  every.tv_usec = static_cast<suseconds_t>((o.refresh - static_cast<double>(every.tv_sec)) * 1e6);
  snmp_alarm_register_hr(every, SA_REPEAT, RefreshAlarm, nullptr);

  struct sigaction sa {};
  sa.sa_handler = Stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  snmp_log(LOG_INFO, "%s: serving %zu ports and %zu circuits, refresh every %g s\n", kName,
           mib.Current().frPorts.size(), mib.Current().circuits.size(), o.refresh);
  while (running) agent_check_and_process(1);

  snmp_log(LOG_INFO, "%s: stopping\n", kName);
  snmp_shutdown(kName);
  subagent = nullptr;
  // A recording (--agent record:FILE,INNER) that misses calls fails the run, with its reason.
  int rc = kExitOk;
  for (const std::string& lost : zxcomm::IncompleteRecordings()) {
    std::fprintf(stderr, "%s: recording incomplete: %s\n", kName, lost.c_str());
    rc = kExitFailed;
  }
  return rc;
}
