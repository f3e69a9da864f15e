// The objects that the subagent serves, from the current Snapshot: the frame relay DTE MIB's
// frDlcmiTable, frCircuitTable, frErrTable and trap control scalars, ifTable and ifXTable rows
// of the ports (RFC 2863), and the enterprise extension tables of mibs/ZXMGM-FR-EXT-MIB.txt.
// Everything runs on net-snmp's one thread.
#ifndef ZXMGM_SNMP_MIB_H
#define ZXMGM_SNMP_MIB_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "snapshot.h"

namespace zxsnmp {

struct TrapSettings {
  bool enabled = true;          // frTrapState: enabled(1) / disabled(2)
  std::uint32_t maxRateMs = 0;  // frTrapMaxRate: at least this long between two traps
};

// A subtree that the master agent hands to us: root, or with rangeSubid (1-based) every OID
// that is root with that sub-identifier from its own value up to upperBound (AgentX's
// range_subid; net-snmp's registrations take the same). Our interface rows lie among the
// master's own, so they are told as ranges over contiguous ifIndex values, a range per
// column.
struct Subtree {
  std::vector<std::uint32_t> root;
  std::uint32_t rangeSubid = 0;
  std::uint32_t upperBound = 0;
  std::string table;  // for the log
};

// Where the tables are served from: a subagent registers each table once with its own
// net-snmp and tells the master agent the subtrees it must hand over (SubtreesNeeded); inside
// snmpd the same subtrees are snmpd's own registrations.
enum class Host { kSubagent, kInsideSnmpd };

class Mib {
 public:
  Mib(std::uint32_t enterprise, TrapSettings traps, Host host);
  ~Mib();
  Mib(const Mib&) = delete;
  Mib& operator=(const Mib&) = delete;

  // kSubagent: told of the subtrees the master must hand over, in the order to send them (the
  // tables' at Register, the new interface rows' at each Install). Set before Register.
  std::function<void(std::vector<Subtree>)> SubtreesNeeded;

  void Register();
  // Takes every registration back (a module that snmpd unloads); the subagent's shutdown
  // needs it not.
  void Unregister();
  // Installs the rows of a finished sweep (settled against the current rows), registers the
  // interface rows of ports new to it, sends linkDown/linkUp for the ports whose link changed and
  // frDLCIStatusChange for the other ports' circuits whose state changed since the
  // rows before, as far as frTrapState and frTrapMaxRate allow.
  void Install(std::unique_ptr<Snapshot> next);
  const Snapshot& Current() const { return *current_; }
  // The rows served moved onto a clock that reads delta hundredths more (see Rebase).
  void MoveClock(std::int64_t delta) { Rebase(*current_, delta); }
  bool Installed() const { return installedOnce_; }

  struct Impl;

 private:
  void AddInterfaces();
  void SendTraps(const TrapPlan& plan);

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Snapshot> current_;
  bool installedOnce_ = false;
};

}  // namespace zxsnmp

#endif
