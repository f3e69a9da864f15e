// The host loader on any input: it must never throw, crash or hang, a refusal must be one
// printable line that names the origin and a JSON pointer, and an accepted host must make a
// simulated agent that answers a whole conversation (events firing on a clock that moves on
// every read) with statuses of its own and no more bytes than the buffer holds.
#include <zxsim/sim.h>

#include "src/host.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "host_fuzzer: %s\n", what);
    std::abort();
  }
}

// Bounds small enough that every input runs fast; the checks are the same as by default.
zxsim::HostLimits Limits() {
  zxsim::HostLimits limits;
  limits.maxFileBytes = 1 << 20;
  limits.maxCards = 64;
  limits.maxPortsPerCard = 64;
  limits.maxTraces = 64;
  limits.maxFaults = 16;
  limits.maxEvents = 64;
  limits.maxArray = 64;
  limits.maxString = 256;
  return limits;
}

std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct Talk {
  zxsim::SimAgent& agent;
  std::uint32_t handle;
  std::set<std::uint32_t> injected;  // statuses that the description's faults answer with
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(8192);

  // Sends and checks what any answer must be; returns the status.
  std::uint32_t Send(std::uint32_t command, std::vector<std::uint32_t> words,
                     std::uint32_t size = 8192) {
    std::vector<std::uint8_t> request;
    for (std::uint32_t w : words) {
      for (int i = 0; i < 4; ++i) request.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    std::uint32_t returned = 0xDEADBEEF;
    const std::uint32_t status =
        agent.Command(handle, command, request.empty() ? nullptr : request.data(),
                      static_cast<std::uint32_t>(request.size()), out.data(), size, &returned);
    // 12 only comes from a busy fault, which the loader bounds; any other status is the agent's
    // own or one that a fault of the description injects.
    Check((status <= 12 && status != 1 && status != 10) || injected.count(status) != 0,
          "a status the agent has no use for");
    Check(returned <= size, "more bytes returned than the buffer holds");
    Check((status == 0 || status == 4) || returned == 0, "bytes delivered with a failure");
    return status;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zxsim::HostLimits limits = Limits();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zxsim::HostLoad load = zxsim::TryParseHost(text, "fuzz.json", limits);
  if (!load.host) {
    const std::string& e = load.error;
    // Only a text too large as a whole has no place inside the document.
    Check(e.rfind("fuzz.json: /", 0) == 0 || e.rfind("fuzz.json: is larger than ", 0) == 0,
          "a refusal that does not name the origin and place");
    Check(e.size() <= 1100, "a refusal longer than a line");
    for (char c : e) {
      const auto u = static_cast<unsigned char>(c);
      Check(u >= 0x20 && u != 0x7F, "a control character in a refusal");
    }
    return 0;
  }
  zxsim::SimAgent agent(load.host, std::make_unique<zxsim::ManualClock>(0, 7.5));
  Talk t{agent, agent.Open(), {}};
  for (const zxsim::Fault& fault : load.host->faults) {
    if (fault.kind == zxsim::FaultKind::kStatus) t.injected.insert(fault.status);
  }
  for (int round = 0; round < 2; ++round) {
    if (t.Send(1, {}) != 0) continue;
    const std::uint32_t cards = std::min<std::uint32_t>(Word(t.out, 0), 8);
    for (std::uint32_t c = 0; c < cards; ++c) {
      const std::uint32_t card = Word(t.out, 4 + 16 * c);
      std::vector<std::uint8_t> list = t.out;
      if (t.Send(2, {card}) != 0) continue;
      const std::uint32_t ports = std::min<std::uint32_t>(Word(t.out, 8), 8);
      std::vector<std::uint32_t> numbers;
      for (std::uint32_t p = 0; p < ports; ++p) numbers.push_back(Word(t.out, 16 + 24 * p));
      for (std::uint32_t port : numbers) {
        t.Send(3, {card, port});
        t.Send(4, {card, port});
        t.Send(12, {card, port});
        t.Send(6, {card, port}, 104 + 6 * 3);
        for (std::uint32_t ref = 1; ref <= 4; ++ref) t.Send(10, {card, port, ref});
        t.Send(13, {card, port, 0, 1, 2, 3, 4, 5, 6, 7});
        t.Send(16, {card, port, 7}, 4);
      }
      t.Send(16, {card, 0, 7}, 8);
      t.out = list;
    }
    t.Send(15, {});
  }
  Check(agent.Close(t.handle) == 0 || t.handle == 0, "the handle does not close");
  return 0;
}
