// The sweep's check in the agent fuzzer: a second model of zxmgm::Sweep over the same agent,
// which a sweep's records, results and failures must match (the checks are listed in
// README.md, under agent_fuzzer).
#ifndef ZXMGM_FUZZ_SWEEP_CHECK_H
#define ZXMGM_FUZZ_SWEEP_CHECK_H

#include <memory>

#include <zxmgm/sweep.h>

#include "fuzz_agent.h"

namespace zxfuzz {

// The sink a sweep over agent with options is run with; Finish checks the sweep's result.
class SweepCheck : public zxmgm::SweepSink {
 public:
  virtual void Finish(const CzxMgmRetVal& result) = 0;
};

std::unique_ptr<SweepCheck> MakeSweepCheck(FuzzAgent& agent, const zxmgm::SweepOptions& options);

}  // namespace zxfuzz

#endif
