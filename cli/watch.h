// watch: a circuit's statistics and state sampled repeatedly, with per-second rates and the
// 5-minute decayed rates; a marked line when the state changes or the counters restart.
#ifndef ZXMGM_CLI_WATCH_H
#define ZXMGM_CLI_WATCH_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "json.h"
#include "session.h"

namespace zxcli {

struct WatchRequest {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
  double interval = 1;
  std::uint64_t count = 0;  // 0: until interrupted
  bool wide = false;        // counters beside the rates, within 120 columns
};

// Why the circuit's counters started again between two samples seconds apart, or "" when
// they did not: the circuit was created anew (its creation time changed), or a byte counter
// grew faster than the line can carry (lineSpeed bit/s; 0: not known), which only counters
// that started again (a card reset) can show.
std::string Restart(const CzxMgmDLCIStat& before, const CzxMgmDLCIStat& after, double seconds,
                    std::uint32_t lineSpeed);

// The 5-minute rate, as routers show it: an average that decays exponentially, weighing the
// last seconds' rate in by 1 - e^(-seconds / 300).
inline constexpr double kDecaySeconds = 300;
double Decay(double average, double rate, double seconds);

// The rate of a counter between two samples: the difference modulo 2^32 per second, nothing
// when no time passed. A counter that grows by 2^32 or more within one interval shows 2^32
// less per interval; a shorter interval is the only cure.
std::optional<double> Rate(std::int32_t before, std::int32_t after, double seconds);

// Text mode prints a row per sample as it comes; JSON mode returns all samples as one
// document once count samples were taken. Stops early when interrupted. Throws Failure.
Json Watch(Session& session, const WatchRequest& request, bool json, std::FILE* out);

}  // namespace zxcli

#endif
