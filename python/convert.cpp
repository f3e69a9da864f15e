#include "convert.h"

#include <zxmgm/vocabulary.h>

namespace py = pybind11;

namespace zxpy {

py::object Records() { return py::module_::import("zxmgm._records"); }

py::object PortStatsObject(const CzxMgmPortStat& s) {
  py::dict fields;
  for (const auto& w : zxmgm::kPortStatWords) fields[w.key] = zxmgm::PortStatValue(s, w.word);
  return Records().attr("PortStats")(**fields);
}

py::object CircuitStatsObject(const CzxMgmDLCIStat& stat) {
  const FRBS_STATS& s = stat.GetStats();
  py::dict fields;
  for (std::size_t i = 0; i < zxmgm::kCircuitCounters.size(); ++i) {
    fields[zxmgm::kCircuitCounters[i].key] = zxmgm::CounterWord(s, i);
  }
  fields["unit"] = s.unit;
  fields["port_ref"] = s.port_ref;
  fields["dlci"] = s.dlci;
  fields["creation_time"] = s.frCircuitCreationTime;
  fields["last_change"] = s.frCircuitLastTimeChange;
  fields["committed_burst"] = s.frCircuitCommittedBurst;
  fields["excess_burst"] = s.frCircuitExcessBurst;
  fields["throughput"] = s.frCircuitThroughput;
  return Records().attr("CircuitStats")(**fields);
}

}  // namespace zxpy
