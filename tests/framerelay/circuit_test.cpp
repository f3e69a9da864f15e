// The circuit's queries against a scripted agent: the service's status list is read anew for
// every query, the DLCI is matched in the agent's order, and command 10 is keyed by the port
// reference number found there.
#include <zxmgm/zxmgm.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "scripted_agent.h"
#include "wire_builders.h"
#include "zxmgm_access.h"

namespace {

using ::testing::ElementsAre;
using zxtest::Bytes;
using zxtest::BytesOf;
using zxtest::CircuitRec;
using zxtest::FrameRelaySummary;
using zxtest::Le;
using zxtest::PortRequest;
using zxtest::Sent;
using zxtest::SentCalls;

// 72 bytes that tell every position apart, padding included.
Bytes StatBytes(std::uint8_t seed) {
  Bytes b(72);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return b;
}

// The listing's answer for any number of circuits.
Bytes ListAnswer(const std::vector<CircuitRec>& circuits) {
  Le b;
  b.Append(FrameRelaySummary(static_cast<std::uint8_t>(circuits.size())));
  for (const CircuitRec& c : circuits) b.U16(c.dlci).U16(c.portRef).U16(c.status);
  return b;
}

CzxMgmDLCIStat Untouched() {
  CzxMgmDLCIStat stat;
  stat.Setframe_sent(-1);
  stat.Setdlci(0xBEEF);
  return stat;
}

class CircuitTest : public zxtest::AgentTest {
 protected:
  CircuitTest() {
    fr.SetdwCardNum(3);
    fr.SetdwPortNum(7);
  }

  // The service's listing: the summary read, then the fetch when there are circuits.
  void ScriptList(const std::vector<CircuitRec>& circuits) {
    const Bytes answer = ListAnswer(circuits);
    agent.Answer(6, answer);
    if (!circuits.empty()) agent.Answer(6, answer);
  }
  std::vector<Sent> Listing(std::size_t circuits) const {
    std::vector<Sent> s{{6, PortRequest(3, 7), 104}};
    if (circuits != 0) {
      s.push_back({6, PortRequest(3, 7), static_cast<std::uint32_t>(104 + 6 * circuits)});
    }
    return s;
  }
  static Sent Entry(std::uint16_t portRef) {
    return {10, Le().U32(3).U32(7).U16(portRef).Pad(2), 72};
  }
  CzxMgmFrameRelayCircuit Circuit(std::uint32_t dlci) {
    CzxMgmFrameRelayCircuit c;
    c.Init(&fr, dlci);
    return c;
  }

  CzxMgmFrameRelay fr;
};

TEST_F(CircuitTest, StatusIsTheFirstRecordOfTheDlciInTheAgentsOrder) {
  struct Case {
    const char* name;
    std::uint32_t dlci;
    std::vector<CircuitRec> list;
    std::uint32_t code;
    CircuitRec expected;  // the caller's record afterwards
  } cases[] = {
      {"found", 17, {{16, 1, 2}, {17, 3, 4}}, 0, {17, 3, 4}},
      {"first of two", 16, {{17, 3, 4}, {16, 5, 6}, {16, 8, 9}}, 0, {16, 5, 6}},
      {"dropped by the agent", 18, {{16, 1, 2}, {17, 3, 4}}, 14, {0xEE, 0xEE, 0xEE}},
      {"above 65535", 0x10011, {{0x11, 1, 2}}, 14, {0xEE, 0xEE, 0xEE}},
      {"no circuits", 16, {}, 14, {0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    ScriptList(c.list);
    CzxMgmFrameRelayCircuit circuit = Circuit(c.dlci);
    CzxMgmDLCIBriefInfo info;
    info.wDlciNum = info.wPortRefNum = info.wStatus = 0xEE;

    CzxMgmRetVal r = circuit.GetCircuitStatus(info);

    EXPECT_EQ(r.GetdwCode(), c.code);
    // 14 replaces the listing's code only: the listing's companion value stays.
    EXPECT_EQ(r.GethResult(), 0);
    EXPECT_EQ(info.GetwDlciNum(), c.expected.dlci);
    EXPECT_EQ(info.GetwPortRefNum(), c.expected.portRef);
    EXPECT_EQ(info.GetwStatus(), c.expected.status);
    EXPECT_EQ(SentCalls(agent), Listing(c.list.size()));
    EXPECT_EQ(circuit.GetdwDlciNum(), c.dlci);
  }
}

TEST_F(CircuitTest, MissingDlciKeepsTheListingsCompanionValue) {
  // The summary answers with status 4, which the listing takes as success with its value kept.
  agent.Status(6, 4, FrameRelaySummary(0));
  CzxMgmFrameRelayCircuit circuit = Circuit(16);
  CzxMgmDLCIBriefInfo info;
  CzxMgmRetVal r = circuit.GetCircuitStatus(info);
  EXPECT_EQ(r.GetdwCode(), 14u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(4));
}

TEST_F(CircuitTest, EntrySendsThePortReferenceNumberAndTakesAll72Bytes) {
  ScriptList({{16, 1, 2}, {17, 0xA1B2, 4}});
  const Bytes stats = StatBytes(0x11);
  agent.Answer(10, stats);
  CzxMgmFrameRelayCircuit circuit = Circuit(17);
  CzxMgmDLCIStat stat = Untouched();

  CzxMgmRetVal r = circuit.GetCircuitEntry(stat);

  EXPECT_EQ(r.GetdwCode(), 0u);
  EXPECT_EQ(BytesOf(stat), stats);
  std::vector<Sent> expected = Listing(2);
  expected.push_back(Entry(0xA1B2));
  EXPECT_EQ(SentCalls(agent), expected);
  EXPECT_FALSE(agent.calls()[2].requestNull);
  EXPECT_EQ(agent.opens(), 3);
  EXPECT_EQ(agent.closes(), 3);
}

TEST_F(CircuitTest, EveryEntryListsAgainAndFollowsANewPortReferenceNumber) {
  ScriptList({{17, 5, 0}});
  agent.Answer(10, StatBytes(1));
  ScriptList({{16, 1, 0}, {17, 6, 0}});
  agent.Answer(10, StatBytes(2));
  CzxMgmFrameRelayCircuit circuit = Circuit(17);
  CzxMgmDLCIStat stat;

  ASSERT_EQ(circuit.GetCircuitEntry(stat).GetdwCode(), 0u);
  ASSERT_EQ(circuit.GetCircuitEntry(stat).GetdwCode(), 0u);

  EXPECT_EQ(BytesOf(stat), StatBytes(2));
  std::vector<Sent> expected = Listing(1);
  expected.push_back(Entry(5));
  for (const Sent& s : Listing(2)) expected.push_back(s);
  expected.push_back(Entry(6));
  EXPECT_EQ(SentCalls(agent), expected);
}

TEST_F(CircuitTest, FailedEntryLeavesTheRecordUntouched) {
  constexpr std::uint32_t kNotReached = 100, kNoHandle = 99;
  struct Case {
    const char* name;
    std::uint32_t listingStatus;  // of the summary read
    std::vector<CircuitRec> list;
    std::uint32_t entryStatus;  // of command 10
    Bytes entryBytes;
    std::uint32_t code;
    std::int32_t hResult;
    std::vector<std::uint32_t> commands;
  } cases[] = {
      {"dlci gone", 0, {{16, 1, 2}}, kNotReached, {}, 14, 0, {6, 6}},
      {"listing fails", 8, {}, kNotReached, {}, 8, zxmgm::MakehResult(8), {6}},
      {"no handle for command 10",
       0,
       {{17, 1, 2}},
       kNoHandle,
       {},
       1,
       zxmgm::MakehResult(1),
       {6, 6}},
      // Status 4 is taken as success only where the head of a longer answer is read.
      {"short answer to command 10",
       4,
       {{17, 1, 2}},
       4,
       StatBytes(9),
       4,
       zxmgm::MakehResult(4),
       {6, 6, 10}},
      {"agent knows no such circuit",
       0,
       {{17, 1, 2}},
       7,
       StatBytes(9),
       7,
       zxmgm::MakehResult(7),
       {6, 6, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    const Bytes answer = ListAnswer(c.list);
    if (c.listingStatus == 8) {
      agent.Status(6, 8);
    } else if (c.entryStatus == kNoHandle) {
      // The open of command 10 is refused, those of the listing are not.
      agent.Answer(6, answer).Custom(6, [&](const zxtest::Call& call, std::uint8_t* out,
                                            std::uint32_t* returned) {
        std::memcpy(out, answer.data(), std::min<std::size_t>(answer.size(), call.responseLength));
        *returned = static_cast<std::uint32_t>(answer.size());
        agent.RefuseOpen();
        return 0u;
      });
    } else {
      agent.Status(6, c.listingStatus, answer).Answer(6, answer);
    }
    if (c.entryStatus < kNoHandle) agent.Status(10, c.entryStatus, c.entryBytes);
    CzxMgmFrameRelayCircuit circuit = Circuit(17);
    CzxMgmDLCIStat stat = Untouched();
    const Bytes before = BytesOf(stat);

    CzxMgmRetVal r = circuit.GetCircuitEntry(stat);

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), c.hResult);
    EXPECT_EQ(BytesOf(stat), before);
    EXPECT_EQ(agent.commands(), c.commands);
    EXPECT_EQ(agent.closes(), agent.opens());
  }
}

TEST_F(CircuitTest, PortReferenceNumberIsSetOnlyWhenFound) {
  CzxMgmFrameRelayCircuit circuit = Circuit(99);
  ScriptList({{16, 0x1234, 0}, {17, 0x5678, 0}});
  std::uint16_t portRef = 0xEEEE;
  // Looks up the DLCI it is given, not the circuit's own.
  EXPECT_EQ(CzxMgmAccess::GetPortRefNum(circuit, 17, portRef).GetdwCode(), 0u);
  EXPECT_EQ(portRef, 0x5678);

  ScriptList({{16, 0x1234, 0}});
  portRef = 0xEEEE;
  EXPECT_EQ(CzxMgmAccess::GetPortRefNum(circuit, 17, portRef).GetdwCode(), 14u);
  EXPECT_EQ(portRef, 0xEEEE);
}

TEST_F(CircuitTest, WithoutAServiceEveryQueryAnswers22AndSendsNothing) {
  CzxMgmFrameRelayCircuit circuit;
  circuit.SetdwDlciNum(16);
  CzxMgmDLCIBriefInfo info;
  info.wDlciNum = 0xEE;
  CzxMgmDLCIStat stat = Untouched();
  const Bytes statBefore = BytesOf(stat);
  std::uint16_t portRef = 0xEEEE;

  EXPECT_EQ(circuit.GetCircuitStatus(info).GetdwCode(), 22u);
  EXPECT_EQ(circuit.GetCircuitEntry(stat).GetdwCode(), 22u);
  EXPECT_EQ(CzxMgmAccess::GetPortRefNum(circuit, 16, portRef).GetdwCode(), 22u);

  EXPECT_EQ(info.wDlciNum, 0xEE);
  EXPECT_EQ(BytesOf(stat), statBefore);
  EXPECT_EQ(portRef, 0xEEEE);
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(agent.opens() + agent.refusedOpens(), 0);
}

}  // namespace
