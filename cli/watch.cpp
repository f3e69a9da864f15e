#include "watch.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include <zxmgm/vocabulary.h>
#include <zxmgm/zxcomm_protocol.h>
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

// Out before in, as everywhere in the console and the web view.
constexpr Counter kCounters[] = {
    {"frame_sent", "frames out", &CzxMgmDLCIStat::Getframe_sent},
    {"frame_recv", "frames in", &CzxMgmDLCIStat::Getframe_recv},
    {"Bytes_sent", "bytes out", &CzxMgmDLCIStat::GetBytes_sent},
    {"Bytes_recv", "bytes in", &CzxMgmDLCIStat::GetBytes_recv},
    {"fecn", "FECN", &CzxMgmDLCIStat::Getfecn},
    {"becn", "BECN", &CzxMgmDLCIStat::Getbecn},
};
constexpr std::size_t kBytesOut = 2, kBytesIn = 3, kFecn = 4, kBecn = 5;

// A rate in bit/s in at most 9 columns, whatever its size: "1600.0", "9.30M", "12.5G".
std::string RateText(const std::optional<double>& rate, double scale = 1) {
  if (!rate) return "-";
  const double v = *rate * scale;
  if (v < 1e6) return fmt::format("{:.1f}", v);
  if (v < 1e9) return fmt::format("{:.2f}M", v / 1e6);
  return fmt::format("{:.2f}G", v / 1e9);
}

// The columns of a row: title and width, wide enough for any value, so that rows line up.
struct WatchColumn {
  std::string title;
  int width;
};

std::vector<WatchColumn> Columns(const WatchRequest& request) {
  std::vector<WatchColumn> columns{{"time", 7}, {"state", 8}};
  if (request.wide) {
    // A 32-bit count has at most 10 digits.
    for (const Counter& c : kCounters) columns.push_back({c.title, 10});
    columns.push_back({"bit/s out", 9});
    columns.push_back({"bit/s in", 9});
    return columns;
  }
  for (const char* title : {"bit/s out", "bit/s in", "5m out", "5m in"}) {
    columns.push_back({title, 9});
  }
  columns.push_back({"FECN", 7});
  columns.push_back({"BECN", 7});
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
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

struct Sample {
  CzxMgmDLCIStat stat;
  CzxMgmDLCIBriefInfo brief;
};

// One sample through the filtered sweep, without the card records: the circuit's listing and
// its statistics (the open, command 6, command 10, the close). The first also reads the port's
// summary for its line speed, and refuses a port that is not frame relay.
Sample Take(const WatchRequest& request, bool first, std::uint32_t& lineSpeed) {
  zxmgm::SweepOptions options;
  options.card = request.card;
  options.port = request.port;
  options.dlci = request.dlci;
  options.cardRecords = false;
  options.portSummaries = first;
  options.portStats = false;
  const std::string where = Where(request.card, request.port, request.dlci);
  const HostTree tree = ReadTree(options, where);
  const std::string portWhere = Where(request.card, request.port);
  if (tree.cards.empty() || tree.cards.front().ports.empty()) {
    throw Failure(portWhere, zxmgm::kStatusNoPort);
  }
  const PortNode& port = tree.cards.front().ports.front();
  if (first) {
    Check(port.record.result, portWhere, zxmgm::SweepStep::kPortInfo);
    if (port.record.info.dwProtocol != zxcomm::kProtocolFrameRelay) {
      throw Refusal(portWhere, fmt::format("not a frame relay port (protocol type {})",
                                           port.record.info.dwProtocol));
    }
    lineSpeed = port.record.info.dwInfo3;
  }
  if (!port.service) throw Failure(portWhere, zxmgm::kStatusNoPort);
  Check(port.service->result, portWhere, zxmgm::SweepStep::kFrameRelay);
  if (port.circuits.empty()) throw Failure(where, zxmgm::kStatusNoCircuit);
  const zxmgm::SweepCircuit& c = port.circuits.front();
  Check(c.result, where, zxmgm::SweepStep::kCircuit);
  Check(c.statResult, where, zxmgm::SweepStep::kCircuitStat);
  return Sample{c.stat, c.brief};
}

}  // namespace

std::string Restart(const CzxMgmDLCIStat& before, const CzxMgmDLCIStat& after, double seconds,
                    std::uint32_t lineSpeed) {
  if (after.GetfrCircuitCreationTime() != before.GetfrCircuitCreationTime()) {
    return "the circuit was created anew";
  }
  if (lineSpeed == 0) return "";
  for (std::size_t i : {kBytesOut, kBytesIn}) {
    const auto rate = Rate((before.*kCounters[i].get)(), (after.*kCounters[i].get)(), seconds);
    if (rate && *rate * 8 > lineSpeed) {
      return fmt::format("{} grew faster than the line's {}", kCounters[i].title,
                         BitRate(lineSpeed));
    }
  }
  return "";
}

std::optional<double> Rate(std::int32_t before, std::int32_t after, double seconds) {
  if (!(seconds > 0)) return std::nullopt;
  return zxmgm::CounterGrowth(zxmgm::CounterWord(before), zxmgm::CounterWord(after)) / seconds;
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
    // At once: the first sample may take a while (a busy agent is asked again).
    std::vector<std::string> titles;
    for (const WatchColumn& c : columns) titles.push_back(c.title);
    Put(out,
        fmt::format("{}, every {} s{}\n", where, request.interval,
                    request.wide ? "" : "; 5m: rates decayed over 5 minutes") +
            Line(columns, titles));
    Flush(out);
  }
  std::optional<Sample> previous;
  std::array<std::optional<double>, std::size(kCounters)> decayed;
  std::uint32_t lineSpeed = 0;
  double start = 0;
  double previousTime = 0;
  for (std::uint64_t n = 0; request.count == 0 || n < request.count; ++n) {
    if (n > 0) session.Pause(request.interval);
    if (Interrupted()) break;
    const Sample sample = Take(request, n == 0, lineSpeed);
    const double now = session.Now();
    if (n == 0) start = previousTime = now;
    const double seconds = now - previousTime;
    const std::string restart =
        previous ? Restart(previous->stat, sample.stat, seconds, lineSpeed) : "";
    const std::uint16_t status = sample.brief.GetwStatus();
    std::string change;
    if (previous && previous->brief.GetwStatus() != status) {
      change = std::string(zxmgm::CircuitStateName(previous->brief.GetwStatus())) + " -> " +
               zxmgm::CircuitStateName(status);
    }
    std::array<std::optional<double>, std::size(kCounters)> rates;
    Json rateDoc = Json::object();
    Json decayedDoc = Json::object();
    for (std::size_t i = 0; i < std::size(kCounters); ++i) {
      const Counter& c = kCounters[i];
      // Counters that started again tell no rate for the interval.
      if (previous && restart.empty()) {
        rates[i] = Rate((previous->stat.*c.get)(), (sample.stat.*c.get)(), seconds);
      }
      // Seeded with the first rate, so that it means something from the second sample on.
      if (rates[i]) decayed[i] = decayed[i] ? Decay(*decayed[i], *rates[i], seconds) : *rates[i];
      rateDoc[c.key] = rates[i] ? Json(*rates[i]) : Json(nullptr);
      decayedDoc[c.key] = decayed[i] ? Json(*decayed[i]) : Json(nullptr);
    }
    if (json) {
      samples.push_back(Json{{"time", now - start},
                             {"status", CircuitBriefJson(sample.brief)},
                             {"statistics", CircuitStatsJson(sample.stat)},
                             {"rates", rateDoc},
                             {"rates_5min", decayedDoc},
                             {"state_changed", change.empty() ? Json(nullptr) : Json(change)},
                             {"restarted", restart.empty() ? Json(nullptr) : Json(restart)}});
    } else {
      std::string text;
      const std::string mark = fmt::format("{:>7}  ", "**");
      if (!change.empty()) text += mark + "state changed: " + change + "\n";
      if (!restart.empty()) text += mark + "counters restarted: " + restart + ", no rate\n";
      std::vector<std::string> cells{fmt::format("{:.1f}", now - start), StateText(status)};
      if (request.wide) {
        for (const Counter& c : kCounters) {
          cells.push_back(std::to_string(zxmgm::CounterWord((sample.stat.*c.get)())));
        }
        cells.push_back(RateText(rates[kBytesOut], 8));
        cells.push_back(RateText(rates[kBytesIn], 8));
      } else {
        for (const auto& r :
             {rates[kBytesOut], rates[kBytesIn], decayed[kBytesOut], decayed[kBytesIn]}) {
          cells.push_back(RateText(r, 8));
        }
        for (std::size_t i : {kFecn, kBecn}) {
          cells.push_back(std::to_string(zxmgm::CounterWord((sample.stat.*kCounters[i].get)())));
        }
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
