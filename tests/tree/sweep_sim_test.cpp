// The sweep on the simulated agent: its records are byte for byte what the node classes' own
// queries give on the same host at the same instant, and the calls it makes on the project's
// large host and on the largest benchmark host, counted exactly (opens, closes, commands). Built
// twice, with the project's command library (batches) and with the five functions alone: both
// give the same records and the same calls.
#include <zxmgm/zxmgm.h>

#include <gtest/gtest.h>
#include <zxsim/sim.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "counting_agent.h"

namespace {

using zxtest::Bytes;
using zxtest::BytesOf;

using zxtest::CountingAgent;

// A host on a clock that stands still, installed for the test.
class SimHost {
 public:
  explicit SimHost(std::shared_ptr<const zxsim::Host> host)
      : agent_(std::move(host), std::make_unique<zxsim::ManualClock>(5000)),
        counting_(agent_),
        installed_(counting_) {}
  CountingAgent& counts() { return counting_; }

 private:
  zxsim::SimAgent agent_;
  CountingAgent counting_;
  zxcomm::ScopedAgent installed_;
};

// Everything a sweep hands over, as bytes, one line per record.
class BytesSink : public zxmgm::SweepSink {
 public:
  // A record whose own read failed has only defaults to compare: its failure stands for it.
  void OnCard(const zxmgm::SweepCard& c) override {
    if (c.result.GetBool()) Add("card", c.card, 0, BytesOf(c.info));
  }
  void OnPort(const zxmgm::SweepPort& p) override {
    if (!p.result.GetBool()) return;
    Add("port", p.card, p.port, BytesOf(p.info));
    if (p.hasStat) Add("port stat", p.card, p.port, BytesOf(p.stat));
    if (p.hasDialer) Add("dialer", p.card, p.port, BytesOf(p.dialer));
  }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& s) override {
    if (s.result.GetBool()) Add("fr", s.card, s.port, BytesOf(s.info));
  }
  void OnCircuit(const zxmgm::SweepCircuit& c) override {
    Add("circuit", c.card, c.port, BytesOf(c.brief));
    if (c.hasStat) Add("circuit stat", c.card, c.port, BytesOf(c.stat));
  }
  void OnFailure(const zxmgm::SweepFailure& f) override {
    ++failures;
    Add(std::string("failure ") + zxmgm::SweepStepName(f.step), f.card, f.port,
        zxtest::U32Bytes({f.dlci, f.result.GetdwCode()}));
  }
  void Add(const std::string& what, std::uint32_t card, std::uint32_t port, const Bytes& bytes) {
    records.push_back({what + " " + std::to_string(card) + "." + std::to_string(port), bytes});
  }

  std::vector<std::pair<std::string, Bytes>> records;
  int failures = 0;
};

// The same records read through the tree's classes, in the sweep's order.
BytesSink ThroughTheNodeClasses() {
  BytesSink out;
  CzxMgmServer server;
  EXPECT_EQ(server.Init().GetdwCode(), 0u);
  for (CzxMgmCard& card : server.GetcardList()) {
    CzxMgmCardInfo cardInfo;
    EXPECT_EQ(card.GetInfo(cardInfo).GetdwCode(), 0u);
    out.Add("card", card.GetdwCardNum(), 0, BytesOf(cardInfo));
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    EXPECT_EQ(card.GetPortList(&ports).GetdwCode(), 0u);
    for (CzxMgmPort& port : *ports) {
      const std::uint32_t c = card.GetdwCardNum();
      const std::uint32_t p = port.GetdwPortNum();
      CzxMgmPortInfo info;
      EXPECT_EQ(port.GetInfo(info).GetdwCode(), 0u);
      out.Add("port", c, p, BytesOf(info));
      CzxMgmPortStat stat;
      EXPECT_EQ(port.GetStat(stat).GetdwCode(), 0u);
      out.Add("port stat", c, p, BytesOf(stat));
      CzxMgmDialer* dialer = nullptr;
      port.GetDialer(&dialer);
      CzxMgmDialerInfo dialerInfo;
      EXPECT_EQ(dialer->GetInfo(dialerInfo).GetdwCode(), 0u);
      out.Add("dialer", c, p, BytesOf(dialerInfo));
      CzxMgmProtocol* protocol = nullptr;
      if (!port.GetProtocol(&protocol).GetBool()) {
        // Discovery made no service for a protocol type it does not know.
        out.Add("failure port_service", c, p, zxtest::U32Bytes({0, 32}));
        ++out.failures;
        continue;
      }
      if (protocol->GetdwProtocol() != 1) continue;
      auto* service = static_cast<CzxMgmFrameRelay*>(protocol);
      CzxMgmFrameRelayInfo summary;
      EXPECT_EQ(service->GetInfo(summary).GetdwCode(), 0u);
      out.Add("fr", c, p, BytesOf(summary));
      CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> briefs;
      EXPECT_EQ(service->GetDlciStatusList(briefs).GetdwCode(), 0u);
      CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* circuits = nullptr;
      service->GetDlciList(&circuits);
      auto circuit = circuits->begin();
      for (const CzxMgmDLCIBriefInfo& brief : briefs) {
        out.Add("circuit", c, p, BytesOf(brief));
        CzxMgmDLCIStat entry;
        EXPECT_EQ(circuit->GetCircuitEntry(entry).GetdwCode(), 0u);
        out.Add("circuit stat", c, p, BytesOf(entry));
        ++circuit;
      }
    }
  }
  return out;
}

std::shared_ptr<const zxsim::Host> HostFile(const char* name) {
  return zxsim::LoadHostFile(std::string(ZXSIM_HOSTS_DIR) + "/" + name);
}

TEST(SweepOnTheSimulatedAgent, RecordsAreThoseOfTheNodeClasses) {
  for (const char* name : {"default.json", "large.json"}) {
    for (const bool dialers : {true, false}) {
      SCOPED_TRACE(std::string(name) + (dialers ? " with dialers" : ""));
      SimHost host(HostFile(name));
      BytesSink tree = ThroughTheNodeClasses();
      // Without dialers the sweep sends no command 12 and hands over no dialer record.
      if (!dialers) {
        std::erase_if(tree.records, [](const auto& r) { return r.first.rfind("dialer", 0) == 0; });
      }
      BytesSink sweep;
      zxmgm::SweepOptions options;
      options.dialers = dialers;
      EXPECT_EQ(zxmgm::Sweep(sweep, options).GetdwCode(), 0u);
      EXPECT_EQ(sweep.failures, tree.failures);
      ASSERT_EQ(sweep.records.size(), tree.records.size());
      for (std::size_t i = 0; i < tree.records.size(); ++i) {
        EXPECT_EQ(sweep.records[i], tree.records[i]) << "record " << i;
      }
    }
  }
}

// The largest benchmark host: 16 cards of 32 ports, the odd ports frame relay with 255 circuits.
std::shared_ptr<const zxsim::Host> LargestBenchmarkHost() {
  std::ostringstream json;
  json << R"({"cards": [)";
  for (int card = 1; card <= 16; ++card) {
    json << (card > 1 ? "," : "") << R"({"card": )" << card << R"(, "ports": [)";
    for (int port = 1; port <= 32; ++port) {
      json << (port > 1 ? "," : "") << R"({"port": )" << port;
      if (port % 2 == 1) {
        json << R"(, "protocol": 1, "dlcis": [)";
        for (int dlci = 16; dlci < 16 + 255; ++dlci) {
          json << (dlci > 16 ? "," : "") << R"({"dlci": )" << dlci << "}";
        }
        json << "]";
      } else {
        json << R"(, "protocol": 0)";
      }
      json << "}";
    }
    json << "]}";
  }
  json << "]}";
  return zxsim::ParseHost(json.str(), "largest.json");
}

struct CallCount {
  const char* host;
  zxmgm::SweepOptions options;
  long cards;
  long circuits;
  long calls;
  int failures;  // large.json has a port of an unknown protocol type
};

TEST(SweepOnTheSimulatedAgent, CallsPerCircuit) {
  // large.json: 4 cards, 20 ports (12 frame relay), 183 circuits. Largest: 16 cards, 512 ports
  // (256 frame relay), 65,280 circuits. Calls: open, close, 1, 2 per card, 3 and 4 per port,
  // 6 per frame relay port, 10 per circuit.
  const CallCount cases[] = {
      {"large.json", {}, 4, 183, 2 + 1 + 4 + 2 * 20 + 12 + 183, 1},
      {"large.json", {.portSummaries = false}, 4, 183, 2 + 1 + 4 + 20 + 12 + 183, 1},
      {"large.json", {.portStats = false}, 4, 183, 2 + 1 + 4 + 20 + 12 + 183, 1},
      {"largest", {}, 16, 65280, 2 + 1 + 16 + 2 * 512 + 256 + 65280, 0},
  };
  for (const CallCount& c : cases) {
    SCOPED_TRACE(c.host);
    SimHost host(std::string(c.host) == "largest" ? LargestBenchmarkHost() : HostFile(c.host));
    BytesSink sink;
    ASSERT_EQ(zxmgm::Sweep(sink, c.options).GetdwCode(), 0u);
    EXPECT_EQ(sink.failures, c.failures);
    const CountingAgent& counts = host.counts();
    EXPECT_EQ(counts.opens, 1);
    EXPECT_EQ(counts.closes, 1);
    EXPECT_EQ(counts.commands.at(10), c.circuits);
    EXPECT_EQ(counts.Calls(), c.calls);
#ifdef ZXMGM_TEST_FIVE_FUNCTIONS
    EXPECT_EQ(counts.batches, 0);
#else
    // The card list alone, then a batch of every card record, one of every port's reads and
    // listings, and one of each card's circuit statistics (every card here has circuits).
    EXPECT_EQ(counts.batches, 2 + c.cards);
#endif
    std::printf("%s: %ld calls, %ld circuits, %.3f calls per circuit\n", c.host, counts.Calls(),
                c.circuits, static_cast<double>(counts.Calls()) / static_cast<double>(c.circuits));
  }
}

// A card that the agent drops between the card list and its own read costs that card only.
TEST(SweepOnTheSimulatedAgent, CardGoneMidSweepCostsThatCard) {
  SimHost host(zxsim::ParseHost(R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0}]},
      {"card": 2, "ports": [{"port": 1, "protocol": 0}]}],
      "faults": [{"command": 2, "card": 1, "status": 5}]})",
                                "gone.json"));
  BytesSink sink;
  EXPECT_EQ(zxmgm::Sweep(sink).GetdwCode(), 0u);
  ASSERT_EQ(sink.records.size(), 4u);
  EXPECT_EQ(sink.records[0].first, "failure card 1.0");
  EXPECT_EQ(sink.records[1].first, "card 2.0");
  EXPECT_EQ(sink.records[2].first, "port 2.1");
}

}  // namespace
