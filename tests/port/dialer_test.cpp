// The dialer summary: its owner's numbers at the time of the call, and the caller's record
// written only on success.
#include <zxmgm/zxmgm.h>

#include <gmock/gmock.h>

#include "scripted_agent.h"
#include "wire_builders.h"

namespace {

using ::testing::ElementsAre;
using zxtest::PortRequest;
using zxtest::Sent;
using zxtest::SentCalls;
using zxtest::U32Bytes;

using DialerTest = zxtest::AgentTest;

TEST_F(DialerTest, WithoutAnOwnerNothingIsSent) {
  CzxMgmDialer dialer;
  CzxMgmDialerInfo info;
  info.dwInfo0 = 3;
  info.dwInfo1 = 4;
  CzxMgmRetVal r = dialer.GetInfo(info);
  EXPECT_EQ(r.GetdwCode(), 21u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(21));
  EXPECT_EQ(info.dwInfo0, 3u);
  EXPECT_EQ(info.dwInfo1, 4u);
  EXPECT_EQ(agent.opens() + agent.refusedOpens(), 0);
}

TEST_F(DialerTest, AsksForItsOwnersCurrentNumbersAndFillsOnlyOnSuccess) {
  CzxMgmPort port;
  CzxMgmDialer* dialer = nullptr;
  port.GetDialer(&dialer);
  dialer->Init(&port);
  port.SetdwCardNum(2);
  port.SetdwPortNum(6);  // set after Init: the request carries them as they are now

  agent.Answer(12, U32Bytes({0x11, 0x22}));
  CzxMgmDialerInfo info;
  ASSERT_EQ(dialer->GetInfo(info).GetdwCode(), 0u);
  EXPECT_EQ(info.dwInfo0, 0x11u);
  EXPECT_EQ(info.dwInfo1, 0x22u);
  EXPECT_THAT(SentCalls(agent), ElementsAre(Sent{12, PortRequest(2, 6), 8}));

  // Status 4 is a failure here; so is a refused open.
  agent.RefuseOpen().Status(12, 4, U32Bytes({7, 8, 9})).Status(12, 6, U32Bytes({7, 8}));
  for (std::uint32_t code : {1u, 4u, 6u}) {
    EXPECT_EQ(dialer->GetInfo(info).GetdwCode(), code);
    EXPECT_EQ(info.dwInfo0, 0x11u);
    EXPECT_EQ(info.dwInfo1, 0x22u);
  }
  EXPECT_EQ(agent.closes(), agent.opens());
}

}  // namespace
