// A host that changes over time: each kind of event as the agent answers just before and just
// after its time, the events that are refused when the description is loaded, and a circuit
// that goes inactive as a discovery through the library sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/zxmgm.h>

#include "sim_fixture.h"

namespace zxtest {
namespace {

// Card 1 port 1 is frame relay with circuits 16 (ref 1, active) and 17 (ref 2, inactive);
// card 2 has one plain port.
std::string Host(const std::string& events) {
  // The events go in as bare JSON objects joined by commas, since the text here already holds the
  // brackets around them. The traffic rates are per second and count from the uptime of 1000, so
  // circuit 16 has sent 100 * (1000 + 9.5) = 100950 bytes at clock 9.5. Many expected values below
  // follow from that sum.
  return R"({"uptime": 1000, "cards": [
    {"card": 1, "ports": [
      {"port": 1, "protocol": 1, "traffic": {"bytes_out": 10},
       "dlcis": [{"dlci": 16, "ref": 1, "traffic": {"bytes_out": 100}},
                 {"dlci": 17, "ref": 2, "status": "inactive"}]},
      {"port": 2, "protocol": 0}]},
    {"card": 2, "ports": [{"port": 1, "protocol": 0, "traffic": {"frames_out": 1}}]}],
    "events": [)" +
         events + "]}";
}

// Card then port, as two 32-bit numbers: the request that the tests here send with commands 3, 4
// and 6.
Bytes Port(std::uint32_t card, std::uint32_t port) { return U32Bytes({card, port}); }
// The request for command 10. It picks a circuit by its reference and not by its DLCI, so DLCI 17
// is asked for as reference 2. The last zero fills the request out to 12 bytes.
Bytes Entry(std::uint32_t card, std::uint32_t port, std::uint16_t ref) {
  return Le().U32s({card, port}).U16(ref).U16(0);
}

constexpr long kStatus = -1;                  // the case reads the command's status, not a field
// No case expects a counter of this value, so it can't be mistaken for a field that was read.
constexpr std::uint32_t kFails = 0xFFFFFFFF;  // the command fails: the field is not there

// Each case reads one value twice from a host of its own, so no event reaches another case. An
// event counts from its exact time on: the first case reads at 10 and already sees the change made
// at 10. The change time checks the uptime sum, (1000 + 10.25) * 100 = 101025, and the wrapping
// jump gives 101050 + 4294967000 - 4294967296 = 100754.
TEST(SimEvents, EachKindAppliesWhenTheClockPassesItsTime) {
  struct Case {
    const char* name;
    std::string events;
    std::uint32_t command;
    Bytes request;
    // In 104 + 4, the 104 skips what precedes the circuit records in the answer to command 6, and
    // the 4 skips the DLCI and the reference of the first record.
    long offset;  // of the field read, or kStatus
    // A width of 1 is used too, for the circuit count at offset 18 of the answer to command 6.
    // Cases that read the status ignore the width.
    int width;    // 2 or 4 bytes
    // Clock times in seconds, the earlier one first, on either side of the event under test.
    double before, after;
    std::uint32_t expectBefore, expectAfter;
  } cases[] = {
      {"status: the circuit's record",
       R"({"at": 10, "card": 1, "port": 1, "dlci": 16, "status": "inactive"})", 6, Port(1, 1),
       104 + 4, 2, 9.5, 10, 2, 3},
      {"status: a down is counted",
       R"({"at": 10, "card": 1, "port": 1, "dlci": 16, "status": "inactive"})", 10, Entry(1, 1, 1),
       28, 4, 9.5, 10.5, 0, 1},
      {"status: the change time, in hundredths of uptime",
       R"({"at": 10.25, "card": 1, "port": 1, "dlci": 16, "status": 3})", 10, Entry(1, 1, 1), 44, 4,
       9.5, 10.5, 0, 101025},
      {"status: an up is counted",
       R"({"at": 10, "card": 1, "port": 1, "dlci": 17, "status": "active"})", 10, Entry(1, 1, 2),
       24, 4, 9.5, 10.5, 0, 1},
      {"status: an inactive circuit carries no traffic",
       R"({"at": 10, "card": 1, "port": 1, "dlci": 16, "status": "inactive"})", 10, Entry(1, 1, 1),
       16, 4, 9.5, 12, 100950, 101000},
      {"status: its counters resume where they stood",
       R"({"at": 10, "card": 1, "port": 1, "dlci": 16, "status": "invalid"},
          {"at": 20, "card": 1, "port": 1, "dlci": 16, "status": "active"})",
       10, Entry(1, 1, 1), 16, 4, 15, 25, 101000, 101500},
      {"add_dlci: one more circuit record",
       R"({"at": 10, "card": 1, "port": 1, "add_dlci": {"dlci": 18}})", 6, Port(1, 1), 18, 1, 9.5,
       10.5, 2, 3},
      {"add_dlci: the lowest free reference",
       R"({"at": 10, "card": 1, "port": 1, "add_dlci": {"dlci": 18, "cir": 64}})", 10,
       Entry(1, 1, 3), 4, 2, 9.5, 10.5, kFails, 18},
      {"add_dlci: its counters start at its time",
       R"({"at": 10, "card": 1, "port": 1, "add_dlci": {"dlci": 18, "ref": 9, "traffic": {"frames_out": 4}}})",
       10, Entry(1, 1, 9), 8, 4, 9.5, 12, kFails, 8},
      {"drop_dlci", R"({"at": 10, "card": 1, "port": 1, "drop_dlci": 16})", 10, Entry(1, 1, 1),
       kStatus, 4, 9.5, 10.5, 0, 7},
      {"protocol: the port's summary", R"({"at": 10, "card": 1, "port": 1, "protocol": 0})", 3,
       Port(1, 1), 8, 4, 9.5, 10.5, 1, 0},
      {"protocol: no more frame relay", R"({"at": 10, "card": 1, "port": 1, "protocol": 0})", 6,
       Port(1, 1), kStatus, 4, 9.5, 10.5, 0, 8},
      {"protocol: frame relay without circuits",
       R"({"at": 10, "card": 1, "port": 2, "protocol": 1})", 6, Port(1, 2), 18, 1, 9.5, 10.5,
       kFails, 0},
      {"card gone: not listed",
       R"({"at": 10, "card": 2, "card_state": "gone"})",
       1,
       {},
       0,
       4,
       9.5,
       10.5,
       2,
       1},
      {"card gone: not answering", R"({"at": 10, "card": 2, "card_state": "gone"})", 4, Port(2, 1),
       kStatus, 4, 9.5, 10.5, 0, 5},
      {"card back: answering", R"({"at": 5, "card": 2, "card_state": "gone"},
                                  {"at": 10, "card": 2, "card_state": "back"})",
       2, U32Bytes({2}), kStatus, 4, 9.5, 10.5, 5, 0},
      {"card back: counters restart from its time", R"({"at": 5, "card": 2, "card_state": "gone"},
                                  {"at": 10, "card": 2, "card_state": "back"})",
       4, Port(2, 1), 0, 4, 4, 12, 1004, 2},
      {"jump: a circuit's counter wraps at 32 bits",
       R"({"at": 10, "card": 1, "port": 1, "dlci": 16, "jump": {"bytes_out": 4294967000}})", 10,
       Entry(1, 1, 1), 16, 4, 9.5, 10.5, 100950, 100754},
      {"jump: a port's counter",
       R"({"at": 10, "card": 1, "port": 1, "jump": {"aborts": 7, "bytes_out": 5}})", 4, Port(1, 1),
       20, 4, 9.5, 10.5, 0, 7},
      {"jumps add up", R"({"at": 10, "card": 1, "port": 2, "jump": {"frames_in": 7}},
                          {"at": 11, "card": 1, "port": 2, "jump": {"frames_in": 8}})",
       4, Port(1, 2), 4, 4, 10.5, 11, 7, 15},
      {"listed out of order, fired in time order",
       R"({"at": 20, "card": 1, "port": 1, "drop_dlci": 16},
          {"at": 10, "card": 1, "port": 1, "dlci": 16, "status": "inactive"})",
       6, Port(1, 1), 104 + 4, 2, 9.5, 10.5, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(Host(c.events));
    // Moves the clock, sends the command again and picks the value out of the fresh answer, so
    // both reads of a case go through the same steps.
    auto read = [&](double t) -> std::uint32_t {
      sim.clock().Set(t);
      // The buffer is far larger than the answers need, such as 104 + 3 * 6 = 122 bytes for three
      // circuits, so a nonzero status does not come from a short buffer.
      const Reply r = sim.Send(c.command, c.request, 4096);
      // This has to come before the check for failure, because several cases expect a nonzero
      // status such as 5, 7 or 8. It also keeps the -1 of kStatus from being cast to a huge index
      // below.
      if (c.offset == kStatus) return r.status;
      if (r.status != 0) return kFails;
      const auto at = static_cast<std::size_t>(c.offset);
      // Any width other than 4 or 2 reads a single byte.
      return c.width == 4 ? Word(r.bytes, at) : c.width == 2 ? Half(r.bytes, at) : r.bytes.at(at);
    };
    // The earlier time is read first, so that the clock only moves forward within a case.
    EXPECT_EQ(read(c.before), c.expectBefore);
    EXPECT_EQ(read(c.after), c.expectAfter);
  }
}

// Port 2 of card 1 has no traffic in the description, so its frames_in comes from the jump alone:
// 7 after the event and 0 once the card is reset.
TEST(SimEvents, AResetForgetsJumpsAndEventsFireOnlyOnce) {
  Sim sim(Host(R"({"at": 10, "card": 1, "port": 2, "jump": {"frames_in": 7}})"));
  sim.clock().Set(10);
  EXPECT_EQ(Word(sim.Send(4, Port(1, 2), 44).bytes, 4), 7u);
  EXPECT_EQ(sim.Send(16, U32Bytes({1, 0, 7}), 8).status, 0u);  // card reset
  // Setting a later time after the reset gives the event at 10 a chance to fire again. If it did,
  // or if the jump outlived the reset, the next read would be 7 and not 0.
  sim.clock().Set(20);
  EXPECT_EQ(Word(sim.Send(4, Port(1, 2), 44).bytes, 4), 0u);
}

// Events are checked against the host as earlier events leave it, not as it is first described.
// Dropping circuit 16 twice is refused at the second event, and a port that goes to protocol 0 and
// back to 1 has lost its circuits. Each message starts with the file name and the JSON path, whose
// index counts events from 0.
TEST(SimEvents, EventsThatCannotApplyAreRefusedWithTheirPlace) {
  // Port 1 has 2 circuits: 253 more fill it to 255, the most a port has, and one more is 256.
  std::string fill;
  // The DLCIs run from 100 to 353, all different and clear of 16 and 17, so the limit refuses the
  // last event and not a duplicate. Its index is 253.
  for (int i = 0; i < 254; ++i) {
    // JSON allows no trailing comma, so the separator goes before each event but the first.
    fill += i ? ", " : "";
    fill +=
        R"({"at": 1, "card": 1, "port": 1, "add_dlci": {"dlci": )" + std::to_string(100 + i) + "}}";
  }
  struct Case {
    std::string events;
    // Only the start of the message, so a case may leave out how it ends.
    std::string refusal;
  } cases[] = {
      {R"({"at": 1, "card": 3, "card_state": "gone"})",
       "e.json: /events/0/card: card 3 is not listed"},
      {R"({"at": 1, "card": 1, "port": 5, "protocol": 0})",
       "e.json: /events/0/port: port 5 is not listed on card 1"},
      {R"({"at": 1, "card": 1, "port": 1, "dlci": 99, "status": "inactive"})",
       "e.json: /events/0/dlci: DLCI 99 is not a circuit of the port then"},
      {R"({"at": 1, "card": 1, "port": 2, "dlci": 16, "status": "inactive"})",
       "e.json: /events/0/port: port 2 is not a frame relay port then (protocol 0)"},
      {R"({"at": 1, "card": 1, "port": 1, "drop_dlci": 16}, {"at": 2, "card": 1, "port": 1, "drop_dlci": 16})",
       "e.json: /events/1/drop_dlci: DLCI 16 is not a circuit of the port then"},
      {R"({"at": 1, "card": 1, "port": 1, "add_dlci": {"dlci": 17}})",
       "e.json: /events/0/add_dlci/dlci: DLCI 17 is a circuit of the port then already"},
      {fill,
       "e.json: /events/253/add_dlci: the port has 255 circuits then; a port has at most 255"},
      {R"({"at": 1, "card": 1, "port": 1, "protocol": 0}, {"at": 2, "card": 1, "port": 1, "protocol": 1},
          {"at": 3, "card": 1, "port": 1, "dlci": 16, "jump": {"becn": 1}})",
       "e.json: /events/2/dlci: DLCI 16 is not a circuit of the port then"},
      {R"({"at": 1, "card": 2, "card_state": "gone"}, {"at": 2, "card": 2, "port": 1, "protocol": 1})",
       "e.json: /events/1/card: card 2 is gone then (since /events/0)"},
      {R"({"at": 1, "card": 2, "card_state": "back"})",
       "e.json: /events/0/card_state: card 2 is not gone"},
      {R"({"at": 1, "card": 2, "card_state": "away"})",
       "e.json: /events/0/card_state: \"away\" is not gone or back"},
      {R"({"at": 1, "card": 2, "port": 1, "card_state": "gone"})",
       "e.json: /events/0/port: does not apply to \"card_state\""},
      {R"({"at": 1, "card": 1, "port": 1, "dlci": 16, "protocol": 0})",
       "e.json: /events/0/dlci: does not apply to \"protocol\""},
      {R"({"at": 1, "card": 1, "port": 1, "dlci": 16, "status": "active", "drop_dlci": 16})",
       "e.json: /events/0/drop_dlci: an event does one thing; this one has \"status\" already"},
      {R"({"at": 1, "card": 1, "port": 1})", "e.json: /events/0: needs one of \"status\""},
      {R"({"card": 1, "port": 1, "protocol": 0})", "e.json: /events/0: lacks the field \"at\""},
      {R"({"at": -1, "card": 1, "port": 1, "protocol": 0})",
       "e.json: /events/0/at: must not be negative"},
      {R"({"at": 1, "card": 1, "port": 1, "jump": {"becn": 1}})",
       "e.json: /events/0/jump/becn: is not a counter of a port"},
      {R"({"at": 1, "card": 1, "port": 1, "dlci": 16, "jump": {"crc_errors": 1}})",
       "e.json: /events/0/jump/crc_errors: is not a counter of a circuit"},
      {R"({"at": 1, "card": 1, "port": 1, "jump": {"aborts": 4294967296}})",
       "e.json: /events/0/jump/aborts: 4294967296 is outside 0-4294967295"},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the events themselves identify a failure.
    SCOPED_TRACE(c.events);
    // The name passed here is the one that opens each expected message. The refusal comes back in
    // the error field of the result.
    EXPECT_THAT(zxsim::TryParseHost(Host(c.events), "e.json").error,
                ::testing::StartsWith(c.refusal));
  }
}

// Checks the same change through the library's own classes instead of raw commands: one full
// discovery just before the event at 30 and one just after it.
TEST(SimEvents, ACircuitThatGoesInactiveShowsSoInTheNextDiscovery) {
  Sim sim(Host(R"({"at": 30, "card": 1, "port": 1, "dlci": 16, "status": "inactive"})"), 0);
  // Declared after the simulator, so it is destroyed first and the agent it refers to outlives it.
  zxcomm::ScopedAgent installed(sim.agent());
  // The status and downs of circuit 16 as a discovery at time t sees them.
  auto discover = [&](double t, std::uint16_t& status, std::uint32_t& downs) {
    sim.clock().Set(t);
    // A new server for each call, so the second discovery can't reuse objects that the first one
    // built.
    CzxMgmServer server;
    ASSERT_EQ(server.Init().GetdwCode(), 0u);
    CzxMgmCard* card = nullptr;
    CzxMgmPort* port = nullptr;
    CzxMgmProtocol* protocol = nullptr;
    // The && stops at the first failure, so card and port are not used while they are still null.
    ASSERT_TRUE(server.GetCard(1, &card).GetBool() && card->GetPort(1, &port).GetBool() &&
                port->GetProtocol(&protocol).GetBool());
    // A cast to a reference throws std::bad_cast if the port is not frame relay, where a pointer
    // would become null.
    auto& frameRelay = dynamic_cast<CzxMgmFrameRelay&>(*protocol);
    CzxMgmFrameRelayCircuit* circuit = nullptr;
    ASSERT_EQ(frameRelay.GetDlci(16, &circuit).GetdwCode(), 0u);
    CzxMgmDLCIBriefInfo brief;
    ASSERT_EQ(circuit->GetCircuitStatus(brief).GetdwCode(), 0u);
    status = brief.GetwStatus();
    // The count of downs is read from the circuit's entry, a separate call from the one that gives
    // the status.
    CzxMgmDLCIStat stat;
    ASSERT_EQ(circuit->GetCircuitEntry(stat).GetdwCode(), 0u);
    downs = static_cast<std::uint32_t>(stat.Getdlci_down());
  };
  // Zero is neither of the statuses expected below, so a discovery that stops early fails the
  // first check.
  std::uint16_t status = 0;
  std::uint32_t downs = 0;
  discover(29.9, status, downs);
  // 2 is active and 3 is inactive, as in the first case of the table above.
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(downs, 0u);
  discover(30.1, status, downs);
  EXPECT_EQ(status, 3u);
  // The one change to inactive is counted once, though the circuit was discovered twice.
  EXPECT_EQ(downs, 1u);
}

}  // namespace
}  // namespace zxtest
