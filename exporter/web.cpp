#include "web.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <zxmgm/vocabulary.h>
#include <zxmgm/codes.h>
#include <zxmgm/zxmgm.h>
#include <nlohmann/json.hpp>

#include "scraper.h"

namespace zxexp {
namespace {

// Keys in the order written: the health first, the circuits last.
using Json = nlohmann::ordered_json;

// No script, style, image or connection but the page's own; no frames, forms or base.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// An answer that is this recent is not collected again for the page.
constexpr double kFreshSeconds = 1;
// Recent changes in one answer.
constexpr std::size_t kEventsAnswered = 50;
// Traces in one answer: the agent may run many, each with a long name.
constexpr std::size_t kTracesAnswered = 1000;
constexpr std::uint32_t kFrameRelay = 1;

double SteadySeconds() {
  return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

WebAnswer Reply(unsigned status, const char* type, std::string body, bool api) {
  WebAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", type},
               {"Content-Security-Policy", kPolicy},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Cache-Control", api ? "no-store" : "no-cache"}};
  a.body = std::move(body);
  return a;
}

WebAnswer JsonAnswer(unsigned status, const Json& doc) {
  // Names come from the agent: bytes that are not UTF-8 are replaced, never refused.
  return Reply(status, "application/json", doc.dump(-1, ' ', false, Json::error_handler_t::replace),
               true);
}

std::string StateWord(std::uint16_t status) { return zxmgm::CircuitStateName(status); }

struct Filter {
  std::uint32_t card = 0, port = 0;
  std::string state;  // "" any
  bool hasDlci = false;
  std::uint32_t dlci = 0;
  std::size_t offset = 0, limit = WebView::kDefaultLimit;
  std::string sort = "problems";
  bool descending = false;
};

// The columns the circuits can be sorted by; "problems" puts circuits with findings first
// (critical before warning), then those not active, each in the tree's order.
constexpr std::array<std::string_view, 11> kSortKeys{
    "problems", "state", "card",  "port",       "dlci",       "cir",
    "since",    "frames", "bytes", "congestion", "utilisation"};

bool Number(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 10) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// "" or why the query is refused. Values are numbers or state words: nothing needs decoding.
std::string ParseFilter(std::string_view query, Filter& f) {
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    std::uint64_t n = 0;
    auto number = [&](std::uint64_t max) { return value.empty() || Number(value, max, n); };
    if (key == "card" && number(0xFFFFFFFFu)) {
      f.card = static_cast<std::uint32_t>(n);
    } else if (key == "port" && number(0xFFFFFFFFu)) {
      f.port = static_cast<std::uint32_t>(n);
    } else if (key == "dlci" && number(65535)) {
      f.hasDlci = !value.empty();
      f.dlci = static_cast<std::uint32_t>(n);
    } else if (key == "offset" && number(0xFFFFFFFFu)) {
      f.offset = n;
    } else if (key == "limit" && number(WebView::kMaxLimit) && n != 0) {
      f.limit = n;
    } else if (key == "limit" && value.empty()) {
    } else if (key == "state" && (value.empty() || value == "active" || value == "inactive" ||
                                  value == "invalid" || value == "other")) {
      f.state = value;
    } else if (key == "sort" &&
               (value.empty() ||
                std::find(kSortKeys.begin(), kSortKeys.end(), value) != kSortKeys.end())) {
      f.sort = value.empty() ? "problems" : std::string(value);
    } else if (key == "order" && (value.empty() || value == "asc" || value == "desc")) {
      f.descending = value == "desc";
    } else if (key == "card" || key == "port" || key == "dlci" || key == "offset" ||
               key == "limit" || key == "state" || key == "sort" || key == "order") {
      return fmt::format("{}: not an accepted value", key);
    } else {
      return "unknown parameter";  // the key is not echoed: it is the peer's text
    }
  }
  return "";
}

Json HealthDoc(const Health& h) {
  return {{"up", h.up},
          {"complete", h.complete},
          {"collections", h.collections},
          {"last_collection", h.lastCollection},
          {"last_error", h.lastError},
          {"last_error_time", h.lastErrorTime},
          {"trace_error", h.traceError}};
}

double Rounded(double v) { return std::round(v * 1000) / 1000; }

Json Optional(const std::optional<double>& v) { return v ? Json(Rounded(*v)) : Json(nullptr); }

Json SubjectJson(const zxmgm::Subject& s) {
  static constexpr const char* kLevels[] = {"host", "card", "port", "circuit"};
  Json j{{"level", kLevels[static_cast<int>(s.level)]}};
  if (s.level != zxmgm::Subject::Level::kHost) j["card"] = s.card;
  if (s.level == zxmgm::Subject::Level::kPort || s.level == zxmgm::Subject::Level::kCircuit)
    j["port"] = s.port;
  if (s.level == zxmgm::Subject::Level::kCircuit) j["dlci"] = s.dlci;
  j["name"] = zxmgm::SubjectName(s);
  return j;
}

// The findings as the console's doctor writes them in JSON, ago counted to the answer (age
// seconds after the report).
Json ProblemsJson(const std::optional<zxmgm::HealthReport>& report, double age) {
  if (!report) return nullptr;  // no collection was assessed yet
  const zxmgm::HealthReport& r = *report;
  Json findings = Json::array();
  for (const zxmgm::Finding& f : r.findings) {
    const auto ago = zxmgm::SecondsAgo(f.since, r);
    findings.push_back(
        {{"severity", zxmgm::SeverityName(f.severity)},
         {"rule", f.rule},
         {"title", zxmgm::RuleOf(f.kind).title},
         {"subject", SubjectJson(f.subject)},
         {"text", f.text},
         {"evidence", f.evidence.text},
         {"since",
          {{"uptime", Optional(f.since.uptime)},
           {"wall_clock", Optional(f.since.wallClock)},
           {"observed", f.since.observed},
           {"ago", ago ? Json(Rounded(*ago + age)) : Json(nullptr)}}}});
  }
  Json omitted = Json::array();
  for (const auto& o : r.omitted) omitted.push_back({{"rule", o.rule}, {"reason", o.reason}});
  Json restarts = Json::array();
  for (const auto& c : r.restarts)
    restarts.push_back({{"subject", SubjectJson(c.subject)}, {"reason", c.reason}});
  return {{"status", zxmgm::HealthStatusName(r.status)},
          {"critical", r.critical},
          {"warning", r.warning},
          {"interval", Optional(r.interval)},
          {"findings", std::move(findings)},
          {"omitted", std::move(omitted)},
          {"restarts", std::move(restarts)}};
}

// What the circuits are sorted by, and shown with, beyond their records.
struct CircuitView {
  const CircuitHistory* c = nullptr;
  int rank = 3;                   // 0 a critical finding, 1 a warning, 2 not active, 3 active
  std::vector<const char*> rules;  // of its findings
  std::optional<double> changedAgo;
  std::optional<double> cirUse, lineUse;
  double frames = NAN, bytes = NAN, congestion = NAN;
};

double LastRate(const History& h, const CircuitHistory& c, std::size_t series) {
  for (std::uint64_t n = h.Newest(); n >= h.Oldest() && n != 0; --n) {
    const float r = h.Rate(c, series, n);
    if (!std::isnan(r)) return r;
  }
  return NAN;
}

// Numbers compared with every unknown (NaN, none) after every known, whichever the order.
template <typename T>
int Compare(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}
int CompareKnown(double a, double b, bool descending) {
  const bool ka = !std::isnan(a), kb = !std::isnan(b);
  if (ka != kb) return ka ? -1 : 1;
  if (!ka) return 0;
  return descending ? Compare(b, a) : Compare(a, b);
}
double Or(const std::optional<double>& v) { return v ? *v : NAN; }

}  // namespace

void WebView::Attach(Scraper& scraper, SteadyClock::duration timeout, Collector* collector) {
  scraper_ = &scraper;
  timeout_ = timeout;
  collector_ = collector;
  if (collector != nullptr)
    collector->KeepSnapshotsWhile([this] { return SteadySeconds() - lastRequest_.load() < kWatchedSeconds; });
}

bool WebView::Serves(std::string_view path) {
  if (path.rfind("/api/", 0) == 0) return true;
  for (std::size_t i = 0; i < kWebAssetCount; ++i) {
    if (path == kWebAssets[i].path) return true;
  }
  return false;
}

void WebView::Assess(const Sample& sample) {
  const auto now = sample.snapshot;
  auto lock = history_.Lock();
  // A sweep taken before the view was left unwatched for long, or before the agent's clock went
  // back (it restarted), is no "before" any more.
  if (before_ && (now->seconds - before_->seconds > 2 * kBeforeSeconds ||
                  now->seconds < before_->seconds)) {
    before_.reset();
    next_.reset();
  }
  if (!before_) before_ = now;
  const bool apart = now->seconds - before_->seconds >= kMinRateSeconds;
  std::vector<zxmgm::SeenCard> seen;
  for (std::uint32_t card : sample.cardsGone) seen.push_back({card, std::nullopt, std::nullopt});
  report_ = zxmgm::AssessHealth(*now, apart ? before_.get() : nullptr, seen);
  // The sweep compared with moves on by half the window at a time, so that the interval stays
  // between half of it and all of it.
  if (now == before_) return;
  if (!next_) {
    if (now->seconds - before_->seconds >= kBeforeSeconds / 2) next_ = now;
  } else if (now->seconds - next_->seconds >= kBeforeSeconds / 2) {
    before_ = std::move(next_);
    next_ = now;
  }
}

void WebView::OnCollection(const Sample& sample, bool complete) {
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  history_.Record(sample, complete, wall, SteadySeconds());
  // A scrape alone does not pay for the trace list or the sweep's records: only a watched page
  // shows them.
  const bool watched = SteadySeconds() - lastRequest_.load() < kWatchedSeconds;
  if (sample.up && watched) ReadTraces();
  if (sample.snapshot) Assess(sample);
  std::uint64_t newest = 0;
  {
    auto held = history_.Lock();
    newest = history_.GetHealth().collections;
  }
  // Told only now, with the trace list read: a request that answered as soon as the collection
  // was recorded would show the traces of the one before (none at first).
  std::lock_guard lock(recordedMutex_);
  told_ = newest;
  if (watched && (collector_ == nullptr || sample.snapshot)) watched_ = newest;
  recorded_.notify_all();
}

void WebView::ReadTraces() {
  CzxMgmServer server;
  CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
  if (const CzxMgmRetVal r = server.GetTraceList(list); !r.GetBool()) {
    history_.RecordTraces(
        {}, fmt::format("trace list: code {}: {}", r.GetdwCode(),
                        zxmgm::CodeMeaning(r.GetdwCode(), zxmgm::CodeOrigin::kCommand)));
    return;
  }
  std::vector<TraceEntry> traces;
  for (const auto& spec : list) {
    TraceEntry t;
    t.card = spec.dwCardNum;
    t.port = spec.dwPortNum;
    // A lone surrogate from the agent shows as U+FFFD, the rest of the name as it is.
    t.name = zxmgm::Utf16ToUtf8(spec.GetstrName());
    t.params = {spec.dwParam1, spec.dwParam2, spec.dwParam3, spec.dwParam4,
                spec.dwParam5, spec.dwParam6, spec.dwParam7};
    traces.push_back(std::move(t));
  }
  history_.RecordTraces(std::move(traces), "");
}

void WebView::Refresh() {
  lastRequest_ = SteadySeconds();
  if (scraper_ == nullptr) return;
  const auto deadline = SteadyClock::now() + timeout_;
  // A collection in flight that began before this request keeps no sweep for the findings: it
  // is waited for, and then one more is made.
  for (int round = 0; round < 2; ++round) {
    std::uint64_t before = 0;
    bool watched = false;
    {
      std::lock_guard told(recordedMutex_);
      before = told_;
      watched = watched_ == told_;
    }
    {
      // A collection made for a scrape alone read no trace list: it is not fresh for the page.
      auto lock = history_.Lock();
      if (before != 0 && watched && SteadySeconds() - history_.LastSteady() < kFreshSeconds) return;
    }
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return;
    // The text is Prometheus's; the history has what the page needs.
    scraper_->Scrape(std::chrono::duration_cast<SteadyClock::duration>(left));
    std::unique_lock lock(recordedMutex_);
    if (!recorded_.wait_until(lock, deadline, [&] { return told_ > before; })) return;
  }
}

namespace {

Json HealthDoc(const Health& h, double age) {
  Json doc = HealthDoc(h);
  doc["age"] = h.collections == 0 ? Json(nullptr) : Json(Rounded(age));
  doc["fresh"] = h.collections != 0 && age <= WebView::kStaleSeconds;
  return doc;
}

Json HistoryJson(const History& h) {
  const std::uint64_t oldest = h.Oldest(), newest = h.Newest();
  Json times = Json::array();
  for (std::uint64_t n = oldest; newest != 0 && n <= newest; ++n)
    times.push_back(Rounded(h.SteadyTime(n) - h.SteadyTime(newest)));
  return {{"points", kHistoryPoints},
          {"min_interval", kMinRateSeconds},
          {"bytes_per_circuit", History::kBytesPerCircuit},
          {"circuits_held", h.CircuitsHeld()},
          {"first", oldest},
          {"times", std::move(times)}};
}

// The tree: cards by number, each with its ports and their circuits counted by state.
Json TreeJson(const History& h, const std::vector<const CircuitHistory*>& circuits) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, zxmgm::CircuitCounts> counts;
  for (const CircuitHistory* c : circuits) counts[{c->key.card, c->key.port}].Add(c->status);
  std::map<std::uint32_t, Json> cards;
  for (const CardSample& c : h.Cards()) {
    cards[c.card] = {{"card", c.card},   {"info1", c.info1},   {"info3", c.info3},
                     {"ports", c.ports}, {"state", "present"}, {"port_list", Json::array()}};
  }
  for (std::uint32_t card : h.GoneCards()) {
    cards[card] = {{"card", card}, {"state", "gone"}, {"port_list", Json::array()}};
  }
  for (const PortSample& p : h.Ports()) {
    Json& card = cards[p.card];
    if (card.is_null())
      card = {{"card", p.card}, {"state", "present"}, {"port_list", Json::array()}};
    const zxmgm::CircuitCounts& n = counts[{p.card, p.port}];
    Json port = {{"port", p.port},
                 {"protocol", p.protocol},
                 {"frame_relay", p.hasInfo && p.protocol == kFrameRelay},
                 {"line_speed", p.hasInfo ? Json(p.info[1]) : Json(nullptr)},
                 {"circuits",
                  {{"total", n.total()},
                   {"active", n.active},
                   {"inactive", n.inactive},
                   {"invalid", n.invalid},
                   {"other", n.other}}}};
    if (!p.hasInfo) port["protocol"] = nullptr;
    card["port_list"].push_back(std::move(port));
  }
  Json list = Json::array();
  for (auto& [number, card] : cards) list.push_back(std::move(card));
  return list;
}

Json TracesJson(const History& h) {
  Json traces = Json::array();
  for (const TraceEntry& t : h.Traces()) {
    if (traces.size() == kTracesAnswered) break;
    traces.push_back({{"card", t.card}, {"port", t.port}, {"name", t.name}, {"params", t.params}});
  }
  return traces;
}

Json EventsJson(const History& h) {
  Json events = Json::array();
  const auto all = h.Events();
  for (std::size_t i = all.size() > kEventsAnswered ? all.size() - kEventsAnswered : 0;
       i < all.size(); ++i) {
    const HistoryEvent& e = *all[i];
    events.push_back({{"collection", e.collection},
                      {"time", e.time},
                      {"kind", e.kind},
                      {"card", e.card},
                      {"port", e.port},
                      {"dlci", e.dlci},
                      {"text", e.text}});
  }
  return events;
}

std::uint64_t KeyOf(std::uint32_t card, std::uint32_t port, std::uint32_t dlci) {
  return (std::uint64_t{card & 0xFFFFFu} << 40) | (std::uint64_t{port & 0xFFFFFFu} << 16) | dlci;
}

// Each circuit of the last collection with what it is sorted by: its findings, when it changed,
// its use of its CIR and line, its latest rates.
std::vector<CircuitView> Views(const History& h, const std::vector<const CircuitHistory*>& circuits,
                               const std::optional<zxmgm::HealthReport>& report,
                               const std::optional<double>& uptime) {
  std::unordered_map<std::uint64_t, std::pair<int, std::vector<const char*>>> found;
  if (report) {
    for (const zxmgm::Finding& f : report->findings) {
      if (f.subject.level != zxmgm::Subject::Level::kCircuit) continue;
      auto& [rank, rules] = found[KeyOf(f.subject.card, f.subject.port, f.subject.dlci)];
      if (rules.empty()) rank = 1;
      if (f.severity == zxmgm::Severity::kCritical) rank = 0;
      rules.push_back(f.rule);
    }
  }
  std::vector<CircuitView> out;
  out.reserve(circuits.size());
  for (const CircuitHistory* c : circuits) {
    CircuitView v;
    v.c = c;
    v.rank = zxmgm::CircuitStateOf(c->status) == zxmgm::CircuitState::kActive ? 3 : 2;
    if (auto it = found.find(KeyOf(c->key.card, c->key.port, c->key.dlci)); it != found.end()) {
      v.rank = it->second.first;
      v.rules = it->second.second;
    }
    if (c->hasStat) {
      if (uptime) v.changedAgo = std::max(0.0, *uptime - c->changed / 100.0);
      // The busier direction, in bit/s.
      const double bits = std::max(LastRate(h, *c, 2), LastRate(h, *c, 3)) * 8;
      if (!std::isnan(bits)) {
        if (c->throughput != 0) v.cirUse = bits / (c->throughput * zxmgm::kThroughputBitsPerUnit);
        if (const std::uint32_t speed = h.LineSpeed(c->key.card, c->key.port); speed != 0)
          v.lineUse = bits / speed;
      }
      v.frames = LastRate(h, *c, 0) + LastRate(h, *c, 1);
      v.bytes = LastRate(h, *c, 2) + LastRate(h, *c, 3);
      v.congestion = LastRate(h, *c, 4) + LastRate(h, *c, 5);
    }
    out.push_back(std::move(v));
  }
  return out;
}

void SortViews(std::vector<CircuitView>& views, const Filter& f) {
  const bool d = f.descending;
  auto by = [&](auto key) {
    std::stable_sort(views.begin(), views.end(), [&](const CircuitView& a, const CircuitView& b) {
      return key(a, b) < 0;
    });
  };
  auto number = [&](auto value) {
    by([&, value](const CircuitView& a, const CircuitView& b) {
      return CompareKnown(value(a), value(b), d);
    });
  };
  auto plain = [&](auto value) {
    by([&, value](const CircuitView& a, const CircuitView& b) {
      const int c = Compare(value(a), value(b));
      return d ? -c : c;
    });
  };
  if (f.sort == "problems") plain([](const CircuitView& v) { return v.rank; });
  if (f.sort == "state") plain([](const CircuitView& v) { return StateWord(v.c->status); });
  if (f.sort == "card") plain([](const CircuitView& v) { return v.c->key.card; });
  if (f.sort == "port")
    plain([](const CircuitView& v) { return std::pair{v.c->key.card, v.c->key.port}; });
  if (f.sort == "dlci") plain([](const CircuitView& v) { return v.c->key.dlci; });
  if (f.sort == "cir") {
    number([](const CircuitView& v) { return v.c->hasStat ? double(v.c->throughput) : NAN; });
  }
  if (f.sort == "since") number([](const CircuitView& v) { return Or(v.changedAgo); });
  if (f.sort == "frames") number([](const CircuitView& v) { return v.frames; });
  if (f.sort == "bytes") number([](const CircuitView& v) { return v.bytes; });
  if (f.sort == "congestion") number([](const CircuitView& v) { return v.congestion; });
  if (f.sort == "utilisation") number([](const CircuitView& v) { return Or(v.cirUse); });
}

Json CircuitJson(const History& h, const CircuitView& v) {
  const CircuitHistory* c = v.c;
  Json item = {{"card", c->key.card},
               {"port", c->key.port},
               {"dlci", c->key.dlci},
               {"status", c->status},
               {"state", StateWord(c->status)},
               {"findings", v.rules}};
  if (!c->hasStat) return item;
  item["cir"] = c->throughput;
  item["bc"] = c->committedBurst;
  item["be"] = c->excessBurst;
  item["since"] = {{"uptime", Rounded(c->changed / 100.0)}, {"ago", Optional(v.changedAgo)}};
  item["utilisation"] = {{"cir", Optional(v.cirUse)}, {"line", Optional(v.lineUse)}};
  Json counters, rates;
  for (std::size_t s = 0; s < kRateSeries; ++s) {
    counters[kRateNames[s]] = c->counters[s];
    Json series = Json::array();
    for (std::uint64_t n = h.Oldest(); h.Newest() != 0 && n <= h.Newest(); ++n) {
      const float r = h.Rate(*c, s, n);
      series.push_back(std::isnan(r) ? Json(nullptr) : Json(Rounded(r)));
    }
    rates[kRateNames[s]] = std::move(series);
  }
  item["counters"] = std::move(counters);
  item["rates"] = std::move(rates);
  return item;
}

}  // namespace

std::string WebView::HealthJson() {
  auto lock = history_.Lock();
  Json doc = {{"host", {{"name", name_}}}};
  const Json health = HealthDoc(history_.GetHealth(), SteadySeconds() - history_.LastSteady());
  for (const auto& [key, value] : health.items()) doc[key] = value;
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string WebView::State(std::string_view query, std::string& error) {
  Filter f;
  error = ParseFilter(query, f);
  if (!error.empty()) return {};
  Refresh();
  auto lock = history_.Lock();
  const double age = SteadySeconds() - history_.LastSteady();
  Json doc;
  doc["host"] = {{"name", name_}};
  doc["health"] = HealthDoc(history_.GetHealth(), age);
  doc["problems"] = ProblemsJson(report_, age);
  doc["history"] = HistoryJson(history_);
  const auto circuits = history_.Circuits();
  doc["cards"] = TreeJson(history_, circuits);
  doc["traces"] = TracesJson(history_);
  doc["traces_total"] = history_.Traces().size();
  doc["events"] = EventsJson(history_);

  std::vector<CircuitView> views = Views(history_, circuits, report_, history_.Uptime());
  SortViews(views, f);
  Json items = Json::array();
  std::size_t matching = 0;
  for (const CircuitView& v : views) {
    const CircuitHistory* c = v.c;
    if ((f.card != 0 && c->key.card != f.card) || (f.port != 0 && c->key.port != f.port) ||
        (f.hasDlci && c->key.dlci != f.dlci) ||
        (!f.state.empty() && StateWord(c->status) != f.state))
      continue;
    if (matching++ < f.offset || items.size() >= f.limit) continue;
    items.push_back(CircuitJson(history_, v));
  }
  doc["circuits"] = {{"total", circuits.size()},
                     {"matching", matching},
                     {"offset", f.offset},
                     {"limit", f.limit},
                     {"sort", f.sort},
                     {"order", f.descending ? "desc" : "asc"},
                     {"items", std::move(items)}};
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

WebAnswer WebView::Answer(std::string_view target) {
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  if (path == "/api/state") {
    std::string error;
    std::string body = State(query, error);
    if (!error.empty()) return JsonAnswer(400, Json{{"error", error}});
    return Reply(200, "application/json", std::move(body), true);
  }
  if (path == "/api/health") {
    Refresh();
    return Reply(200, "application/json", HealthJson(), true);
  }
  for (std::size_t i = 0; i < kWebAssetCount; ++i) {
    if (path == kWebAssets[i].path)
      return Reply(200, kWebAssets[i].type, std::string(kWebAssets[i].body), false);
  }
  return JsonAnswer(404, Json{{"error", "not found"}});
}

}  // namespace zxexp
