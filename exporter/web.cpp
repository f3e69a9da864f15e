#include "web.h"

#include <charconv>
#include <cmath>
#include <map>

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
};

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
    } else if (key == "card" || key == "port" || key == "dlci" || key == "offset" ||
               key == "limit" || key == "state") {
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

}  // namespace

void WebView::Attach(Scraper& scraper, SteadyClock::duration timeout) {
  scraper_ = &scraper;
  timeout_ = timeout;
}

bool WebView::Serves(std::string_view path) {
  if (path.rfind("/api/", 0) == 0) return true;
  for (std::size_t i = 0; i < kWebAssetCount; ++i) {
    if (path == kWebAssets[i].path) return true;
  }
  return false;
}

void WebView::OnCollection(const Sample& sample, bool complete) {
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  history_.Record(sample, complete, wall, SteadySeconds());
  // A scrape alone does not pay for the trace list: only a watched page shows it.
  if (sample.up && SteadySeconds() - lastRequest_.load() < kWatchedSeconds) ReadTraces();
  std::uint64_t newest = 0;
  {
    auto held = history_.Lock();
    newest = history_.Newest();
  }
  // Told only now, with the trace list read: a request that answered as soon as the collection
  // was recorded would show the traces of the one before (none at first).
  std::lock_guard lock(recordedMutex_);
  told_ = newest;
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
  std::uint64_t before = 0;
  {
    std::lock_guard told(recordedMutex_);
    before = told_;
  }
  {
    auto lock = history_.Lock();
    if (before != 0 && SteadySeconds() - history_.SteadyTime(before) < kFreshSeconds) return;
  }
  if (scraper_ == nullptr) return;
  const auto deadline = SteadyClock::now() + timeout_;
  scraper_->Scrape(timeout_);  // the text is Prometheus's; the history has what the page needs
  std::unique_lock lock(recordedMutex_);
  recorded_.wait_until(lock, deadline, [&] { return told_ > before; });
}

std::string WebView::HealthJson() {
  auto lock = history_.Lock();
  return HealthDoc(history_.GetHealth()).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string WebView::State(std::string_view query, std::string& error) {
  Filter f;
  error = ParseFilter(query, f);
  if (!error.empty()) return {};
  Refresh();
  auto lock = history_.Lock();
  Json doc;
  doc["health"] = HealthDoc(history_.GetHealth());

  const std::uint64_t oldest = history_.Oldest(), newest = history_.Newest();
  Json times = Json::array();
  for (std::uint64_t n = oldest; newest != 0 && n <= newest; ++n)
    times.push_back(Rounded(history_.SteadyTime(n) - history_.SteadyTime(newest)));
  doc["history"] = {{"points", kHistoryPoints},
                    {"bytes_per_circuit", History::kBytesPerCircuit},
                    {"circuits_held", history_.CircuitsHeld()},
                    {"first", oldest},
                    {"times", times}};

  // The tree: cards by number, each with its ports and their circuits counted by state.
  const auto circuits = history_.Circuits();
  std::map<std::pair<std::uint32_t, std::uint32_t>, zxmgm::CircuitCounts> counts;
  {
    zxmgm::CircuitCounts* last = nullptr;
    std::pair<std::uint32_t, std::uint32_t> lastKey{};
    for (const CircuitHistory* c : circuits) {
      const std::pair key{c->key.card, c->key.port};
      if (last == nullptr || key != lastKey) {
        last = &counts[key];
        lastKey = key;
      }
      last->Add(c->status);
    }
  }
  std::map<std::uint32_t, Json> cards;
  for (const CardSample& c : history_.Cards()) {
    cards[c.card] = {{"card", c.card},   {"info1", c.info1},   {"info3", c.info3},
                     {"ports", c.ports}, {"state", "present"}, {"port_list", Json::array()}};
  }
  for (std::uint32_t card : history_.GoneCards()) {
    cards[card] = {{"card", card}, {"state", "gone"}, {"port_list", Json::array()}};
  }
  for (const PortSample& p : history_.Ports()) {
    Json& card = cards[p.card];
    if (card.is_null())
      card = {{"card", p.card}, {"state", "present"}, {"port_list", Json::array()}};
    const zxmgm::CircuitCounts& n = counts[{p.card, p.port}];
    Json port = {{"port", p.port},
                 {"protocol", p.protocol},
                 {"frame_relay", p.hasInfo && p.protocol == kFrameRelay},
                 {"circuits",
                  {{"total", n.total()},
                   {"active", n.active},
                   {"inactive", n.inactive},
                   {"invalid", n.invalid},
                   {"other", n.other}}}};
    if (!p.hasInfo) port["protocol"] = nullptr;
    card["port_list"].push_back(std::move(port));
  }
  Json cardList = Json::array();
  for (auto& [number, card] : cards) cardList.push_back(std::move(card));
  doc["cards"] = std::move(cardList);

  Json traces = Json::array();
  for (const TraceEntry& t : history_.Traces()) {
    if (traces.size() == kTracesAnswered) break;
    traces.push_back({{"card", t.card}, {"port", t.port}, {"name", t.name}, {"params", t.params}});
  }
  doc["traces"] = std::move(traces);
  doc["traces_total"] = history_.Traces().size();

  Json events = Json::array();
  const auto all = history_.Events();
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
  doc["events"] = std::move(events);

  Json items = Json::array();
  std::size_t matching = 0;
  for (const CircuitHistory* c : circuits) {
    if ((f.card != 0 && c->key.card != f.card) || (f.port != 0 && c->key.port != f.port) ||
        (f.hasDlci && c->key.dlci != f.dlci) ||
        (!f.state.empty() && StateWord(c->status) != f.state))
      continue;
    if (matching++ < f.offset || items.size() >= f.limit) continue;
    Json item = {{"card", c->key.card},
                 {"port", c->key.port},
                 {"dlci", c->key.dlci},
                 {"status", c->status},
                 {"state", StateWord(c->status)}};
    if (c->hasStat) {
      item["cir"] = c->throughput;
      item["bc"] = c->committedBurst;
      item["be"] = c->excessBurst;
      Json counters, rates;
      for (std::size_t s = 0; s < kRateSeries; ++s) {
        counters[kRateNames[s]] = c->counters[s];
        Json series = Json::array();
        for (std::uint64_t n = oldest; newest != 0 && n <= newest; ++n) {
          const float r = history_.Rate(*c, s, n);
          series.push_back(std::isnan(r) ? Json(nullptr) : Json(Rounded(r)));
        }
        rates[kRateNames[s]] = std::move(series);
      }
      item["counters"] = std::move(counters);
      item["rates"] = std::move(rates);
    }
    items.push_back(std::move(item));
  }
  doc["circuits"] = {{"total", circuits.size()},
                     {"matching", matching},
                     {"offset", f.offset},
                     {"limit", f.limit},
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
