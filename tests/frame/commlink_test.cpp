#include <zxmgm/commlink.h>
#include <zxmgm/zxcomm_protocol.h>

#include <gmock/gmock.h>

#include "scripted_agent.h"

namespace {

using ::testing::ElementsAre;
using zxtest::AgentTest;
using zxtest::Bytes;
using zxtest::U32Bytes;

class CommLinkTest : public AgentTest {
 protected:
  CzxMgmCommLink link;
  const Bytes request = U32Bytes({7, 9});
};

TEST_F(CommLinkTest, NoHandleSendsNothingAndClosesNothing) {
  agent.RefuseOpen(2);
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(link.SendPlain(13, request.data(), 8).GetdwCode(), 1u);
  EXPECT_EQ(link.SendRetrying(3, request.data(), 8, buffer, 8, nullptr).GetdwCode(), 1u);
  EXPECT_EQ(link.GetHandle(), 0u);
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_EQ(agent.closes(), 0);
}

TEST_F(CommLinkTest, RetryingSenderRepeatsBusyWithIdenticalArgumentsAndClosesOnce) {
  agent.Busy(3, 3).Answer(3, U32Bytes({1, 2}));
  std::uint8_t buffer[8] = {};
  std::uint32_t returned = 77;
  CzxMgmRetVal r = link.SendRetrying(3, request.data(), 8, buffer, sizeof buffer, &returned);
  EXPECT_EQ(r.GetdwCode(), 0u);
  EXPECT_EQ(r.GethResult(), 0);
  ASSERT_EQ(agent.calls().size(), 4u);
  for (const zxtest::Call& c : agent.calls()) {
    EXPECT_EQ(c.handle, 1u);
    EXPECT_EQ(c.command, 3u);
    EXPECT_EQ(c.request, request);
    EXPECT_EQ(c.responseLength, 8u);
    EXPECT_TRUE(c.hasReturnedCell);
  }
  EXPECT_EQ(agent.calls()[0].returnedOnEntry, 77u);  // the caller's own cell
  EXPECT_EQ(returned, 8u);
  EXPECT_THAT(agent.waitMs(), ElementsAre(100u, 100u, 100u));
  EXPECT_THAT(agent.log(), ElementsAre("open 1", "cmd 3 h1", "wait 100", "cmd 3 h1", "wait 100",
                                       "cmd 3 h1", "wait 100", "cmd 3 h1", "close 1"));
  EXPECT_EQ(link.GetHandle(), 1u);  // the closed handle's value stays
}

TEST_F(CommLinkTest, PlainSenderReturnsBusyAfterOneCall) {
  agent.Status(13, 12);
  CzxMgmRetVal r = link.SendPlain(13, request.data(), 8);
  EXPECT_EQ(r.GetdwCode(), 12u);
  EXPECT_EQ(r.GethResult(), zxmgm::MakehResult(12));
  ASSERT_EQ(agent.calls().size(), 1u);
  const zxtest::Call& c = agent.calls()[0];
  EXPECT_TRUE(c.responseNull);
  EXPECT_EQ(c.responseLength, 0u);
  EXPECT_TRUE(c.hasReturnedCell);
  EXPECT_EQ(c.returnedOnEntry, 0u);
  EXPECT_EQ(agent.waits(), 0);
  EXPECT_THAT(agent.log(), ElementsAre("open 1", "cmd 13 h1", "close 1"));
}

TEST_F(CommLinkTest, RetryingSenderWithoutCallersCellPassesItsOwnSetToZero) {
  agent.Answer(15, U32Bytes({3}));
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(link.SendRetrying(15, nullptr, 0, buffer, 4, nullptr).GetdwCode(), 0u);
  ASSERT_EQ(agent.calls().size(), 1u);
  EXPECT_TRUE(agent.calls()[0].requestNull);
  EXPECT_TRUE(agent.calls()[0].hasReturnedCell);
  EXPECT_EQ(agent.calls()[0].returnedOnEntry, 0u);
}

TEST_F(CommLinkTest, AnyOtherStatusPassesThroughWithOneClose) {
  for (std::uint32_t status : {2u, 4u, 5u, 11u, 0x12345678u}) {
    agent.Status(4, status);
    std::uint8_t buffer[44] = {};
    EXPECT_EQ(link.SendRetrying(4, request.data(), 8, buffer, 44, nullptr).GetdwCode(), status);
  }
  EXPECT_EQ(agent.opens(), 5);
  EXPECT_EQ(agent.closes(), 5);
  EXPECT_EQ(agent.waits(), 0);
}

TEST(CommandIndex, NamesExactlyTheIndexedCommands) {
  std::vector<std::uint32_t> indexed;
  for (std::uint32_t c = 0; c < 64; ++c) {
    if (zxcomm::IsIndexedCommand(c)) indexed.push_back(c);
  }
  EXPECT_THAT(indexed, ElementsAre(1u, 2u, 3u, 4u, 6u, 10u, 12u, 13u, 14u, 15u, 16u));
}

}  // namespace
