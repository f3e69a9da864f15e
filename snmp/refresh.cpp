#include "refresh.h"

// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <memory>

#include <zxmgm/zxmgm.h>

#include "snapshot.h"

namespace zxsnmp {

void Refresher::Refresh() {
  auto next = std::make_unique<Snapshot>();
  SweepOptions so;
  so.ifIndexBase = ifIndexBase_;
  so.expectedCircuits = mib_.Current().circuits.size();
  const SweepResult r = ReadHost(so, *next);
  if (!r.ok) {
    // Keep serving the last rows rather than reporting every circuit invalid at once.
    if (!failing_) {
      snmp_log(LOG_WARNING, "%s: discovery failed: code %u, %s; serving the last rows\n", name_,
               static_cast<unsigned>(r.code), zxmgm::CodeMeaning(r.code));
    }
    failing_ = true;
    return;
  }
  if (failing_) snmp_log(LOG_INFO, "%s: discovery works again\n", name_);
  failing_ = false;
  // A problem that stays is said when it first shows, not at every sweep.
  for (const std::string& p : r.problems) {
    if (std::find(said_.begin(), said_.end(), p) == said_.end()) {
      snmp_log(LOG_WARNING, "%s: %s\n", name_, p.c_str());
    }
  }
  said_ = r.problems;
  const auto uptime = static_cast<std::uint32_t>(netsnmp_get_agent_uptime());
  const auto now = std::chrono::steady_clock::now();
  if (mib_.Installed()) {
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRefresh_);
    const std::int64_t expected = std::int64_t{lastUptime_} + ran.count() / 10;
    // A second apart is another clock; closer is the two clocks' rounding.
    if (const std::int64_t delta = std::int64_t{uptime} - expected; delta > 100 || delta < -100) {
      mib_.MoveClock(delta);
    }
  }
  lastUptime_ = uptime;
  lastRefresh_ = now;
  Settle(mib_.Installed() ? &mib_.Current() : nullptr, *next, uptime);
  mib_.Install(std::move(next));
}

}  // namespace zxsnmp
