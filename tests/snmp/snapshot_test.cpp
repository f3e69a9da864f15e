// The subagent's sweep and the rules it applies, on the simulated agent at a fixed clock.
#include "snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

namespace zxsnmp {
namespace {

TEST(IfIndexRule, MapsCardAndPortAndRefusesWhatDoesNotFit) {
  struct Case {
    std::uint32_t base, card, port;
    bool ok;
    std::uint32_t ifIndex;
  } cases[] = {
      {1000000, 1, 1, true, 1001001},
      {1000000, 0, 0, true, 1000000},
      {0, 0, 0, false, 0},
      {0, 0, 1, true, 1},
      {1000000, 1, 999, true, 1001999},
      {1000000, 1, 1000, false, 0},
      {2147483000, 0, 647, true, 2147483647},
      {2147483000, 1, 0, false, 0},
      {1000000, 4294967295u, 1, false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t got = 0;
    EXPECT_EQ(IfIndexOf(c.base, c.card, c.port, got), c.ok)
        << c.base << " " << c.card << " " << c.port;
    if (c.ok) {
      EXPECT_EQ(got, c.ifIndex);
    }
  }
}

TEST(ManagerTicks, EventsBeforeSysUpTimeStartReadZero) {
  // Host at 1000.00 s, manager at 50.00 s: an event at 990.00 s was at 40.00 s.
  EXPECT_EQ(ManagerTicks(99000, 100000, 5000), 4000u);
  EXPECT_EQ(ManagerTicks(100000, 100000, 5000), 5000u);
  EXPECT_EQ(ManagerTicks(100050, 100000, 5000), 5000u);  // the host's coarser clock lags
  EXPECT_EQ(ManagerTicks(95000, 100000, 5000), 0u);      // exactly at the base
  EXPECT_EQ(ManagerTicks(12000, 100000, 5000), 0u);
  EXPECT_EQ(ManagerTicks(0, 0, 0), 0u);
}

TEST(DlcmiState, FromTheLmiType) {
  EXPECT_EQ(DlcmiState(0), 1u);
  EXPECT_EQ(DlcmiState(1), 3u);
  EXPECT_EQ(DlcmiState(2), 5u);
  EXPECT_EQ(DlcmiState(3), 2u);
  EXPECT_EQ(DlcmiState(77), 1u);
}

Snapshot Of(std::initializer_list<CircuitRow> rows) {
  Snapshot s;
  s.circuits = rows;
  return s;
}

CircuitRow Row(std::uint32_t ifIndex, std::uint32_t dlci, std::uint32_t state) {
  CircuitRow r;
  r.ifIndex = ifIndex;
  r.dlci = dlci;
  r.state = state;
  return r;
}

TEST(Changes, AppearedVanishedAndToggledCircuits) {
  const Snapshot before = Of({Row(1, 16, 2), Row(1, 17, 2), Row(1, 18, 1), Row(2, 5, 3)});
  const Snapshot after = Of({Row(1, 16, 3), Row(1, 19, 2), Row(2, 5, 3), Row(3, 1, 2)});
  const auto changes = Changes(before, after);
  ASSERT_EQ(changes.size(), 4u);
  const StateChange want[] = {{1, 16, 3}, {1, 17, 1}, {1, 19, 2}, {3, 1, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(changes[i].ifIndex, want[i].ifIndex) << i;
    EXPECT_EQ(changes[i].dlci, want[i].dlci) << i;
    EXPECT_EQ(changes[i].state, want[i].state) << i;
  }
  EXPECT_TRUE(Changes(after, after).empty());
}

// A sweep of a host description at a fixed clock.
class SweepTest : public ::testing::Test {
 protected:
  Snapshot Run(const std::string& json, double now, SweepOptions options = {}) {
    agent_ = std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(json, "test.json"),
                                               std::make_unique<zxsim::ManualClock>(now));
    zxcomm::ScopedAgent installed(*agent_);
    CzxMgmServer server;
    Snapshot out;
    result_ = Sweep(server, options, out);
    server.Reset();
    return out;
  }
  std::unique_ptr<zxsim::SimAgent> agent_;
  SweepResult result_;
};

TEST_F(SweepTest, RowsOfEveryPortAndCircuitSortedByIndex) {
  const Snapshot s = Run(R"({"uptime": 1000, "cards": [
    {"card": 2, "ports": [{"port": 1, "protocol": 0}]},
    {"card": 1, "ports": [
      {"port": 3, "protocol": 1, "frame_relay": {"lmi": "q933", "poll_seconds": 15,
        "full_enquiry_every": 4, "error_threshold": 2, "monitored_events": 5, "max_circuits": 99},
       "dlcis": [
        {"dlci": 2000, "status": "inactive", "bc": 10, "be": 20, "cir": 30, "ups": 4, "downs": 5,
         "window_overflows": 6, "segment_flushes": 7, "tx_xid": 8, "rx_xid": 9},
        {"dlci": 16, "status": 9, "created": 500, "changed": 990,
         "traffic": {"frames_out": 2, "bytes_out": 4294967296.5, "becn": 1, "fecn": 0.5}}]},
      {"port": 1000, "protocol": 0},
      {"port": 7, "protocol": 5}]}]})",
                         10, SweepOptions{1000000, 4000});
  ASSERT_TRUE(result_.ok);
  ASSERT_EQ(result_.problems.size(), 1u);
  EXPECT_NE(result_.problems[0].find("card 1 port 1000"), std::string::npos);

  ASSERT_EQ(s.ports.size(), 3u);
  EXPECT_EQ(s.ports[0].ifIndex, 1001003u);
  EXPECT_EQ(s.ports[0].protocol, 1u);
  EXPECT_EQ(s.ports[1].ifIndex, 1001007u);
  EXPECT_EQ(s.ports[1].protocol, 5u);  // no service, the summary's type
  EXPECT_EQ(s.ports[2].ifIndex, 1002001u);
  EXPECT_EQ(s.ports[0].words[10], 1010u);  // host uptime 1000 + clock 10
  EXPECT_EQ(s.hostUptime, 101000u);

  ASSERT_EQ(s.frPorts.size(), 1u);
  const PortRow& p = s.frPorts[0];
  EXPECT_EQ(p.ifIndex, 1001003u);
  EXPECT_EQ(p.state, 5u);
  EXPECT_EQ(p.pollSeconds, 15u);
  EXPECT_EQ(p.fullEnquiry, 4u);
  EXPECT_EQ(p.errorThreshold, 2u);
  EXPECT_EQ(p.monitoredEvents, 5u);
  EXPECT_EQ(p.maxCircuits, 99u);
  EXPECT_EQ(p.addressLen, 3u);  // DLCI 2000 needs three octets
  EXPECT_EQ(p.address, 4u);
  EXPECT_EQ(p.multicast, 1u);

  ASSERT_EQ(s.circuits.size(), 2u);
  const CircuitRow& a = s.circuits[0];
  EXPECT_EQ(a.dlci, 16u);
  EXPECT_EQ(a.state, 1u);            // a status word the MIB has no name for reads invalid
  EXPECT_EQ(a.framesOut, 2u * 510);  // counted from its creation at 500 s, 510 s ago
  EXPECT_EQ(a.octetsOut, 255u);      // (2^32 + 0.5) per second, modulo 2^32
  EXPECT_EQ(a.becn, 510u);
  EXPECT_EQ(a.fecn, 255u);
  EXPECT_EQ(a.created, 0u);     // 500 s is before the manager's clock started
  EXPECT_EQ(a.changed, 2000u);  // 990 s: 20 s before the host's 1010 s, manager at 40 s
  const CircuitRow& b = s.circuits[1];
  EXPECT_EQ(b.dlci, 2000u);
  EXPECT_EQ(b.state, 3u);
  EXPECT_EQ(b.card, 1u);
  EXPECT_EQ(b.port, 3u);
  EXPECT_EQ(b.committedBurst, 10u);
  EXPECT_EQ(b.excessBurst, 20u);
  EXPECT_EQ(b.throughput, 30u);
  EXPECT_EQ(b.ups, 4u);
  EXPECT_EQ(b.downs, 5u);
  EXPECT_EQ(b.windowOverflows, 6u);
  EXPECT_EQ(b.segmentFlushes, 7u);
  EXPECT_EQ(b.txXid, 8u);
  EXPECT_EQ(b.rxXid, 9u);
}

TEST_F(SweepTest, FailedDiscoveryIsNotARowSet) {
  Run(R"({"cards": [{"card": 1, "ports": []}], "faults": [{"command": 1, "status": 11}]})", 0);
  EXPECT_FALSE(result_.ok);
  EXPECT_EQ(result_.code, 11u);
}

TEST_F(SweepTest, ACircuitThatFailsItsStatisticsIsLeftOutAndSaid) {
  const Snapshot s = Run(R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1,
    "dlcis": [{"dlci": 16}, {"dlci": 17}]}]}],
    "faults": [{"command": 10, "status": 3, "nth": 1}]})",
                         0);
  ASSERT_TRUE(result_.ok);
  ASSERT_EQ(s.circuits.size(), 1u);
  EXPECT_EQ(s.circuits[0].dlci, 17u);
  ASSERT_EQ(result_.problems.size(), 1u);
  EXPECT_NE(result_.problems[0].find("dlci 16"), std::string::npos);
}

}  // namespace
}  // namespace zxsnmp
