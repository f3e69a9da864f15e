// watch's arithmetic: rates across the 32-bit wrap, the 5-minute decayed rate, and telling a
// restart from traffic.
#include <gtest/gtest.h>

#include <zxmgm/vocabulary.h>

#include "text.h"
#include "watch.h"

namespace {

CzxMgmDLCIStat MakeSample(std::uint32_t bytesSent, std::int32_t created,
                          std::uint32_t bytesReceived = 0) {
  CzxMgmDLCIStat s;
  s.SetBytes_sent(static_cast<std::int32_t>(bytesSent));
  s.SetBytes_recv(static_cast<std::int32_t>(bytesReceived));
  s.SetfrCircuitCreationTime(created);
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

// A restart is a new creation time, or growth the line cannot carry: a card reset sends the
// counters back to 0, which reads as growth of nearly 2^32.
TEST(Watch, RestartFromCreationTimeOrARateAboveTheLineSpeed) {
  const auto before = MakeSample(5000000, 1200, 7000);
  constexpr std::uint32_t kLine = 2048000;  // bit/s: 256,000 bytes a second
  struct Case {
    const char* name;
    CzxMgmDLCIStat after;
    double seconds;
    std::uint32_t lineSpeed;
    std::string restart;
  } cases[] = {
      {"traffic within the line", MakeSample(5000000 + 256000 * 5, 1200, 7000), 5, kLine, ""},
      {"circuit created anew", MakeSample(10, 1300, 0), 5, kLine, "the circuit was created anew"},
      {"card reset: bytes out went back", MakeSample(10, 1200, 7100), 5, kLine,
       "bytes out grew faster than the line's 2.048 Mbit/s"},
      {"card reset: bytes in went back", MakeSample(5000100, 1200, 3), 5, kLine,
       "bytes in grew faster than the line's 2.048 Mbit/s"},
      {"just above the line", MakeSample(5000000 + 256001 * 5, 1200, 7000), 5, kLine,
       "bytes out grew faster than the line's 2.048 Mbit/s"},
      // Without a line speed only the creation time tells: a counter that went back is a wrap.
      {"speed unknown", MakeSample(10, 1200, 7000), 5, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zxcli::Restart(before, c.after, c.seconds, c.lineSpeed), c.restart) << c.name;
  }
}

TEST(Text, DurationsAsAnOperatorReadsThem) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},          {59.9, "59s"},      {60, "1m00s"},     {3599, "59m59s"},
      {3600, "1h00m"},    {3661, "1h01m"},    {86399, "23h59m"}, {86400, "1d00h"},
      {-1, "-"},          {1.0 / 0.0, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(zxcli::Duration(c.seconds), c.text) << c.seconds;
}

// Agent text reaches a terminal with every control and invisible format character escaped;
// what is not UTF-8 shows as U+FFFD, and the rest is kept as it is.
TEST(Text, PrintableEscapesControlsAndFormatCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"bell\x07 esc\x1b[2J del\x7f", "bell\\x07 esc\\x1b[2J del\\x7f"},
      {"\xc2\x9b" "2J", "\\u009b2J"},                             // C1 CSI
      {"abc\xe2\x80\xae" "evil", "abc\\u202eevil"},               // right-to-left override
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},  // line, paragraph separators
      {"zero\xe2\x80\x8b" "width\xef\xbb\xbf", "zero\\u200bwidth\\ufeff"},
      {"gr\xc3\xb6\xc3\x9f" "e \xf0\x9f\x98\x80", "gr\xc3\xb6\xc3\x9f" "e \xf0\x9f\x98\x80"},
      {"bad\xff" "name", "bad\xef\xbf\xbd" "name"},
  };
  for (const Case& c : cases) EXPECT_EQ(zxcli::Printable(c.in), c.out) << c.in;
  // A lone surrogate from the agent is U+FFFD, the rest of the name kept.
  EXPECT_EQ(zxcli::Printable(zxmgm::Utf16ToUtf8(u"a\xD800x")), "a\xef\xbf\xbdx");
}

}  // namespace
