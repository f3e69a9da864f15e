#include "watch.h"

#include <fmt/format.h>

#include <zxmgm/zxmgm.h>

#include "codes.h"

namespace zxcli {
namespace {

struct Counter {
  const char* key;
  std::int32_t (CzxMgmDLCIStat::*get)() const;
};

constexpr Counter kCounters[] = {
    {"frame_sent", &CzxMgmDLCIStat::Getframe_sent},
    {"frame_recv", &CzxMgmDLCIStat::Getframe_recv},
    {"Bytes_sent", &CzxMgmDLCIStat::GetBytes_sent},
    {"Bytes_recv", &CzxMgmDLCIStat::GetBytes_recv},
    {"becn", &CzxMgmDLCIStat::Getbecn},
    {"fecn", &CzxMgmDLCIStat::Getfecn},
};

constexpr int kWidths[] = {11, 11, 12, 12, 6, 6};

std::string RateText(const std::optional<double>& rate) {
  return rate ? fmt::format("{:.1f}", *rate) : "-";
}

}  // namespace

std::optional<double> Rate(std::int32_t before, std::int32_t after, double seconds) {
  // Counters wrap at 32 bits; the difference is taken modulo 2^32.
  const std::uint32_t delta =
      static_cast<std::uint32_t>(after) - static_cast<std::uint32_t>(before);
  if (!(seconds > 0) || delta >= 0x80000000u) return std::nullopt;
  return delta / seconds;
}

Json Watch(Session& session, const WatchRequest& request, bool json, std::FILE* out) {
  const std::string where = Where(request.card, request.port, request.dlci);
  Json samples = Json::array();
  if (!json) {
    fmt::print(out, "{}, every {} s\n", where, request.interval);
    fmt::print(out, "{:>8}", "time");
    for (std::size_t i = 0; i < std::size(kCounters); ++i) {
      fmt::print(out, "  {:>{}}", kCounters[i].key, kWidths[i]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      fmt::print(out, "  {:>{}}", std::string(kCounters[i].key) + "/s", kWidths[i] + 2);
    }
    fmt::print(out, "\n");
    std::fflush(out);
  }
  std::optional<CzxMgmDLCIStat> previous;
  double start = 0;
  double previousTime = 0;
  for (std::uint64_t n = 0; request.count == 0 || n < request.count; ++n) {
    if (n > 0) session.Pause(request.interval);
    // The circuit is looked up afresh: a shell's tree can have been rebuilt in between.
    CzxMgmDLCIStat stat;
    Check(session.Circuit(request.card, request.port, request.dlci).GetCircuitEntry(stat), where);
    const double now = session.Now();
    if (n == 0) start = previousTime = now;
    Json rates = Json::object();
    std::string rateCells;
    for (std::size_t i = 0; i < std::size(kCounters); ++i) {
      std::optional<double> rate;
      if (previous) {
        rate =
            Rate(((*previous).*kCounters[i].get)(), (stat.*kCounters[i].get)(), now - previousTime);
      }
      rates[kCounters[i].key] = rate ? Json(*rate) : Json(nullptr);
      if (i < 4) rateCells += fmt::format("  {:>{}}", RateText(rate), kWidths[i] + 2);
    }
    if (json) {
      samples.push_back(
          Json{{"time", now - start}, {"statistics", CircuitStatsJson(stat)}, {"rates", rates}});
    } else {
      fmt::print(out, "{:>8.1f}", now - start);
      for (std::size_t i = 0; i < std::size(kCounters); ++i) {
        fmt::print(out, "  {:>{}}", static_cast<std::uint32_t>((stat.*kCounters[i].get)()),
                   kWidths[i]);
      }
      fmt::print(out, "{}\n", rateCells);
      std::fflush(out);
    }
    previous = stat;
    previousTime = now;
  }
  return Json{{"card", request.card},
              {"port", request.port},
              {"dlci", request.dlci},
              {"interval", request.interval},
              {"samples", samples}};
}

}  // namespace zxcli
