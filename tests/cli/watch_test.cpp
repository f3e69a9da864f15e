// watch's arithmetic: rates across the 32-bit wrap, the 5-minute decayed rate, and telling a
// restart from traffic.
#include <gtest/gtest.h>

#include "watch.h"

namespace {

zxcli::Counters MakeSample(std::uint32_t bytesSent, std::int32_t created,
                           std::uint32_t counterSeconds) {
  zxcli::Counters s;
  s.stat.SetBytes_sent(static_cast<std::int32_t>(bytesSent));
  s.stat.SetfrCircuitCreationTime(created);
  s.counterSeconds = counterSeconds;
  return s;
}

TEST(Watch, RateIsTheDifferenceModulo2To32) {
  struct Case {
    std::uint32_t before, after;
    double seconds;
    std::optional<double> rate;
  } cases[] = {
      {100, 300, 2, 100.0},
      {0, 0x80000000u, 1, 2147483648.0},  // 2^31 in one interval is traffic
      {0xFFFFFF00u, 0x100u, 1, 512.0},    // across the wrap
      {1000, 999, 1, 4294967295.0},       // one less: nearly 2^32, not a reset
      {5, 10, 0, std::nullopt},           // no time passed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zxcli::Rate(static_cast<std::int32_t>(c.before), static_cast<std::int32_t>(c.after),
                          c.seconds),
              c.rate)
        << c.before << " -> " << c.after;
  }
}

TEST(Watch, FiveMinuteRateDecaysExponentially) {
  struct Case {
    double average, rate, seconds, expected;
  } cases[] = {
      {100, 100, 5, 100},                     // a steady rate stays
      {0, 600, 300, 600 * (1 - 0.36787944)},  // after 300 s, 1/e of the old average is left
      {1000, 0, 600, 1000 * 0.13533528},      // two time constants of silence
      {50, 1e6, 0, 50},                       // no time: nothing weighed in
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(zxcli::Decay(c.average, c.rate, c.seconds), c.expected, 1e-3)
        << c.average << " " << c.rate << " " << c.seconds;
  }
  // Two intervals of 5 s weigh in as one of 10 s.
  EXPECT_NEAR(zxcli::Decay(zxcli::Decay(0, 300, 5), 300, 5), zxcli::Decay(0, 300, 10), 1e-9);
}

TEST(Watch, RestartFromCreationTimeOrCounterSeconds) {
  const auto before = MakeSample(5000000, 1200, 600);
  EXPECT_EQ(zxcli::Restart(before, MakeSample(9000000, 1200, 601)), "");
  // The counter went back but nothing restarted: traffic that wrapped, not a reset.
  EXPECT_EQ(zxcli::Restart(before, MakeSample(10, 1200, 601)), "");
  EXPECT_EQ(zxcli::Restart(before, MakeSample(10, 1300, 601)), "the circuit was created anew");
  EXPECT_EQ(zxcli::Restart(before, MakeSample(10, 1200, 2)), "the card was reset");
  // A reset that leaves the counter above its old value is still a reset.
  EXPECT_EQ(zxcli::Restart(before, MakeSample(9000000, 1200, 1)), "the card was reset");
}

}  // namespace
