// watch: a circuit's statistics sampled repeatedly, with per-second rates.
#ifndef ZXMGM_CLI_WATCH_H
#define ZXMGM_CLI_WATCH_H

#include <cstdint>
#include <cstdio>
#include <optional>

#include "queries.h"
#include "session.h"

namespace zxcli {

struct WatchRequest {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
  double interval = 1;
  std::uint64_t count = 0;  // 0: until interrupted
};

// The rate of a counter between two samples, or nothing when time did not pass or the
// counter went back (a reset: no counter moves by half its range between two samples).
std::optional<double> Rate(std::int32_t before, std::int32_t after, double seconds);

// Text mode prints a row per sample as it comes; JSON mode returns all samples as one
// document once count samples were taken. Throws Failure.
Json Watch(Session& session, const WatchRequest& request, bool json, std::FILE* out);

}  // namespace zxcli

#endif
