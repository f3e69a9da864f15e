// The simulated agent's answers on a small host: the bytes of every command, the statuses of
// requests it cannot carry out, handles, moving counters, traces and command 16.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace zxtest {
namespace {

using ::testing::ElementsAreArray;

constexpr const char* kFixture = R"({
  "uptime": 0,
  "cards": [
    {"card": 1, "info1": 7, "info3": 9, "ports": [
      {"port": 1, "protocol": 1, "info1": 1, "info3": 3, "info4": 4, "info5": 5,
       "dialer": {"info0": 21, "info1": 22}, "carrier_transitions": 6,
       "traffic": {"frames_out": 10, "frames_in": 5, "bytes_out": 1000, "bytes_in": 500,
                   "crc_errors": 0.5, "aborts": 0.25, "overruns": 0.125, "underruns": 2},
       "frame_relay": {"lmi": "ansi", "role": "dce", "poll_seconds": 10,
                       "full_enquiry_every": 6, "error_threshold": 3, "monitored_events": 4,
                       "max_circuits": 1007},
       "dlcis": [
         {"dlci": 16, "ref": 3, "cir": 64, "bc": 48, "be": 32, "created": 0, "changed": 1.5,
          "ups": 4, "downs": 5, "window_overflows": 6, "segment_flushes": 7, "tx_xid": 8,
          "rx_xid": 9,
          "traffic": {"frames_out": 2, "frames_in": 1, "bytes_out": 200, "bytes_in": 100,
                      "becn": 0.125, "fecn": 0.0625}},
         {"dlci": 17, "status": "inactive"}],
       "config": {"remove_dlcis": [17], "add_dlcis": [{"dlci": 18, "cir": 16}]}},
      {"port": 2, "protocol": 0},
      {"port": 3, "protocol": 1}]},
    {"card": 2, "ports": [{"port": 0, "protocol": 1, "config": {"protocol": 200}}]}],
  "traces": [{"card": 1, "port": 1, "name": "lmi", "params": [1, 2, 3, 4, 5, 6, 7]}]
})";

Bytes Port(std::uint32_t card, std::uint32_t port) { return U32Bytes({card, port}); }
Bytes Entry(std::uint32_t card, std::uint32_t port, std::uint16_t ref, std::uint16_t pad = 0) {
  return Le().U32s({card, port}).U16(ref).U16(pad);
}
Bytes Refresh(std::uint32_t card, std::uint32_t port, std::uint32_t action = 7) {
  return U32Bytes({card, port, action});
}

// The summary of card 1 port 1 at 100 s, as the fixture describes it.
Bytes Summary100(std::uint8_t count, std::uint32_t active, std::uint32_t inactive) {
  return Le()
      .U32s({1, 1})
      .U16(1)  // ANSI
      .U16(2)  // DCE
      .U16(10)
      .U16(6)
      .U16(1007)
      .U8(count)
      .U8(3)
      .U8(4)
      .U8(1)
      .Pad(2)
      .U32s({10, 10, 1, 0, active, inactive, active + inactive})
      .Pad(52);
}

TEST(SimAnswers, EveryCommandAnswersTheRecordsOfTheHost) {
  Sim sim(kFixture, 100);
  const std::uint32_t lmi = sim.agent().NameRef(u"lmi");
  struct Case {
    std::uint32_t command;
    Bytes request;
    Bytes answer;
  } cases[] = {
      {1, {}, U32Bytes({2, 1, 7, 3, 9, 2, 0, 1, 0})},
      {2, U32Bytes({1}),
       U32Bytes({1, 7, 3, 9, 1, 1, 1, 3, 4, 5, 2, 1, 0, 0, 10, 0, 3, 1, 1, 0, 10, 0})},
      {2, U32Bytes({2}), U32Bytes({2, 0, 1, 0, 0, 1, 1, 0, 10, 0})},
      {3, Port(1, 1), U32Bytes({1, 1, 1, 3, 4, 5})},
      {3, Port(1, 2), U32Bytes({2, 1, 0, 0, 10, 0})},
      {4, Port(1, 1), U32Bytes({1000, 500, 100000, 50000, 50, 25, 12, 200, 1, 6, 100})},
      {6, Port(1, 1), Le().Append(Summary100(2, 1, 1)).U16(16).U16(3).U16(2).U16(17).U16(1).U16(3)},
      {10, Entry(1, 1, 3),
       Le().U16(1)
           .U16(3)
           .U16(16)
           .Pad(2)
           .U32s({200, 100, 20000, 10000, 4, 5, 12, 6, 0, 150, 6, 7})
           .U16(48)
           .U16(32)
           .U16(64)
           .Pad(2)
           .U32s({8, 9})},
      {12, Port(1, 1), U32Bytes({21, 22})},
      {15, {}, U32Bytes({1, 1, 1, lmi, 1, 2, 3, 4, 5, 6, 7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << c.command);
    sim.clock().Set(100);
    const auto size = static_cast<std::uint32_t>(c.answer.size());
    const Reply exact = sim.Send(c.command, c.request, size);
    EXPECT_EQ(exact.status, 0u);
    EXPECT_EQ(exact.returned, size);
    EXPECT_THAT(exact.bytes, ElementsAreArray(c.answer));

    // A larger buffer gets the same bytes and the rest untouched.
    sim.clock().Set(100);
    const Reply larger = sim.Send(c.command, c.request, size + 8);
    EXPECT_EQ(larger.status, 0u);
    EXPECT_EQ(larger.returned, size);
    Bytes expected = c.answer;
    expected.insert(expected.end(), 8, 0xEE);
    EXPECT_THAT(larger.bytes, ElementsAreArray(expected));

    // A shorter one gets the head and status 4.
    sim.clock().Set(100);
    const Reply head = sim.Send(c.command, c.request, size - 1);
    EXPECT_EQ(head.status, 4u);
    EXPECT_EQ(head.returned, size - 1);
    EXPECT_THAT(head.bytes, ElementsAreArray(c.answer.begin(), c.answer.end() - 1));
  }
}

TEST(SimAnswers, HeadReadsOfListingsAnswerFourOnlyWhenRecordsFollow) {
  Sim sim(kFixture);
  EXPECT_EQ(sim.Send(1, {}, 4).status, 4u);              // two cards follow
  EXPECT_EQ(sim.Send(2, U32Bytes({1}), 16).status, 4u);  // three ports follow
  EXPECT_EQ(sim.Send(6, Port(1, 1), 104).status, 4u);    // two circuits follow
  EXPECT_EQ(sim.Send(6, Port(1, 3), 104).status, 0u);    // a port without circuits
  EXPECT_EQ(Word(sim.Send(6, Port(1, 3), 104).bytes, 16) >> 16 & 0xFF, 0u);
  sim.Send(14, TraceRequest(1, 1, sim.agent().NameRef(u"lmi")), 0);
  const Reply none = sim.Send(15, {}, 4);
  EXPECT_EQ(none.status, 0u);
  EXPECT_EQ(Word(none.bytes, 0), 0u);
  // Commands without a response deliver nothing, whatever buffer comes with them.
  const Reply started = sim.Send(13, TraceRequest(1, 2, 0), 8);
  EXPECT_EQ(started.status, 0u);
  EXPECT_EQ(started.returned, 0u);
  EXPECT_THAT(started.bytes, ElementsAreArray(Bytes(8, 0xEE)));
}

TEST(SimAnswers, RequestsThatCannotBeCarriedOutGetTheirStatus) {
  Sim sim(kFixture);
  const std::uint32_t lmi = sim.agent().NameRef(u"lmi");
  struct Case {
    const char* what;
    std::uint32_t command;
    Bytes request;
    std::uint32_t status;
  } cases[] = {
      {"unknown command", 5, Port(1, 1), 2},
      {"unknown command without request", 99, {}, 2},
      {"card list with a request", 1, U32Bytes({0}), 3},
      {"card request too long", 2, Port(1, 1), 3},
      {"port request too short", 3, U32Bytes({1}), 3},
      {"port request too long", 4, U32Bytes({1, 1, 0}), 3},
      {"circuit request too short", 10, Port(1, 1), 3},
      {"circuit request padding", 10, Entry(1, 1, 3, 1), 3},
      {"trace request too short", 13, Le().U32s({1, 1}).Pad(31), 3},
      {"trace with an unknown name reference", 13, TraceRequest(1, 1, 999), 3},
      {"trace list with a request", 15, U32Bytes({0}), 3},
      {"refresh too short", 16, Port(1, 0), 3},
      {"refresh with another action", 16, Refresh(1, 1, 6), 3},
      {"no card 2", 2, U32Bytes({9}), 5},
      {"no card 3", 3, Port(9, 1), 5},
      {"no card 4", 4, Port(9, 1), 5},
      {"no card 6", 6, Port(9, 1), 5},
      {"no card 10", 10, Entry(9, 1, 3), 5},
      {"no card 12", 12, Port(9, 1), 5},
      {"no card 13", 13, TraceRequest(9, 1, 0), 5},
      {"no card 16", 16, Refresh(9, 0), 5},
      {"no port 3", 3, Port(1, 9), 6},
      {"no port 4", 4, Port(1, 9), 6},
      {"no port 6", 6, Port(1, 9), 6},
      {"no port 10", 10, Entry(1, 9, 3), 6},
      {"no port 12", 12, Port(1, 9), 6},
      {"no port 13", 13, TraceRequest(1, 9, 0), 6},
      {"no port 16", 16, Refresh(1, 9), 6},
      {"no circuit", 10, Entry(1, 1, 2), 7},
      {"circuits of a port without them", 10, Entry(1, 3, 1), 7},
      {"not frame relay 6", 6, Port(1, 2), 8},
      {"not frame relay 10", 10, Entry(1, 2, 1), 8},
      {"no such trace", 14, TraceRequest(1, 1, lmi, 0), 0},  // the described trace: stops
      {"no such trace any more", 14, TraceRequest(1, 1, lmi, 0), 9},
      {"no trace by that name", 14, TraceRequest(1, 1, 0), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = sim.Send(c.command, c.request, 200);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(r.returned, 0u);
      EXPECT_THAT(r.bytes, ElementsAreArray(Bytes(200, 0xEE)));
    }
  }
}

TEST(SimAnswers, NullBuffersWithLengthsAreMalformed) {
  Sim sim(kFixture);
  std::uint8_t buffer[16] = {};
  std::uint32_t returned = 7;
  EXPECT_EQ(sim.agent().Command(sim.handle(), 2, nullptr, 4, buffer, 16, &returned), 3u);
  EXPECT_EQ(returned, 0u);
  const Bytes card = U32Bytes({1});
  EXPECT_EQ(sim.agent().Command(sim.handle(), 2, card.data(), 4, nullptr, 16, &returned), 3u);
  // No returned-length cell is fine.
  EXPECT_EQ(sim.agent().Command(sim.handle(), 2, card.data(), 4, buffer, 16, nullptr), 4u);
  EXPECT_EQ(buffer[0], 1u);
}

TEST(SimHandles, OnlyOpenHandlesCarryCommands) {
  Sim sim(kFixture);
  zxsim::SimAgent& agent = sim.agent();
  EXPECT_NE(sim.handle(), 0u);
  EXPECT_EQ(agent.OpenHandles(), 1u);
  const std::uint32_t second = agent.Open();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, sim.handle());
  EXPECT_EQ(agent.OpenHandles(), 2u);
  EXPECT_EQ(sim.SendOn(second, 1, {}, 4).status, 4u);
  EXPECT_EQ(agent.Close(second), 0u);
  EXPECT_EQ(agent.OpenHandles(), 1u);
  const Reply closed = sim.SendOn(second, 1, {}, 4);
  EXPECT_EQ(closed.status, 11u);
  EXPECT_EQ(closed.returned, 0u);
  EXPECT_EQ(sim.SendOn(0, 1, {}, 4).status, 11u);
  EXPECT_NE(agent.Close(second), 0u);  // twice
  EXPECT_EQ(agent.OpenHandles(), 1u);

  // A client that never closes runs out of handles instead of the agent out of memory.
  std::vector<std::uint32_t> opened;
  while (opened.size() < zxsim::SimAgent::kMaxOpenHandles) opened.push_back(agent.Open());
  EXPECT_EQ(std::count(opened.begin(), opened.end(), 0u), 1);  // the fixture holds one
  EXPECT_EQ(agent.Open(), 0u);
  agent.Close(opened.front());
  EXPECT_NE(agent.Open(), 0u);
}

TEST(SimCounters, StatisticsAdvanceWithTheClock) {
  Sim sim(kFixture, 10);
  const Reply port10 = sim.Send(4, Port(1, 1), 44);
  sim.clock().Set(30);
  const Reply port30 = sim.Send(4, Port(1, 1), 44);
  EXPECT_EQ(Word(port10.bytes, 0), 100u);  // frames out at 10 per second
  EXPECT_EQ(Word(port30.bytes, 0), 300u);
  EXPECT_EQ(Word(port10.bytes, 16), 5u);  // CRC errors at one per two seconds
  EXPECT_EQ(Word(port30.bytes, 16), 15u);
  EXPECT_EQ(Word(port30.bytes, 32), 1u);  // line state and carrier transitions stand still
  EXPECT_EQ(Word(port30.bytes, 36), 6u);
  EXPECT_EQ(Word(port30.bytes, 40), 30u);

  sim.clock().Set(7.9);
  const Reply dlci = sim.Send(10, Entry(1, 1, 3), 72);
  EXPECT_EQ(Word(dlci.bytes, 8), 15u);  // frames out: 2 × 7.9, rounded down
  EXPECT_EQ(Word(dlci.bytes, 32), 0u);  // BECN: one in eight seconds
  EXPECT_EQ(Word(dlci.bytes, 36), 0u);  // FECN: one in sixteen
  sim.clock().Set(16);
  const Reply later = sim.Send(10, Entry(1, 1, 3), 72);
  EXPECT_EQ(Word(later.bytes, 32), 2u);
  EXPECT_EQ(Word(later.bytes, 36), 1u);

  // A counter past 2^31 wraps as the agent's 32-bit counters do.
  sim.clock().Set(50000);
  EXPECT_EQ(Word(sim.Send(4, Port(1, 1), 44).bytes, 8), 50000000u);
  sim.clock().Set(4294968.0);
  EXPECT_EQ(Word(sim.Send(4, Port(1, 1), 44).bytes, 8), 4294968000u - 4294967296u);
}

TEST(SimCounters, HostUptimeAndCircuitAgeSetTheStartingPoint) {
  Sim sim(R"({"uptime": 1000, "cards": [{"card": 1, "ports": [
    {"port": 1, "protocol": 1, "traffic": {"frames_out": 1},
     "dlcis": [{"dlci": 16, "created": 400, "changed": 900, "traffic": {"frames_out": 1}}]}]}]})");
  EXPECT_EQ(Word(sim.Send(4, Port(1, 1), 44).bytes, 0), 1000u);  // since boot
  const Reply dlci = sim.Send(10, Entry(1, 1, 1), 72);
  EXPECT_EQ(Word(dlci.bytes, 8), 600u);     // since the circuit was created
  EXPECT_EQ(Word(dlci.bytes, 40), 40000u);  // creation time in hundredths
  EXPECT_EQ(Word(dlci.bytes, 44), 90000u);  // last change
}

TEST(SimTraces, StartListAndStop) {
  Sim sim(kFixture);
  zxsim::SimAgent& agent = sim.agent();
  const std::uint32_t lmi = agent.NameRef(u"lmi");
  const std::uint32_t frames = agent.NameRef(u"frames");
  EXPECT_NE(lmi, 0u);
  EXPECT_NE(frames, lmi);
  char16_t text[8];
  EXPECT_EQ(agent.NameText(lmi, text, 8), 3u);
  EXPECT_EQ(std::u16string(text), u"lmi");

  EXPECT_EQ(sim.Send(13, TraceRequest(1, 1, frames, 5), 0).status, 0u);
  EXPECT_EQ(sim.Send(13, TraceRequest(1, 3, frames, 6), 0).status, 0u);
  // The same card, port and name again: one trace, with the new parameters.
  EXPECT_EQ(sim.Send(13, TraceRequest(1, 1, frames, 9), 0).status, 0u);
  Reply list = sim.Send(15, {}, 4 + 3 * 40);
  EXPECT_EQ(list.status, 0u);
  EXPECT_EQ(Word(list.bytes, 0), 3u);
  EXPECT_THAT(Bytes(list.bytes.begin() + 44, list.bytes.end()),
              ElementsAreArray(Le().Append(TraceRequest(1, 1, frames, 9))
                                   .Append(TraceRequest(1, 3, frames, 6))
                                   .bytes()));

  // Stopping goes by card, port and name; the parameters play no part.
  EXPECT_EQ(sim.Send(14, TraceRequest(1, 1, frames, 1234), 0).status, 0u);
  EXPECT_EQ(sim.Send(14, TraceRequest(1, 1, frames), 0).status, 9u);
  EXPECT_EQ(sim.Send(14, TraceRequest(1, 2, frames), 0).status, 9u);
  list = sim.Send(15, {}, 4 + 2 * 40);
  EXPECT_EQ(Word(list.bytes, 0), 2u);
  EXPECT_EQ(Word(list.bytes, 4 + 8), lmi);
  EXPECT_EQ(Word(list.bytes, 44 + 4), 3u);
}

TEST(SimRefresh, PortUpdateAppliesTheStoredConfiguration) {
  Sim sim(kFixture);
  const Reply update = sim.Send(16, Refresh(1, 1), 4);
  EXPECT_EQ(update.status, 0u);
  EXPECT_EQ(Word(update.bytes, 0), 1u);  // protocol after the update
  // DLCI 17 is gone; 18 came with the first free reference number.
  Reply circuits = sim.Send(6, Port(1, 1), 116);
  EXPECT_EQ(circuits.status, 0u);
  EXPECT_EQ(circuits.bytes[18], 2u);
  EXPECT_THAT(Bytes(circuits.bytes.begin() + 104, circuits.bytes.end()),
              ElementsAreArray(Le().U16(16).U16(3).U16(2).U16(18).U16(1).U16(2).bytes()));
  EXPECT_EQ(Half(sim.Send(10, Entry(1, 1, 1), 72).bytes, 60), 16u);
  // A second update changes nothing more.
  EXPECT_EQ(sim.Send(16, Refresh(1, 1), 4).status, 0u);
  EXPECT_THAT(sim.Send(6, Port(1, 1), 116).bytes, ElementsAreArray(circuits.bytes));

  // A port without stored configuration stays as it is.
  EXPECT_EQ(sim.Send(16, Refresh(1, 3), 4).status, 0u);
  EXPECT_EQ(sim.Send(6, Port(1, 3), 104).status, 0u);
}

TEST(SimRefresh, ProtocolChangeShowsInTheNextDiscovery) {
  Sim sim(kFixture);
  // Card 2 has a port 0: the 4-byte buffer of a port update updates it.
  EXPECT_EQ(sim.Send(6, Port(2, 0), 104).status, 0u);
  const Reply update = sim.Send(16, Refresh(2, 0), 4);
  EXPECT_EQ(update.status, 0u);
  EXPECT_EQ(Word(update.bytes, 0), 200u);
  EXPECT_EQ(Word(sim.Send(2, U32Bytes({2}), 40).bytes, 16 + 8), 200u);
  EXPECT_EQ(Word(sim.Send(3, Port(2, 0), 24).bytes, 8), 200u);
  EXPECT_EQ(sim.Send(6, Port(2, 0), 104).status, 8u);
}

TEST(SimRefresh, CardResetRestartsCountersAndStopsTheCardsTraces) {
  Sim sim(kFixture, 100);
  sim.Send(13, TraceRequest(2, 0, 0), 0);
  sim.clock().Set(150);
  const Reply reset = sim.Send(16, Refresh(1, 0), 8);
  EXPECT_EQ(reset.status, 0u);
  EXPECT_THAT(reset.bytes, ElementsAreArray(U32Bytes({1, 1})));  // card 1, one trace stopped
  sim.clock().Set(160);
  const Reply port = sim.Send(4, Port(1, 1), 44);
  EXPECT_EQ(Word(port.bytes, 0), 100u);
  EXPECT_EQ(Word(port.bytes, 40), 10u);
  EXPECT_EQ(Word(sim.Send(10, Entry(1, 1, 3), 72).bytes, 8), 20u);
  const Reply traces = sim.Send(15, {}, 44);
  EXPECT_EQ(traces.status, 0u);
  EXPECT_THAT(Bytes(traces.bytes.begin() + 4, traces.bytes.end()),
              ElementsAreArray(TraceRequest(2, 0, 0)));
  // The other card's counters run on.
  sim.clock().Set(160);
  EXPECT_EQ(Word(sim.Send(4, Port(2, 0), 44).bytes, 40), 160u);

  // On card 2, which has a port 0, the 8-byte buffer of a card reset resets it.
  EXPECT_THAT(sim.Send(16, Refresh(2, 0), 8).bytes, ElementsAreArray(U32Bytes({2, 1})));
  EXPECT_EQ(Word(sim.Send(15, {}, 4).bytes, 0), 0u);
  EXPECT_EQ(Word(sim.Send(3, Port(2, 0), 24).bytes, 8), 1u);  // not updated
}

}  // namespace
}  // namespace zxtest
