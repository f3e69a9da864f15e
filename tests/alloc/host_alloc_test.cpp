// Allocation-failure sweep of the host loader: with the k-th allocation failing, loading a
// description is refused with one line (or, should even that line not fit, an empty one) and
// never throws; nothing leaks. The sweep ends with the run in which no injection fires.
#include <string>

#include <gtest/gtest.h>
#include <zxsim/sim.h>

#include "fail_alloc.h"

namespace {

TEST(HostLoaderAllocSweep, EveryFailedAllocationIsARefusal) {
  const std::string json = R"({"uptime": 10, "cards": [
    {"card": 1, "ports": [{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16, "traffic": {"becn": 1}},
                                                              {"dlci": 17, "status": "inactive"}]},
                          {"port": 2, "protocol": 0}]},
    {"card": 2}],
    "traces": [{"card": 1, "port": 1, "name": "lmi", "params": [1]}],
    "faults": [{"command": 1, "busy": 2}, {"command": 6, "card": 1, "port": 1, "drop": 16}]})";
  zxalloc::Reset();
  long k = 1;
  for (;; ++k) {
    bool fired = false;
    {
      zxalloc::Arm(k);
      const zxsim::HostLoad load = zxsim::TryParseHost(json, "sweep.json");
      fired = zxalloc::Fired();
      zxalloc::Disarm();
      if (!fired) {
        EXPECT_TRUE(load.host != nullptr) << load.error;
      } else {
        EXPECT_EQ(load.host, nullptr) << "allocation " << k;
        EXPECT_TRUE(load.error.empty() ||
                    load.error == "sweep.json: /: not enough memory to load it")
            << "allocation " << k << ": " << load.error;
      }
    }
    EXPECT_EQ(zxalloc::Live(), 0u) << "allocation " << k << " leaks";
    zxalloc::Reset();
    if (!fired) break;
  }
  EXPECT_GT(k, 50);
}

}  // namespace
