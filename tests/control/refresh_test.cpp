// Port update, card reset and the server's rebuild and reset against a scripted agent: command
// 16 through the retrying sender, the tree left alone unless the server rebuilds or resets it.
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
using zxtest::Le;
using zxtest::PortRec;
using zxtest::Sent;
using zxtest::SentCalls;
using zxtest::U32Bytes;

constexpr std::uint32_t kNoHandle = 99;

Sent Refresh(std::uint32_t card, std::uint32_t port, std::uint32_t buffer) {
  return {16, U32Bytes({card, port, 7}), buffer};
}

// A card and the numbers of its ports, as discovery finds them.
struct CardShape {
  std::uint32_t num;
  std::vector<std::uint32_t> ports;
};

// The conversation of a server's Init over cards whose ports have plain services.
void ScriptDiscovery(zxtest::ScriptedAgent& agent, const std::vector<CardShape>& cards) {
  Le list;
  list.U32(static_cast<std::uint32_t>(cards.size()));
  for (const CardShape& c : cards)
    list.U32s({c.num, 0, static_cast<std::uint32_t>(c.ports.size()), 0});
  agent.Answer(1, U32Bytes({static_cast<std::uint32_t>(cards.size())})).Answer(1, list);
  for (const CardShape& c : cards) {
    Le card;
    card.U32s({c.num, 0, static_cast<std::uint32_t>(c.ports.size()), 0});
    for (std::uint32_t p : c.ports) card.Append(zxtest::PortRecord(PortRec{p}));
    agent.Answer(2, card).Answer(2, card);
    for (std::uint32_t p : c.ports) {
      agent.Answer(12, U32Bytes({1, 2})).Answer(3, zxtest::PortRecord(PortRec{p}));
    }
  }
}

// The tree as numbers: card number, then its port numbers.
std::vector<std::vector<std::uint32_t>> Shape(CzxMgmServer& server) {
  std::vector<std::vector<std::uint32_t>> out;
  for (CzxMgmCard& card : server.GetcardList()) {
    std::vector<std::uint32_t> entry{card.GetdwCardNum()};
    for (const CzxMgmPort& port : card.GetportList()) entry.push_back(port.GetdwPortNum());
    out.push_back(entry);
  }
  return out;
}

// Every node of the tree by address, to tell the old tree from a new one.
std::vector<const void*> Nodes(CzxMgmServer& server) {
  std::vector<const void*> out;
  for (CzxMgmCard& card : server.GetcardList()) {
    out.push_back(&card);
    for (const CzxMgmPort& port : card.GetportList()) out.push_back(&port);
  }
  return out;
}

class RefreshTest : public zxtest::AgentTest {
 protected:
  // A server discovered from the agent, with the conversation forgotten.
  void Discover(CzxMgmServer& server, const std::vector<CardShape>& cards) {
    ScriptDiscovery(agent, cards);
    ASSERT_EQ(server.Init().GetdwCode(), 0u);
    agent.ClearRecords();
  }
  // Scripts one command 16 with the status, or a refused open, or two busy answers and 0.
  void ScriptRefresh(std::uint32_t status) {
    if (status == kNoHandle) {
      agent.RefuseOpen();
    } else if (status == 12) {
      agent.Busy(16, 2).Status(16, 0);
    } else {
      agent.Status(16, status, U32Bytes({0xAAAA, 0xBBBB}));
    }
  }
};

struct RefreshCase {
  const char* name;
  std::uint32_t status;  // 12: busy twice, then 0
  std::uint32_t code;
  int sends;
};
const RefreshCase kRefreshCases[] = {
    {"done", 0, 0, 1},
    {"agent fails", 5, 5, 1},
    {"busy is waited out", 12, 0, 3},
    {"no handle", kNoHandle, 1, 0},
};

TEST_F(RefreshTest, ResetCardSendsTheCardWithPortZeroAndLeavesTheCardAsItWas) {
  for (const RefreshCase& c : kRefreshCases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    ScriptRefresh(c.status);
    CzxMgmCard card;
    card.SetdwCardNum(5);
    Access::SetInit(card, 1);
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    ASSERT_EQ(card.GetPortList(&ports).GetdwCode(), 0u);
    ports->AddTail(CzxMgmPort());
    ports->GetTail().SetdwPortNum(3);

    CzxMgmRetVal r = card.ResetCard();

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.code));
    EXPECT_EQ(SentCalls(agent), std::vector<Sent>(c.sends, Refresh(5, 0, 8)));
    EXPECT_EQ(agent.waits(), c.sends > 1 ? c.sends - 1 : 0);
    EXPECT_EQ(agent.closes(), agent.opens());
    EXPECT_EQ(card.GetdwCardNum(), 5u);
    EXPECT_EQ(Access::Init(card), 1);
    ASSERT_EQ(card.GetportList().GetCount(), 1u);
    EXPECT_EQ(&card.GetportList().GetHead(), &ports->GetHead());
    EXPECT_EQ(card.GetportList().GetHead().GetdwPortNum(), 3u);
  }
}

TEST_F(RefreshTest, ResetCardOfACardNeverInitialisedSendsNothing) {
  CzxMgmCard card;
  card.SetdwCardNum(5);
  CzxMgmRetVal r = card.ResetCard();
  EXPECT_EQ(r.GetdwCode(), 18u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(18));
  EXPECT_EQ(agent.opens() + agent.refusedOpens(), 0);
}

TEST_F(RefreshTest, PortUpdateSendsItsNumbersWhateverItsFlag) {
  for (const RefreshCase& c : kRefreshCases) {
    for (bool numbered : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (numbered ? ", numbered" : ", default"));
      agent.ClearRecords();
      ScriptRefresh(c.status);
      CzxMgmPort port;
      if (numbered) {
        port.SetdwCardNum(2);
        port.SetdwPortNum(3);
      }

      CzxMgmRetVal r = port.UpdateFromCfg();

      EXPECT_EQ(r.GetdwCode(), c.code);
      const Sent sent = numbered ? Refresh(2, 3, 4) : Refresh(0, 0, 4);
      EXPECT_EQ(SentCalls(agent), std::vector<Sent>(c.sends, sent));
      EXPECT_EQ(agent.closes(), agent.opens());
      EXPECT_EQ(Access::Init(port), 0);
      EXPECT_EQ(port.GetdwPortNum(), numbered ? 3u : 0u);
    }
  }
}

TEST_F(RefreshTest, ServerUpdateOfAServerNeverInitialisedSendsNothing) {
  CzxMgmServer server;
  server.GetcardList().AddTail(CzxMgmCard());
  CzxMgmRetVal r = server.UpdateFromCfg();
  EXPECT_EQ(r.GetdwCode(), 17u);
  EXPECT_EQ(server.GetcardList().GetCount(), 1u);
  EXPECT_EQ(Access::Init(server), 0);
  EXPECT_EQ(agent.opens() + agent.refusedOpens(), 0);
}

TEST_F(RefreshTest, ServerUpdateStopsAtACardNeverInitialised) {
  CzxMgmServer server;
  Access::SetInit(server, 1);
  server.GetcardList().AddTail(CzxMgmCard());
  CzxMgmRetVal r = server.UpdateFromCfg();
  EXPECT_EQ(r.GetdwCode(), 18u);
  EXPECT_EQ(server.GetcardList().GetCount(), 1u);
  EXPECT_EQ(Access::Init(server), 1);
  EXPECT_EQ(agent.opens() + agent.refusedOpens(), 0);
}

TEST_F(RefreshTest, ServerUpdateStopsAtTheFirstFailedPortAndKeepsTheTree) {
  CzxMgmServer server;
  Discover(server, {{1, {1, 2}}, {2, {3}}});
  const std::vector<const void*> before = Nodes(server);
  agent.Status(16, 0).Status(16, 6);

  CzxMgmRetVal r = server.UpdateFromCfg();

  EXPECT_EQ(r.GetdwCode(), 6u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(6));
  // The first port was updated, the third never sent, and nothing was rediscovered.
  EXPECT_THAT(SentCalls(agent), ElementsAre(Refresh(1, 1, 4), Refresh(1, 2, 4)));
  EXPECT_EQ(Nodes(server), before);
  EXPECT_EQ(Access::Init(server), 1);
}

TEST_F(RefreshTest, ServerUpdateUpdatesEveryPortThenRebuildsTheTree) {
  CzxMgmServer server;
  Discover(server, {{1, {1, 2}}, {2, {3}}});
  CzxMgmPort* oldPort = nullptr;
  CzxMgmCard* oldCard = nullptr;
  ASSERT_EQ(server.GetCard(1, &oldCard).GetdwCode(), 0u);
  ASSERT_EQ(oldCard->GetPort(2, &oldPort).GetdwCode(), 0u);
  const CzxMgmSmartRef<CzxMgmProtocol> held = oldPort->GetsmartProtocolRef();
  ASSERT_EQ(Access::RefCount(*held), 2u);
  agent.Status(16, 0).Status(16, 0).Status(16, 0);
  ScriptDiscovery(agent, {{7, {4}}});

  CzxMgmRetVal r = server.UpdateFromCfg();

  EXPECT_EQ(r.GetdwCode(), 0u);
  const std::vector<Sent> sent = SentCalls(agent);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_THAT(std::vector<Sent>(sent.begin(), sent.begin() + 3),
              ElementsAre(Refresh(1, 1, 4), Refresh(1, 2, 4), Refresh(2, 3, 4)));
  EXPECT_EQ(Shape(server), (std::vector<std::vector<std::uint32_t>>{{7, 4}}));
  EXPECT_EQ(Access::Init(server), 1);
  // The old tree let go of its service: only the reference held here is left.
  EXPECT_EQ(Access::RefCount(*held), 1u);
}

TEST_F(RefreshTest, ServerUpdateReturnsTheRebuildsResult) {
  struct Case {
    const char* name;
    std::uint32_t countStatus;
    std::uint32_t code;
    int init;
  } cases[] = {
      {"rebuilt", 0, 0, 1},
      {"rebuild fails", 11, 11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    CzxMgmServer server;
    Discover(server, {});
    // No cards: no port to update, straight to the rebuild.
    if (c.countStatus == 0) {
      ScriptDiscovery(agent, {});
    } else {
      agent.Status(1, c.countStatus);
    }

    CzxMgmRetVal r = server.UpdateFromCfg();

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(Access::Init(server), c.init);
    const std::vector<std::uint32_t> rebuild =
        c.countStatus == 0 ? std::vector<std::uint32_t>{1, 1} : std::vector<std::uint32_t>{1};
    EXPECT_EQ(agent.commands(), rebuild);
    // A server whose rebuild failed answers from its lookup.
    if (c.init == 0) {
      EXPECT_EQ(server.UpdateFromCfg().GetdwCode(), 17u);
    }
  }
}

TEST_F(RefreshTest, ResetDiscardsTheTreeAndCanBeRepeated) {
  CzxMgmServer server;
  Discover(server, {{1, {1, 2}}});
  CzxMgmCard* card = nullptr;
  CzxMgmPort* port = nullptr;
  ASSERT_EQ(server.GetCard(1, &card).GetdwCode(), 0u);
  ASSERT_EQ(card->GetPort(1, &port).GetdwCode(), 0u);
  const CzxMgmSmartRef<CzxMgmProtocol> held = port->GetsmartProtocolRef();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first reset" : "second reset");
    CzxMgmRetVal r = server.Reset();
    EXPECT_EQ(r.GetdwCode(), 0u);
    EXPECT_EQ(r.GethResult(), 0);
    EXPECT_TRUE(server.GetcardList().IsEmpty());
    EXPECT_EQ(Access::Init(server), 0);
    EXPECT_EQ(Access::RefCount(*held), 1u);
    CList<CzxMgmCard, CzxMgmCard&>* cards = nullptr;
    EXPECT_EQ(server.GetCardList(&cards).GetdwCode(), 17u);
  }
  EXPECT_TRUE(agent.calls().empty());

  // Init starts it afresh.
  ScriptDiscovery(agent, {{3, {}}});
  EXPECT_EQ(server.Init().GetdwCode(), 0u);
  EXPECT_EQ(Shape(server), (std::vector<std::vector<std::uint32_t>>{{3}}));
}

TEST_F(RefreshTest, ResetOfAServerNeverInitialised) {
  CzxMgmServer server;
  EXPECT_EQ(server.Reset().GetdwCode(), 0u);
  EXPECT_EQ(server.Reset().GetdwCode(), 0u);
  EXPECT_TRUE(server.GetcardList().IsEmpty());
  EXPECT_EQ(Access::Init(server), 0);
}

}  // namespace
