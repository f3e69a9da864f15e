// The sweep against a scripted agent: the exact calls (one handle, each listing once, buffer
// sizes), the records handed over byte for byte, and where each failure is reported while the
// rest of the host is still read.
#include <zxmgm/zxmgm.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_agent.h"
#include "wire_builders.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zxtest::Bytes;
using zxtest::BytesOf;
using zxtest::CardAnswer;
using zxtest::CardListAnswer;
using zxtest::CardRec;
using zxtest::CardRequest;
using zxtest::CircuitListAnswer;
using zxtest::CircuitRec;
using zxtest::Le;
using zxtest::PortRec;
using zxtest::PortRecord;
using zxtest::PortRequest;
using zxtest::Sent;
using zxtest::SentCalls;
using zxtest::U32Bytes;

// Buffer sizes the sweep offers.
constexpr std::uint32_t kCardListBuffer = 4 + 64 * 16;
constexpr std::uint32_t kCardBuffer = 16 + 64 * 24;
constexpr std::uint32_t kFrBuffer = 104 + 6 * 255;

// Every record and failure as one line, in the order the sink got them.
class LogSink : public zxmgm::SweepSink {
 public:
  // A record's own failed reads show in its line as "code N" (its read), "stat N", "dialer N".
  static std::string Code(const char* what, const CzxMgmRetVal& r) {
    return r.GetBool() ? "" : std::string(" ") + what + " " + std::to_string(r.GetdwCode());
  }
  void OnCard(const zxmgm::SweepCard& c) override {
    log.push_back("card " + std::to_string(c.card) + Code("code", c.result));
    cards.push_back(c);
  }
  void OnPort(const zxmgm::SweepPort& p) override {
    log.push_back("port " + Id(p.card, p.port) + (p.hasStat ? " stat" : "") +
                  (p.hasDialer ? " dialer" : "") + " proto " + std::to_string(p.info.dwProtocol) +
                  Code("code", p.result) + Code("stat", p.statResult) +
                  Code("dialer", p.dialerResult) + Code("service", p.serviceResult));
    ports.push_back(p);
  }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& s) override {
    log.push_back("fr " + Id(s.card, s.port) + " circuits " + std::to_string(s.circuits) +
                  Code("code", s.result));
    services.push_back(s);
  }
  void OnCircuit(const zxmgm::SweepCircuit& c) override {
    log.push_back("circuit " + Id(c.card, c.port) + "." + std::to_string(c.brief.wDlciNum) +
                  (c.hasStat ? " stat" : "") + Code("code", c.result) + Code("stat", c.statResult));
    circuits.push_back(c);
  }
  void OnFailure(const zxmgm::SweepFailure& f) override {
    log.push_back(std::string("fail ") + zxmgm::SweepStepName(f.step) + " " + Id(f.card, f.port) +
                  "." + std::to_string(f.dlci) + " code " + std::to_string(f.result.GetdwCode()));
  }
  bool Stop() override { return ++stops == stopAt; }

  static std::string Id(std::uint32_t card, std::uint32_t port) {
    return std::to_string(card) + "." + std::to_string(port);
  }

  std::vector<std::string> log;
  std::vector<zxmgm::SweepCard> cards;
  std::vector<zxmgm::SweepPort> ports;
  std::vector<zxmgm::SweepFrameRelay> services;
  std::vector<zxmgm::SweepCircuit> circuits;
  int stops = 0;
  int stopAt = 0;  // the Stop call that answers true; 0: none
};

Bytes StatAnswer(std::uint16_t dlci, std::uint8_t fill) {
  Le b;
  b.U16(1).U16(7).U16(dlci).Pad(2);
  b.Pad(72 - 8, fill);
  return b;
}
Bytes PortStatAnswer(std::uint32_t base) {
  Le b;
  for (std::uint32_t i = 0; i < 11; ++i) b.U32(base + i);
  return b;
}
Bytes CircuitRequest(std::uint32_t card, std::uint32_t port, std::uint16_t portRef) {
  return Le().U32(card).U32(port).U16(portRef).U16(0);
}

class HostSweepTest : public zxtest::AgentTest {
 protected:
  // Scripts and expects one card: command 2 answered with its ports.
  void Card(std::uint32_t card, std::initializer_list<PortRec> ports) {
    agent.Answer(2, CardAnswer({card, 9, 0, 3}, ports));
    sent.push_back({2, CardRequest(card), kCardBuffer});
  }
  // A port's summary and statistics.
  void Port(std::uint32_t card, const PortRec& summary) {
    agent.Answer(3, PortRecord(summary)).Answer(4, PortStatAnswer(100 * summary.num));
    sent.push_back({3, PortRequest(card, summary.num), 24});
    sent.push_back({4, PortRequest(card, summary.num), 44});
  }
  // A frame relay port's listing and each circuit's statistics.
  void Circuits(std::uint32_t card, std::uint32_t port, std::initializer_list<CircuitRec> list) {
    agent.Answer(6, CircuitListAnswer(list));
    sent.push_back({6, PortRequest(card, port), kFrBuffer});
    for (const CircuitRec& c : list) {
      agent.Answer(10, StatAnswer(c.dlci, static_cast<std::uint8_t>(c.dlci)));
      sent.push_back({10, CircuitRequest(card, port, c.portRef), 72});
    }
  }
  void CardList(std::initializer_list<CardRec> cards) {
    agent.Answer(1, CardListAnswer(cards));
    sent.push_back({1, {}, kCardListBuffer});
  }

  CzxMgmRetVal Run(const zxmgm::SweepOptions& options = {}) { return zxmgm::Sweep(sink, options); }

  std::vector<Sent> sent;
  LogSink sink;
};

TEST_F(HostSweepTest, OneHandleEachListingOnceRecordsAsTheAgentSentThem) {
  CardList({{1, 0, 2, 0}});
  Card(1, {{1, 5, 1, 6, 7, 8}, {2, 5, 0, 6, 7, 8}});
  Port(1, {1, 5, 1, 6, 7, 8});
  Circuits(1, 1, {{16, 3, 2}, {17, 4, 3}});
  Port(1, {2, 5, 0, 6, 7, 8});

  const CzxMgmRetVal result = Run();

  EXPECT_EQ(result.GetdwCode(), 0u);
  EXPECT_EQ(SentCalls(agent), sent);
  EXPECT_THAT(agent.log().front(), "open 1");
  EXPECT_THAT(agent.log().back(), "close 1");
  EXPECT_EQ(agent.opens(), 1);
  EXPECT_EQ(agent.closes(), 1);
  for (const zxtest::Call& c : agent.calls()) {
    EXPECT_EQ(c.handle, 1u);
    EXPECT_TRUE(c.hasReturnedCell);
  }
  EXPECT_THAT(sink.log,
              ElementsAre("card 1", "port 1.1 stat proto 1", "fr 1.1 circuits 2",
                          "circuit 1.1.16 stat", "circuit 1.1.17 stat", "port 1.2 stat proto 0"));

  EXPECT_EQ(BytesOf(sink.cards[0].info), U32Bytes({1, 9, 2, 3}));
  // All six words of command 3, word 5 included; statistics word 8 not taken over.
  EXPECT_EQ(BytesOf(sink.ports[0].info), U32Bytes({1, 5, 1, 6, 7, 8}));
  EXPECT_EQ(BytesOf(sink.ports[0].stat),
            U32Bytes({100, 101, 102, 103, 104, 105, 106, 107, 0, 109, 110}));
  const Bytes listing = CircuitListAnswer({{16, 3, 2}, {17, 4, 3}});
  EXPECT_EQ(BytesOf(sink.services[0].info), Bytes(listing.begin(), listing.begin() + 104));
  EXPECT_EQ(BytesOf(sink.circuits[1].brief), Bytes(listing.begin() + 110, listing.end()));
  EXPECT_EQ(BytesOf(sink.circuits[1].stat), StatAnswer(17, 17));
}

TEST_F(HostSweepTest, TheSummaryIsDecodedByName) {
  Le summary;
  summary.U32(3).U32(4).U16(1).U16(2).U16(10).U16(6).U16(900).U8(0).U8(3).U8(4).U8(1).Pad(2);
  summary.U32s({11, 12, 13, 14, 15, 16, 17}).Pad(52);
  CzxMgmFrameRelayInfo info;
  const Bytes bytes = summary;
  ASSERT_EQ(bytes.size(), 104u);
  std::memcpy(static_cast<void*>(&info), bytes.data(), 104);
  const zxmgm::FrameRelaySummary s = zxmgm::DecodeFrameRelaySummary(info);
  EXPECT_EQ(
      std::vector<std::uint32_t>(
          {s.card, s.port, s.lmi, s.role, s.pollSeconds, s.fullEnquiryEvery, s.maxCircuits,
           s.circuitCount, s.errorThreshold, s.monitoredEvents, s.lineState, s.enquiriesSent,
           s.enquiriesAnswered, s.fullEnquiries, s.errors, s.active, s.inactive, s.total}),
      std::vector<std::uint32_t>({3, 4, 1, 2, 10, 6, 900, 0, 3, 4, 1, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_STREQ(zxmgm::SweepStepName(zxmgm::SweepStep::kCircuitStat), "circuit_stat");
  EXPECT_STREQ(zxmgm::SweepStepName(zxmgm::SweepStep::kPortService), "port_service");
}

// Failures of single nodes and short or lying answers: what is sent, what the sink gets.
struct NodeCase {
  const char* name;
  std::function<void(zxtest::ScriptedAgent&)> script;
  std::vector<std::uint32_t> commands;
  std::vector<std::string> log;
  zxmgm::SweepOptions options = {};
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class HostSweepNodeTest : public zxtest::AgentTest,
                          public ::testing::WithParamInterface<NodeCase> {};

Bytes Cards(std::initializer_list<std::uint32_t> numbers) {
  Le b;
  b.U32(static_cast<std::uint32_t>(numbers.size()));
  for (std::uint32_t n : numbers) b.U32s({n, 0, 1, 0});
  return b;
}
Bytes OnePort(std::uint32_t card, std::uint32_t protocol = 0) {
  return CardAnswer({card, 0, 0, 0}, {{1, 1, protocol}});
}
Bytes Summary(std::uint32_t port, std::uint32_t protocol, std::uint32_t info1 = 1) {
  return PortRecord({port, info1, protocol});
}

// One frame relay port whose listing of two circuits has count byte count and lacks its last
// cut bytes; the first circuit's statistics.
void LyingListing(zxtest::ScriptedAgent& a, std::uint8_t count, std::size_t cut) {
  Bytes listing = CircuitListAnswer({{16, 1, 2}, {17, 2, 2}});
  listing[18] = count;
  listing.resize(listing.size() - cut);
  a.Answer(1, Cards({1})).Answer(2, OnePort(1, 1)).Answer(6, listing).Answer(10, StatAnswer(16, 0));
}

const NodeCase kNodeCases[] = {
    {"CardVanishesMidSweep",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1, 2}))
           .Answer(2, CardAnswer({1, 0, 0, 0}, {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}}))
           .Answer(3, Summary(1, 0))
           .Answer(4, PortStatAnswer(0))
           .Status(3, 5)  // port 2: the card is gone; port 3 is not asked
           .Answer(2, OnePort(2))
           .Answer(3, Summary(1, 0))
           .Answer(4, PortStatAnswer(0));
     },
     {1, 2, 3, 4, 3, 2, 3, 4},
     {"card 1", "port 1.1 stat proto 0", "port 1.2 proto 200 code 5", "fail port_info 1.2.0 code 5", "card 2", "port 2.1 stat proto 0"}},
    {"CardGoneBeforeItsRead",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1, 2}))
           .Status(2, 5)
           .Answer(2, OnePort(2))
           .Answer(3, Summary(1, 0))
           .Answer(4, PortStatAnswer(0));
     },
     {1, 2, 2, 3, 4},
     {"card 1 code 5", "fail card 1.0.0 code 5", "card 2", "port 2.1 stat proto 0"}},
    {"PortInfoFailsThatPortOnly",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, CardAnswer({1, 0, 0, 0}, {{1, 1, 1}, {2, 1, 0}}))
           .Status(3, 3)
           .Answer(3, Summary(2, 0))
           .Answer(4, PortStatAnswer(0));
     },
     {1, 2, 3, 3, 4},
     {"card 1", "port 1.1 proto 200 code 3", "fail port_info 1.1.0 code 3", "port 1.2 stat proto 0"}},
    {"PortStatFailsPortDeliveredWithout",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1})).Answer(2, OnePort(1)).Answer(3, Summary(1, 0)).Status(4, 4);
     },
     {1, 2, 3, 4},
     {"card 1", "port 1.1 proto 0 stat 4", "fail port_stat 1.1.0 code 4"}},
    {"PortGoneAtItsStatisticsNoListing",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1})).Answer(2, OnePort(1, 1)).Answer(3, Summary(1, 1)).Status(4, 6);
     },
     {1, 2, 3, 4},
     {"card 1", "port 1.1 proto 1 stat 6", "fail port_stat 1.1.0 code 6"}},
    {"CircuitStatFailsCircuitDeliveredWithout",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, OnePort(1, 1))
           .Answer(3, Summary(1, 1))
           .Answer(4, PortStatAnswer(0))
           .Answer(6, CircuitListAnswer({{16, 1, 2}, {17, 2, 2}}))
           .Status(10, 7)
           .Answer(10, StatAnswer(17, 0));
     },
     {1, 2, 3, 4, 6, 10, 10},
     {"card 1", "port 1.1 stat proto 1", "fr 1.1 circuits 2", "circuit 1.1.16 stat 7", "fail circuit_stat 1.1.16 code 7", "circuit 1.1.17 stat"}},
    {"FrameRelayListingFails",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, OnePort(1, 1))
           .Answer(3, Summary(1, 1))
           .Answer(4, PortStatAnswer(0))
           .Status(6, 8);
     },
     {1, 2, 3, 4, 6},
     {"card 1", "port 1.1 stat proto 1", "fr 1.1 circuits 0 code 8", "fail frame_relay 1.1.0 code 8"}},
    {"UnsupportedProtocolHasNoService",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, OnePort(1))
           .Answer(3, Summary(1, 2))
           .Answer(4, PortStatAnswer(0));
     },
     {1, 2, 3, 4},
     {"card 1", "port 1.1 stat proto 2 service 32", "fail port_service 1.1.0 code 32"}},
    {"SummaryWithWordOneZeroKeepsTheDefaults",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, OnePort(1, 1))
           .Answer(3, Summary(1, 1, 0))
           .Answer(4, PortStatAnswer(0));
     },
     {1, 2, 3, 4},
     {"card 1", "port 1.1 stat proto 200"}},
    {"DialerFailsSummaryNotTakenOver",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1})).Answer(2, OnePort(1, 1)).Status(12, 3).Answer(3, Summary(1, 1));
     },
     {1, 2, 12, 3},
     {"card 1", "port 1.1 proto 200 dialer 3", "fail dialer 1.1.0 code 3"},
     {.portStats = false, .dialers = true}},
    {"DialerAndNoCircuitStats",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, OnePort(1, 1))
           .Answer(12, U32Bytes({4, 5}))
           .Answer(3, Summary(1, 1))
           .Answer(6, CircuitListAnswer({{16, 1, 2}}));
     },
     {1, 2, 12, 3, 6},
     {"card 1", "port 1.1 dialer proto 1", "fr 1.1 circuits 1", "circuit 1.1.16"},
     {.portStats = false, .dialers = true, .circuitStats = false}},
    {"PortRecordsOfTheCardInsteadOfSummaries",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1})).Answer(2, OnePort(1, 1)).Answer(6, CircuitListAnswer({}));
     },
     {1, 2, 6},
     {"card 1", "port 1.1 proto 1", "fr 1.1 circuits 0"},
     {.portStats = false, .portSummaries = false}},
    {"CardAndPortFilters",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1, 2}))
           .Answer(2, CardAnswer({2, 0, 0, 0}, {{1, 1, 0}, {2, 1, 0}}))
           .Answer(3, Summary(2, 0))
           .Answer(4, PortStatAnswer(0));
     },
     {1, 2, 3, 4},
     {"card 2", "port 2.2 stat proto 0"},
     {.card = 2, .port = 2}},
    {"FilteredCardNotListed",
     [](zxtest::ScriptedAgent& a) { a.Answer(1, Cards({1})); },
     {1},
     {"card 7 code 5", "fail card 7.0.0 code 5"},
     {.card = 7}},
    {"FilteredPortNotListed",
     [](zxtest::ScriptedAgent& a) { a.Answer(1, Cards({1})).Answer(2, OnePort(1)); },
     {1, 2},
     {"card 1", "port 1.9 proto 200 code 6", "fail port_info 1.9.0 code 6"},
     {.card = 1, .port = 9}},
    {"CardListCountSaysMoreThanDelivered",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Le().U32(3).U32s({1, 0, 0, 0})).Answer(2, CardAnswer({1, 0, 0, 0}, {}));
     },
     {1, 2},
     {"card 1"}},
    {"PortCountSaysMoreThanDelivered",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, Le().U32s({1, 0, 5, 0}).Append(PortRecord({1, 1, 0})).Pad(10))
           .Answer(3, Summary(1, 0))
           .Answer(4, PortStatAnswer(0));
     },
     {1, 2, 3, 4},
     {"card 1", "port 1.1 stat proto 0"}},
    // Two circuits delivered; the count byte says 200 (with a part record at the end), or 1.
    {"CircuitCountSaysMoreThanDelivered",
     [](zxtest::ScriptedAgent& a) { LyingListing(a, 200, 3); },
     {1, 2, 6, 10},
     {"card 1", "port 1.1 proto 1", "fr 1.1 circuits 1", "circuit 1.1.16 stat"},
     {.portStats = false, .portSummaries = false}},
    {"CircuitCountSaysFewerThanDelivered",
     [](zxtest::ScriptedAgent& a) { LyingListing(a, 1, 0); },
     {1, 2, 6, 10},
     {"card 1", "port 1.1 proto 1", "fr 1.1 circuits 1", "circuit 1.1.16 stat"},
     {.portStats = false, .portSummaries = false}},
    {"ListingShorterThanItsSummary",
     [](zxtest::ScriptedAgent& a) {
       a.Answer(1, Cards({1}))
           .Answer(2, OnePort(1, 1))
           .Answer(6, CircuitListAnswer({{16, 1, 2}}))
           .Returned(100);
     },
     {1, 2, 6},
     {"card 1", "port 1.1 proto 1", "fr 1.1 circuits 0"},
     {.portStats = false, .portSummaries = false}},
    {"CardListFails",
     [](zxtest::ScriptedAgent& a) { a.Status(1, 3); },
     {1},
     {"fail card_list 0.0.0 code 3"}},
    {"CardListTooLargeForAnyBuffer",
     [](zxtest::ScriptedAgent& a) { a.Status(1, 4, U32Bytes({0xFFFFFFFFu})); },
     {1},
     {"fail card_list 0.0.0 code 27"}},
};

TEST_P(HostSweepNodeTest, ReportsWhereItFailsAndGoesOn) {
  const NodeCase& c = GetParam();
  c.script(agent);
  LogSink sink;
  const CzxMgmRetVal result = zxmgm::Sweep(sink, c.options);
  EXPECT_EQ(agent.commands(), c.commands);
  EXPECT_THAT(sink.log, ElementsAreArray(c.log));
  EXPECT_EQ(agent.opens(), 1);
  EXPECT_EQ(agent.closes(), 1);
  const bool listFailed = c.log.front().rfind("fail card_list", 0) == 0;
  EXPECT_EQ(result.GetdwCode() != 0, listFailed);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostSweepNodeTest, ::testing::ValuesIn(kNodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostSweepTest, CutListsAreReadAgainWithTheExactSize) {
  // 70 cards do not fit the first read: status 4, then 4 + 70 * 16 bytes; the second count (69)
  // bounds the walk. 70 ports of card 69: 16 + 70 * 24 bytes.
  Le many;
  many.U32(70);
  for (std::uint32_t n = 1; n <= 70; ++n) many.U32s({n, 0, 0, 0});
  Bytes second = many;
  second[0] = 69;
  agent.Answer(1, many).Answer(1, second);
  Le ports;
  ports.U32s({69, 0, 70, 0});
  for (std::uint32_t n = 1; n <= 70; ++n) ports.Append(PortRecord({n, 1, 0}));
  agent.Answer(2, ports).Answer(2, ports).Answer(3, Summary(70, 0));

  zxmgm::SweepOptions options;
  options.card = 69;
  options.port = 70;
  options.portStats = false;
  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_EQ(SentCalls(agent), (std::vector<Sent>{{1, {}, kCardListBuffer},
                                                 {1, {}, 4 + 70 * 16},
                                                 {2, CardRequest(69), kCardBuffer},
                                                 {2, CardRequest(69), 16 + 70 * 24},
                                                 {3, PortRequest(69, 70), 24}}));
  EXPECT_THAT(sink.log, ElementsAre("card 69", "port 69.70 proto 0"));
  EXPECT_EQ(sink.cards[0].info.dwPortCount, 70u);
}

TEST_F(HostSweepTest, CardListFoundCutOnItsSecondReadFails) {
  agent.Answer(1, Le().U32(100).Pad(100 * 16)).Status(1, 4);
  EXPECT_EQ(Run().GetdwCode(), 4u);
  EXPECT_THAT(sink.log, ElementsAre("fail card_list 0.0.0 code 4"));
  EXPECT_EQ(agent.closes(), 1);
}

TEST_F(HostSweepTest, BusyIsAskedAgainOnTheSameHandleAfterTheWait) {
  agent.Busy(1, 2).Answer(1, U32Bytes({0}));
  EXPECT_EQ(Run().GetdwCode(), 0u);
  EXPECT_EQ(agent.commands(), (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(agent.waitMs(), (std::vector<std::uint32_t>{100, 100}));
  EXPECT_EQ(agent.opens(), 1);
}

TEST_F(HostSweepTest, NoHandleNothingSent) {
  agent.RefuseOpen();
  EXPECT_EQ(Run().GetdwCode(), 1u);
  EXPECT_THAT(sink.log, ElementsAre("fail open 0.0.0 code 1"));
  EXPECT_EQ(agent.closes(), 0);
  EXPECT_TRUE(agent.calls().empty());
}

TEST_F(HostSweepTest, LostHandleIsOpenedAgainOnceAndTheCommandSentAgain) {
  // The lost handle's answer leaves bytes behind; the command goes again into a zeroed buffer.
  const Bytes summary = Summary(1, 0);
  bool zeroed = false;
  agent.Answer(1, Cards({1}))
      .Answer(2, OnePort(1))
      .Status(3, 11, Bytes(24, 0xEE))
      .Custom(3, [&](const zxtest::Call& call, std::uint8_t* response, std::uint32_t* returned) {
        zeroed = std::all_of(response, response + call.responseLength,
                             [](std::uint8_t b) { return b == 0; });
        std::copy(summary.begin(), summary.end(), response);
        *returned = 24;
        return 0u;
      });
  zxmgm::SweepOptions options;
  options.portStats = false;
  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_THAT(agent.log(), ElementsAre("open 1", "cmd 1 h1", "cmd 2 h1", "cmd 3 h1", "close 1",
                                       "open 2", "cmd 3 h2", "close 2"));
  EXPECT_TRUE(zeroed);
  EXPECT_EQ(agent.calls()[3].returnedOnEntry, 0u);
  EXPECT_THAT(sink.log, ElementsAre("card 1", "port 1.1 proto 0"));
}

// One circuit: its port's reads, one listing and one statistics command, whatever the host holds.
TEST_F(HostSweepTest, OneCircuitAskedForCostsOneListingAndOneStatistics) {
  CardList({{1, 0, 2, 0}, {2, 0, 1, 0}});
  Card(1, {{1, 5, 1, 6, 7, 8}, {2, 5, 1, 6, 7, 8}});
  Port(1, {1, 5, 1, 6, 7, 8});
  agent.Answer(6, CircuitListAnswer({{16, 3, 2}, {17, 4, 3}, {18, 5, 2}}));
  sent.push_back({6, PortRequest(1, 1), kFrBuffer});
  agent.Answer(10, StatAnswer(17, 17));
  sent.push_back({10, CircuitRequest(1, 1, 4), 72});
  zxmgm::SweepOptions options;
  options.card = 1;
  options.port = 1;
  options.dlci = 17;

  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_EQ(SentCalls(agent), sent);
  EXPECT_EQ(agent.opens(), 1);
  EXPECT_EQ(agent.closes(), 1);
  EXPECT_THAT(sink.log, ElementsAre("card 1", "port 1.1 stat proto 1", "fr 1.1 circuits 3",
                                    "circuit 1.1.17 stat"));
  EXPECT_EQ(BytesOf(sink.circuits[0].stat), StatAnswer(17, 17));
}

// Without the card records, a circuit read again costs its listing and its statistics only;
// with portSummaries the port's summary comes first, and a card the agent lacks says so there.
TEST_F(HostSweepTest, WithoutCardRecordsOnlyThePortsOwnReadsGo) {
  agent.Answer(6, CircuitListAnswer({{16, 3, 2}, {17, 4, 3}}));
  sent.push_back({6, PortRequest(1, 1), kFrBuffer});
  agent.Answer(10, StatAnswer(17, 17));
  sent.push_back({10, CircuitRequest(1, 1, 4), 72});
  zxmgm::SweepOptions options;
  options.card = 1;
  options.port = 1;
  options.dlci = 17;
  options.cardRecords = false;
  options.portSummaries = false;

  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_EQ(SentCalls(agent), sent);
  EXPECT_EQ(agent.opens(), 1);
  EXPECT_EQ(agent.closes(), 1);
  EXPECT_THAT(sink.log, ElementsAre("fr 1.1 circuits 2", "circuit 1.1.17 stat"));

  agent.Status(3, 5);
  options.portSummaries = true;
  options.portStats = false;
  sink = LogSink();
  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_EQ(agent.commands(), (std::vector<std::uint32_t>{6, 10, 3}));
  EXPECT_THAT(sink.log, ElementsAre("port 1.1 proto 200 code 5", "fail port_info 1.1.0 code 5"));
}

TEST_F(HostSweepTest, ACircuitAskedForThatTheListingLacksComesWithStatusSeven) {
  agent.Answer(1, Cards({1})).Answer(2, OnePort(1, 1)).Answer(3, Summary(1, 1));
  agent.Answer(4, PortStatAnswer(0)).Answer(6, CircuitListAnswer({{16, 3, 2}}));
  zxmgm::SweepOptions options;
  options.card = 1;
  options.port = 1;
  options.dlci = 99;
  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_EQ(agent.commands(), (std::vector<std::uint32_t>{1, 2, 3, 4, 6}));
  EXPECT_THAT(sink.log, ElementsAre("card 1", "port 1.1 stat proto 1", "fr 1.1 circuits 1",
                                    "circuit 1.1.99 code 7", "fail circuit 1.1.99 code 7"));
}

// A sink may throw: the exception leaves the sweep, and the sweep's handle is closed.
TEST_F(HostSweepTest, ASinkThatThrowsLeavesTheHandleClosed) {
  struct Thrower : LogSink {
    void OnCard(const zxmgm::SweepCard&) override { throw std::runtime_error("sink"); }
  } thrower;
  agent.Answer(1, Cards({1})).Answer(2, OnePort(1, 1));
  EXPECT_THROW(zxmgm::Sweep(thrower), std::runtime_error);
  EXPECT_EQ(agent.opens(), 1);
  EXPECT_EQ(agent.closes(), 1);
}

TEST_F(HostSweepTest, HandleLostTwiceTheRestFailsUnsent) {
  agent.Answer(1, Cards({1, 2}))
      .Answer(2, CardAnswer({1, 0, 0, 0}, {{1, 1, 0}, {2, 1, 0}}))
      .Status(3, 11)
      .Status(3, 11);
  zxmgm::SweepOptions options;
  options.portStats = false;
  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_EQ(agent.commands(), (std::vector<std::uint32_t>{1, 2, 3, 3}));
  EXPECT_EQ(agent.opens(), 2);
  EXPECT_EQ(agent.closes(), 2);
  EXPECT_THAT(sink.log,
              ElementsAre("card 1", "port 1.1 proto 200 code 11", "fail port_info 1.1.0 code 11",
                          "port 1.2 proto 200 code 11", "fail port_info 1.2.0 code 11",
                          "card 2 code 11", "fail card 2.0.0 code 11"));
}

TEST_F(HostSweepTest, NoHandleOnTheReopenTheRestFailsWithCodeOne) {
  agent.Answer(1, Cards({1, 2}))
      .Custom(2, [this](const zxtest::Call&, std::uint8_t*, std::uint32_t*) {
        agent.RefuseOpen();
        return 11u;
      });
  EXPECT_EQ(Run().GetdwCode(), 0u);
  EXPECT_EQ(agent.opens(), 1);
  EXPECT_EQ(agent.closes(), 1);
  EXPECT_THAT(sink.log, ElementsAre("card 1 code 1", "fail card 1.0.0 code 1", "card 2 code 1",
                                    "fail card 2.0.0 code 1"));
}

TEST_F(HostSweepTest, StopEndsTheSweepWhereItIsAsked) {
  // Stops: card 1, its port 1, then before the 17th circuit (the third Stop) .
  Le list;
  list.Append(zxtest::FrameRelaySummary(20));
  for (std::uint16_t d = 16; d < 36; ++d) list.U16(d).U16(d).U16(2);
  agent.Answer(1, Cards({1, 2})).Answer(2, OnePort(1, 1)).Answer(6, list);
  for (std::uint16_t d = 16; d < 32; ++d) agent.Answer(10, StatAnswer(d, 0));
  sink.stopAt = 3;
  zxmgm::SweepOptions options;
  options.portStats = false;
  options.portSummaries = false;
  EXPECT_EQ(Run(options).GetdwCode(), 0u);
  EXPECT_EQ(sink.circuits.size(), 16u);
  EXPECT_EQ(sink.stops, 3);
  EXPECT_EQ(agent.closes(), 1);
}

TEST_F(HostSweepTest, StopBeforeTheFirstCardSendsOnlyTheList) {
  agent.Answer(1, Cards({1}));
  sink.stopAt = 1;
  EXPECT_EQ(Run().GetdwCode(), 0u);
  EXPECT_EQ(agent.commands(), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(sink.log.empty());
}

}  // namespace
