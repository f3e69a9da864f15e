// Discovery of the tree from a scripted agent: the server's card listing, the card's summary
// and port listing, and whole trees with every command checked in order.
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
using zxtest::CardAnswer;
using zxtest::CardListAnswer;
using zxtest::CardRec;
using zxtest::CardRequest;
using zxtest::PortRec;
using zxtest::PortRecord;
using zxtest::PortRequest;
using zxtest::Sent;
using zxtest::SentCalls;
using zxtest::U32Bytes;

using CardInfoList = CList<CzxMgmCardInfo, CzxMgmCardInfo&>;
using PortInfoList = CList<CzxMgmPortInfo, CzxMgmPortInfo&>;

CzxMgmCardInfo CardInfo(std::uint32_t num, std::uint32_t info1, std::uint32_t ports,
                        std::uint32_t info3) {
  CzxMgmCardInfo info;
  info.dwCardNum = num;
  info.dwInfo1 = info1;
  info.dwPortCount = ports;
  info.dwInfo3 = info3;
  return info;
}

std::vector<std::vector<std::uint32_t>> Cards(const CardInfoList& list) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const CzxMgmCardInfo& c : list) {
    out.push_back({c.dwCardNum, c.dwInfo1, c.dwPortCount, c.dwInfo3});
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> Ports(const PortInfoList& list) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const CzxMgmPortInfo& p : list) {
    out.push_back({p.dwPortNum, p.dwInfo1, p.dwProtocol, p.dwInfo3, p.dwInfo4, p.dwInfo5});
  }
  return out;
}

std::vector<std::uint32_t> CardNums(CzxMgmServer& server) {
  std::vector<std::uint32_t> out;
  for (const CzxMgmCard& c : server.GetcardList()) out.push_back(c.GetdwCardNum());
  return out;
}

std::vector<std::uint32_t> PortNums(const CzxMgmCard& card) {
  std::vector<std::uint32_t> out;
  for (const CzxMgmPort& p : card.GetportList()) out.push_back(p.GetdwPortNum());
  return out;
}

class DiscoveryTest : public zxtest::AgentTest {
 protected:
  // The two reads of a card's port listing: the card record alone, then the whole answer.
  void ScriptCard(std::uint32_t card, std::initializer_list<PortRec> ports) {
    const Bytes answer = CardAnswer({card, 0, 0, 0}, ports);
    agent.Answer(2, answer).Answer(2, answer);
    sent.push_back({2, CardRequest(card), 16});
    sent.push_back({2, CardRequest(card), static_cast<std::uint32_t>(16 + 24 * ports.size())});
  }
  // A port's Init: the dialer read and the summary read.
  void ScriptPort(std::uint32_t card, const PortRec& summary) {
    agent.Answer(12, U32Bytes({1, 2})).Answer(3, PortRecord(summary));
    sent.push_back({12, PortRequest(card, summary.num), 8});
    sent.push_back({3, PortRequest(card, summary.num), 24});
  }
  void ScriptCardList(std::initializer_list<CardRec> cards) {
    // The count phase reads the head of the whole answer: status 4, accepted.
    agent.Answer(1, CardListAnswer(cards)).Answer(1, CardListAnswer(cards));
    sent.push_back({1, {}, 4});
    sent.push_back({1, {}, static_cast<std::uint32_t>(4 + 16 * cards.size())});
  }

  std::vector<Sent> sent;  // what the script expects the library to send, in order
};

TEST_F(DiscoveryTest, ServerInitDiscoversTheWholeTreeWithEveryCommandInOrder) {
  ScriptCardList({{10, 0x100, 2, 0x300}, {20, 0x200, 2, 0x400}});
  ScriptCard(10, {{1, 1, 0}, {2, 1, 1}});
  ScriptPort(10, {1, 5, 0});
  ScriptPort(10, {2, 5, 1});
  const Bytes circuits = zxtest::CircuitListAnswer({{16, 100, 1}, {17, 101, 1}, {16, 102, 1}});
  agent.Answer(6, circuits).Answer(6, circuits);
  sent.push_back({6, PortRequest(10, 2), 104});
  sent.push_back({6, PortRequest(10, 2), 104 + 18});
  ScriptCard(20, {{3, 1, 200}, {4, 1, 9}});
  ScriptPort(20, {3, 5, 200});
  ScriptPort(20, {4, 5, 9});  // unsupported: the port stays, uninitialised

  CzxMgmServer server;
  CzxMgmRetVal r = server.Init();

  EXPECT_EQ(r.GetdwCode(), 0u);
  EXPECT_EQ(r.GethResult(), 0);
  EXPECT_EQ(Access::Init(server), 1);
  EXPECT_EQ(SentCalls(agent), sent);
  EXPECT_EQ(agent.opens(), static_cast<int>(sent.size()));  // one open and close per command
  EXPECT_EQ(agent.closes(), agent.opens());

  ASSERT_THAT(CardNums(server), ElementsAre(10u, 20u));
  std::vector<const CzxMgmPort*> ports;
  for (const CzxMgmCard& card : server.GetcardList()) {
    EXPECT_EQ(Access::Init(card), 1);
    EXPECT_EQ(card.GetcardOwner(), &server);
    for (const CzxMgmPort& port : card.GetportList()) {
      EXPECT_EQ(port.GetportOwner(), &card);  // the list element, not a copy
      EXPECT_EQ(port.GetdwCardNum(), card.GetdwCardNum());
      EXPECT_EQ(port.Getdialer().GetdialerOwner(), &port);
      ports.push_back(&port);
    }
  }
  EXPECT_THAT(PortNums(server.GetcardList().GetHead()), ElementsAre(1u, 2u));
  EXPECT_THAT(PortNums(server.GetcardList().GetTail()), ElementsAre(3u, 4u));
  ASSERT_EQ(ports.size(), 4u);

  struct Expect {
    int init;
    bool frameRelay;
    std::uint32_t protocol;
  } expected[] = {{1, false, 0}, {1, true, 1}, {1, false, 200}, {0, false, 0}};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "port " << ports[i]->GetdwPortNum());
    EXPECT_EQ(Access::Init(*ports[i]), expected[i].init);
    CzxMgmProtocol* service = ports[i]->GetsmartProtocolRef().Get();
    if (!expected[i].init) {
      EXPECT_EQ(service, nullptr);
      continue;
    }
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->GetdwProtocol(), expected[i].protocol);
    EXPECT_EQ(dynamic_cast<CzxMgmFrameRelay*>(service) != nullptr, expected[i].frameRelay);
  }

  auto* fr = dynamic_cast<CzxMgmFrameRelay*>(ports[1]->GetsmartProtocolRef().Get());
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(Access::Init(*fr), 1);
  EXPECT_EQ(fr->GetprotocolOwner(), ports[1]);
  EXPECT_EQ(fr->GetdwCardNum(), 10u);
  EXPECT_EQ(fr->GetdwPortNum(), 2u);
  std::vector<std::uint32_t> dlcis;
  for (const CzxMgmFrameRelayCircuit& c : fr->GetdlciList()) {
    dlcis.push_back(c.GetdwDlciNum());
    EXPECT_EQ(c.GetfrCircuitOwner(), fr);
    EXPECT_EQ(c.GetdwCardNum(), 10u);
    EXPECT_EQ(c.GetdwPortNum(), 2u);
  }
  EXPECT_THAT(dlcis, ElementsAre(16u, 17u, 16u));

  // Initialised: nothing is sent.
  agent.ClearRecords();
  EXPECT_EQ(server.Init().GetdwCode(), 0u);
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(server.GetcardList().GetCount(), 2u);
}

TEST_F(DiscoveryTest, ACardThatCannotListItsPortsStopsTheServerButKeepsWhatWasAppended) {
  ScriptCardList({{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}});
  ScriptCard(1, {});
  agent.Status(2, 5);
  sent.push_back({2, CardRequest(2), 16});

  CzxMgmServer server;
  CzxMgmRetVal r = server.Init();

  EXPECT_EQ(r.GetdwCode(), 5u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(5));
  EXPECT_EQ(Access::Init(server), 0);
  EXPECT_EQ(SentCalls(agent), sent);
  ASSERT_THAT(CardNums(server), ElementsAre(1u, 2u));  // no third card
  EXPECT_EQ(Access::Init(server.GetcardList().GetHead()), 1);
  const CzxMgmCard& failed = server.GetcardList().GetTail();
  EXPECT_EQ(Access::Init(failed), 0);
  EXPECT_EQ(failed.GetcardOwner(), &server);
  EXPECT_TRUE(failed.GetportList().IsEmpty());
  CzxMgmCard* card = nullptr;
  EXPECT_EQ(server.GetCard(1, &card).GetdwCode(), 17u);

  // A second Init lists the cards again and appends them after those already there.
  ScriptCardList({{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}});
  ScriptCard(1, {});
  ScriptCard(2, {});
  ScriptCard(3, {});
  EXPECT_EQ(server.Init().GetdwCode(), 0u);
  EXPECT_EQ(Access::Init(server), 1);
  EXPECT_THAT(CardNums(server), ElementsAre(1u, 2u, 1u, 2u, 3u));
  EXPECT_EQ(SentCalls(agent), sent);
}

TEST_F(DiscoveryTest, ListsThatShrinkBetweenThePhasesGiveNoGhosts) {
  // Two cards counted, one listed; its three ports counted, one listed.
  agent.Answer(1, U32Bytes({2})).Answer(1, CardListAnswer({{7, 0, 3, 0}}));
  agent.Answer(2, CardAnswer({7, 0, 0, 0}, {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}}))
      .Answer(2, CardAnswer({7, 0, 0, 0}, {{2, 1, 0}}));
  ScriptPort(7, {2, 1, 0});

  CzxMgmServer server;
  ASSERT_EQ(server.Init().GetdwCode(), 0u);

  ASSERT_THAT(CardNums(server), ElementsAre(7u));
  EXPECT_THAT(PortNums(server.GetcardList().GetHead()), ElementsAre(2u));
  ASSERT_EQ(agent.calls().size(), 6u);
  EXPECT_EQ(agent.calls()[1].responseLength, 4u + 2 * 16);
  EXPECT_EQ(agent.calls()[3].responseLength, 16u + 3 * 24);
}

TEST_F(DiscoveryTest, ServerAnswersNoRouter) {
  CzxMgmServer server;
  auto* const sentinel = reinterpret_cast<CzxMgmRouter*>(0x9);
  CzxMgmRouter* router = sentinel;
  CzxMgmRetVal r = server.GetRouter(&router);
  EXPECT_EQ(r.GetdwCode(), 28u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(28));
  EXPECT_EQ(router, sentinel);
  EXPECT_EQ(agent.opens() + agent.refusedOpens(), 0);
}

// The server's card listing.

class CardListTest : public zxtest::AgentTest {
 protected:
  CardListTest() { list.AddTail(old); }
  std::vector<std::vector<std::uint32_t>> Kept() const { return {{99, 98, 97, 96}}; }

  CzxMgmServer server;
  CzxMgmCardInfo old = CardInfo(99, 98, 97, 96);
  CardInfoList list;
};

TEST_F(CardListTest, AppendsAfterTheCallersEntries) {
  agent.Answer(1, U32Bytes({2})).Answer(1, CardListAnswer({{1, 2, 3, 4}, {5, 6, 7, 8}}));
  EXPECT_EQ(server.GetCardInfoList(list).GetdwCode(), 0u);
  EXPECT_THAT(Cards(list),
              ElementsAre(Kept()[0], ElementsAre(1u, 2u, 3u, 4u), ElementsAre(5u, 6u, 7u, 8u)));
  EXPECT_THAT(SentCalls(agent), ElementsAre(Sent{1, {}, 4}, Sent{1, {}, 36}));
  EXPECT_EQ(Access::Init(server), 0);  // the listing changes nothing of the server
}

TEST_F(CardListTest, ACountOfZeroStillFetchesWithAFourByteBuffer) {
  agent.Answer(1, U32Bytes({0})).Answer(1, U32Bytes({0}));
  EXPECT_EQ(server.GetCardInfoList(list).GetdwCode(), 0u);
  EXPECT_EQ(Cards(list), Kept());
  EXPECT_THAT(SentCalls(agent), ElementsAre(Sent{1, {}, 4}, Sent{1, {}, 4}));
}

TEST_F(CardListTest, ManyCardsInOneFetch) {
  Bytes answer = U32Bytes({3000});
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const Bytes rec = zxtest::CardRecord({i + 1, 0, 0, 0});
    answer.insert(answer.end(), rec.begin(), rec.end());
  }
  agent.Answer(1, U32Bytes({3000})).Answer(1, answer);
  EXPECT_EQ(server.GetCardInfoList(list).GetdwCode(), 0u);
  ASSERT_EQ(list.GetCount(), 3001u);
  EXPECT_EQ(list.GetTail().dwCardNum, 3000u);
  EXPECT_THAT(SentCalls(agent), ElementsAre(Sent{1, {}, 4}, Sent{1, {}, 48004}));
}

TEST_F(CardListTest, FailuresLeaveTheListUntouched) {
  struct Case {
    const char* name;
    std::uint32_t count;  // 0: the count phase fails with status 5
    std::uint32_t fetchStatus;
    std::uint32_t code;
    std::size_t calls;
  } cases[] = {
      {"count fails", 0, 0, 5, 1},
      {"fetch short", 2, 4, 4, 2},  // status 4 is a failure in the fetch
      {"fetch fails", 2, 5, 5, 2},
      // Sizes that do not fit 32 bits: no buffer, no fetch.
      {"count wraps to 4", 0x10000000, 0, 27, 1},
      {"count wraps to 244", 0x1000000F, 0, 27, 1},
      {"largest count", 0xFFFFFFFF, 0, 27, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    if (c.count == 0) {
      agent.Status(1, 5);
    } else {
      agent.Answer(1, U32Bytes({c.count}));
    }
    if (c.calls == 2) agent.Status(1, c.fetchStatus, CardListAnswer({{1, 2, 3, 4}, {5, 6, 7, 8}}));

    CzxMgmRetVal r = server.GetCardInfoList(list);

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.code));
    EXPECT_EQ(Cards(list), Kept());
    EXPECT_EQ(agent.calls().size(), c.calls);
    EXPECT_EQ(agent.closes(), agent.opens());
  }
  agent.ClearRecords();
  agent.RefuseOpen();
  EXPECT_EQ(server.GetCardInfoList(list).GetdwCode(), 1u);
  EXPECT_EQ(Cards(list), Kept());
}

TEST_F(CardListTest, TheWalkTakesOnlyTheRecordsBothPhasesAgreeOn) {
  struct Case {
    std::uint32_t count;
    std::uint32_t header;  // of the fetched answer
    std::size_t records;   // delivered behind the header
    std::size_t taken;
  } cases[] = {
      {3, 1, 1, 1},  // a card went between the phases: the zeroed rest is not read
      {3, 0, 0, 0},
      {1, 5, 1, 1},  // a header above the count does not reach past the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " counted, " << c.header << " in the header");
    agent.ClearRecords();
    Bytes answer = U32Bytes({c.header});
    for (std::uint32_t i = 0; i < c.records; ++i) {
      const Bytes rec = zxtest::CardRecord({i + 1, 1, 1, 1});
      answer.insert(answer.end(), rec.begin(), rec.end());
    }
    agent.Answer(1, U32Bytes({c.count})).Answer(1, answer);
    CardInfoList fresh;
    ASSERT_EQ(server.GetCardInfoList(fresh).GetdwCode(), 0u);
    EXPECT_EQ(fresh.GetCount(), c.taken);
    for (const CzxMgmCardInfo& info : fresh) EXPECT_NE(info.dwCardNum, 0u);
    EXPECT_EQ(agent.calls()[1].responseLength, 4 + 16 * c.count);
  }
}

// The card's summary and port listing.

class CardTest : public zxtest::AgentTest {
 protected:
  CardTest() {
    card.SetdwCardNum(8);
    CzxMgmPortInfo old;
    old.dwPortNum = 99;
    list.AddTail(old);
  }
  std::vector<std::vector<std::uint32_t>> Kept() const { return {{99, 0, 200, 0, 10, 0}}; }

  CzxMgmCard card;
  PortInfoList list;
};

TEST_F(CardTest, GetInfoAcceptsAShortBufferAndFillsOnlyOnSuccess) {
  const Bytes twoPorts = CardAnswer({8, 0x11, 0, 0x33}, {{1}, {2}});
  struct Case {
    const char* name;
    std::uint32_t status;  // 0: the exact card record; 4: a longer answer; 99: no handle
    std::uint32_t code;
    bool filled;
  } cases[] = {
      {"exact", 0, 0, true},
      {"longer answer", 4, 0, true},
      {"fails", 6, 6, false},
      {"no handle", 99, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    if (c.status == 99) {
      agent.RefuseOpen();
    } else if (c.status == 4) {
      agent.Answer(2, twoPorts);
    } else {
      agent.Status(2, c.status, zxtest::CardRecord({8, 0x11, 2, 0x33}));
    }
    CzxMgmCardInfo info = CardInfo(1, 2, 3, 4);

    CzxMgmRetVal r = card.GetInfo(info);

    EXPECT_EQ(r.GetdwCode(), c.code);
    // The short-buffer answer keeps the companion of status 4.
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.status == 99 ? 1 : c.status));
    CardInfoList one;
    one.AddTail(info);
    const std::vector<std::uint32_t> filled{8, 0x11, 2, 0x33};
    const std::vector<std::uint32_t> untouched{1, 2, 3, 4};
    EXPECT_EQ(Cards(one)[0], c.filled ? filled : untouched);
    const std::vector<Sent> one16{{2, CardRequest(8), 16}};
    EXPECT_EQ(SentCalls(agent), c.status == 99 ? std::vector<Sent>() : one16);
  }
}

TEST_F(CardTest, PortListingAppendsWordsZeroToFourAndLeavesWord5Unread) {
  const Bytes answer =
      CardAnswer({8, 0, 0, 0}, {{5, 51, 1, 53, 54, 0xDEAD}, {6, 61, 0, 63, 64, 65}});
  agent.Answer(2, answer).Answer(2, answer);

  EXPECT_EQ(card.GetPortInfoList(list).GetdwCode(), 0u);

  EXPECT_THAT(Ports(list), ElementsAre(Kept()[0], ElementsAre(5u, 51u, 1u, 53u, 54u, 0u),
                                       ElementsAre(6u, 61u, 0u, 63u, 64u, 0u)));
  EXPECT_THAT(SentCalls(agent),
              ElementsAre(Sent{2, CardRequest(8), 16}, Sent{2, CardRequest(8), 64}));
  EXPECT_EQ(Access::Init(card), 0);
}

TEST_F(CardTest, NoPortsStillSendsTheSecondRead) {
  agent.Answer(2, CardAnswer({8, 0, 0, 0}, {})).Answer(2, CardAnswer({8, 0, 0, 0}, {}));
  EXPECT_EQ(card.GetPortInfoList(list).GetdwCode(), 0u);
  EXPECT_EQ(Ports(list), Kept());
  EXPECT_THAT(SentCalls(agent),
              ElementsAre(Sent{2, CardRequest(8), 16}, Sent{2, CardRequest(8), 16}));
}

TEST_F(CardTest, PortListingFailuresLeaveTheListUntouched) {
  struct Case {
    const char* name;
    std::uint32_t portCount;  // 0: the first read fails with status 6
    std::uint32_t secondStatus;
    std::uint32_t code;
    std::size_t calls;
  } cases[] = {
      {"first read fails", 0, 0, 6, 1},
      {"second read short", 2, 4, 4, 2},  // status 4 is a failure in the second read
      {"second read fails", 2, 7, 7, 2},
      // Sizes that do not fit 32 bits: no buffer, no second read.
      {"count wraps to 0", 0x0AAAAAAA, 0, 27, 1},
      {"count wraps to 24", 0x0AAAAAAB, 0, 27, 1},
      {"largest count", 0xFFFFFFFF, 0, 27, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    if (c.portCount == 0) {
      agent.Status(2, 6);
    } else {
      agent.Answer(2, zxtest::CardRecord({8, 0, c.portCount, 0}));
    }
    if (c.calls == 2) agent.Status(2, c.secondStatus, CardAnswer({8, 0, 0, 0}, {{1}, {2}}));

    CzxMgmRetVal r = card.GetPortInfoList(list);

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.code));
    EXPECT_EQ(Ports(list), Kept());
    EXPECT_EQ(agent.calls().size(), c.calls);
    EXPECT_EQ(agent.closes(), agent.opens());
  }
}

TEST_F(CardTest, PortWalkTakesOnlyTheRecordsBothReadsAgreeOn) {
  struct Case {
    std::uint32_t counted;  // by the first read
    std::uint32_t header;   // port count in the card record of the second answer
    std::size_t records;    // delivered behind it
    std::size_t taken;
  } cases[] = {
      {3, 1, 1, 1},
      {2, 0, 0, 0},
      {2, 5, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.counted << " counted, " << c.header << " in the header");
    agent.ClearRecords();
    Bytes second = zxtest::CardRecord({8, 0, c.header, 0});
    for (std::uint32_t i = 0; i < c.records; ++i) {
      const Bytes rec = PortRecord({i + 1, 1, 0});
      second.insert(second.end(), rec.begin(), rec.end());
    }
    agent.Answer(2, zxtest::CardRecord({8, 0, c.counted, 0})).Answer(2, second);
    PortInfoList fresh;
    ASSERT_EQ(card.GetPortInfoList(fresh).GetdwCode(), 0u);
    EXPECT_EQ(fresh.GetCount(), c.taken);
    for (const CzxMgmPortInfo& info : fresh) EXPECT_NE(info.dwPortNum, 0u);
    EXPECT_EQ(agent.calls()[1].responseLength, 16 + 24 * c.counted);
  }
}

TEST_F(CardTest, InitRecordsItsIdentityEvenWhenThePortsCannotBeListed) {
  CzxMgmServer server;
  CzxMgmCard fresh;
  agent.Status(2, 5);
  CzxMgmRetVal r = fresh.Init(&server, 4);
  EXPECT_EQ(r.GetdwCode(), 5u);
  EXPECT_EQ(fresh.GetdwCardNum(), 4u);
  EXPECT_EQ(fresh.GetcardOwner(), &server);
  EXPECT_EQ(Access::Init(fresh), 0);
  EXPECT_TRUE(fresh.GetportList().IsEmpty());

  // Tried again, then initialised: a further Init sends nothing.
  agent.Answer(2, CardAnswer({4, 0, 0, 0}, {})).Answer(2, CardAnswer({4, 0, 0, 0}, {}));
  EXPECT_EQ(fresh.Init(&server, 4).GetdwCode(), 0u);
  EXPECT_EQ(Access::Init(fresh), 1);
  agent.ClearRecords();
  EXPECT_EQ(fresh.Init(nullptr, 6).GetdwCode(), 0u);
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(fresh.GetdwCardNum(), 4u);
}

}  // namespace
