// The exporter's collection on the simulated agent: counters widened across 32-bit wraps and
// started afresh on a card reset, failures counted by operation and code, and scrapes that
// share one collection or answer with part of it at their deadline.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/codes.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

#include "collect.h"
#include "exposition.h"
#include "scraper.h"
#include "widen.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zxexp::SteadyClock;

constexpr std::uint64_t k2to20 = 1u << 20;
constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;

// A circuit and a port whose byte counters run at 2^20 per second from 4091 s of uptime, so
// that they wrap 5 s after the clock's start.
std::string HostJson(const std::string& faults = "[]") {
  return R"({"uptime": 4091, "cards": [{"card": 1, "info1": 4, "info3": 7, "ports": [
    {"port": 1, "protocol": 1, "carrier_transitions": 5,
     "traffic": {"frames_out": 10, "frames_in": 20, "bytes_out": 1048576, "bytes_in": 3000,
                 "crc_errors": 1, "aborts": 2, "overruns": 3, "underruns": 4},
     "dlcis": [
       {"dlci": 16, "status": "active", "created": 0, "cir": 64, "bc": 128, "be": 32,
        "traffic": {"bytes_out": 1048576, "frames_out": 100, "becn": 1}},
       {"dlci": 17, "status": "inactive", "created": 50.5, "changed": 70}]},
    {"port": 2, "protocol": 200}]}],
   "faults": )" +
         faults + "}";
}

// A host description with events besides.
std::string WithEvents(std::string json, const std::string& events) {
  json.insert(json.rfind("\"faults\""), "\"events\": " + events + ", ");
  return json;
}

// The simulated agent behind a hook that sees every command first, installed for the test.
class HookedAgent final : public zxcomm::AgentWrapper {
 public:
  HookedAgent(const std::string& json, zxsim::ManualClock*& clock)
      : AgentWrapper(MakeSim(json, clock)) {}
  std::function<void(std::uint32_t command)> hook;

  std::uint32_t Command(std::uint32_t h, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returned) override {
    if (hook) hook(command);
    return AgentWrapper::Command(h, command, request, requestLength, response, responseLength,
                                 returned);
  }
  // One by one through the hook, so that it sees the commands of a batch too.
  std::uint32_t CommandBatch(std::uint32_t h, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override {
    return Agent::CommandBatch(h, entries, count);
  }

 private:
  static std::unique_ptr<zxcomm::Agent> MakeSim(const std::string& json,
                                                zxsim::ManualClock*& clock) {
    auto owned = std::make_unique<zxsim::ManualClock>(0);
    clock = owned.get();
    return std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(json, "test.json"),
                                             std::move(owned));
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  void Start(const std::string& faults = "[]") {
    agent_ = std::make_unique<HookedAgent>(HostJson(faults), clock_);
    installed_ = std::make_unique<zxcomm::ScopedAgent>(*agent_);
  }
  void TearDown() override { installed_.reset(); }

  zxexp::Sample Collect(bool* complete = nullptr) {
    zxexp::Progress progress;
    const bool c = collector_.Collect(progress, SteadyClock::now() + std::chrono::seconds(30));
    if (complete != nullptr) *complete = c;
    return progress.sample;
  }
  static const zxexp::CircuitSample* Circuit(const zxexp::Sample& s, std::uint32_t dlci) {
    for (const auto& c : s.circuits) {
      if (c.dlci == dlci) return &c;
    }
    return nullptr;
  }
  static const zxexp::PortSample* Port(const zxexp::Sample& s, std::uint32_t port) {
    for (const auto& p : s.ports) {
      if (p.port == port) return &p;
    }
    return nullptr;
  }

  zxsim::ManualClock* clock_ = nullptr;
  std::unique_ptr<HookedAgent> agent_;
  std::unique_ptr<zxcomm::ScopedAgent> installed_;
  zxexp::Collector collector_;
};

TEST(WideCountersTest, AddsTheModuloDifferenceAndStartsAfreshOnRestart) {
  struct Step {
    std::uint32_t raw;
    bool restarted;
    std::uint64_t wide;
  };
  const std::vector<std::vector<Step>> cases = {
      // First sight is the agent's value; growth adds up.
      {{100, false, 100}, {250, false, 250}, {250, false, 250}},
      // A wrap between two scrapes keeps the counter rising.
      {{0xFFFFFF00u, false, 0xFFFFFF00u},
       {0x10, false, k2to32 + 0x10},
       {0x20, false, k2to32 + 0x20}},
      // Two wraps in two scrapes.
      {{0xF0000000u, false, 0xF0000000u},
       {0x70000000u, false, k2to32 + 0x70000000u},
       {0x10u, false, 2 * k2to32 + 0x10}},
      // A restart starts afresh at the agent's value, then widens from there.
      {{0xFFFFFF00u, false, 0xFFFFFF00u},
       {0x50, false, k2to32 + 0x50},
       {7, true, 7},
       {9, false, 9}},
      // Growth of exactly 2^32 between two scrapes is invisible: the documented limit.
      {{5, false, 5}, {5, false, 5}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    zxexp::WideCounters<1> counters;
    for (std::size_t k = 0; k < cases[i].size(); ++k) {
      const Step& step = cases[i][k];
      EXPECT_EQ(counters.Update({step.raw}, step.restarted)[0], step.wide)
          << "case " << i << " step " << k;
    }
  }
}

TEST_F(CollectorTest, ReadsEveryPortWordAndCircuitField) {
  Start();
  clock_->Set(9);  // uptime 4100
  bool complete = false;
  const zxexp::Sample s = Collect(&complete);
  EXPECT_TRUE(complete);
  EXPECT_TRUE(s.up);
  ASSERT_EQ(s.cards.size(), 1u);
  EXPECT_EQ(s.cards[0].info1, 4u);
  EXPECT_EQ(s.cards[0].ports, 2u);
  EXPECT_EQ(s.cards[0].info3, 7u);

  const auto* port = Port(s, 1);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->hasStat);
  EXPECT_EQ(port->protocol, 1u);
  // In the order of kPortWords: frames out/in, bytes out/in, CRC, aborts, overruns, underruns,
  // carrier transitions; the age is word 10.
  const std::uint64_t t = 4100;
  EXPECT_THAT(port->counters, ::testing::ElementsAre(10 * t, 20 * t, (k2to20 * t) % k2to32,
                                                     3000 * t, t, 2 * t, 3 * t, 4 * t, 5u));
  EXPECT_EQ(port->age, t);
  ASSERT_NE(Port(s, 2), nullptr);
  EXPECT_EQ(Port(s, 2)->protocol, 200u);

  ASSERT_EQ(s.circuits.size(), 2u);
  const auto* active = Circuit(s, 16);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->status, 2u);
  EXPECT_EQ(active->counters[0], 100 * t);  // frames sent
  EXPECT_EQ(active->counters[2],
            (k2to20 * t) % k2to32);     // bytes sent, wrapped before the first sight
  EXPECT_EQ(active->counters[4], t);    // BECN
  EXPECT_EQ(active->counters[10], 1u);  // ups
  EXPECT_EQ(active->throughput, 64u);
  EXPECT_EQ(active->committedBurst, 128u);
  EXPECT_EQ(active->excessBurst, 32u);
  const auto* inactive = Circuit(s, 17);
  ASSERT_NE(inactive, nullptr);
  EXPECT_EQ(inactive->status, 3u);
  EXPECT_EQ(inactive->created, 5050);  // hundredths
  EXPECT_EQ(inactive->changed, 7000);
  EXPECT_EQ(inactive->counters[11], 1u);  // downs
}

TEST_F(CollectorTest, CountersKeepRisingAcrossAWrapAndStartAfreshAfterACardReset) {
  Start();
  const zxexp::Sample before = Collect();
  EXPECT_EQ(Circuit(before, 16)->counters[2], 4091 * k2to20);
  clock_->Set(10);  // the byte counters wrapped 5 s ago
  const zxexp::Sample after = Collect();
  EXPECT_EQ(Circuit(after, 16)->counters[2], 4101 * k2to20);
  EXPECT_GT(Circuit(after, 16)->counters[2], k2to32);
  EXPECT_EQ(Port(after, 1)->counters[2], 4101 * k2to20);

  // The card is reset through the library, as the console does it.
  {
    CzxMgmServer other;
    ASSERT_TRUE(other.Init().GetBool());
    CzxMgmCard* card = nullptr;
    ASSERT_TRUE(other.GetCard(1, &card).GetBool());
    ASSERT_TRUE(card->ResetCard().GetBool());
  }
  clock_->Set(12);
  const zxexp::Sample reset = Collect();
  EXPECT_EQ(Port(reset, 1)->age, 2u);
  EXPECT_EQ(Port(reset, 1)->counters[2], 2 * k2to20);
  EXPECT_EQ(Circuit(reset, 16)->counters[2], 2 * k2to20);
  EXPECT_EQ(Circuit(reset, 16)->counters[0], 200u);
  clock_->Set(13);
  EXPECT_EQ(Circuit(Collect(), 16)->counters[2], 3 * k2to20);
}

TEST_F(CollectorTest, OpenMetricsHasUnitsCreatedTimesWhenAskedAndAnEnd) {
  Start();
  clock_->Set(10);  // the host has been up 4101 s; no port was reset
  const zxexp::Sample s = Collect();
  std::string text;
  zxexp::Format(s, {0.25, false}, text, zxexp::Dialect::kOpenMetrics, {zxexp::kAllGroups, true});
  for (const char* line : {
           "# TYPE zxmgm_circuit_sent_bytes counter\n# UNIT zxmgm_circuit_sent_bytes bytes\n",
           "\nzxmgm_circuit_sent_bytes_total{card=\"1\",port=\"1\",dlci=\"16\"} ",
           "# TYPE zxmgm_scrape_duration_seconds gauge\n# UNIT zxmgm_scrape_duration_seconds "
           "seconds\n",
           "# TYPE zxmgm_collect_errors counter\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  // A circuit's counters start at its creation (DLCI 17: 50.5 s of uptime), the port's at the
  // host's boot; the exporter's own at its start.
  auto value = [](const std::string& in, const std::string& series) {
    const std::size_t at = in.find("\n" + series + " ");
    EXPECT_NE(at, std::string::npos) << series;
    return at == std::string::npos ? 0.0 : std::stod(in.substr(at + series.size() + 2));
  };
  const double boot = s.wallTime - 4101;
  const std::array<std::string, 4> created = {
      "zxmgm_circuit_sent_bytes_created{card=\"1\",port=\"1\",dlci=\"17\"}",
      "zxmgm_circuit_sent_bytes_created{card=\"1\",port=\"1\",dlci=\"16\"}",
      "zxmgm_port_sent_bytes_created{card=\"1\",port=\"1\"}",
      "zxmgm_collect_errors_created{operation=\"discovery\",code=\"1\",meaning="
      "\"no command handle: the agent cannot be opened\"}"};
  EXPECT_NEAR(value(text, created[0]), boot + 50.5, 1e-3);
  EXPECT_NEAR(value(text, created[1]), boot, 1e-3);
  EXPECT_NEAR(value(text, created[2]), boot, 1e-3);
  EXPECT_NEAR(value(text, created[3]), s.startTime, 1e-3);
  // At a clock that stands still they stand still too, while the collections' own time moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const zxexp::Sample again = Collect();
  ASSERT_GT(again.wallTime, s.wallTime);
  std::string next;
  zxexp::Format(again, {0.25, false}, next, zxexp::Dialect::kOpenMetrics, {zxexp::kAllGroups, true});
  for (const std::string& series : created) EXPECT_EQ(value(next, series), value(text, series));
  // Not asked for, none at all.
  text.clear();
  zxexp::Format(s, {0.25, false}, text, zxexp::Dialect::kOpenMetrics);
  EXPECT_THAT(text, Not(HasSubstr("_created")));
}

// What Prometheus stores for a circuit: a handful of series by default in either dialect, the
// rest when their collectors are enabled.
TEST_F(CollectorTest, ACircuitIsAFewSeriesUnlessMoreAreEnabled) {
  Start();
  const zxexp::Sample s = Collect();
  auto series = [&](zxexp::Dialect dialect, zxexp::ExpositionOptions options) {
    std::string text;
    zxexp::Format(s, {0.25, false}, text, dialect, options);
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("dlci=\"16\"}") != std::string::npos) names.insert(line.substr(0, line.find('{')));
    }
    return names;
  };
  const std::set<std::string> byDefault = {
      "zxmgm_circuit_state",          "zxmgm_circuit_sent_frames_total",
      "zxmgm_circuit_received_frames_total", "zxmgm_circuit_sent_bytes_total",
      "zxmgm_circuit_received_bytes_total",  "zxmgm_circuit_becn_total",
      "zxmgm_circuit_fecn_total"};
  EXPECT_EQ(series(zxexp::Dialect::kText, {}), byDefault);
  EXPECT_EQ(series(zxexp::Dialect::kOpenMetrics, {}), byDefault);
  EXPECT_EQ(series(zxexp::Dialect::kText, {zxexp::kAllGroups, false}).size(), 18u);
  EXPECT_EQ(series(zxexp::Dialect::kOpenMetrics, {zxexp::kAllGroups, true}).size(), 30u);
  EXPECT_EQ(series(zxexp::Dialect::kText, {zxexp::kGroupCircuitTimes, false}),
            (std::set<std::string>{"zxmgm_circuit_created_uptime_seconds",
                                   "zxmgm_circuit_changed_uptime_seconds"}));
  std::string text;
  zxexp::Format(s, {0.25, false}, text, zxexp::Dialect::kText, {zxexp::kGroupCircuit, false});
  EXPECT_THAT(text, Not(HasSubstr("zxmgm_port_")));
  EXPECT_THAT(text, Not(HasSubstr("zxmgm_card_")));
  EXPECT_THAT(text, HasSubstr("\nzxmgm_up 1\n"));
  // The agent's words count thousands: CIR 64 is 64 kbit/s, Bc 128 is 128 kbit.
  text.clear();
  zxexp::Format(s, {0.25, false}, text, zxexp::Dialect::kText,
                {zxexp::kGroupCircuitSettings, false});
  EXPECT_THAT(text, HasSubstr("zxmgm_circuit_throughput{card=\"1\",port=\"1\",dlci=\"16\"} 64000\n"));
  EXPECT_THAT(text,
              HasSubstr("zxmgm_circuit_committed_burst{card=\"1\",port=\"1\",dlci=\"16\"} 128000\n"));
}

TEST_F(CollectorTest, AVanishedCircuitCostsItsStatisticsThenItsSeries) {
  Start();
  Collect();
  EXPECT_EQ(collector_.CircuitsTracked(), 2u);
  // DLCI 16 goes right after the listing of the next collection, before its statistics.
  installed_.reset();
  Start(R"([{"command": 6, "card": 1, "port": 1, "drop": 16, "after": 1}])");
  const zxexp::Sample during = Collect();
  EXPECT_TRUE(during.up);
  ASSERT_NE(Circuit(during, 16), nullptr);
  EXPECT_FALSE(Circuit(during, 16)->hasStat);
  EXPECT_EQ((during.errors.at({"circuit_statistics", 7})), 1u);
  EXPECT_TRUE(Circuit(during, 17)->hasStat);
  ASSERT_NE(Port(during, 1), nullptr);
  EXPECT_TRUE(Port(during, 1)->hasStat);
  const zxexp::Sample gone = Collect();
  EXPECT_EQ(Circuit(gone, 16), nullptr);
  EXPECT_NE(Circuit(gone, 17), nullptr);
  EXPECT_EQ(collector_.CircuitsTracked(), 1u);
}

TEST_F(CollectorTest, AVanishedCardStaysToldAsGone) {
  agent_ = std::make_unique<HookedAgent>(
      WithEvents(HostJson(), R"([{"at": 5, "card": 1, "card_state": "gone"}])"), clock_);
  installed_ = std::make_unique<zxcomm::ScopedAgent>(*agent_);
  const zxexp::Sample before = Collect();
  ASSERT_EQ(before.cards.size(), 1u);
  EXPECT_TRUE(before.cardsGone.empty());
  std::string text;
  zxexp::Format(before, {}, text);
  EXPECT_THAT(text, HasSubstr("\nzxmgm_card_present{card=\"1\"} 1\n"));
  for (int i = 0; i < 3; ++i) {
    clock_->Set(6 + 3600 * i);
    const zxexp::Sample gone = Collect();
    EXPECT_TRUE(gone.up);
    EXPECT_TRUE(gone.cards.empty());
    EXPECT_EQ(gone.cardsGone, std::vector<std::uint32_t>{1});
    text.clear();
    zxexp::Format(gone, {}, text);
    EXPECT_THAT(text, HasSubstr("\nzxmgm_card_present{card=\"1\"} 0\n"));
  }
}

TEST_F(CollectorTest, FailuresAreCountedByOperationAndCode) {
  Start(R"([{"command": 10, "status": 7}, {"command": 4, "card": 1, "port": 2, "status": 6}])");
  zxexp::Sample s = Collect();
  EXPECT_TRUE(s.up);
  EXPECT_EQ((s.errors[{"circuit_statistics", 7}]), 2u);
  EXPECT_EQ((s.errors[{"port_statistics", 6}]), 1u);
  // The circuits keep their state without statistics; port 2 keeps its summary.
  ASSERT_EQ(s.circuits.size(), 2u);
  EXPECT_FALSE(s.circuits[0].hasStat);
  EXPECT_EQ(Circuit(s, 16)->status, 2u);
  EXPECT_FALSE(Port(s, 2)->hasStat);
  EXPECT_TRUE(Port(s, 2)->hasInfo);
  // Counts accumulate over collections.
  s = Collect();
  EXPECT_EQ((s.errors[{"circuit_statistics", 7}]), 4u);
}

TEST_F(CollectorTest, EveryErrorSeriesIsThereFromTheStartAndStays) {
  // One failure in the second collection only; the third fails nowhere.
  Start(R"([{"command": 4, "card": 1, "port": 2, "status": 6, "nth": 2}])");
  const zxexp::Sample first = Collect();
  ASSERT_EQ(first.errors.size(), zxexp::kCollectOperations.size() * zxexp::kFailureCodes.size());
  for (const auto& [key, count] : first.errors) EXPECT_EQ(count, 0u) << key.first << key.second;
  EXPECT_EQ((Collect().errors.at({"port_statistics", 6})), 1u);
  const zxexp::Sample third = Collect();
  EXPECT_EQ(third.errors.size(), first.errors.size());
  EXPECT_EQ((third.errors.at({"port_statistics", 6})), 1u);
  std::string text;
  zxexp::Format(third, {}, text);
  EXPECT_THAT(text, HasSubstr("zxmgm_collect_errors_total{operation=\"port_statistics\",code=\"6\","
                              "meaning=\"the agent has no such port\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("zxmgm_collect_errors_total{operation=\"discovery\",code=\"11\","
                              "meaning=\"agent unreachable\"} 0\n"));
  // Every code with a meaning of its own is one of those listed.
  for (std::uint32_t code = 1; code < 256; ++code) {
    const bool known = std::string_view(zxmgm::CodeMeaning(code)) != "unknown code";
    EXPECT_EQ(known,
              std::count(zxexp::kFailureCodes.begin(), zxexp::kFailureCodes.end(), code) == 1)
        << code;
  }
}

TEST_F(CollectorTest, AFailedDiscoveryIsDownWithItsCode) {
  Start(R"([{"refuse_open": 100}])");
  bool complete = true;
  zxexp::Sample s = Collect(&complete);
  EXPECT_FALSE(s.up);
  EXPECT_FALSE(complete);
  EXPECT_TRUE(s.cards.empty());
  EXPECT_EQ((s.errors[{"discovery", 1}]), 1u);
  std::string text;
  zxexp::Format(s, {}, text);
  EXPECT_THAT(text, HasSubstr("\nzxmgm_up 0\n"));
  EXPECT_THAT(
      text, HasSubstr("zxmgm_collect_errors_total{operation=\"discovery\",code=\"1\",meaning=\"no "
                      "command handle: the agent cannot be opened\"} 1\n"));
}

TEST_F(CollectorTest, ExpositionHoldsTheStateAndWidenedCounters) {
  Start();
  Collect();
  clock_->Set(10);
  zxexp::Progress progress;
  collector_.Collect(progress, SteadyClock::now() + std::chrono::seconds(30));
  std::string text;
  zxexp::Format(progress.sample, {0.25, false}, text, zxexp::Dialect::kText,
                {zxexp::kAllGroups, false});
  for (const char* line : {
           // RFC 2115's values: active 2, inactive 3.
           "zxmgm_circuit_state{card=\"1\",port=\"1\",dlci=\"16\"} 2\n",
           "zxmgm_circuit_state{card=\"1\",port=\"1\",dlci=\"17\"} 3\n",
           "zxmgm_circuit_sent_bytes_total{card=\"1\",port=\"1\",dlci=\"16\"} 4300210176\n",
           "zxmgm_port_sent_bytes_total{card=\"1\",port=\"1\"} 4300210176\n",
           "zxmgm_circuit_created_uptime_seconds{card=\"1\",port=\"1\",dlci=\"17\"} 50.5\n",
           "zxmgm_port_info{card=\"1\",port=\"2\",protocol=\"200\",",
           "zxmgm_scrape_duration_seconds 0.25\n",
           "zxmgm_scrape_timeout 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Every family's lines are together, under one TYPE line.
  std::map<std::string, int> types;
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      last = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(++types[last], 1) << last;
    } else if (line[0] != '#') {
      EXPECT_EQ(line.rfind(last, 0), 0u) << line << " outside its family " << last;
    }
  }
}

TEST(ScraperTest, ConcurrentScrapesShareOneCollection) {
  zxsim::ManualClock* clock = nullptr;
  HookedAgent agent(HostJson(), clock);
  std::atomic<int> portReads{0};
  const zxexp::Scraper* shared = nullptr;
  // The collection waits, at its first command, until all eight scrapes have been handed it.
  agent.hook = [&](std::uint32_t command) {
    if (command == 1) {
      while (shared->Scrapes() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (command == 4) ++portReads;
  };
  zxcomm::ScopedAgent installed(agent);
  zxexp::Collector collector;
  zxexp::Scraper scraper(collector);
  shared = &scraper;
  std::vector<std::future<std::string>> scrapes;
  for (int i = 0; i < 8; ++i) {
    scrapes.push_back(std::async(
        std::launch::async, [&] { return scraper.Scrape(std::chrono::seconds(20))->Joined(); }));
  }
  std::vector<std::string> texts;
  for (auto& s : scrapes) texts.push_back(s.get());
  EXPECT_EQ(scraper.Collections(), 1u);
  // One collection reads the statistics of each of the two ports once.
  EXPECT_EQ(portReads.load(), 2);
  for (const auto& t : texts) {
    EXPECT_EQ(t, texts[0]);
    EXPECT_THAT(t, HasSubstr("zxmgm_up 1\n"));
  }
  // The next scrape collects afresh.
  EXPECT_THAT(scraper.Scrape(std::chrono::seconds(20))->Joined(),
              HasSubstr("zxmgm_scrape_timeout 0\n"));
  EXPECT_EQ(scraper.Collections(), 2u);
}

// A scrape writes the circuits' lines while the collection goes on: its answer is the text of
// the collection's sample written at once, byte for byte, over ports handed over in batches.
TEST(ScraperTest, LinesWrittenAlongTheCollectionAreTheWholeExposition) {
  std::string json = R"({"uptime": 4091, "cards": [{"card": 1, "ports": [)";
  for (int port = 1; port <= 12; ++port) {
    if (port % 5 == 3) {
      json += fmt::format(R"(,{{"port": {}, "protocol": 200}})", port);
      continue;
    }
    json += fmt::format(R"({}{{"port": {}, "protocol": 1, "dlcis": [)", port > 1 ? "," : "", port);
    for (int k = 0; k < 200; ++k) {
      json += fmt::format(
          R"({}{{"dlci": {}, "status": "{}", "created": {}, "cir": {}, "traffic": {{"bytes_out": {}}}}})",
          k > 0 ? "," : "", 16 + k,
          k % 3 == 0   ? "active"
          : k % 3 == 1 ? "inactive"
                       : "invalid",
          k * 0.25, 64 + k, 1000 * k);
    }
    json += "]}";
  }
  json += R"(]}], "faults": [{"command": 10, "card": 1, "port": 2, "status": 7}]})";
  zxsim::ManualClock* clock = nullptr;
  HookedAgent agent(json, clock);
  zxcomm::ScopedAgent installed(agent);
  clock->Set(30);
  zxexp::Collector reference;
  zxexp::Progress progress;
  ASSERT_TRUE(reference.Collect(progress, SteadyClock::now() + std::chrono::seconds(30)));
  ASSERT_GT(progress.sample.circuits.size(), 1500u);
  zxexp::Collector collector;
  zxexp::Scraper scraper(collector);
  std::string scraped = scraper.Scrape(std::chrono::seconds(30))->Joined();
  // The one line that differs: how long the collection took.
  const std::size_t at = scraped.find("\nzxmgm_scrape_duration_seconds ") + 1;
  ASSERT_NE(at, 0u);
  scraped.replace(at, scraped.find('\n', at) - at, "zxmgm_scrape_duration_seconds 0.5");
  std::string text;
  zxexp::Format(progress.sample, {0.5, false}, text);
  EXPECT_EQ(scraped, text);
  // OpenMetrics and a choice of groups from the same lines, after the end.
  const zxexp::ExpositionOptions circuits{zxexp::kGroupCircuit, false};
  for (const auto& [dialect, groups] :
       {std::pair{zxexp::Dialect::kOpenMetrics, ~0u}, std::pair{zxexp::Dialect::kText, circuits.groups},
        std::pair{zxexp::Dialect::kOpenMetrics, circuits.groups}}) {
    std::string answer = scraper.Scrape(std::chrono::seconds(30), dialect, groups)->Joined();
    const std::size_t line = answer.find("\nzxmgm_scrape_duration_seconds ") + 1;
    ASSERT_NE(line, 0u);
    answer.replace(line, answer.find('\n', line) - line, "zxmgm_scrape_duration_seconds 0.5");
    // A new collection each, as the reference's.
    zxexp::Progress again;
    ASSERT_TRUE(reference.Collect(again, SteadyClock::now() + std::chrono::seconds(30)));
    std::string whole;
    zxexp::Format(again.sample, {0.5, false}, whole, dialect,
                  groups == ~0u ? zxexp::ExpositionOptions{} : circuits);
    EXPECT_EQ(answer, whole);
  }
  EXPECT_THAT(text, HasSubstr("operation=\"circuit_statistics\",code=\"7\","
                              "meaning=\"the agent has no such circuit\"} 200\n"));
}

TEST(ScraperTest, AScrapePastTheTimeoutAnswersWithWhatItHas) {
  zxsim::ManualClock* clock = nullptr;
  HookedAgent agent(HostJson(), clock);
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  bool release = false;
  // The agent hangs on the first circuit's statistics until the test lets it go.
  agent.hook = [&](std::uint32_t command) {
    if (command != 10) return;
    std::unique_lock lock(m);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  zxcomm::ScopedAgent installed(agent);
  zxexp::Collector collector;
  std::mutex logMutex;
  std::vector<std::string> log;
  auto logged = [&] {
    std::lock_guard lock(logMutex);
    return log;
  };
  {
    zxexp::Scraper scraper(collector, [&](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    });
    auto first = std::async(std::launch::async, [&] {
      return scraper.Scrape(std::chrono::milliseconds(1500))->Joined();
    });
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reached; }));
    }
    // A scrape now shares the hung collection and answers with its part at its own deadline.
    const auto start = SteadyClock::now();
    const std::string text = scraper.Scrape(std::chrono::milliseconds(100))->Joined();
    const auto waited = SteadyClock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_THAT(text, HasSubstr("zxmgm_scrape_timeout 1\n"));
    EXPECT_THAT(text, HasSubstr("zxmgm_up 1\n"));
    // The card's record came before its circuits' statistics were asked for; its ports' records
    // wait for them (the sweep asks for a card's statistics together, before its ports).
    EXPECT_THAT(text, HasSubstr("zxmgm_card_info{card=\"1\""));
    EXPECT_THAT(text, Not(HasSubstr("zxmgm_port_sent_bytes_total{")));
    EXPECT_THAT(text, Not(HasSubstr("zxmgm_circuit_sent_bytes_total{")));
    EXPECT_THAT(first.get(), HasSubstr("zxmgm_scrape_timeout 1\n"));
    EXPECT_EQ(scraper.Collections(), 1u);
    // Said while the collection still hangs, and once.
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_THAT(logged()[0], HasSubstr("a collection runs past the scrape timeout"));
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    // The next collections end in time (the first scrape may still get the hung one's end):
    // said once.
    for (int i = 0; i < 3; ++i) {
      const std::string text = scraper.Scrape(std::chrono::seconds(30))->Joined();
      if (i > 0) {
        EXPECT_THAT(text, HasSubstr("zxmgm_scrape_timeout 0\n")) << i;
      }
    }
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_THAT(logged()[1], HasSubstr("collections end within the scrape timeout again"));
  }
}

}  // namespace
