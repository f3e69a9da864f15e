// The harness of the agent fuzzer: an agent whose every answer is a decision of a Source, and
// one run of discovery followed by every query and control on every node it reached.
#ifndef ZXMGM_FUZZ_AGENT_HARNESS_H
#define ZXMGM_FUZZ_AGENT_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include <zxmgm/sweep.h>

#include "host.h"
#include "source.h"

namespace zxfuzz {

// What a recording run wants the agent to answer (seed inputs are written from a plan).
class Planner {
 public:
  virtual ~Planner() = default;
  virtual std::vector<std::u16string> Names() = 0;
  virtual bool RefuseOpen() { return false; }
  // The answer, at most responseLength bytes; status 12 asks for one busy answer.
  virtual Answer Plan(std::uint32_t command, const std::uint8_t* request,
                      std::uint32_t requestLength, std::uint32_t responseLength) = 0;
  // The options of the sweep that ends a run, and the sink's answers to its Stop.
  virtual zxmgm::SweepOptions SweepPlan() { return {}; }
  virtual bool SweepStop() { return false; }
};

// One whole run (the node classes, then a sweep over the same agent); aborts on any finding.
// planner is null while fuzzing.
void RunAgentHarness(Source& source, Planner* planner);

}  // namespace zxfuzz

#endif
