// What the module's files share: the package's record classes, the statistics records made
// from the library's, and the library code raised as zxmgm.Error.
#ifndef ZXMGM_PYTHON_CONVERT_H
#define ZXMGM_PYTHON_CONVERT_H

#include <pybind11/pybind11.h>

#include <cstdint>

#include <zxmgm/codes.h>
#include <zxmgm/dlcistat.h>
#include <zxmgm/records.h>
#include <zxmgm/retval.h>

namespace zxpy {

// A library code to raise as zxmgm.Error (the module's exception translator does), with the
// meaning it has where it arose.
struct CodeError {
  std::uint32_t code;
  std::int32_t hResult;
  zxmgm::CodeOrigin origin = zxmgm::CodeOrigin::kCommand;
};

// zxmgm._records, where the classes of the records live.
pybind11::object Records();

// PortStats and CircuitStats by the vocabulary's names.
pybind11::object PortStatsObject(const CzxMgmPortStat& stat);
pybind11::object CircuitStatsObject(const CzxMgmDLCIStat& stat);

}  // namespace zxpy

#endif
