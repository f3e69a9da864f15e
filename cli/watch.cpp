#include "watch.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include <zxmgm/zxmgm.h>

#include "codes.h"
#include "io.h"
#include "render.h"
#include "text.h"

namespace zxcli {
namespace {

struct Counter {
  const char* key;    // as in the circuit's statistics
  const char* title;  // of its count's column (wide layout)
  std::int32_t (CzxMgmDLCIStat::*get)() const;
};

constexpr Counter kCounters[] = {
    {"frame_recv", "frames in", &CzxMgmDLCIStat::Getframe_recv},
    {"frame_sent", "frames out", &CzxMgmDLCIStat::Getframe_sent},
    {"Bytes_recv", "bytes in", &CzxMgmDLCIStat::GetBytes_recv},
    {"Bytes_sent", "bytes out", &CzxMgmDLCIStat::GetBytes_sent},
    {"fecn", "FECN", &CzxMgmDLCIStat::Getfecn},
    {"becn", "BECN", &CzxMgmDLCIStat::Getbecn},
};
constexpr std::size_t kFramesIn = 0, kFramesOut = 1, kBytesIn = 2, kBytesOut = 3, kFecn = 4,
                      kBecn = 5;

std::string RateText(const std::optional<double>& rate, double scale = 1) {
  return rate ? fmt::format("{:.1f}", *rate * scale) : "-";
}

std::uint32_t Count(const CzxMgmDLCIStat& stat, const Counter& counter) {
  return static_cast<std::uint32_t>((stat.*counter.get)());
}

// The columns of a row: title and width; the rows are written with the same widths.
struct WatchColumn {
  std::string title;
  int width;
};

std::vector<WatchColumn> Columns(const WatchRequest& request) {
  std::vector<WatchColumn> columns{{"time", 7}, {"state", 8}};
  if (request.wide) {
    for (const Counter& c : kCounters) columns.push_back({c.title, c.key[0] == 'B' ? 11 : 10});
    columns.push_back({"frames/s in", 11});
    columns.push_back({"frames/s out", 12});
  }
  for (const char* title : {"bit/s in", "bit/s out", "5m in", "5m out"}) {
    columns.push_back({title, 9});
  }
  if (!request.wide) {
    columns.push_back({"FECN", 5});
    columns.push_back({"BECN", 5});
  }
  return columns;
}

std::string Line(const std::vector<WatchColumn>& columns, const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    // The state is text: left-aligned (and perhaps coloured, which takes no columns).
    if (i == 1) {
      line += cells[i] +
              std::string(static_cast<std::size_t>(std::max<int>(
                              0, columns[i].width - static_cast<int>(DisplayWidth(cells[i])))),
                          ' ');
    } else {
      line += fmt::format("{:>{}}", cells[i], columns[i].width);
    }
  }
  return line + "\n";
}

struct Sample {
  Counters counters;
  CzxMgmDLCIBriefInfo brief;
};

Sample Take(Session& session, const WatchRequest& request) {
  // Looked up afresh each time: a shell's tree can have been rebuilt in between.
  Sample sample;
  const std::string where = Where(request.card, request.port, request.dlci);
  CzxMgmFrameRelayCircuit& circuit = session.Circuit(request.card, request.port, request.dlci);
  Check(circuit.GetCircuitEntry(sample.counters.stat), where);
  Check(circuit.GetCircuitStatus(sample.brief), where);
  CzxMgmPortStat portStat;
  Check(session.Port(request.card, request.port).GetStat(portStat),
        Where(request.card, request.port));
  sample.counters.counterSeconds = portStat.dwStat10;
  return sample;
}

}  // namespace

std::string Restart(const Counters& before, const Counters& after) {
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

double Decay(double average, double rate, double seconds) {
  const double keep = std::exp(-seconds / kDecaySeconds);
  return average * keep + rate * (1 - keep);
}

Json Watch(Session& session, const WatchRequest& request, bool json, std::FILE* out) {
  const std::string where = Where(request.card, request.port, request.dlci);
  const std::vector<WatchColumn> columns = Columns(request);
  Json samples = Json::array();
  if (!json) {
    std::vector<std::string> titles;
    for (const WatchColumn& c : columns) titles.push_back(c.title);
    Put(out,
        fmt::format("{}, every {} s; 5m: rates decayed over 5 minutes\n", where, request.interval) +
            Line(columns, titles));
    Flush(out);
  }
  std::optional<Sample> previous;
  std::array<std::optional<double>, std::size(kCounters)> decayed;
  double start = 0;
  double previousTime = 0;
  for (std::uint64_t n = 0; request.count == 0 || n < request.count; ++n) {
    if (n > 0) session.Pause(request.interval);
    if (Interrupted()) break;
    const Sample sample = Take(session, request);
    const double now = session.Now();
    if (n == 0) start = previousTime = now;
    const std::string restart = previous ? Restart(previous->counters, sample.counters) : "";
    const Json status = CircuitBriefJson(sample.brief);
    const std::string state = status["status_name"].get<std::string>();
    std::string change;
    if (previous && previous->brief.GetwStatus() != sample.brief.GetwStatus()) {
      change = CircuitStatusName(previous->brief.GetwStatus()) + " -> " + state;
    }
    std::array<std::optional<double>, std::size(kCounters)> rates;
    Json rateDoc = Json::object();
    Json decayedDoc = Json::object();
    for (std::size_t i = 0; i < std::size(kCounters); ++i) {
      const Counter& c = kCounters[i];
      if (previous && restart.empty()) {
        rates[i] = Rate((previous->counters.stat.*c.get)(), (sample.counters.stat.*c.get)(),
                        now - previousTime);
      }
      // Seeded with the first rate, so that it means something from the second sample on.
      if (rates[i]) {
        decayed[i] = decayed[i] ? Decay(*decayed[i], *rates[i], now - previousTime) : *rates[i];
      }
      rateDoc[c.key] = rates[i] ? Json(*rates[i]) : Json(nullptr);
      decayedDoc[c.key] = decayed[i] ? Json(*decayed[i]) : Json(nullptr);
    }
    if (json) {
      samples.push_back(Json{{"time", now - start},
                             {"status", status},
                             {"statistics", CircuitStatsJson(sample.counters.stat)},
                             {"rates", rateDoc},
                             {"rates_5min", decayedDoc},
                             {"state_changed", change.empty() ? Json(nullptr) : Json(change)},
                             {"restarted", restart.empty() ? Json(nullptr) : Json(restart)}});
    } else {
      std::string text;
      const std::string mark = fmt::format("{:>7}  ", "**");
      if (!change.empty()) text += mark + "state changed: " + change + "\n";
      if (!restart.empty()) text += mark + "counters restarted: " + restart + "\n";
      std::vector<std::string> cells{fmt::format("{:.1f}", now - start), StateText(status)};
      if (request.wide) {
        for (const Counter& c : kCounters)
          cells.push_back(std::to_string(Count(sample.counters.stat, c)));
        cells.push_back(RateText(rates[kFramesIn]));
        cells.push_back(RateText(rates[kFramesOut]));
      }
      for (const auto& r :
           {rates[kBytesIn], rates[kBytesOut], decayed[kBytesIn], decayed[kBytesOut]}) {
        cells.push_back(RateText(r, 8));
      }
      if (!request.wide) {
        cells.push_back(std::to_string(Count(sample.counters.stat, kCounters[kFecn])));
        cells.push_back(std::to_string(Count(sample.counters.stat, kCounters[kBecn])));
      }
      Put(out, text + Line(columns, cells));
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
