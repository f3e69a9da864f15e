// The library against the simulated agent: discovery, queries and controls see what the host
// description says, and a port update or card reset shows in what follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/zxmgm.h>

#include "sim_fixture.h"

namespace zxtest {
namespace {

constexpr const char* kHost = R"({
  "cards": [
    {"card": 3, "ports": [
      {"port": 1, "protocol": 1, "info3": 64000,
       "traffic": {"frames_out": 4},
       "dlcis": [{"dlci": 16, "ref": 5, "cir": 64, "traffic": {"frames_out": 2, "becn": 0.5}},
                 {"dlci": 17, "status": "inactive"}],
       "config": {"remove_dlcis": [16], "add_dlcis": [{"dlci": 30}]}},
      {"port": 2, "protocol": 200},
      {"port": 4, "protocol": 7}]},
    {"card": 5, "ports": [{"port": 1, "protocol": 0, "config": {"protocol": 1}}]}],
  "traces": [{"card": 3, "port": 1, "name": "lmi", "params": [9]}]
})";

// card number -> port number -> protocol, or -1 for a port without a service.
using Shape = std::map<std::uint32_t, std::map<std::uint32_t, long>>;

class SimLibraryTest : public ::testing::Test {
 protected:
  SimLibraryTest() : sim_(kHost, 10), installed_(sim_.agent()) {}

  Shape Tree(CzxMgmServer& server) {
    Shape tree;
    CList<CzxMgmCard, CzxMgmCard&>* cards = nullptr;
    EXPECT_EQ(server.GetCardList(&cards).GetdwCode(), 0u);
    for (POSITION c = cards->GetHeadPosition(); c != nullptr;) {
      CzxMgmCard& card = cards->GetNext(c);
      auto& ports = tree[card.GetdwCardNum()];
      CList<CzxMgmPort, CzxMgmPort&>* list = nullptr;
      EXPECT_EQ(card.GetPortList(&list).GetdwCode(), 0u);
      for (POSITION p = list->GetHeadPosition(); p != nullptr;) {
        CzxMgmPort& port = list->GetNext(p);
        CzxMgmProtocol* protocol = nullptr;
        ports[port.GetdwPortNum()] = port.GetProtocol(&protocol).GetBool()
                                         ? static_cast<long>(protocol->GetdwProtocol())
                                         : -1;
      }
    }
    return tree;
  }

  std::vector<std::uint32_t> Dlcis(CzxMgmServer& server, std::uint32_t cardNum,
                                   std::uint32_t portNum) {
    CzxMgmCard* card = nullptr;
    CzxMgmPort* port = nullptr;
    CzxMgmProtocol* protocol = nullptr;
    std::vector<std::uint32_t> dlcis;
    if (!server.GetCard(cardNum, &card).GetBool() || !card->GetPort(portNum, &port).GetBool() ||
        !port->GetProtocol(&protocol).GetBool()) {
      return dlcis;
    }
    auto* frameRelay = dynamic_cast<CzxMgmFrameRelay*>(protocol);
    if (frameRelay == nullptr) return dlcis;
    CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* list = nullptr;
    EXPECT_EQ(frameRelay->GetDlciList(&list).GetdwCode(), 0u);
    for (POSITION p = list->GetHeadPosition(); p != nullptr;) {
      dlcis.push_back(list->GetNext(p).GetdwDlciNum());
    }
    return dlcis;
  }

  Sim sim_;
  zxcomm::ScopedAgent installed_;
};

TEST_F(SimLibraryTest, DiscoveryQueriesAndTracesSeeTheHost) {
  CzxMgmServer server;
  EXPECT_EQ(server.Init().GetdwCode(), 0u);
  EXPECT_EQ(Tree(server), (Shape{{3, {{1, 1}, {2, 200}, {4, -1}}}, {5, {{1, 0}}}}));
  EXPECT_EQ(Dlcis(server, 3, 1), (std::vector<std::uint32_t>{16, 17}));

  CzxMgmCard* card = nullptr;
  CzxMgmPort* port = nullptr;
  CzxMgmProtocol* protocol = nullptr;
  ASSERT_TRUE(server.GetCard(3, &card).GetBool() && card->GetPort(1, &port).GetBool() &&
              port->GetProtocol(&protocol).GetBool());
  auto& frameRelay = dynamic_cast<CzxMgmFrameRelay&>(*protocol);
  CzxMgmFrameRelayCircuit* circuit = nullptr;
  ASSERT_TRUE(frameRelay.GetDlci(16, &circuit).GetBool());
  sim_.clock().Set(20);
  CzxMgmDLCIStat stat;
  EXPECT_EQ(circuit->GetCircuitEntry(stat).GetdwCode(), 0u);
  EXPECT_EQ(stat.Getport_ref(), 5u);
  EXPECT_EQ(stat.Getframe_sent(), 40);
  EXPECT_EQ(stat.Getbecn(), 10);
  EXPECT_EQ(stat.GetfrCircuitThroughput(), 64u);
  CzxMgmPortInfo info;
  EXPECT_EQ(port->GetInfo(info).GetdwCode(), 0u);
  EXPECT_EQ(info.dwInfo3, 64000u);

  CzxMgmTrSpecFrameR spec;
  spec.SetstrName(u"frames");
  spec.dwParam1 = 4;
  EXPECT_EQ(frameRelay.AddTrace(spec).GetdwCode(), 0u);
  CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> traces;
  EXPECT_EQ(server.GetTraceList(traces).GetdwCode(), 0u);
  ASSERT_EQ(traces.GetCount(), 2);
  EXPECT_EQ(std::u16string(traces.GetHead().GetlpszName()), u"lmi");
  EXPECT_EQ(traces.GetHead().dwParam1, 9u);
  EXPECT_EQ(std::u16string(traces.GetTail().GetlpszName()), u"frames");
  EXPECT_EQ(traces.GetTail().dwCardNum, 3u);
  EXPECT_EQ(frameRelay.RemoveTrace(spec).GetdwCode(), 0u);
  EXPECT_EQ(frameRelay.RemoveTrace(spec).GetdwCode(), 9u);
  EXPECT_EQ(sim_.agent().OpenHandles(), 1u);  // the fixture's own: every send closed its handle
}

TEST_F(SimLibraryTest, UpdateAndResetShowInWhatFollows) {
  CzxMgmServer server;
  ASSERT_EQ(server.Init().GetdwCode(), 0u);
  EXPECT_EQ(server.UpdateFromCfg().GetdwCode(), 0u);
  EXPECT_EQ(Dlcis(server, 3, 1), (std::vector<std::uint32_t>{17, 30}));
  EXPECT_EQ(Tree(server)[5], (std::map<std::uint32_t, long>{{1, 1}}));

  CzxMgmCard* card = nullptr;
  ASSERT_TRUE(server.GetCard(3, &card).GetBool());
  std::uint32_t count = 0;
  EXPECT_EQ(server.GetTraceNumber(count).GetdwCode(), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(card->ResetCard().GetdwCode(), 0u);
  EXPECT_EQ(server.GetTraceNumber(count).GetdwCode(), 0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace zxtest
