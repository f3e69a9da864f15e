// The web view's history on samples made by hand: rates per series between collections, gaps
// where they cannot be told (first sight, a restart, a collection that missed the circuit),
// the bound on what it keeps, and the changes it lists.
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zxexp::CircuitSample;
using zxexp::History;
using zxexp::kHistoryPoints;
using zxexp::Sample;

CircuitSample Circuit(std::uint32_t card, std::uint32_t port, std::uint32_t dlci,
                      std::uint16_t status = 2, std::uint64_t base = 0) {
  CircuitSample c;
  c.card = card;
  c.port = port;
  c.dlci = dlci;
  c.status = status;
  c.hasStat = true;
  c.created = 100;
  for (std::size_t i = 0; i < c.counters.size(); ++i) c.counters[i] = base * (i + 1);
  return c;
}

Sample Host(std::vector<CircuitSample> circuits, std::vector<std::uint32_t> cards = {1}) {
  Sample s;
  s.up = true;
  for (std::uint32_t card : cards) s.cards.push_back({card, 4, 1, 7});
  for (std::uint32_t card : cards) {
    zxexp::PortSample p;
    p.card = card;
    p.port = 1;
    p.hasInfo = p.hasStat = true;
    p.protocol = 1;
    p.age = 1000;
    s.ports.push_back(p);
  }
  s.circuits = std::move(circuits);
  return s;
}

std::vector<std::string> Texts(const History& h) {
  auto lock = h.Lock();
  std::vector<std::string> out;
  for (const auto* e : h.Events()) out.push_back(e->kind + ": " + e->text);
  return out;
}

// Rates of series s of the first circuit, for the collections kept.
std::vector<float> Series(const History& h, std::size_t s) {
  auto lock = h.Lock();
  std::vector<float> out;
  const auto circuits = h.Circuits();
  for (std::uint64_t n = h.Oldest(); n <= h.Newest(); ++n)
    out.push_back(h.Rate(*circuits.at(0), s, n));
  return out;
}

TEST(History, RatesPerSeriesBetweenCollections) {
  History h;
  CircuitSample c = Circuit(1, 1, 16);
  c.counters = {100, 200, 300, 400, 50, 60, 0, 0, 0, 0, 0, 0};  // becn 50, fecn 60
  h.Record(Host({c}), true, 1e9, 10);
  c.counters = {120, 260, 700, 1200, 54, 62, 9, 9, 9, 9, 9, 9};
  h.Record(Host({c}), true, 1e9 + 2, 12);
  // Frames out, frames in, bytes out, bytes in, FECN, BECN, per second over 2 s; the first
  // collection has nothing to compare with.
  const std::vector<std::vector<float>> want{{10}, {30}, {200}, {400}, {1}, {2}};
  for (std::size_t s = 0; s < zxexp::kRateSeries; ++s) {
    const auto series = Series(h, s);
    ASSERT_EQ(series.size(), 2u);
    EXPECT_TRUE(std::isnan(series[0])) << zxexp::kRateNames[s];
    EXPECT_FLOAT_EQ(series[1], want[s][0]) << zxexp::kRateNames[s];
  }
  auto lock = h.Lock();
  const auto* kept = h.Circuits().at(0);
  EXPECT_EQ(kept->counters[0], 120u);
  EXPECT_EQ(kept->counters[4], 62u);  // FECN
  EXPECT_EQ(h.GetHealth().collections, 2u);
  EXPECT_TRUE(h.GetHealth().up);
  EXPECT_EQ(h.GetHealth().lastCollection, 1e9 + 2);
}

TEST(History, KeepsTheLastCollectionsOnly) {
  History h;
  for (std::uint64_t n = 0; n < 3 * kHistoryPoints + 1; ++n) {
    // The rate of frames out is the collection's number: the kept ones tell which they are.
    CircuitSample c = Circuit(1, 1, 16);
    c.counters[0] = n * (n + 1) / 2;
    h.Record(Host({c, Circuit(1, 1, 17)}), true, 0, static_cast<double>(n));
  }
  const auto series = Series(h, 0);
  ASSERT_EQ(series.size(), kHistoryPoints);
  for (std::size_t i = 0; i < kHistoryPoints; ++i)
    EXPECT_FLOAT_EQ(series[i], static_cast<float>(2 * kHistoryPoints + 1 + i));
  auto lock = h.Lock();
  EXPECT_EQ(h.CircuitsHeld(), 2u);
  EXPECT_EQ(h.Oldest(), 2 * kHistoryPoints + 2);
  EXPECT_TRUE(std::isnan(h.Rate(*h.Circuits().at(0), 0, h.Oldest() - 1)));
  // What one circuit costs on a 64-bit host: the manual page's "about 960 bytes".
  if constexpr (sizeof(void*) == 8) {
    EXPECT_EQ(History::kBytesPerCircuit, 956u);
  }
}

TEST(History, NoRateAcrossARestartOrAGap) {
  History h;
  h.Record(Host({Circuit(1, 1, 16, 2, 1000)}), true, 0, 0);
  h.Record(Host({Circuit(1, 1, 16, 2, 2000)}), true, 0, 1);
  // Created anew: its counters started again, below what they were.
  CircuitSample again = Circuit(1, 1, 16, 2, 10);
  again.created = 500;
  h.Record(Host({again}), true, 0, 2);
  // Read without statistics: no rate at that collection, the next over both intervals.
  CircuitSample bare = Circuit(1, 1, 16, 2, 0);
  bare.hasStat = false;
  h.Record(Host({bare}), true, 0, 3);
  CircuitSample later = Circuit(1, 1, 16, 2, 50);
  later.created = 500;
  h.Record(Host({later}), true, 0, 4);
  const auto series = Series(h, 0);
  ASSERT_EQ(series.size(), 5u);
  EXPECT_TRUE(std::isnan(series[0]));
  EXPECT_FLOAT_EQ(series[1], 1000);
  EXPECT_TRUE(std::isnan(series[2]));
  EXPECT_TRUE(std::isnan(series[3]));
  EXPECT_FLOAT_EQ(series[4], 20);  // 40 frames over 2 s
  EXPECT_THAT(Texts(h), ElementsAre("restart: card 1 port 1 DLCI 16: created anew, counters "
                                    "restarted"));
}

TEST(History, ACardResetIsToldForItsPorts) {
  History h;
  h.Record(Host({Circuit(1, 1, 16, 2, 1000)}), true, 0, 0);
  Sample reset = Host({Circuit(1, 1, 16, 2, 1001)});
  reset.ports[0].age = 3;  // younger counters: they restarted, even if they did not fall
  h.Record(reset, true, 0, 1);
  EXPECT_THAT(Texts(h), ElementsAre("restart: card 1 port 1: counters restarted"));
  EXPECT_TRUE(std::isnan(Series(h, 0).back()));
}

TEST(History, ListsWhatChanged) {
  History h;
  h.Record(Host({Circuit(1, 1, 16), Circuit(2, 1, 20)}, {1, 2}), true, 0, 0);
  EXPECT_THAT(Texts(h), ElementsAre());  // the first collection is where it starts from
  // Card 2 gone (the collector remembers it), circuit 16 inactive, circuit 17 new.
  Sample without2 = Host({Circuit(1, 1, 16, 3), Circuit(1, 1, 17)});
  without2.cardsGone = {2};
  h.Record(without2, true, 0, 1);
  // Not complete: what it did not reach is not gone.
  Sample part = Host({Circuit(1, 1, 16, 3)});
  part.cardsGone = {2};
  h.Record(part, false, 0, 2);
  {
    auto lock = h.Lock();
    EXPECT_EQ(h.Circuits().size(), 2u);
    EXPECT_EQ(h.GoneCards(), std::vector<std::uint32_t>{2});
  }
  h.Record(Host({Circuit(1, 1, 16, 2), Circuit(2, 1, 20)}, {1, 2}), true, 0, 3);
  Sample down;
  down.errors[{"discovery", 11}] = 1;
  h.Record(down, false, 0, 4);
  h.Record(Host({Circuit(1, 1, 16, 2), Circuit(2, 1, 20)}, {1, 2}), true, 0, 5);
  EXPECT_THAT(Texts(h), ElementsAre("card: card 2 is gone",
                                    "state: card 1 port 1 DLCI 16: active \u2192 inactive",
                                    "circuit: card 1 port 1 DLCI 17: appeared, active",
                                    "circuit: card 2 port 1 DLCI 20: gone", "card: card 2 is back",
                                    "state: card 1 port 1 DLCI 16: inactive \u2192 active",
                                    "circuit: card 2 port 1 DLCI 20: appeared, active",
                                    "circuit: card 1 port 1 DLCI 17: gone",
                                    "agent: the agent does not answer: discovery failed",
                                    "agent: the agent answers again"));
  auto lock = h.Lock();
  EXPECT_THAT(h.GetHealth().lastError, HasSubstr("discovery: code 11: "));
  EXPECT_EQ(h.GetHealth().collections, 6u);
}

TEST(History, ManyChangesAtOnceAreCounted) {
  History h;
  std::vector<CircuitSample> before, after;
  for (std::uint32_t d = 16; d < 16 + 50; ++d) {
    before.push_back(Circuit(1, 1, d, 2));
    after.push_back(Circuit(1, 1, d, 3));
  }
  h.Record(Host(before), true, 0, 0);
  h.Record(Host(after), true, 0, 1);
  const auto texts = Texts(h);
  ASSERT_EQ(texts.size(), zxexp::kEventsPerKind + 1);
  EXPECT_EQ(texts.back(), "state: and 30 more such changes");
  // The list itself is bounded.
  for (int i = 0; i < 20; ++i) {
    h.Record(Host(before), true, 0, 2 + 2 * i);
    h.Record(Host(after), true, 0, 3 + 2 * i);
  }
  EXPECT_EQ(Texts(h).size(), zxexp::kHistoryEvents);
  EXPECT_EQ(Texts(h).back(), "state: and 30 more such changes");
}

TEST(History, ACardRememberedFromBeforeARestartIsGoneFromTheFirstCollection) {
  History h;
  Sample s = Host({Circuit(1, 1, 16)});
  s.cardsGone = {3};
  h.Record(s, true, 0, 0);
  EXPECT_THAT(Texts(h), ElementsAre("card: card 3 is gone"));
  auto lock = h.Lock();
  EXPECT_EQ(h.GoneCards(), std::vector<std::uint32_t>{3});
}

// Two Prometheus servers scraping back to back, a few milliseconds apart, between the page's
// collections: a steady 210 frames a second reads 210 at every point, never a rate over the
// few milliseconds in which the counter moved by a frame or two.
TEST(History, CollectionsCloserThanTheMinimumIntervalAreMerged) {
  History h;
  const std::vector<std::pair<double, std::uint64_t>> collections{
      // steady time, frames out: 210/s, counted in whole frames as the agent does
      {0, 0}, {3, 630}, {3.008, 631}, {3.015, 633}, {6, 1260}, {6.007, 1261}, {9, 1890}};
  for (const auto& [t, frames] : collections) {
    CircuitSample c = Circuit(1, 1, 16);
    c.counters[0] = frames;
    h.Record(Host({c}), true, 0, t);
  }
  const auto series = Series(h, 0);
  ASSERT_EQ(series.size(), 4u);  // points at 0, 3, 6 and 9
  EXPECT_TRUE(std::isnan(series[0]));
  EXPECT_NEAR(series[1], 633 / 3.015, 1e-3);  // the merged point: from 0 to its last collection
  EXPECT_NEAR(series[2], (1261 - 633) / (6.007 - 3.015), 1e-3);
  EXPECT_NEAR(series[3], (1890 - 1261) / (9 - 6.007), 1e-3);
  for (std::size_t i = 1; i < series.size(); ++i) EXPECT_NEAR(series[i], 210, 1);
  auto lock = h.Lock();
  EXPECT_EQ(h.GetHealth().collections, 7u);
  EXPECT_DOUBLE_EQ(h.SteadyTime(h.Newest() - 1), 6.007);
}

TEST(History, ScrapesFasterThanTheMinimumIntervalStillMoveTheRatesOn) {
  History h;
  // A collection every half second for 30 s: points no longer than kMaxMergeSeconds.
  for (int i = 0; i <= 60; ++i) {
    CircuitSample c = Circuit(1, 1, 16);
    c.counters[0] = static_cast<std::uint64_t>(i) * 50;  // 100/s
    h.Record(Host({c}), true, 0, i * 0.5);
  }
  const auto series = Series(h, 0);
  EXPECT_GE(series.size(), static_cast<std::size_t>(30 / zxexp::kMaxMergeSeconds));
  for (std::size_t i = 1; i < series.size(); ++i) EXPECT_NEAR(series[i], 100, 1e-3);
}

TEST(History, CircuitsGoneLeaveTheirRoom) {
  History h;
  // Every collection a different set of circuits: what is held stays that of one collection.
  for (std::uint32_t n = 0; n < 20; ++n) {
    std::vector<CircuitSample> circuits;
    for (std::uint32_t d = 0; d < 10; ++d) circuits.push_back(Circuit(1, 1, 100 * n + d));
    h.Record(Host(circuits), true, 0, n);
    auto lock = h.Lock();
    EXPECT_EQ(h.CircuitsHeld(), 10u);
  }
}

}  // namespace
