// Port discovery when memory runs out: the protocol service or the frame relay service's
// listing buffer cannot be had. The k-th nothrow allocation fails; every other allocation goes
// on as usual.
#include <zxmgm/zxmgm.h>

#include <gmock/gmock.h>

#include "fail_alloc.h"
#include "scripted_agent.h"
#include "wire_builders.h"
#include "zxmgm_access.h"

namespace {

using Access = CzxMgmAccess;
using ::testing::ElementsAre;
using zxtest::PortRecord;
using zxtest::PortRequest;
using zxtest::Sent;
using zxtest::SentCalls;
using zxtest::U32Bytes;

class PortAllocTest : public zxtest::AgentTest {
 protected:
  PortAllocTest() { card.SetdwCardNum(5); }
  ~PortAllocTest() override {
    zxalloc::Disarm();
    zxalloc::Reset();
  }

  CzxMgmCard card;
  CzxMgmPort port;
};

TEST_F(PortAllocTest, NoMemoryForTheServiceLeavesThePortUninitialised) {
  for (std::uint32_t protocol : {0u, 1u, 200u}) {
    SCOPED_TRACE(testing::Message() << "protocol type " << protocol);
    agent.ClearRecords();
    agent.Answer(12, U32Bytes({1, 2})).Answer(3, PortRecord({9, 1, protocol}));
    zxalloc::ArmNothrow(1);

    CzxMgmRetVal r = port.Init(&card, 9);
    zxalloc::Disarm();

    EXPECT_EQ(r.GetdwCode(), 27u);
    EXPECT_EQ(r.GethResult(), 0);  // written over the summary read's success
    EXPECT_EQ(Access::Init(port), 0);
    EXPECT_EQ(port.GetsmartProtocolRef().Get(), nullptr);
    EXPECT_EQ(port.GetportOwner(), &card);
    // No circuit listing without a service.
    EXPECT_THAT(SentCalls(agent),
                ElementsAre(Sent{12, PortRequest(5, 9), 8}, Sent{3, PortRequest(5, 9), 24}));
  }
}

TEST_F(PortAllocTest, NoMemoryForTheCircuitListFailsTheServiceButNotThePort) {
  agent.Answer(12, U32Bytes({1, 2}))
      .Answer(3, PortRecord({9, 1, 1}))
      .Answer(6, zxtest::FrameRelaySummary(3));
  zxalloc::ArmNothrow(2);  // the service is had, its listing buffer is not

  CzxMgmRetVal r = port.Init(&card, 9);
  zxalloc::Disarm();

  EXPECT_EQ(r.GetdwCode(), 27u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(27));
  EXPECT_EQ(Access::Init(port), 1);
  auto* fr = dynamic_cast<CzxMgmFrameRelay*>(port.GetsmartProtocolRef().Get());
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(Access::Init(*fr), 0);
  EXPECT_TRUE(fr->GetdlciList().IsEmpty());
  EXPECT_EQ(agent.calls().size(), 3u);  // no fetch
}

}  // namespace
