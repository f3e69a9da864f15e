// The frame relay service against a scripted agent: its summary, the two-phase circuit
// listing with the walk bounded by what was delivered, and circuit discovery.
#include <zxmgm/zxmgm.h>

#include <gmock/gmock.h>

#include <vector>

#include "scripted_agent.h"
#include "wire_builders.h"
#include "zxmgm_access.h"

namespace {

using Access = CzxMgmAccess;
using ::testing::ElementsAre;
using zxtest::Bytes;
using zxtest::CircuitListAnswer;
using zxtest::FrameRelaySummary;
using zxtest::PortRequest;
using zxtest::Sent;
using zxtest::SentCalls;

using BriefList = CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>;

// A comparable, printable copy of the three fields read from a list entry. The defaulted equality
// lets gMock match whole entries in order, and the stream operator makes a mismatch show numbers
// instead of raw bytes.
struct Brief {
  std::uint16_t dlci, portRef, status;
  friend bool operator==(const Brief&, const Brief&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Brief& b) {
    return os << "{" << b.dlci << ", " << b.portRef << ", " << b.status << "}";
  }
};

// Copies the entries from head to tail without sorting or merging, so a comparison on the result
// also checks order and repeated DLCIs.
std::vector<Brief> Briefs(const BriefList& list) {
  std::vector<Brief> out;
  for (const CzxMgmDLCIBriefInfo& b : list) {
    out.push_back({b.GetwDlciNum(), b.GetwPortRefNum(), b.GetwStatus()});
  }
  return out;
}

// A list that already holds an entry, to see whether the listing emptied it.
void PreFill(BriefList& list) {
  // Only the DLCI is set. The failure test later expects this entry back as {999, 0, 0}, so it
  // relies on the other two fields starting at zero.
  CzxMgmDLCIBriefInfo old;
  old.SetwDlciNum(999);
  list.AddTail(old);
}

// Sets the service to card 3, port 7 and names the two calls a listing may send. Both carry
// command 6 and the same request; they differ only in the response length, which is how the tests
// tell the summary read from the fetch.
class FrameRelayTest : public zxtest::AgentTest {
 protected:
  FrameRelayTest() {
    fr.SetdwCardNum(3);
    fr.SetdwPortNum(7);
  }
  Sent Summary() const { return {6, PortRequest(3, 7), 104}; }
  // The size is 104 bytes of summary plus 6 per circuit counted in it: one circuit gives 110,
  // three give 122.
  Sent Fetch(std::uint32_t size) const { return {6, PortRequest(3, 7), size}; }

  CzxMgmFrameRelay fr;
};

// Runs GetInfo through success, a short buffer, another failure and a refused open. The result
// code, its companion, the caller's record and the handle count are checked for each row, because
// status 4 is turned into success here but not in the other reads.
TEST_F(FrameRelayTest, GetInfoAcceptsAShortBufferAndFillsOnlyOnSuccess) {
  struct Case {
    std::uint32_t status;  // 0: plain answer; 4: the head of a longer answer
    bool refuseOpen;
    std::uint32_t code;
    bool filled;
  } cases[] = {
      {0, false, 0, true},
      {4, false, 0, true},
      {8, false, 8, false},
      {0, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " refuse " << c.refuseOpen);
    agent.ClearRecords();
    // This is also the expected content for the status 4 row. There the script answers with two
    // circuits, 104 + 12 = 116 bytes, whose first 104 must equal this summary, so the count 2 and
    // the value 0x30 have to agree in both builders.
    const Bytes summary = FrameRelaySummary(2, 0x30);
    if (c.refuseOpen) {
      agent.RefuseOpen();
    } else if (c.status == 4) {
      agent.Answer(6, CircuitListAnswer({{16, 1, 2}, {17, 3, 4}}, 0x30));
    } else {
      agent.Status(6, c.status, summary);
    }
    CzxMgmFrameRelayInfo info;
    // A marker that differs from the answer, so that a record wrongly written on failure cannot
    // pass for an untouched one. The whole record is then compared with the snapshot taken below.
    info.abySummary1[0] = 0xEE;
    const Bytes before = zxtest::BytesOf(info);

    CzxMgmRetVal r = fr.GetInfo(info);

    EXPECT_EQ(r.GetdwCode(), c.code);
    // A short-buffer answer becomes success with the companion of status 4 kept.
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.refuseOpen ? 1 : c.status));
    EXPECT_EQ(zxtest::BytesOf(info), c.filled ? summary : before);
    if (c.filled) {
      EXPECT_EQ(info.GetbyDlciCount(), 2u);
    }
    // A refused open gives no handle to send on, so no command is expected in that row.
    EXPECT_EQ(SentCalls(agent), c.refuseOpen ? std::vector<Sent>{} : std::vector<Sent>{Summary()});
    EXPECT_EQ(agent.closes(), agent.opens());
  }
}

TEST_F(FrameRelayTest, ListingEmptiesTheCallersListAndTakesTheRecordsInOrder) {
  // The same 122-byte answer serves both phases. The 104-byte summary buffer takes just its head,
  // which holds the count 3, and the fetch then has room for the whole.
  agent.Answer(6, CircuitListAnswer({{16, 1, 2}, {17, 3, 4}, {16, 5, 6}}))
      .Answer(6, CircuitListAnswer({{16, 1, 2}, {17, 3, 4}, {16, 5, 6}}));
  BriefList list;
  PreFill(list);

  CzxMgmRetVal r = fr.GetDlciStatusList(list);

  EXPECT_EQ(r.GetdwCode(), 0u);
  EXPECT_EQ(r.GethResult(), 0);
  EXPECT_THAT(Briefs(list), ElementsAre(Brief{16, 1, 2}, Brief{17, 3, 4}, Brief{16, 5, 6}));
  EXPECT_THAT(SentCalls(agent), ElementsAre(Summary(), Fetch(104 + 18)));
  // The summary and the fetch open a handle each and close it again, hence two of both.
  EXPECT_EQ(agent.opens(), 2);
  EXPECT_EQ(agent.closes(), 2);
}

TEST_F(FrameRelayTest, NoCircuitsEndsAfterTheSummary) {
  agent.Answer(6, FrameRelaySummary(0));
  BriefList list;
  PreFill(list);
  // With a count of zero the listing succeeds without a fetch, yet the old entry must be gone:
  // emptying depends on the summary's success, not on finding circuits.
  EXPECT_EQ(fr.GetDlciStatusList(list).GetdwCode(), 0u);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_THAT(SentCalls(agent), ElementsAre(Summary()));
}

TEST_F(FrameRelayTest, FullCircuitCountAsksForTheLargestBuffer) {
  agent.Answer(6, FrameRelaySummary(255)).Answer(6, FrameRelaySummary(255));
  BriefList list;
  EXPECT_EQ(fr.GetDlciStatusList(list).GetdwCode(), 0u);
  // 255 circuits give 104 + 255 * 6 = 1634 bytes. The size follows the count in the summary,
  // whatever the agent delivers afterwards.
  EXPECT_THAT(SentCalls(agent), ElementsAre(Summary(), Fetch(1634)));
  // The fetch must pass a cell for the returned length, since the walk depends on it to tell
  // delivered records from the unused rest of the buffer.
  EXPECT_TRUE(agent.calls()[1].hasReturnedCell);
  // The agent delivered 104 bytes only: no zero-filled records behind them.
  EXPECT_TRUE(list.IsEmpty());
}

// The number of records is (min(returned, buffer) - 104) / 6, rounded down, and zero below 104.
// The 103 row guards the subtraction: on unsigned lengths it would wrap to a huge count.
TEST_F(FrameRelayTest, ReturnedLengthAndBufferBoundTheWalk) {
  const Bytes three = CircuitListAnswer({{16, 1, 2}, {17, 3, 4}, {18, 5, 6}});
  struct Case {
    std::uint32_t returned;
    std::size_t records;
  } cases[] = {
      {0, 0},
      {103, 0},
      {109, 0},
      {110, 1},
      {115, 1},           // 104 + 6 + 5: the part record is ignored
      {104 + 12 + 3, 2},  // 104 + 6k + 3 gives k records
      {122, 3},
      {5000, 3},  // more than the buffer holds: the buffer bounds the walk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "returned " << c.returned);
    agent.ClearRecords();
    agent.Answer(6, three).Answer(6, three).Returned(c.returned);
    BriefList list;
    ASSERT_EQ(fr.GetDlciStatusList(list).GetdwCode(), 0u);
    const std::vector<Brief> all{{16, 1, 2}, {17, 3, 4}, {18, 5, 6}};
    EXPECT_EQ(Briefs(list), std::vector<Brief>(all.begin(), all.begin() + c.records));
    // The fetch still asks for 122 bytes in each row, because its size comes from the three
    // circuits counted in the summary and not from the returned length.
    EXPECT_THAT(SentCalls(agent), ElementsAre(Summary(), Fetch(122)));
  }
}

// Fixes the moment at which the caller's list is emptied: after the summary has succeeded and
// before the fetch. A failed summary keeps the old entry, a failed fetch leaves an empty list.
TEST_F(FrameRelayTest, FailuresLeaveTheListUntouchedBeforeTheSummaryAndEmptyAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> statuses;  // of the summary read, then of the fetch; 99: no handle
    std::uint32_t code;
    bool emptied;
  } cases[] = {
      {"summary fails", {7}, 7, false},
      {"no handle for the summary", {99}, 1, false},
      {"fetch short", {0, 4}, 4, true},  // status 4 is a failure in the fetch
      {"fetch fails", {0, 7}, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    std::vector<Sent> expected;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const std::uint32_t s = c.statuses[i];
      // 99 stands for a refused open in this table only. It adds nothing to the expected calls
      // because no command can follow.
      if (s == 99) {
        agent.RefuseOpen();
        continue;
      }
      agent.Status(6, s, CircuitListAnswer({{16, 1, 2}}));
      // One circuit is scripted, so the fetch that follows a good summary asks for 104 + 6 = 110
      // bytes.
      expected.push_back(i == 0 ? Summary() : Fetch(110));
    }
    BriefList list;
    PreFill(list);

    CzxMgmRetVal r = fr.GetDlciStatusList(list);

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.code));
    const std::vector<Brief> kept{{999, 0, 0}};
    EXPECT_EQ(Briefs(list), c.emptied ? std::vector<Brief>() : kept);
    EXPECT_EQ(SentCalls(agent), expected);
    EXPECT_EQ(agent.closes(), agent.opens());
  }
}

// Init takes its identity from the port, 4 and 2 in place of the fixture's 3 and 7, and then
// builds one circuit object per delivered record. The circuits inherit both numbers and point back
// to this service as their owner.
TEST_F(FrameRelayTest, InitDiscoversEveryDeliveredCircuitOnce) {
  CzxMgmPort port;
  port.SetdwCardNum(4);
  port.SetdwPortNum(2);
  const Bytes answer = CircuitListAnswer({{16, 1, 2}, {17, 3, 4}, {16, 5, 6}});
  agent.Answer(6, answer).Answer(6, answer);

  CzxMgmRetVal r = fr.Init(&port);

  EXPECT_EQ(r.GetdwCode(), 0u);
  EXPECT_EQ(Access::Init(fr), 1);
  EXPECT_EQ(fr.GetdwCardNum(), 4u);
  EXPECT_EQ(fr.GetdwPortNum(), 2u);
  EXPECT_EQ(fr.GetprotocolOwner(), &port);
  EXPECT_EQ(fr.GetdwProtocol(), 1u);
  const Sent summary{6, PortRequest(4, 2), 104};
  const Sent fetch{6, PortRequest(4, 2), 122};
  EXPECT_THAT(SentCalls(agent), ElementsAre(summary, fetch));
  std::vector<std::uint32_t> dlcis;
  for (const CzxMgmFrameRelayCircuit& c : fr.GetdlciList()) {
    dlcis.push_back(c.GetdwDlciNum());
    EXPECT_EQ(c.GetdwCardNum(), 4u);
    EXPECT_EQ(c.GetdwPortNum(), 2u);
    EXPECT_EQ(c.GetfrCircuitOwner(), &fr);
  }
  EXPECT_THAT(dlcis, ElementsAre(16u, 17u, 16u));  // the repeated DLCI is kept
  CzxMgmFrameRelayCircuit* found = nullptr;
  // With DLCI 16 present twice, the lookup must return the first match, the list's head, and not
  // the third entry.
  ASSERT_EQ(fr.GetDlci(16, &found).GetdwCode(), 0u);
  EXPECT_EQ(found, &fr.GetdlciList().GetHead());

  // Initialised: nothing is sent and nothing added.
  agent.ClearRecords();
  EXPECT_EQ(fr.Init(&port).GetdwCode(), 0u);
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(fr.GetdlciList().GetCount(), 3u);
}

TEST_F(FrameRelayTest, FailedInitKeepsIdentityAndCanBeRepeated) {
  CzxMgmPort port;
  port.SetdwCardNum(4);
  port.SetdwPortNum(2);
  // The summary promises one circuit and the fetch then fails, so Init stops between learning the
  // count and adding a circuit.
  agent.Answer(6, FrameRelaySummary(1)).Status(6, 7);

  CzxMgmRetVal r = fr.Init(&port);

  EXPECT_EQ(r.GetdwCode(), 7u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(7));
  EXPECT_EQ(Access::Init(fr), 0);
  EXPECT_TRUE(fr.GetdlciList().IsEmpty());
  // The numbers and the owner are set before the listing and are not rolled back when it fails;
  // the flag stays 0, which is what lets the next Init run again.
  EXPECT_EQ(fr.GetdwCardNum(), 4u);
  EXPECT_EQ(fr.GetprotocolOwner(), &port);

  agent.Answer(6, FrameRelaySummary(0));
  EXPECT_EQ(fr.Init(&port).GetdwCode(), 0u);
  EXPECT_EQ(Access::Init(fr), 1);
  EXPECT_TRUE(fr.GetdlciList().IsEmpty());
  // Two calls from the failed attempt and one from the repeat, whose count of zero needs no fetch.
  EXPECT_EQ(agent.calls().size(), 3u);
}

}  // namespace
