// Plays the agent: every answer of the command library comes from the input.
#include <cstddef>
#include <cstdint>

#include "agent_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zxfuzz::Source source(data, size);
  zxfuzz::RunAgentHarness(source, nullptr);
  return 0;
}
