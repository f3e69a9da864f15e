#include "watch.h"

#include <fmt/format.h>

#include <zxmgm/zxmgm.h>

#include "codes.h"
#include "io.h"

namespace zxcli {
namespace {

struct Counter {
  const char* key;    // as in the circuit's statistics
  const char* title;  // of its rate's column
  std::int32_t (CzxMgmDLCIStat::*get)() const;
  int width;      // of its count's column (wide layout)
  int rateWidth;  // of its rate's column
};

constexpr Counter kCounters[] = {
    {"frame_sent", "frames out/s", &CzxMgmDLCIStat::Getframe_sent, 11, 12},
    {"frame_recv", "frames in/s", &CzxMgmDLCIStat::Getframe_recv, 11, 11},
    {"Bytes_sent", "bytes out/s", &CzxMgmDLCIStat::GetBytes_sent, 12, 11},
    {"Bytes_recv", "bytes in/s", &CzxMgmDLCIStat::GetBytes_recv, 12, 10},
    {"becn", "becn/s", &CzxMgmDLCIStat::Getbecn, 7, 7},
    {"fecn", "fecn/s", &CzxMgmDLCIStat::Getfecn, 7, 7},
};
// Rates are shown for the first four counters; BECN and FECN are rare, so their counts.
constexpr std::size_t kRated = 4;

std::string RateText(const std::optional<double>& rate) {
  return rate ? fmt::format("{:.1f}", *rate) : "-";
}

std::uint32_t Count(const CzxMgmDLCIStat& stat, const Counter& counter) {
  return static_cast<std::uint32_t>((stat.*counter.get)());
}

std::string Header(const WatchRequest& request) {
  std::string line = fmt::format("{:>8}", "time");
  if (request.wide) {
    for (const Counter& c : kCounters) line += fmt::format("  {:>{}}", c.key, c.width);
  }
  for (std::size_t i = 0; i < kRated; ++i) {
    line += fmt::format("  {:>{}}", kCounters[i].title, kCounters[i].rateWidth);
  }
  if (!request.wide) {
    for (std::size_t i = kRated; i < std::size(kCounters); ++i) {
      line += fmt::format("  {:>{}}", kCounters[i].key, kCounters[i].rateWidth);
    }
  }
  return line + "\n";
}

Sample Take(Session& session, const WatchRequest& request) {
  // Looked up afresh each time: a shell's tree can have been rebuilt in between.
  Sample sample;
  Check(session.Circuit(request.card, request.port, request.dlci).GetCircuitEntry(sample.stat),
        Where(request.card, request.port, request.dlci));
  CzxMgmPortStat portStat;
  Check(session.Port(request.card, request.port).GetStat(portStat),
        Where(request.card, request.port));
  sample.counterSeconds = portStat.dwStat10;
  return sample;
}

}  // namespace

std::string Restart(const Sample& before, const Sample& after) {
  if (after.stat.GetfrCircuitCreationTime() != before.stat.GetfrCircuitCreationTime()) {
    return "the circuit was created anew";
  }
  if (after.counterSeconds < before.counterSeconds) return "the card was reset";
  return "";
}

std::optional<double> Rate(std::int32_t before, std::int32_t after, double seconds) {
  // Counters wrap at 32 bits; the difference is taken modulo 2^32.
  const std::uint32_t delta =
      static_cast<std::uint32_t>(after) - static_cast<std::uint32_t>(before);
  if (!(seconds > 0)) return std::nullopt;
  return delta / seconds;
}

Json Watch(Session& session, const WatchRequest& request, bool json, std::FILE* out) {
  const std::string where = Where(request.card, request.port, request.dlci);
  Json samples = Json::array();
  if (!json) {
    Put(out, fmt::format("{}, every {} s\n", where, request.interval) + Header(request));
    Flush(out);
  }
  std::optional<Sample> previous;
  double start = 0;
  double previousTime = 0;
  for (std::uint64_t n = 0; request.count == 0 || n < request.count; ++n) {
    if (n > 0) session.Pause(request.interval);
    if (Interrupted()) break;
    const Sample sample = Take(session, request);
    const double now = session.Now();
    if (n == 0) start = previousTime = now;
    const std::string restart = previous ? Restart(*previous, sample) : "";
    Json rates = Json::object();
    std::string row = fmt::format("{:>8.1f}", now - start);
    if (request.wide) {
      for (const Counter& c : kCounters)
        row += fmt::format("  {:>{}}", Count(sample.stat, c), c.width);
    }
    for (std::size_t i = 0; i < std::size(kCounters); ++i) {
      const Counter& c = kCounters[i];
      std::optional<double> rate;
      if (previous && restart.empty()) {
        rate = Rate((previous->stat.*c.get)(), (sample.stat.*c.get)(), now - previousTime);
      }
      rates[c.key] = rate ? Json(*rate) : Json(nullptr);
      if (i < kRated) {
        row += fmt::format("  {:>{}}", RateText(rate), c.rateWidth);
      } else if (!request.wide) {
        row += fmt::format("  {:>{}}", Count(sample.stat, c), c.rateWidth);
      }
    }
    if (json) {
      samples.push_back(Json{{"time", now - start},
                             {"statistics", CircuitStatsJson(sample.stat)},
                             {"rates", rates},
                             {"restarted", restart.empty() ? Json(nullptr) : Json(restart)}});
    } else {
      Put(out, row + "\n");
      if (!restart.empty()) Put(out, fmt::format("{:>8}  counters restarted: {}\n", "", restart));
      Flush(out);
      // Nobody reads a watch whose rows cannot be written: stop instead of sampling on.
      if (out == stdout && !OutputError().empty()) break;
    }
    previous = sample;
    previousTime = now;
  }
  return Json{{"card", request.card},
              {"port", request.port},
              {"dlci", request.dlci},
              {"interval", request.interval},
              {"samples", samples}};
}

}  // namespace zxcli
