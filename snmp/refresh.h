// One refresh of the served rows: a sweep of the library, settled against the rows before and
// installed, with one log line per problem while it stays. Shared by the AgentX subagent and
// the module that snmpd loads itself (dlmod); runs on net-snmp's thread.
#ifndef ZXMGM_SNMP_REFRESH_H
#define ZXMGM_SNMP_REFRESH_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mib.h"

namespace zxsnmp {

class Refresher {
 public:
  Refresher(Mib& mib, std::uint32_t ifIndexBase, const char* name)
      : mib_(mib), ifIndexBase_(ifIndexBase), name_(name) {}
  void Refresh();

 private:
  Mib& mib_;
  std::uint32_t ifIndexBase_;
  const char* name_;
  bool failing_ = false;
  // sysUpTime at the last refresh, and when that was: a sysUpTime that is not where they say it
  // should be now is another clock's (the master agent's, adopted once the subagent is
  // connected, or a master agent started anew), and the rows served move onto it.
  std::uint32_t lastUptime_ = 0;
  std::chrono::steady_clock::time_point lastRefresh_{};
  std::vector<std::string> said_;  // the last sweep's problems
};

}  // namespace zxsnmp

#endif
