// Faults injected from the host description: busy answers, failing statuses and lists that
// change between the two phases of a listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace zxtest {
namespace {

using ::testing::ElementsAreArray;

// Two cards; card 1 port 1 is frame relay with DLCIs 16 and 17.
std::string HostWithFaults(const std::string& faults) {
  return R"({"cards": [
    {"card": 1, "ports": [{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16}, {"dlci": 17}]},
                          {"port": 2, "protocol": 0}]},
    {"card": 2, "ports": [{"port": 1, "protocol": 0}]}],
    "traces": [{"card": 1, "port": 1, "name": "a"}, {"card": 1, "port": 2, "name": "b"}],
    "faults": )" +
         faults + "}";
}

std::vector<std::uint32_t> Statuses(Sim& sim, std::uint32_t command, const Bytes& request,
                                    int times) {
  std::vector<std::uint32_t> statuses;
  for (int i = 0; i < times; ++i) statuses.push_back(sim.Send(command, request, 400).status);
  return statuses;
}

TEST(SimFaults, BusyAndFailingAnswers) {
  struct Case {
    const char* faults;
    std::uint32_t command;
    Bytes request;
    std::vector<std::uint32_t> statuses;
  } cases[] = {
      {R"([{"command": 1, "busy": 3}])", 1, {}, {12, 12, 12, 0, 0}},
      {R"([{"command": 1, "busy": 2, "nth": 3}])", 1, {}, {0, 0, 12, 12, 0}},
      {R"([{"command": 4, "status": 11}])", 4, U32Bytes({1, 1}), {11, 11, 11}},
      {R"([{"command": 3, "status": 6, "nth": 2}])", 3, U32Bytes({1, 1}), {0, 6, 0, 0}},
      // Faults with a card or port apply to requests for that card or port only; the first
      // fault that fires answers, and every fault counts the sends that it selects.
      {R"([{"command": 3, "card": 2, "status": 5}])", 3, U32Bytes({1, 1}), {0, 0}},
      {R"([{"command": 3, "card": 1, "port": 2, "status": 5}])", 3, U32Bytes({1, 1}), {0}},
      {R"([{"command": 3, "card": 1, "port": 1, "status": 5}])", 3, U32Bytes({1, 1}), {5}},
      {R"([{"command": 3, "busy": 1}, {"command": 3, "status": 7, "nth": 2}])",
       3,
       U32Bytes({1, 1}),
       {12, 7, 0}},
      // A busy command 13 stays busy however the trace request looks.
      {R"([{"command": 13, "busy": 1}])", 13, TraceRequest(1, 1, 0), {12, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    Sim sim(HostWithFaults(c.faults));
    EXPECT_EQ(Statuses(sim, c.command, c.request, static_cast<int>(c.statuses.size())), c.statuses);
  }
  // An injected status delivers nothing.
  Sim sim(HostWithFaults(R"([{"command": 2, "status": 5}])"));
  const Reply r = sim.Send(2, U32Bytes({1}), 16);
  EXPECT_EQ(r.returned, 0u);
  EXPECT_THAT(r.bytes, ElementsAreArray(Bytes(16, 0xEE)));
  // Other commands are not affected.
  EXPECT_EQ(sim.Send(1, {}, 4).status, 4u);
}

TEST(SimFaults, OpensCanBeRefused) {
  Sim sim(HostWithFaults(R"([{"refuse_open": 2, "nth": 2}])"));  // the fixture opened once
  EXPECT_EQ(sim.agent().Open(), 0u);
  EXPECT_EQ(sim.agent().Open(), 0u);
  EXPECT_NE(sim.agent().Open(), 0u);
  EXPECT_EQ(sim.agent().OpenHandles(), 2u);
}

TEST(SimFaults, CardListChangesBetweenItsPhases) {
  {
    Sim sim(HostWithFaults(R"([{"command": 1, "drop": 1}])"));
    const Reply count = sim.Send(1, {}, 4);
    EXPECT_EQ(Word(count.bytes, 0), 2u);
    const Reply fetch = sim.Send(1, {}, 4 + 2 * 16);
    EXPECT_EQ(fetch.status, 0u);
    EXPECT_EQ(fetch.returned, 4u + 16);
    EXPECT_EQ(Word(fetch.bytes, 0), 1u);
    EXPECT_EQ(Word(fetch.bytes, 4), 2u);
    EXPECT_EQ(sim.Send(2, U32Bytes({1}), 16).status, 5u);
  }
  {
    Sim sim(HostWithFaults(R"([{"command": 1, "after": 2, "add": {"card": 9}}])"));
    sim.Send(1, {}, 4);
    sim.Send(1, {}, 4 + 2 * 16);
    const Reply grown = sim.Send(1, {}, 4 + 2 * 16);  // a buffer for two of three
    EXPECT_EQ(grown.status, 4u);
    EXPECT_EQ(grown.returned, 4u + 2 * 16);
    EXPECT_EQ(Word(grown.bytes, 0), 3u);
    EXPECT_EQ(Word(sim.Send(2, U32Bytes({9}), 16).bytes, 0), 9u);
  }
}

TEST(SimFaults, PortCircuitAndTraceListsChangeBetweenTheirPhases) {
  {
    Sim sim(HostWithFaults(R"([{"command": 2, "card": 1, "drop": 1}])"));
    EXPECT_EQ(sim.Send(2, U32Bytes({2}), 16).status, 4u);  // another card: no change
    EXPECT_EQ(Word(sim.Send(2, U32Bytes({1}), 16).bytes, 8), 2u);
    const Reply fetch = sim.Send(2, U32Bytes({1}), 16 + 2 * 24);
    EXPECT_EQ(fetch.returned, 16u + 24);
    EXPECT_EQ(Word(fetch.bytes, 16), 2u);
  }
  {
    Sim sim(HostWithFaults(
        R"([{"command": 2, "card": 2, "add": {"port": 5, "protocol": 1, "dlcis": [{"dlci": 99}]}}])"));
    sim.Send(2, U32Bytes({2}), 16);
    EXPECT_EQ(sim.Send(2, U32Bytes({2}), 16 + 24).status, 4u);
    EXPECT_EQ(sim.Send(6, U32Bytes({2, 5}), 110).status, 0u);
  }
  {
    Sim sim(HostWithFaults(R"([{"command": 6, "card": 1, "port": 1, "drop": 16}])"));
    EXPECT_EQ(sim.Send(6, U32Bytes({1, 1}), 104).bytes[18], 2u);
    const Reply fetch = sim.Send(6, U32Bytes({1, 1}), 104 + 2 * 6);
    EXPECT_EQ(fetch.status, 0u);
    EXPECT_EQ(fetch.returned, 104u + 6);
    EXPECT_EQ(fetch.bytes[18], 1u);
    EXPECT_EQ(Half(fetch.bytes, 104), 17u);
    EXPECT_EQ(sim.Send(10, Le().U32s({1, 1}).U16(1).U16(0), 72).status, 7u);
  }
  {
    Sim sim(
        HostWithFaults(R"([{"command": 6, "card": 1, "port": 1, "add": {"dlci": 18, "ref": 1}}])"));
    sim.Send(6, U32Bytes({1, 1}), 104);
    const Reply grown = sim.Send(6, U32Bytes({1, 1}), 104 + 2 * 6);
    EXPECT_EQ(grown.status, 4u);
    EXPECT_EQ(grown.bytes[18], 3u);
    // The reference that DLCI 16 holds was replaced by the first free one.
    const Reply all = sim.Send(6, U32Bytes({1, 1}), 104 + 3 * 6);
    EXPECT_THAT(Bytes(all.bytes.begin() + 104 + 12, all.bytes.end()),
                ElementsAreArray(Le().U16(18).U16(3).U16(2).bytes()));
  }
  {
    Sim sim(HostWithFaults(
        R"([{"command": 15, "drop": 0}, {"command": 15, "add": {"card": 2, "port": 1, "name": "c"}}])"));
    EXPECT_EQ(Word(sim.Send(15, {}, 4).bytes, 0), 2u);
    const Reply fetch = sim.Send(15, {}, 4 + 2 * 40);
    EXPECT_EQ(fetch.status, 0u);
    EXPECT_EQ(Word(fetch.bytes, 0), 2u);
    EXPECT_EQ(Word(fetch.bytes, 4 + 4), 2u);  // card 1 port 2, "b"
    EXPECT_EQ(Word(fetch.bytes, 44), 2u);     // card 2 port 1, "c"
    char16_t name[4];
    sim.agent().NameText(Word(fetch.bytes, 44 + 8), name, 4);
    EXPECT_EQ(std::u16string(name), u"c");
  }
}

}  // namespace
}  // namespace zxtest
