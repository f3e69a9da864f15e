// The subagent's sweep and the rules it applies, on the simulated agent at a fixed clock.
#include "snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

#include "counting_agent.h"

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
  Snapshot Run(const std::string& json, double now, SweepOptions options = {},
               std::uint32_t sysUpTime = 0) {
    agent_ = std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(json, "test.json"),
                                               std::make_unique<zxsim::ManualClock>(now));
    zxcomm::ScopedAgent installed(*agent_);
    Snapshot out;
    result_ = ReadHost(options, out);
    Settle(nullptr, out, sysUpTime);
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
                         10, SweepOptions{1000000, 0}, 4000);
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

// The simulated agent refuses a host with a repeated DLCI, so its listing is retold: every
// circuit record of DLCI from in command 6's answer says to instead.
class RenamingAgent final : public zxcomm::Agent {
 public:
  RenamingAgent(zxcomm::Agent& inner, std::uint16_t from, std::uint16_t to)
      : inner_(inner), from_(from), to_(to) {}
  std::uint32_t Open() override { return inner_.Open(); }
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    const std::uint32_t status = inner_.Command(handle, command, request, requestLength, response,
                                                responseLength, returnedLength);
    if (command == 6 && status == 0 && returnedLength != nullptr) {
      auto* bytes = static_cast<std::uint8_t*>(response);
      for (std::uint32_t at = 104; at + 6 <= *returnedLength; at += 6) {
        if ((bytes[at] | bytes[at + 1] << 8) == from_) {
          bytes[at] = static_cast<std::uint8_t>(to_);
          bytes[at + 1] = static_cast<std::uint8_t>(to_ >> 8);
        }
      }
    }
    return status;
  }
  std::uint32_t Close(std::uint32_t handle) override { return inner_.Close(handle); }
  std::uint32_t NameRef(const char16_t* text) override { return inner_.NameRef(text); }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    return inner_.NameText(ref, buffer, capacity);
  }

 private:
  zxcomm::Agent& inner_;
  std::uint16_t from_, to_;
};

TEST(ReadHost, ARepeatedDlciIsOneRowFromItsFirstRecordInTheAgentsOrder) {
  // DLCI 17 first, so that the rows are sorted; then 16 twice (the second told as 18), each
  // record with statistics of its own.
  zxsim::SimAgent sim(zxsim::ParseHost(R"({"cards": [{"card": 1, "ports": [{"port": 1,
    "protocol": 1, "dlcis": [{"dlci": 17, "cir": 10}, {"dlci": 16, "cir": 30,
    "status": "inactive"}, {"dlci": 18, "cir": 40}]}]}]})",
                                       "test.json"),
                      std::make_unique<zxsim::ManualClock>(0));
  RenamingAgent renaming(sim, 18, 16);
  zxcomm::ScopedAgent installed(renaming);
  Snapshot s;
  ASSERT_TRUE(ReadHost({}, s).ok);
  ASSERT_EQ(s.circuits.size(), 2u);
  EXPECT_EQ(s.circuits[0].dlci, 16u);
  EXPECT_EQ(s.circuits[0].throughput, 30u);
  EXPECT_EQ(s.circuits[0].state, kStateInactive);
  EXPECT_EQ(s.circuits[1].dlci, 17u);
}

TEST_F(SweepTest, IfMtuIsTheFrameSizeOfThePortSummaryElseFrameRelaysDefault) {
  const Snapshot s = Run(R"({"cards": [{"card": 1, "ports": [
    {"port": 1, "protocol": 1, "info5": 4096}, {"port": 2, "protocol": 0}]}]})",
                         0);
  ASSERT_EQ(s.interfaces.size(), 2u);
  EXPECT_EQ(s.interfaces[0].mtu, 4096u);
  EXPECT_EQ(s.interfaces[1].mtu, kDefaultFrameSize);
}

TEST_F(SweepTest, FiguresOutsideTheirColumnsRangeReadAsItsNearestEndAndAreSaid) {
  const Snapshot s = Run(R"({"cards": [{"card": 1, "ports": [
    {"port": 1, "protocol": 1, "frame_relay": {"poll_seconds": 1, "full_enquiry_every": 256,
      "error_threshold": 0, "monitored_events": 11}},
    {"port": 2, "protocol": 1, "frame_relay": {"poll_seconds": 60, "full_enquiry_every": 255,
      "error_threshold": 200, "monitored_events": 10}}]}]})",
                         0);
  ASSERT_TRUE(result_.ok);
  ASSERT_EQ(s.frPorts.size(), 2u);
  struct Want {
    std::uint32_t poll, enquiry, threshold, events;
  } want[] = {{5, 255, 1, 10}, {30, 255, 10, 10}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.frPorts[i].pollSeconds, want[i].poll) << i;
    EXPECT_EQ(s.frPorts[i].fullEnquiry, want[i].enquiry) << i;
    EXPECT_EQ(s.frPorts[i].errorThreshold, want[i].threshold) << i;
    EXPECT_EQ(s.frPorts[i].monitoredEvents, want[i].events) << i;
  }
  // One line per figure out of range: port 1 has four, port 2 two.
  ASSERT_EQ(result_.problems.size(), 6u);
  EXPECT_EQ(result_.problems[0], "card 1 port 1: polling interval 1 is outside 5..30, 5 served");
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

TEST_F(SweepTest, ACircuitGoneBeforeItsStatisticsIsLeftOutUnsaid) {
  const Snapshot s = Run(R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1,
    "dlcis": [{"dlci": 16}, {"dlci": 17}]}]}],
    "faults": [{"command": 10, "status": 7, "nth": 1}]})",
                         0);
  ASSERT_TRUE(result_.ok);
  ASSERT_EQ(s.circuits.size(), 1u);
  EXPECT_EQ(s.circuits[0].dlci, 17u);
  EXPECT_TRUE(result_.problems.empty());
}

TEST(ReadHost, OneRefreshOfTheLargeHostCostsAboutOneCallPerCircuit) {
  zxsim::SimAgent sim(zxsim::LoadHostFile(std::string(ZXSIM_HOSTS_DIR) + "/large.json"),
                      std::make_unique<zxsim::ManualClock>(1000));
  zxtest::CountingAgent counting(sim);
  zxcomm::ScopedAgent installed(counting);
  Snapshot s;
  const SweepResult r = ReadHost({}, s);
  ASSERT_TRUE(r.ok);
  // large.json: 4 cards, 20 ports (12 of them frame relay), 183 circuits.
  ASSERT_EQ(s.interfaces.size(), 20u);
  ASSERT_EQ(s.frPorts.size(), 12u);
  ASSERT_EQ(s.circuits.size(), 183u);
  EXPECT_EQ(counting.opens, 1);
  EXPECT_EQ(counting.closes, 1);
  // Command 3 per port for its frame size (ifMtu), which command 2's records lack.
  const std::map<std::uint32_t, long> want = {{1, 1}, {2, 4}, {3, 20}, {4, 20}, {6, 12}, {10, 183}};
  EXPECT_EQ(counting.commands, want);
  EXPECT_EQ(counting.Calls(), 2 + 1 + 4 + 20 + 20 + 12 + 183);
  EXPECT_LE(static_cast<double>(counting.Calls()) / 183, 1.35);
}

InterfaceRow Face(std::uint32_t ifIndex, std::uint32_t seconds, std::uint32_t oper = kOperUp) {
  InterfaceRow f;
  f.ifIndex = ifIndex;
  f.hasStat = true;
  f.words[10] = seconds;
  f.operStatus = oper;
  return f;
}

CircuitRow Counted(std::uint32_t ifIndex, std::uint32_t dlci, std::uint32_t created,
                   std::uint32_t frames) {
  CircuitRow r = Row(ifIndex, dlci, kStateActive);
  r.agentCreated = created;
  r.agentChanged = created;
  r.framesOut = frames;
  return r;
}

// A host up 1,000 s whose port 1 carries circuits 16 and 17 made at 500 s, and port 2 one
// circuit; the subagent's own clock started at 10 s of the host's.
Snapshot Host(std::uint32_t port1Seconds, std::uint32_t port2Seconds, bool withPort1 = true,
              std::uint32_t created17 = 50000) {
  Snapshot s;
  s.hostUptime = std::max(port1Seconds, port2Seconds) * 100;
  if (withPort1) {
    s.interfaces.push_back(Face(1, port1Seconds));
    s.circuits = {Counted(1, 16, 50000, port1Seconds), Counted(1, 17, created17, 7)};
  }
  s.interfaces.push_back(Face(2, port2Seconds));
  s.circuits.push_back(Counted(2, 5, 50000, port2Seconds));
  return s;
}

TEST(Settle, CreationTimesMoveOnlyWhenTheCountersRestart) {
  Snapshot first = Host(1000, 1000);
  Settle(nullptr, first, 500);  // the subagent's clock at 5 s: host 1,000 s is our 5 s
  EXPECT_EQ(first.hostNow, 100000u);
  EXPECT_EQ(first.circuits[0].created, 0u);  // 500 s of the host's: before our clock
  EXPECT_EQ(first.interfaces[0].discontinuity, 0u);

  struct Step {
    const char* what;
    Snapshot next;
    std::uint32_t sysUpTime;
    // Creation times of 1.16, 1.17, 2.5 (0: absent); port 1's discontinuity and status.
    std::uint32_t c16, c17, c5, port1, oper1;
  };
  Step steps[] = {
      {"nothing new: all stand still", Host(1001, 1001), 600, 0, 0, 0, 0, kOperUp},
      // The card of port 1 is gone: its row stays, down; its circuits go.
      {"card gone", Host(0, 1002, false), 700, 0, 0, 0, 0, kOperDown},
      // Back: the counters start again, from the time the subagent saw it.
      {"card back", Host(3, 1003), 800, 800, 800, 0, 800, kOperUp},
      {"and stays", Host(4, 1004), 900, 800, 800, 0, 800, kOperUp},
      // Reset in place: the port's count of seconds goes back, the circuits stay listed.
      {"card reset", Host(1, 1005), 1000, 1000, 1000, 0, 1000, kOperUp},
      // The agent made circuit 17 again: only it restarts.
      {"circuit recreated", Host(2, 1006, true, 100500), 1100, 1000, 1100, 0, 1000, kOperUp},
  };
  Snapshot before = first;
  for (Step& s : steps) {
    Settle(&before, s.next, s.sysUpTime);
    const auto created = [&](std::uint32_t ifIndex, std::uint32_t dlci) -> std::uint32_t {
      for (const CircuitRow& c : s.next.circuits) {
        if (c.ifIndex == ifIndex && c.dlci == dlci) return c.created;
      }
      return 0;
    };
    EXPECT_EQ(created(1, 16), s.c16) << s.what;
    EXPECT_EQ(created(1, 17), s.c17) << s.what;
    EXPECT_EQ(created(2, 5), s.c5) << s.what;
    ASSERT_EQ(s.next.interfaces.size(), 2u) << s.what;
    EXPECT_EQ(s.next.interfaces[0].discontinuity, s.port1) << s.what;
    EXPECT_EQ(s.next.interfaces[0].operStatus, s.oper1) << s.what;
    EXPECT_EQ(s.next.interfaces[1].discontinuity, 0u) << s.what;
    // Host time runs on with ours, also while every port's count of seconds is behind it.
    EXPECT_EQ(s.next.hostNow, 100000u + (s.sysUpTime - 500)) << s.what;
    before = s.next;
  }
  // The gone port kept its last counters, and its last change is when it went.
  Snapshot gone = Host(5, 1007, false);
  Settle(&before, gone, 1200);
  EXPECT_FALSE(gone.interfaces[0].present);
  EXPECT_EQ(gone.interfaces[0].words[10], 2u);
  EXPECT_EQ(gone.interfaces[0].lastChange, 1200u);
}

TEST(Settle, The64BitCountersGrowAcrossWrapsAndStartAgainWithTheCounters) {
  // Words 0-3 (frames out, frames in, bytes out, bytes in) of one port.
  const auto at = [](std::uint32_t seconds, std::uint32_t base, bool read = true) {
    Snapshot s;
    InterfaceRow f = Face(1, seconds);
    for (std::uint32_t w = 0; w < 4; ++w) f.words[w] = base + w;
    f.hasStat = read;
    if (!read) std::fill(std::begin(f.words), std::end(f.words), 0u);
    s.interfaces = {f};
    return s;
  };
  struct Step {
    const char* what;
    Snapshot next;
    std::uint64_t base;  // what each counter reads, less its word's number
  } steps[] = {
      {"first: the words", at(100, 0xFFFFFF00u), 0xFFFFFF00u},
      {"across a wrap", at(101, 0x100u), 0x100000100u},
      {"statistics not read: they stand", at(102, 0, false), 0x100000100u},
      {"on from there", at(103, 0x200u), 0x100000200u},
      {"the card reset: from the word again", at(5, 7u), 7u},
  };
  Snapshot* before = nullptr;
  std::uint32_t now = 100;
  for (Step& s : steps) {
    Settle(before, s.next, now += 100);
    const InterfaceRow& f = s.next.interfaces[0];
    EXPECT_EQ(f.hcOutUcast, s.base + 0) << s.what;
    EXPECT_EQ(f.hcInUcast, s.base + 1) << s.what;
    EXPECT_EQ(f.hcOutOctets, s.base + 2) << s.what;
    EXPECT_EQ(f.hcInOctets, s.base + 3) << s.what;
    before = &s.next;
  }
}

TEST(Settle, FaultsAndErrorsOfAFrameRelayPortAsTheSubagentSawThem) {
  const auto port = [](std::uint32_t status, std::uint32_t errors) {
    Snapshot s;
    PortRow p;
    p.ifIndex = 1;
    p.status = status;
    p.linkErrors = errors;
    s.frPorts.push_back(p);
    return s;
  };
  struct Step {
    std::uint32_t status, errors, sysUpTime;
    std::uint32_t type, errTime, faults, faultTime;
  } steps[] = {
      {1, 0, 100, 10, 0, 0, 0},     // first sight: no error since the reset
      {2, 0, 200, 10, 0, 1, 200},   // the line falls: one fault, now
      {2, 0, 300, 10, 0, 1, 200},   // and stays down: no new fault
      {1, 3, 400, 1, 400, 1, 200},  // up again with errors counted: now
      {1, 3, 500, 1, 400, 1, 200},  // the same count: the time stands
      {2, 4, 600, 1, 600, 2, 600},  // another fall and another error
      {1, 0, 700, 10, 0, 2, 600},   // the count restarted at 0
  };
  Snapshot before;
  bool first = true;
  for (const Step& st : steps) {
    Snapshot next = port(st.status, st.errors);
    Settle(first ? nullptr : &before, next, st.sysUpTime);
    const PortRow& p = next.frPorts[0];
    EXPECT_EQ(p.errType, st.type) << st.sysUpTime;
    EXPECT_EQ(p.errTime, st.errTime) << st.sysUpTime;
    EXPECT_EQ(p.faults, st.faults) << st.sysUpTime;
    EXPECT_EQ(p.faultTime, st.faultTime) << st.sysUpTime;
    before = next;
    first = false;
  }
}

TEST(PlanTraps, APortThatGoesIsOneLinkDownAndNoCircuitTraps) {
  Snapshot before = Host(1000, 1000);
  Settle(nullptr, before, 500);
  Snapshot after = Host(0, 1001, false);
  after.circuits[0].state = kStateInactive;  // port 2's circuit changes meanwhile
  Settle(&before, after, 600);
  const TrapPlan plan = PlanTraps(before, after);
  ASSERT_EQ(plan.links.size(), 1u);
  EXPECT_EQ(plan.links[0].ifIndex, 1u);
  EXPECT_FALSE(plan.links[0].up);
  ASSERT_EQ(plan.circuits.size(), 1u);  // not 1.16 and 1.17
  EXPECT_EQ(plan.circuits[0].ifIndex, 2u);

  // A port whose line stays down: its circuits' changes are not trapped either.
  Snapshot down = Host(1000, 1000);
  down.interfaces[0].operStatus = kOperDown;
  Snapshot stillDown = down;
  stillDown.circuits[0].state = kStateInactive;
  const TrapPlan quiet = PlanTraps(down, stillDown);
  EXPECT_TRUE(quiet.links.empty());
  EXPECT_TRUE(quiet.circuits.empty());

  Snapshot back = Host(1, 1002);
  back.circuits.back().state = kStateInactive;
  Settle(&after, back, 700);
  const TrapPlan again = PlanTraps(after, back);
  ASSERT_EQ(again.links.size(), 1u);
  EXPECT_TRUE(again.links[0].up);
  EXPECT_TRUE(again.circuits.empty());
}

}  // namespace
}  // namespace zxsnmp
