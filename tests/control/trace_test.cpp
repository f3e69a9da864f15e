// Traces against a scripted agent: start and stop send the caller's record once with the node's
// numbers in front; the list is counted, fetched, bounded by what the agent wrote, and each name
// is read through its reference into an element of its own.
#include <zxmgm/zxmgm.h>

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "scripted_agent.h"
#include "wire_builders.h"

namespace {

using ::testing::ElementsAre;
using zxtest::Bytes;
using zxtest::Le;
using zxtest::Sent;
using zxtest::SentCalls;
using zxtest::U32Bytes;

using TraceList = CList<CzxMgmTraceSpec, CzxMgmTraceSpec&>;

// A trace as the agent lists it.
struct Rec {
  std::uint32_t card = 0, port = 0, nameRef = 0;
  std::uint32_t params[7] = {};
};
Bytes RecordBytes(const Rec& r) {
  Le b;
  b.U32(r.card).U32(r.port).U32(r.nameRef);
  for (std::uint32_t p : r.params) b.U32(p);
  return b;
}
Bytes ListAnswer(std::uint32_t head, const std::vector<Rec>& records) {
  Le b;
  b.U32(head);
  for (const Rec& r : records) b.Append(RecordBytes(r));
  return b;
}

// What an element holds, name as text.
struct Elem {
  std::uint32_t card, port;
  std::u16string name;
  std::uint32_t p1, p7;
  friend bool operator==(const Elem&, const Elem&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Elem& e) {
    return os << "{" << e.card << ", " << e.port << ", " << e.name.size() << " units, " << e.p1
              << ", " << e.p7 << "}";
  }
};
std::vector<Elem> Elems(const TraceList& list) {
  std::vector<Elem> out;
  for (const CzxMgmTraceSpec& t : list) {
    out.push_back({t.dwCardNum, t.dwPortNum, t.GetlpszName(), t.dwParam1, t.dwParam7});
  }
  return out;
}

constexpr std::uint32_t kNoHandle = 99;

class TraceTest : public zxtest::AgentTest {
 protected:
  static Sent Count() { return {15, {}, 4}; }
  static Sent Fetch(std::uint32_t n) { return {15, {}, 4 + 40 * n}; }
};

// --- Start and stop ------------------------------------------------------------------------

template <class Spec>
Spec CallersRequest() {
  Spec spec;
  spec.dwCardNum = 0xEEEEEEEE;
  spec.dwPortNum = 0xDDDDDDDD;
  spec.dwNameRef = 0xCAFE0001;  // as the caller set it, whatever it names
  spec.dwParam1 = 11;
  spec.dwParam2 = 12;
  spec.dwParam3 = 13;
  spec.dwParam4 = 14;
  spec.dwParam5 = 15;
  spec.dwParam6 = 16;
  spec.dwParam7 = 17;
  return spec;
}

TEST_F(TraceTest, StartAndStopWriteTheNodesNumbersAndSendTheRestAsItStands) {
  enum class Node { kPort, kFrameRelay, kDefaultPort, kDefaultFrameRelay };
  struct Case {
    const char* name;
    Node node;
    bool add;
    std::uint32_t status;  // kNoHandle: the open is refused
    std::uint32_t card, port, command, code;
  } cases[] = {
      {"port add", Node::kPort, true, 0, 4, 2, 13, 0},
      {"port remove", Node::kPort, false, 0, 4, 2, 14, 0},
      {"frame relay add", Node::kFrameRelay, true, 0, 6, 1, 13, 0},
      {"frame relay remove", Node::kFrameRelay, false, 0, 6, 1, 14, 0},
      {"never initialised port", Node::kDefaultPort, true, 0, 0, 0, 13, 0},
      {"never initialised frame relay", Node::kDefaultFrameRelay, false, 0, 0, 0, 14, 0},
      // A busy answer is the plain sender's: returned after one send, not repeated.
      {"busy port add", Node::kPort, true, 12, 4, 2, 13, 12},
      {"busy frame relay remove", Node::kFrameRelay, false, 12, 6, 1, 14, 12},
      {"no such trace", Node::kPort, false, 9, 4, 2, 14, 9},
      {"no handle", Node::kPort, true, kNoHandle, 4, 2, 13, 1},
      {"no handle, frame relay", Node::kFrameRelay, false, kNoHandle, 6, 1, 14, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    if (c.status == kNoHandle) {
      agent.RefuseOpen();
    } else {
      agent.Status(c.command, c.status);
    }

    CzxMgmRetVal r;
    Bytes sentRecord;
    if (c.node == Node::kPort || c.node == Node::kDefaultPort) {
      CzxMgmPort port;
      if (c.node == Node::kPort) {
        port.SetdwCardNum(4);
        port.SetdwPortNum(2);
      }
      CzxMgmTrSpecPort spec = CallersRequest<CzxMgmTrSpecPort>();
      r = c.add ? port.AddTrace(spec) : port.RemoveTrace(spec);
      sentRecord = zxtest::BytesOf(static_cast<const CzxMgmTraceRecord&>(spec));
    } else {
      CzxMgmFrameRelay fr;
      if (c.node == Node::kFrameRelay) {
        fr.SetdwCardNum(6);
        fr.SetdwPortNum(1);
      }
      CzxMgmTrSpecFrameR spec = CallersRequest<CzxMgmTrSpecFrameR>();
      r = c.add ? fr.AddTrace(spec) : fr.RemoveTrace(spec);
      sentRecord = zxtest::BytesOf(static_cast<const CzxMgmTraceRecord&>(spec));
    }

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.code));
    const Bytes expected = Le().U32s({c.card, c.port, 0xCAFE0001, 11, 12, 13, 14, 15, 16, 17});
    // The request object holds the node's numbers whatever the outcome.
    EXPECT_EQ(sentRecord, expected);
    if (c.status == kNoHandle) {
      EXPECT_TRUE(agent.calls().empty());
      EXPECT_EQ(agent.closes(), 0);
    } else {
      EXPECT_EQ(SentCalls(agent), (std::vector<Sent>{{c.command, expected, 0}}));
      EXPECT_TRUE(agent.calls()[0].responseNull);
      EXPECT_EQ(agent.opens(), 1);
      EXPECT_EQ(agent.closes(), 1);
    }
    EXPECT_EQ(agent.waits(), 0);
  }
}

// --- Counting --------------------------------------------------------------------------------

TEST_F(TraceTest, CountIsWrittenByTheAgentIntoTheCallersVariable) {
  struct Case {
    const char* name;
    std::uint32_t status;
    Bytes answer;
    std::uint32_t code;
    std::int32_t hResult;
    std::uint32_t count;  // the caller's variable afterwards
  } cases[] = {
      {"exact answer", 0, U32Bytes({3}), 0, 0, 3},
      // Only the head of the list fits: status 4 is success, its companion value kept.
      {"head of a longer answer", 4, ListAnswer(2, {Rec{}, Rec{}}), 0, zxmgm::MakehResult(4), 2},
      {"agent fails", 11, {}, 11, zxmgm::MakehResult(11), 0xEEEE},
      {"no handle", kNoHandle, {}, 1, zxmgm::MakehResult(1), 0xEEEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    if (c.status == kNoHandle) {
      agent.RefuseOpen();
    } else {
      agent.Status(15, c.status, c.answer);
    }
    CzxMgmServer server;
    std::uint32_t count = 0xEEEE;

    CzxMgmRetVal r = server.GetTraceNumber(count);

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), c.hResult);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(SentCalls(agent),
              c.status == kNoHandle ? std::vector<Sent>{} : std::vector<Sent>{Count()});
  }
}

// --- Listing ---------------------------------------------------------------------------------

TEST_F(TraceTest, ListAppendsOneElementPerTraceWithItsNameReadByReference) {
  const std::u16string longName(300, u'x');  // longer than a first read holds
  // Exactly a first read's length (its last unit is where the terminator would go), in units
  // above 0xFF, which a byte-wide copy would cut.
  const std::u16string firstReadLong = std::u16string(63, u'\u0416') + u'\uFFFD';
  const std::uint32_t alpha = agent.AddName(u"alpha");
  const std::uint32_t longRef = agent.AddName(longName + u"end");
  const std::uint32_t firstReadRef = agent.AddName(firstReadLong);
  const std::uint32_t unknown = 0x7777;  // no name the agent knows
  const std::vector<Rec> records{
      {1, 2, alpha, {101, 0, 0, 0, 0, 0, 107}},
      {3, 4, 0, {201, 0, 0, 0, 0, 0, 207}},
      {5, 6, unknown, {301, 0, 0, 0, 0, 0, 307}},
      {7, 8, longRef, {401, 402, 403, 404, 405, 406, 407}},
      {9, 10, alpha, {}},
      {11, 12, firstReadRef, {501, 0, 0, 0, 0, 506, 507}},
  };
  agent.Answer(15, U32Bytes({6})).Answer(15, ListAnswer(6, records));
  CzxMgmServer server;
  TraceList list;
  CzxMgmTraceSpec existing;
  existing.dwCardNum = 42;
  existing.SetstrName(u"kept");
  list.AddTail(existing);

  CzxMgmRetVal r = server.GetTraceList(list);

  EXPECT_EQ(r.GetdwCode(), 0u);
  EXPECT_THAT(Elems(list),
              ElementsAre(Elem{42, 0, u"kept", 0, 0}, Elem{1, 2, u"alpha", 101, 107},
                          Elem{3, 4, u"", 201, 207}, Elem{5, 6, u"", 301, 307},
                          Elem{7, 8, longName + u"end", 401, 407}, Elem{9, 10, u"alpha", 0, 0},
                          Elem{11, 12, firstReadLong, 501, 507}));
  EXPECT_THAT(SentCalls(agent), ElementsAre(Count(), Fetch(6)));
  EXPECT_EQ(agent.closes(), 2);

  // Each element owns its text and names it by the reference the agent gives that text.
  std::vector<const CzxMgmTraceSpec*> elements;
  for (const CzxMgmTraceSpec& t : list) elements.push_back(&t);
  EXPECT_EQ(elements[1]->dwNameRef, alpha);
  EXPECT_EQ(elements[2]->dwNameRef, 0u);
  EXPECT_EQ(elements[3]->dwNameRef, 0u);  // an unknown reference reads as the empty name
  EXPECT_EQ(elements[4]->dwNameRef, longRef);
  EXPECT_EQ(elements[4]->dwParam4, 404u);
  EXPECT_EQ(elements[4]->dwParam6, 406u);
  EXPECT_EQ(elements[6]->dwParam6, 506u);
  EXPECT_EQ(elements[6]->dwNameRef, firstReadRef);
  EXPECT_NE(elements[1]->GetlpszName(), elements[5]->GetlpszName());
  for (const CzxMgmTraceSpec* t : elements) ASSERT_NE(t->GetlpszName(), nullptr);
  // One read per named record, a second for the two that fill the first; reference 0 needs none.
  EXPECT_EQ(agent.nameTextCalls(), 7);
}

TEST_F(TraceTest, ElementNamesOutliveTheCallAndItsBuffers) {
  const std::u16string name(100, u'n');
  const std::uint32_t ref = agent.AddName(name);
  agent.Answer(15, U32Bytes({2})).Answer(15, ListAnswer(2, {{1, 1, ref, {}}, {2, 2, ref, {}}}));
  TraceList list;
  {
    CzxMgmServer server;
    ASSERT_EQ(server.GetTraceList(list).GetdwCode(), 0u);
  }
  // Read after everything of the call is gone (the sanitizer build sees a dangling pointer).
  std::vector<std::u16string> names;
  for (const CzxMgmTraceSpec& t : list) names.emplace_back(t.GetlpszName());
  EXPECT_THAT(names, ElementsAre(name, name));
}

TEST_F(TraceTest, ListTakesOnlyTheRecordsTheAgentWrote) {
  struct Case {
    const char* name;
    std::uint32_t count;  // of the count phase
    std::uint32_t head;   // of the fetched answer
    std::size_t written;  // records in the fetched answer
    std::size_t appended;
  } cases[] = {
      {"as counted", 3, 3, 3, 3},
      {"shrunk between the phases", 3, 1, 1, 1},
      {"shrunk to none", 2, 0, 0, 0},
      {"head larger than the count", 2, 9, 2, 2},
      {"no traces, on a server never initialised", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    std::vector<Rec> records;
    for (std::uint32_t i = 0; i < c.written; ++i) records.push_back({i + 1, i + 1, 0, {i + 1}});
    agent.Answer(15, U32Bytes({c.count})).Answer(15, ListAnswer(c.head, records));
    CzxMgmServer server;
    TraceList list;

    EXPECT_EQ(server.GetTraceList(list).GetdwCode(), 0u);

    ASSERT_EQ(list.GetCount(), c.appended);
    std::uint32_t i = 1;
    for (const CzxMgmTraceSpec& t : list) {
      EXPECT_EQ(t.dwCardNum, i);
      EXPECT_EQ(t.dwParam1, i);
      ++i;
    }
    EXPECT_THAT(SentCalls(agent), ElementsAre(Count(), Fetch(c.count)));
  }
}

TEST_F(TraceTest, ThousandTracesComeInOneFetch) {
  std::vector<Rec> records;
  for (std::uint32_t i = 0; i < 1000; ++i) records.push_back({i, i, 0, {i}});
  agent.Answer(15, U32Bytes({1000})).Answer(15, ListAnswer(1000, records));
  CzxMgmServer server;
  TraceList list;
  EXPECT_EQ(server.GetTraceList(list).GetdwCode(), 0u);
  EXPECT_EQ(list.GetCount(), 1000u);
  EXPECT_EQ(list.GetTail().dwParam1, 999u);
  EXPECT_THAT(SentCalls(agent), ElementsAre(Count(), Sent{15, {}, 40004}));
}

TEST_F(TraceTest, FailedListLeavesTheListAsItWas) {
  struct Case {
    const char* name;
    std::uint32_t countStatus;  // kNoHandle: the open is refused
    std::uint32_t count;
    std::uint32_t fetchStatus;  // kNoHandle: refused; 100: no fetch expected
    std::uint32_t code;
  } cases[] = {
      {"count fails", 11, 1, 100, 11},
      {"no handle for the count", kNoHandle, 1, 100, 1},
      // n × 40 + 4 does not fit 32 bits: no buffer, no fetch.
      {"count that wraps", 0, 107374183, 100, 27},
      {"largest count", 0, 0xFFFFFFFF, 100, 27},
      {"grown between the phases", 0, 1, 4, 4},  // status 4 fails in the fetch
      {"fetch fails", 0, 1, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    std::vector<Sent> expected;
    if (c.countStatus == kNoHandle) {
      agent.RefuseOpen();
    } else {
      agent.Status(15, c.countStatus, U32Bytes({c.count}));
      expected.push_back(Count());
    }
    if (c.fetchStatus < 100) {
      agent.Status(15, c.fetchStatus, ListAnswer(1, {{1, 1, 0, {}}}));
      expected.push_back(Fetch(c.count));
    }
    CzxMgmServer server;
    TraceList list;
    CzxMgmTraceSpec existing;
    existing.dwCardNum = 42;
    list.AddTail(existing);

    CzxMgmRetVal r = server.GetTraceList(list);

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.code));
    EXPECT_THAT(Elems(list), ElementsAre(Elem{42, 0, u"", 0, 0}));
    EXPECT_EQ(SentCalls(agent), expected);
    EXPECT_EQ(agent.closes(), agent.opens());
  }
}

// An agent that claims every name is longer than any buffer can hold.
class EndlessNameAgent : public zxtest::ScriptedAgent {
 public:
  std::uint32_t NameText(std::uint32_t, char16_t* buffer, std::uint32_t capacity) override {
    if (capacity > 0) buffer[0] = 0;
    return 0xFFFFFFFF;
  }
};

TEST_F(TraceTest, ANameThatCannotBeHeldFailsTheListWithoutAppending) {
  EndlessNameAgent endless;  // installed over the fixture's agent while it lives
  const std::uint32_t ref = endless.AddName(u"a");
  endless.Answer(15, U32Bytes({2})).Answer(15, ListAnswer(2, {{1, 1, 0, {}}, {2, 2, ref, {}}}));
  CzxMgmServer server;
  TraceList list;

  CzxMgmRetVal r = server.GetTraceList(list);

  EXPECT_EQ(r.GetdwCode(), 27u);
  EXPECT_TRUE(list.IsEmpty());  // not even the first, readable trace
  EXPECT_THAT(SentCalls(endless), ElementsAre(Count(), Fetch(2)));
  EXPECT_EQ(endless.problems(), std::vector<std::string>{});
}

}  // namespace
