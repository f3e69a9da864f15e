// Hand-built trees: copying, ownership and lookups of the node classes. No command is sent
// by anything here, which the scripted agent checks.
#include <zxmgm/zxmgm.h>

#include <gmock/gmock.h>

#include <vector>

#include "bytes.h"
#include "scripted_agent.h"
#include "zxmgm_access.h"

namespace {

using Access = CzxMgmAccess;
using zxtest::AgentTest;

CzxMgmFrameRelay* NewFrameRelay(std::initializer_list<std::uint32_t> dlcis) {
  auto* fr = new CzxMgmFrameRelay;
  Access::SetInit(*fr, 1);
  CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* list = nullptr;
  EXPECT_EQ(fr->GetDlciList(&list).GetdwCode(), 0u);
  for (std::uint32_t dlci : dlcis) {
    CzxMgmFrameRelayCircuit circuit;
    circuit.Init(fr, dlci);
    list->AddTail(circuit);
  }
  return fr;
}

// A card of an initialised server, with initialised ports numbered as given, each holding a
// plain service of its own.
CzxMgmCard& AddCard(CzxMgmServer& server, std::uint32_t cardNum,
                    std::initializer_list<std::uint32_t> ports) {
  server.GetcardList().AddTail(CzxMgmCard());
  CzxMgmCard& card = server.GetcardList().GetTail();
  card.SetdwCardNum(cardNum);
  card.SetcardOwner(&server);
  Access::SetInit(card, 1);
  CList<CzxMgmPort, CzxMgmPort&>* list = nullptr;
  EXPECT_EQ(card.GetPortList(&list).GetdwCode(), 0u);
  for (std::uint32_t portNum : ports) {
    list->AddTail(CzxMgmPort());
    CzxMgmPort& port = list->GetTail();
    port.SetdwCardNum(cardNum);
    port.SetdwPortNum(portNum);
    port.SetportOwner(&card);
    CzxMgmDialer* dialer = nullptr;
    port.GetDialer(&dialer);
    dialer->Init(&port);
    port.SetsmartProtocolRef(CzxMgmSmartRef<CzxMgmProtocol>(new CzxMgmProtocol));
    Access::SetInit(port, 1);
  }
  return card;
}

std::vector<const CzxMgmPort*> Addresses(const CzxMgmCard& card) {
  std::vector<const CzxMgmPort*> out;
  for (const CzxMgmPort& p : card.GetportList()) out.push_back(&p);
  return out;
}

using NodesTest = AgentTest;

TEST_F(NodesTest, UninitialisedNodesRefuseLookupsAndLeaveOutParametersAlone) {
  CzxMgmServer server;
  CzxMgmCard card;
  CzxMgmPort port;
  CzxMgmFrameRelay fr;
  auto* const sentinelCard = reinterpret_cast<CzxMgmCard*>(0x1);
  auto* const sentinelCards = reinterpret_cast<CList<CzxMgmCard, CzxMgmCard&>*>(0x2);
  auto* const sentinelPort = reinterpret_cast<CzxMgmPort*>(0x3);
  auto* const sentinelPorts = reinterpret_cast<CList<CzxMgmPort, CzxMgmPort&>*>(0x4);
  auto* const sentinelProtocol = reinterpret_cast<CzxMgmProtocol*>(0x5);
  auto* const sentinelCircuit = reinterpret_cast<CzxMgmFrameRelayCircuit*>(0x6);
  auto* const sentinelCircuits =
      reinterpret_cast<CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>*>(0x7);
  CzxMgmCard* c = sentinelCard;
  CList<CzxMgmCard, CzxMgmCard&>* cl = sentinelCards;
  CzxMgmPort* p = sentinelPort;
  CList<CzxMgmPort, CzxMgmPort&>* pl = sentinelPorts;
  CzxMgmProtocol* pr = sentinelProtocol;
  CzxMgmFrameRelayCircuit* d = sentinelCircuit;
  CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* dl = sentinelCircuits;

  EXPECT_EQ(server.GetCard(0, &c).GetdwCode(), 17u);
  EXPECT_EQ(server.GetCardList(&cl).GetdwCode(), 17u);
  EXPECT_EQ(card.GetPort(0, &p).GetdwCode(), 18u);
  EXPECT_EQ(card.GetPortList(&pl).GetdwCode(), 18u);
  EXPECT_EQ(port.GetProtocol(&pr).GetdwCode(), 19u);
  EXPECT_EQ(fr.GetDlci(0, &d).GetdwCode(), 22u);
  EXPECT_EQ(fr.GetDlciList(&dl).GetdwCode(), 22u);
  EXPECT_EQ(c, sentinelCard);
  EXPECT_EQ(cl, sentinelCards);
  EXPECT_EQ(p, sentinelPort);
  EXPECT_EQ(pl, sentinelPorts);
  EXPECT_EQ(pr, sentinelProtocol);
  EXPECT_EQ(d, sentinelCircuit);
  EXPECT_EQ(dl, sentinelCircuits);
  EXPECT_EQ(CzxMgmRetVal(17).GethResult(), server.GetCard(0, &c).GethResult());

  CzxMgmDialer* dialer = nullptr;
  EXPECT_EQ(port.GetDialer(&dialer).GetdwCode(), 0u);  // the dialer is there before Init
  ASSERT_NE(dialer, nullptr);
  EXPECT_EQ(dialer->GetdialerOwner(), nullptr);
}

TEST_F(NodesTest, LookupsFindTheFirstMatchOrReportTheirLevelsCode) {
  CzxMgmServer server;
  Access::SetInit(server, 1);
  CzxMgmCard& first = AddCard(server, 4, {1, 2, 2});
  AddCard(server, 4, {});
  CzxMgmCard& empty = AddCard(server, 9, {});

  CzxMgmCard* card = nullptr;
  ASSERT_EQ(server.GetCard(4, &card).GetdwCode(), 0u);
  EXPECT_EQ(card, &first);  // two cards numbered 4: the one nearer the head
  CzxMgmCard* untouched = &empty;
  EXPECT_EQ(server.GetCard(5, &untouched).GetdwCode(), 12u);
  EXPECT_EQ(untouched, &empty);
  CList<CzxMgmCard, CzxMgmCard&>* cards = nullptr;
  ASSERT_EQ(server.GetCardList(&cards).GetdwCode(), 0u);
  EXPECT_EQ(cards, &server.GetcardList());

  CzxMgmPort* port = nullptr;
  ASSERT_EQ(first.GetPort(2, &port).GetdwCode(), 0u);
  EXPECT_EQ(port, Addresses(first)[1]);
  EXPECT_EQ(empty.GetPort(2, &port).GetdwCode(), 13u);
  EXPECT_EQ(port, Addresses(first)[1]);

  CzxMgmFrameRelay* fr = NewFrameRelay({16, 17, 16});
  CzxMgmSmartRef<CzxMgmProtocol> hold(fr);
  CzxMgmFrameRelayCircuit* circuit = nullptr;
  ASSERT_EQ(fr->GetDlci(16, &circuit).GetdwCode(), 0u);
  EXPECT_EQ(circuit, &fr->GetdlciList().GetHead());
  EXPECT_EQ(fr->GetDlci(18, &circuit).GetdwCode(), 14u);
  EXPECT_EQ(circuit, &fr->GetdlciList().GetHead());
}

TEST_F(NodesTest, GetProtocolOnAPortWithoutServiceWritesNull) {
  CzxMgmPort port;
  Access::SetInit(port, 1);
  auto* protocol = reinterpret_cast<CzxMgmProtocol*>(0x5);
  EXPECT_EQ(port.GetProtocol(&protocol).GetdwCode(), 16u);
  EXPECT_EQ(protocol, nullptr);

  port.SetsmartProtocolRef(CzxMgmSmartRef<CzxMgmProtocol>(new CzxMgmProtocol));
  EXPECT_EQ(port.GetProtocol(&protocol).GetdwCode(), 0u);
  EXPECT_EQ(protocol, port.GetsmartProtocolRef().Get());
  EXPECT_EQ(Access::RefCount(*protocol), 1u);  // the pointer handed out is not counted
}

TEST_F(NodesTest, PortCopySharesTheServiceAndItsDialerNamesTheCopy) {
  CzxMgmCard owner;
  CzxMgmPort port;
  port.SetdwCardNum(3);
  port.SetdwPortNum(8);
  port.SetportOwner(&owner);
  port.SetsmartProtocolRef(CzxMgmSmartRef<CzxMgmProtocol>(new CzxMgmProtocol));
  Access::SetInit(port, 1);
  CzxMgmProtocol* service = port.GetsmartProtocolRef().Get();
  EXPECT_EQ(Access::RefCount(*service), 1u);
  {
    CzxMgmPort copy(port);
    EXPECT_EQ(Access::RefCount(*service), 2u);
    EXPECT_EQ(copy.GetsmartProtocolRef().Get(), service);
    EXPECT_EQ(copy.Getdialer().GetdialerOwner(), &copy);
    EXPECT_EQ(copy.GetportOwner(), &owner);
    EXPECT_EQ(copy.GetdwCardNum(), 3u);
    EXPECT_EQ(copy.GetdwPortNum(), 8u);
    EXPECT_EQ(Access::Init(copy), 1);
  }
  EXPECT_EQ(Access::RefCount(*service), 1u);

  zxtest::SelfAssign(port);  // self-assignment changes nothing, the count included
  EXPECT_EQ(Access::RefCount(*service), 1u);
  EXPECT_EQ(port.Getdialer().GetdialerOwner(), nullptr);
}

TEST_F(NodesTest, AssigningACardRebuildsItsPortsFromTheSource) {
  CzxMgmServer server;
  Access::SetInit(server, 1);
  CzxMgmCard& source = AddCard(server, 1, {10, 11, 12});
  CzxMgmCard& target = AddCard(server, 2, {20, 21});
  std::vector<CzxMgmProtocol*> sourceServices;
  for (const CzxMgmPort& p : source.GetportList()) {
    sourceServices.push_back(p.GetsmartProtocolRef().Get());
  }
  // Watch the target's old services: they must go with the old ports.
  CzxMgmSmartRef<CzxMgmProtocol> oldService = target.GetportList().GetHead().GetsmartProtocolRef();
  EXPECT_EQ(Access::RefCount(*oldService), 2u);

  target = source;

  EXPECT_EQ(Access::RefCount(*oldService), 1u);  // only ours is left
  EXPECT_EQ(target.GetdwCardNum(), 1u);
  EXPECT_EQ(target.GetcardOwner(), &server);
  EXPECT_EQ(Access::Init(target), 1);
  ASSERT_EQ(target.GetportList().GetCount(), 3u);
  std::size_t i = 0;
  for (const CzxMgmPort& p : target.GetportList()) {
    EXPECT_EQ(p.GetdwPortNum(), 10u + i);
    EXPECT_EQ(p.GetsmartProtocolRef().Get(), sourceServices[i]);
    EXPECT_EQ(Access::RefCount(*sourceServices[i]), 2u);
    EXPECT_EQ(p.Getdialer().GetdialerOwner(), &p);
    EXPECT_EQ(p.GetportOwner(), &source);  // owners travel unchanged
    ++i;
  }
  const std::vector<const CzxMgmPort*> before = Addresses(target);
  zxtest::SelfAssign(target);
  EXPECT_EQ(Addresses(target), before);
  EXPECT_EQ(Access::RefCount(*sourceServices[0]), 2u);
}

TEST_F(NodesTest, AssigningAFrameRelayServiceCopiesItsCircuitsButNotItsCount) {
  CzxMgmSmartRef<CzxMgmProtocol> sourceRef(NewFrameRelay({16, 17}));
  auto& source = static_cast<CzxMgmFrameRelay&>(*sourceRef);
  source.SetdwCardNum(2);
  source.SetdwPortNum(5);
  CzxMgmSmartRef<CzxMgmProtocol> targetRef(NewFrameRelay({99}));
  CzxMgmSmartRef<CzxMgmProtocol> second(targetRef);
  auto& target = static_cast<CzxMgmFrameRelay&>(*targetRef);

  target = source;
  EXPECT_EQ(Access::RefCount(target), 2u);
  EXPECT_EQ(Access::RefCount(source), 1u);
  EXPECT_EQ(target.GetdwCardNum(), 2u);
  EXPECT_EQ(target.GetdwPortNum(), 5u);
  EXPECT_EQ(target.GetdwProtocol(), 1u);
  std::vector<std::uint32_t> dlcis;
  for (const CzxMgmFrameRelayCircuit& c : target.GetdlciList()) {
    dlcis.push_back(c.GetdwDlciNum());
    EXPECT_EQ(c.GetfrCircuitOwner(), &source);
  }
  EXPECT_THAT(dlcis, ::testing::ElementsAre(16u, 17u));

  const CzxMgmFrameRelayCircuit* head = &target.GetdlciList().GetHead();
  zxtest::SelfAssign(target);
  EXPECT_EQ(&target.GetdlciList().GetHead(), head);
  CzxMgmFrameRelayCircuit circuit = target.GetdlciList().GetHead();
  zxtest::SelfAssign(circuit);
  EXPECT_EQ(circuit.GetdwDlciNum(), 16u);
}

TEST_F(NodesTest, IdentityInitsRecordOwnersAndNumbers) {
  CzxMgmProtocol plain;
  EXPECT_EQ(plain.GetdwProtocol(), 0u);
  EXPECT_EQ(CzxMgmFrameRelay().GetdwProtocol(), 1u);

  CzxMgmPort port;
  port.SetdwCardNum(6);
  port.SetdwPortNum(7);
  EXPECT_EQ(plain.Init(&port).GetdwCode(), 0u);
  EXPECT_EQ(plain.GetdwCardNum(), 6u);
  EXPECT_EQ(plain.GetdwPortNum(), 7u);
  EXPECT_EQ(plain.GetprotocolOwner(), &port);
  plain.SetdwProtocol(200);
  EXPECT_EQ(plain.Init(nullptr).GetdwCode(), 0u);
  EXPECT_EQ(plain.GetdwCardNum(), 6u);  // a null port keeps the numbers
  EXPECT_EQ(plain.GetprotocolOwner(), nullptr);
  EXPECT_EQ(plain.GetdwProtocol(), 200u);

  CzxMgmFrameRelayCircuit circuit;
  circuit.SetdwCardNum(1);
  circuit.SetdwPortNum(1);
  EXPECT_EQ(circuit.Init(nullptr, 7).GetdwCode(), 0u);
  EXPECT_EQ(circuit.GetdwCardNum(), 0u);
  EXPECT_EQ(circuit.GetdwPortNum(), 0u);
  EXPECT_EQ(circuit.GetdwDlciNum(), 7u);
  EXPECT_EQ(circuit.GetfrCircuitOwner(), nullptr);
}

TEST_F(NodesTest, ACountedReferenceKeepsAServiceAliveAfterTheServerIsGone) {
  CzxMgmSmartRef<CzxMgmProtocol> kept;
  {
    CzxMgmServer server;
    Access::SetInit(server, 1);
    CzxMgmCard& card = AddCard(server, 1, {1});
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    card.GetPortList(&ports);
    ports->GetHead().SetsmartProtocolRef(CzxMgmSmartRef<CzxMgmProtocol>(NewFrameRelay({16, 17})));
    kept = ports->GetHead().GetsmartProtocolRef();
    EXPECT_EQ(Access::RefCount(*kept), 2u);
  }
  ASSERT_NE(kept.Get(), nullptr);
  EXPECT_EQ(Access::RefCount(*kept), 1u);
  const auto& fr = static_cast<const CzxMgmFrameRelay&>(*kept);
  ASSERT_EQ(fr.GetdlciList().GetCount(), 2u);
  EXPECT_EQ(fr.GetdlciList().GetTail().GetdwDlciNum(), 17u);
  kept = nullptr;  // the last reference: the service and its circuits go now
}

}  // namespace
