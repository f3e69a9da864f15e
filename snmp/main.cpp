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
#include <optional>
#include <string>
#include <vector>

#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_factory.h>
#include <zxmgm/zxmgm.h>
#include <zxstart/agent.h>
#include <zxstart/program.h>
#include <zxstart/service.h>
#include <zxstart/signals.h>
#include <CLI/CLI.hpp>

#include "master_link.h"
#include "mib.h"
#include "refresh.h"
#include "snapshot.h"

#ifndef ZXMGM_VERSION
#define ZXMGM_VERSION "0"
#endif
#ifndef ZXMGM_SNMP_ENTERPRISE
#error "ZXMGM_SNMP_ENTERPRISE comes from mibs/ZXMGM-FR-EXT-MIB.txt through CMake"
#endif

namespace {

using zxstart::kExitFailed;
using zxstart::kExitOk;
constexpr const char* kName = "zxmgm-snmp";

bool running = true;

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
  zxsnmp::Refresher* refresher = nullptr;
  void Refresh() { refresher->Refresh(); }
};

Subagent* subagent = nullptr;

extern "C" void RefreshAlarm(unsigned int, void*) { subagent->Refresh(); }

extern "C" void WatchdogAlarm(unsigned int, void*) { zxstart::WatchdogPing(); }

// The signals come through net-snmp's own wait, as one more descriptor: a stop ends the loop,
// a reload sweeps the library at once.
extern "C" void SignalReady(int, void* data) {
  auto& signals = *static_cast<zxstart::Signals*>(data);
  int signal = 0;
  const zxstart::Request request = signals.Take(&signal);
  if (request == zxstart::Request::kStop) {
    snmp_log(LOG_INFO, "%s: stopping on %s\n", kName, zxstart::SignalName(signal).c_str());
    running = false;
  } else if (request == zxstart::Request::kReload) {
    zxstart::NotifyReloading();
    snmp_log(LOG_INFO, "%s: SIGHUP: sweeping the library now\n", kName);
    subagent->Refresh();
    zxstart::NotifyReady();
  }
}

// The options, or the exit code of a command line that asks for no subagent.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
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
  return zxstart::Parse(app, argc, argv, kName);
}

// net-snmp as an AgentX subagent of the master at the options' socket.
void ConfigureNetSnmp(const Options& o) {
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  if (!o.agentxSocket.empty()) {
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                          o.agentxSocket.c_str());
  }
  // Nothing of ours is worth keeping between runs, and the state directory may not be ours.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  setenv("MIBS", "", 1);  // the subagent resolves no names
}

// The alarms of the loop: the refresh, and the watchdog's pings when systemd asks for them (a
// ping every half of its interval: an alarm at every quarter).
void StartAlarms(double refresh) {
  struct timeval every;
  every.tv_sec = static_cast<time_t>(refresh);
  every.tv_usec = static_cast<suseconds_t>((refresh - static_cast<double>(every.tv_sec)) * 1e6);
  snmp_alarm_register_hr(every, SA_REPEAT, RefreshAlarm, nullptr);
  if (const int due = zxstart::WatchdogTimeout(-1); due >= 0) {
    const long quarter = std::max(due / 2, 1);
    struct timeval ping {
      quarter / 1000, static_cast<suseconds_t>(quarter % 1000 * 1000)
    };
    snmp_alarm_register_hr(ping, SA_REPEAT, WatchdogAlarm, nullptr);
  }
}

// Registers the tables, connects, refreshes and serves until a stop; the agent is installed.
int Serve(const Options& o, zxstart::Signals& signals) {
  Subagent sub;
  sub.options = o;
  subagent = &sub;
  zxsnmp::Mib mib(ZXMGM_SNMP_ENTERPRISE,
                  zxsnmp::TrapSettings{o.trapState == "enabled", o.trapMaxRate},
                  zxsnmp::Host::kSubagent);
  zxsnmp::Registrations registrations(kName);
  mib.SubtreesNeeded = [&](std::vector<zxsnmp::Subtree> t) { registrations.Add(std::move(t)); };
  // Said when the master has taken every table, not before: a table it refused is not served.
  registrations.OnComplete = [&] {
    snmp_log(LOG_INFO, "%s: serving %zu ports and %zu circuits, refresh every %g s\n", kName,
             mib.Current().interfaces.size(), mib.Current().circuits.size(), o.refresh);
  };
  zxsnmp::Refresher refresher(mib, o.ifIndexBase, kName);
  sub.refresher = &refresher;

  zxsnmp::MasterLink master(o.agentxSocket.empty() ? "/var/agentx/master" : o.agentxSocket,
                            std::chrono::seconds(o.agentxPing), registrations);
  init_agent(kName);
  // init_agent sets net-snmp's reattach timer; the link's backoff replaces it.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 0);
  mib.Register();
  init_snmp(kName);
  // After the connection, so that the first rows are on the master's sysUpTime already.
  sub.Refresh();
  master.Start();
  StartAlarms(o.refresh);
  register_readfd(signals.fd(), SignalReady, &signals);

  zxstart::NotifyReady();
  while (running) agent_check_and_process(1);

  zxstart::NotifyStopping();
  snmp_log(LOG_INFO, "%s: stopping\n", kName);
  unregister_readfd(signals.fd());
  snmp_shutdown(kName);
  subagent = nullptr;
  return kExitOk;
}

int Run(int argc, char** argv) {
  Options o;
  if (const auto rc = ParseOptions(argc, argv, o)) return *rc;

  zxstart::AgentChoice choice = zxstart::ChooseAgent(o.agent, o.hostFile);
  if (choice.error) {
    std::fprintf(stderr, "%s: %s\n", kName, choice.error->line.c_str());
    return choice.error->exitCode;
  }
  const std::unique_ptr<zxcomm::Agent> agent = choice.TakeAgent();
  zxcomm::ScopedAgent installed(*agent);

  zxstart::Signals signals;
  zxsnmp::RouteLog(o.foreground, kName);
  if (!o.foreground && netsnmp_daemonize(1, 0) != 0) {
    std::fprintf(stderr, "%s: cannot go to the background\n", kName);
    return kExitFailed;
  }
  ConfigureNetSnmp(o);
  return Serve(o, signals);
}

}  // namespace

int main(int argc, char** argv) {
  return zxstart::RunMain(kName, [&] { return Run(argc, argv); });
}
