// The objects that the subagent serves, from the current Snapshot: the frame relay DTE MIB's
// frDlcmiTable, frCircuitTable and trap control scalars, and the enterprise extension tables of
// mibs/ZXMGM-FR-EXT-MIB.txt. Everything runs on net-snmp's one thread.
#ifndef ZXMGM_SNMP_MIB_H
#define ZXMGM_SNMP_MIB_H

#include <cstdint>
#include <memory>

#include "snapshot.h"

namespace zxsnmp {

struct TrapSettings {
  bool enabled = true;          // frTrapState: enabled(1) / disabled(2)
  std::uint32_t maxRateMs = 0;  // frTrapMaxRate: at least this long between two traps
};

// Registers every table with net-snmp; the returned object must outlive the registrations.
class Mib {
 public:
  Mib(std::uint32_t enterprise, TrapSettings traps);
  ~Mib();
  Mib(const Mib&) = delete;
  Mib& operator=(const Mib&) = delete;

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
  bool Installed() const { return installedOnce_; }

  struct Impl;

 private:
  void RegisterInterfaces();

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Snapshot> current_;
  bool installedOnce_ = false;
};

}  // namespace zxsnmp

#endif
