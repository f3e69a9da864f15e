// Ports against a scripted agent: the summary that can succeed without being taken over, the
// statistics that skip word 8, and Init's choice of protocol service.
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
using zxtest::PortRec;
using zxtest::PortRecord;
using zxtest::PortRequest;
using zxtest::Sent;
using zxtest::SentCalls;
using zxtest::U32Bytes;

// A marker for the status columns below, handled by Script and by the expected call lists; it is
// not passed to the agent as a status.
constexpr std::uint32_t kNoHandle = 0xFFFFFFFF;  // script a refused open instead of a status

// Flattens the record in wire order, so that the fields can be compared with the six words of an
// answer in one step.
std::vector<std::uint32_t> Words(const CzxMgmPortInfo& i) {
  return {i.dwPortNum, i.dwInfo1, i.dwProtocol, i.dwInfo3, i.dwInfo4, i.dwInfo5};
}

// Gives the port the numbers 5 and 9 and names the two calls behind a summary: command 12 for the
// dialer, then command 3. Tests of Init use a port of their own and take just the card from here.
class PortTest : public zxtest::AgentTest {
 protected:
  PortTest() {
    card.SetdwCardNum(5);
    port.SetdwCardNum(5);
    port.SetdwPortNum(9);
  }
  // One step of the script: an answer, a status with the answer's bytes, or a refused open.
  void Script(std::uint32_t command, std::uint32_t status, const Bytes& bytes) {
    // A refused open consumes a step of the script without a command, so the steps must be queued
    // in the order in which the port opens its handles.
    if (status == kNoHandle) {
      agent.RefuseOpen();
    } else {
      agent.Status(command, status, bytes);
    }
  }
  Sent Dialer() const { return {12, PortRequest(5, 9), 8}; }
  Sent Summary() const { return {3, PortRequest(5, 9), 24}; }

  CzxMgmCard card;
  CzxMgmPort port;
};

// The summary's outcome alone decides the result code, while the record is written only if the
// dialer also succeeded and word 1 is not zero. A caller can therefore get code 0 with an
// unchanged record, as in three of the rows.
TEST_F(PortTest, GetInfoTakesTheSummaryOverOnlyWhenBothCommandsSucceedAndWord1IsSet) {
  // The order is port number, word 1, protocol type, then the last three words; the 22 here is the
  // word that the zero row clears.
  const PortRec answer{21, 22, 1, 23, 24, 25};
  PortRec zeroInfo1 = answer;
  zeroInfo1.info1 = 0;
  struct Case {
    const char* name;
    std::uint32_t dialerStatus;
    std::uint32_t summaryStatus;
    PortRec summary;
    std::uint32_t code;
    bool written;
  } cases[] = {
      {"both succeed", 0, 0, answer, 0, true},
      {"dialer fails", 6, 0, answer, 0, false},
      {"no handle for the dialer", kNoHandle, 0, answer, 0, false},
      {"word 1 zero", 0, 0, zeroInfo1, 0, false},
      {"summary fails", 0, 6, answer, 6, false},
      {"summary short", 0, 4, answer, 4, false},  // no status is reinterpreted here
      {"both fail: the summary's code", 5, 6, answer, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.ClearRecords();
    Script(12, c.dialerStatus, U32Bytes({1, 2}));
    Script(3, c.summaryStatus, PortRecord(c.summary));
    CzxMgmPortInfo info;
    // Makes the record differ from a fresh one, so the unchanged rows show that nothing was
    // written, not even defaults.
    info.dwInfo5 = 77;
    const std::vector<std::uint32_t> before = Words(info);

    CzxMgmRetVal r = port.GetInfo(info);

    EXPECT_EQ(r.GetdwCode(), c.code);
    EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(c.code));
    const std::vector<std::uint32_t> taken{21, 22, 1, 23, 24, 25};
    EXPECT_EQ(Words(info), c.written ? taken : before);
    std::vector<Sent> sent{Dialer(), Summary()};
    // Without a handle the dialer's command is not sent, but the summary is still asked for: the
    // dialer's failure does not end GetInfo.
    if (c.dialerStatus == kNoHandle) sent.erase(sent.begin());
    EXPECT_EQ(SentCalls(agent), sent);
    EXPECT_EQ(agent.opens(), static_cast<int>(sent.size()));
    EXPECT_EQ(agent.closes(), agent.opens());
  }
}

TEST_F(PortTest, GetStatOverwritesEveryWordButWord8) {
  CzxMgmPortStat stat;
  // The answer carries 18 in this position. Finding 0xCAFE afterwards shows that the word was
  // skipped, while the 1234 set in word 0 must give way to 10.
  stat.dwStat8 = 0xCAFE;
  stat.dwStat0 = 1234;
  agent.Answer(4, U32Bytes({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));

  ASSERT_EQ(port.GetStat(stat).GetdwCode(), 0u);

  EXPECT_THAT((std::vector<std::uint32_t>{stat.dwStat0, stat.dwStat1, stat.dwStat2, stat.dwStat3,
                                          stat.dwStat4, stat.dwStat5, stat.dwStat6, stat.dwStat7,
                                          stat.dwStat8, stat.dwStat9, stat.dwStat10}),
              ElementsAre(10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 0xCAFEu, 19u, 20u));
  // The buffer still has room for the skipped word: 11 words of 4 bytes are 44.
  EXPECT_THAT(SentCalls(agent), ElementsAre(Sent{4, PortRequest(5, 9), 44}));

  // A failure, status 4 included, leaves every field.
  for (std::uint32_t status : {4u, 6u}) {
    agent.Status(4, status, U32Bytes({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
    CzxMgmPortStat untouched;
    untouched.dwStat3 = 3;
    EXPECT_EQ(port.GetStat(untouched).GetdwCode(), status);
    // Comparing whole records covers word 8 and the untouched zeros too, so one of the scripted
    // nines in any field would show.
    EXPECT_EQ(zxtest::BytesOf(untouched), [] {
      CzxMgmPortStat expected;
      expected.dwStat3 = 3;
      return zxtest::BytesOf(expected);
    }());
  }
}

// Init's choice of service by the summary's protocol type.
struct InitCase {
  const char* name;
  // Takes kNoHandle as well as a status; a value other than 0 keeps the summary from being taken
  // over.
  std::uint32_t dialerStatus;
  PortRec summary;
  std::uint32_t code;
  bool initialised;
  int service;  // 0 none, 1 plain, 2 frame relay
  std::uint32_t serviceProtocol;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// bytes of the structure.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class PortInitTest : public PortTest, public ::testing::WithParamInterface<InitCase> {};

// Walks Init from the two summary commands to the created service. Types 0 and 200 give a plain
// service, 1 gives frame relay, and the other types in the table end with code 32, no service and
// an unset flag.
TEST_P(PortInitTest, CreatesTheServiceThatTheSummaryNames) {
  const InitCase& c = GetParam();
  // A port without numbers, so the 5 and 9 checked below can only have come from Init: the first
  // from the card, the second from its argument.
  CzxMgmPort fresh;
  Script(12, c.dialerStatus, U32Bytes({1, 2}));
  agent.Answer(3, PortRecord(c.summary));
  // Only a frame relay service sends something in its own Init. Zero circuits keep that to a
  // single summary read.
  if (c.service == 2) agent.Answer(6, zxtest::FrameRelaySummary(0));

  CzxMgmRetVal r = fresh.Init(&card, 9);

  EXPECT_EQ(r.GetdwCode(), c.code);
  EXPECT_EQ(r.GethResult(), 0);  // code 32 is written over the summary read's success
  EXPECT_EQ(Access::Init(fresh), c.initialised ? 1 : 0);
  EXPECT_EQ(fresh.GetdwCardNum(), 5u);
  EXPECT_EQ(fresh.GetdwPortNum(), 9u);
  EXPECT_EQ(fresh.GetportOwner(), &card);
  EXPECT_EQ(fresh.Getdialer().GetdialerOwner(), &fresh);
  std::vector<Sent> sent{Dialer(), Summary()};
  if (c.dialerStatus == kNoHandle) sent.erase(sent.begin());
  if (c.service == 2) sent.push_back({6, PortRequest(5, 9), 104});
  EXPECT_EQ(SentCalls(agent), sent);

  CzxMgmProtocol* service = fresh.GetsmartProtocolRef().Get();
  if (c.service == 0) {
    EXPECT_EQ(service, nullptr);
    return;
  }
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(Access::RefCount(*service), 1u);  // the port holds the only reference
  EXPECT_EQ(service->GetdwProtocol(), c.serviceProtocol);
  // The protocol number alone would not prove which class was created, so the type is checked at
  // run time.
  auto* fr = dynamic_cast<CzxMgmFrameRelay*>(service);
  EXPECT_EQ(fr != nullptr, c.service == 2);
  if (fr != nullptr) {
    // The service's Init ran with this port.
    EXPECT_EQ(fr->GetprotocolOwner(), &fresh);
    EXPECT_EQ(fr->GetdwCardNum(), 5u);
    EXPECT_EQ(fr->GetdwPortNum(), 9u);
    EXPECT_EQ(Access::Init(*fr), 1);
  } else {
    // A plain service's Init is not called.
    EXPECT_EQ(service->GetprotocolOwner(), nullptr);
    EXPECT_EQ(service->GetdwCardNum(), 0u);
    EXPECT_EQ(service->GetdwPortNum(), 0u);
  }
}

// The three values are port number, word 1 and protocol type. In the last three rows the summary
// is not taken over, so its type 1, 0 or 2 is ignored and type 200 selects a plain service; even
// type 2, refused above with 32, then succeeds.
INSTANTIATE_TEST_SUITE_P(
    Protocols, PortInitTest,
    ::testing::Values(InitCase{"type0", 0, {9, 1, 0}, 0, true, 1, 0},
                      InitCase{"type200", 0, {9, 1, 200}, 0, true, 1, 200},
                      InitCase{"type1", 0, {9, 1, 1}, 0, true, 2, 1},
                      InitCase{"type2", 0, {9, 1, 2}, 32, false, 0, 0},
                      InitCase{"type5", 0, {9, 1, 5}, 32, false, 0, 0},
                      // A summary not taken over leaves the pre-filled type 200.
                      InitCase{"dialerFailsType1", 6, {9, 1, 1}, 0, true, 1, 200},
                      InitCase{"noHandleForDialer", kNoHandle, {9, 1, 0}, 0, true, 1, 200},
                      InitCase{"word1ZeroType2", 0, {9, 0, 2}, 0, true, 1, 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortTest, InitStopsAtAFailedSummaryAndTriesAgainLater) {
  CzxMgmPort fresh;
  agent.Answer(12, U32Bytes({1, 2})).Status(3, 6);
  CzxMgmRetVal r = fresh.Init(&card, 9);
  EXPECT_EQ(r.GetdwCode(), 6u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(6));
  EXPECT_EQ(Access::Init(fresh), 0);
  EXPECT_EQ(fresh.GetsmartProtocolRef().Get(), nullptr);
  EXPECT_EQ(fresh.GetportOwner(), &card);

  // An unsupported type leaves it uninitialised too; the next Init reads the summary again.
  agent.Answer(12, U32Bytes({1, 2})).Answer(3, PortRecord({9, 1, 7}));
  EXPECT_EQ(fresh.Init(&card, 9).GetdwCode(), 32u);
  agent.Answer(12, U32Bytes({1, 2})).Answer(3, PortRecord({9, 1, 0}));
  EXPECT_EQ(fresh.Init(&card, 9).GetdwCode(), 0u);
  EXPECT_EQ(Access::Init(fresh), 1);
  // Three attempts with two commands each. A failed Init keeps nothing of the summary that would
  // spare the next one its reads.
  EXPECT_EQ(agent.calls().size(), 6u);

  // Initialised: nothing is sent, the service stays.
  CzxMgmProtocol* service = fresh.GetsmartProtocolRef().Get();
  agent.ClearRecords();
  // On an initialised port the arguments are ignored: neither the null card nor the number 3
  // replaces what the first success stored.
  EXPECT_EQ(fresh.Init(nullptr, 3).GetdwCode(), 0u);
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(fresh.GetdwPortNum(), 9u);
  EXPECT_EQ(fresh.GetsmartProtocolRef().Get(), service);
}

// The service's error becomes the port's result, but the port counts as initialised and keeps the
// service. Calling the port's Init again would therefore return early, as the test above shows,
// and not repeat the service's discovery.
TEST_F(PortTest, AFrameRelayServiceWhoseInitFailsIsStillAttached) {
  CzxMgmPort fresh;
  agent.Answer(12, U32Bytes({1, 2}))
      .Answer(3, PortRecord({9, 1, 1}))
      .Answer(6, zxtest::FrameRelaySummary(2))
      .Status(6, 8);

  CzxMgmRetVal r = fresh.Init(&card, 9);

  EXPECT_EQ(r.GetdwCode(), 8u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(8));
  EXPECT_EQ(Access::Init(fresh), 1);
  CzxMgmProtocol* service = nullptr;
  ASSERT_EQ(fresh.GetProtocol(&service).GetdwCode(), 0u);
  auto* fr = dynamic_cast<CzxMgmFrameRelay*>(service);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(Access::Init(*fr), 0);
  EXPECT_EQ(fr->GetprotocolOwner(), &fresh);
  // The count is still one after GetProtocol, so the pointer it handed out is borrowed from the
  // port and the caller must not release it.
  EXPECT_EQ(Access::RefCount(*fr), 1u);
  // The last call is the failed fetch: two circuits in the summary make 104 + 2 * 6 = 116 bytes.
  EXPECT_THAT(SentCalls(agent), ElementsAre(Dialer(), Summary(), Sent{6, PortRequest(5, 9), 104},
                                            Sent{6, PortRequest(5, 9), 116}));
}

// A null card is accepted: the owner stays null and the requests go out with card number 0, while
// the port number still comes from the argument.
TEST_F(PortTest, InitWithoutACardUsesCardNumberZero) {
  CzxMgmPort fresh;
  agent.Answer(12, U32Bytes({1, 2})).Answer(3, PortRecord({4, 1, 200}));
  EXPECT_EQ(fresh.Init(nullptr, 4).GetdwCode(), 0u);
  EXPECT_EQ(fresh.GetportOwner(), nullptr);
  EXPECT_EQ(fresh.GetdwCardNum(), 0u);
  EXPECT_THAT(SentCalls(agent),
              ElementsAre(Sent{12, PortRequest(0, 4), 8}, Sent{3, PortRequest(0, 4), 24}));
}

}  // namespace
