// The exporter's web view: the input is the target of a GET (path and query) as a peer sends
// it, answered by WebView::Answer over two collections of a small simulated host (cards,
// ports and circuits of every state, traces with names that are markup).
//
// It aborts when an answer's status is not one the view gives (200, 400, 404), when a path the
// view does not say it serves is answered otherwise than 404, when a JSON answer does not
// parse or an error answer holds more than its error, and, for the queries a simple model of
// the parameters reads (card, port, dlci, state, offset, limit, sort, order; a later one
// replaces an earlier; an empty value means any, or the default order), when /api/state answers
// otherwise than the model: 400 for an unknown parameter or a value out of its range, else the
// circuits of the whole list that match, from offset, at most limit of them (in the list's
// order unless sorted otherwise; then only which and how many), counted by the ports as they
// are listed.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <zxmgm/zxcomm_agent.h>
#include <zxsim/sim.h>

#include "collect.h"
#include "web.h"

namespace {

using Json = nlohmann::json;

[[noreturn]] void Finding(const char* what, std::string_view target) {
  std::fprintf(stderr, "web_view_fuzzer: %s: %.*s\n", what, static_cast<int>(target.size()),
               target.data());
  std::abort();
}

constexpr const char* kHost = R"({"uptime": 5000, "cards": [
  {"card": 1, "ports": [
    {"port": 1, "protocol": 1, "dlcis": [
      {"dlci": 16, "status": "active", "traffic": {"bytes_out": 1000}},
      {"dlci": 17, "status": "inactive"}, {"dlci": 18, "status": "invalid"},
      {"dlci": 19, "status": "active"}, {"dlci": 300, "status": "inactive"}]},
    {"port": 2, "protocol": 1, "dlcis": [
      {"dlci": 16, "status": "inactive"}, {"dlci": 20, "status": "active"}]},
    {"port": 3, "protocol": 200}]},
  {"card": 2, "ports": [
    {"port": 1, "protocol": 1, "dlcis": [
      {"dlci": 16, "status": "active"}, {"dlci": 1022, "status": "invalid"}]}]}],
  "traces": [{"card": 1, "port": 1, "name": "<script>x</script>"},
             {"card": 2, "port": 1, "name": "caf\u00e9"}]})";

struct Circuit {
  std::uint64_t card, port, dlci;
  std::string state;
};

// The view over two collections, made once: answers do not change what it holds.
struct View {
  std::unique_ptr<zxsim::SimAgent> agent;
  std::unique_ptr<zxcomm::ScopedAgent> installed;
  zxexp::Collector collector;
  zxexp::WebView web;
  std::vector<Circuit> all;  // every circuit, in the view's order

  View() {
    agent = std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(kHost, "fuzz.json"),
                                              std::make_unique<zxsim::ManualClock>(100));
    installed = std::make_unique<zxcomm::ScopedAgent>(*agent);
    for (int i = 0; i < 2; ++i) {
      zxexp::Progress progress;
      collector.Collect(progress, zxexp::SteadyClock::now() + std::chrono::seconds(60));
      web.OnCollection(progress.sample, true);
    }
    const zxexp::WebAnswer a = web.Answer("/api/state?limit=500");
    const Json doc = Json::parse(a.body);
    for (const Json& c : doc["circuits"]["items"]) {
      all.push_back({c["card"], c["port"], c["dlci"], c["state"]});
    }
    if (all.size() != 9) Finding("the host's circuits are not all in the view", "");
  }
};

struct Model {
  bool refused = false;
  std::uint64_t card = 0, port = 0, offset = 0, limit = 50;
  std::optional<std::uint64_t> dlci;
  std::string state;
  bool otherSort = false, descending = false;
  bool sorted() const { return otherSort || descending; }  // not in the default order
};

constexpr std::string_view kSorts[] = {"problems", "state", "card",  "port",       "dlci",
                                       "cir",      "since", "frames", "bytes", "congestion",
                                       "utilisation"};

// The parameters as the view documents them, for queries of plain keys and values alone.
std::optional<Model> Read(std::string_view query) {
  Model m;
  for (char c : query) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '=' || c == '&';
    if (!plain) return std::nullopt;
  }
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    std::uint64_t n = 0;
    bool number = value.empty();
    if (!value.empty() && value.size() <= 10) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      number = ec == std::errc() && end == value.data() + value.size();
    }
    auto within = [&](std::uint64_t max) { return number && n <= max; };
    if (key == "card" && within(0xFFFFFFFF)) {
      m.card = n;
    } else if (key == "port" && within(0xFFFFFFFF)) {
      m.port = n;
    } else if (key == "dlci" && within(65535)) {
      m.dlci = value.empty() ? std::nullopt : std::optional<std::uint64_t>(n);
    } else if (key == "offset" && within(0xFFFFFFFF)) {
      m.offset = n;
    } else if (key == "limit" && within(500) && (value.empty() || n > 0)) {
      if (!value.empty()) m.limit = n;
    } else if (key == "state" && (value.empty() || value == "active" || value == "inactive" ||
                                  value == "invalid" || value == "other")) {
      m.state = value;
    } else if (key == "sort" && (value.empty() || std::find(std::begin(kSorts), std::end(kSorts),
                                                            value) != std::end(kSorts))) {
      m.otherSort = !value.empty() && value != "problems";
    } else if (key == "order" && (value.empty() || value == "asc" || value == "desc")) {
      m.descending = value == "desc";
    } else {
      m.refused = true;
      return m;
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static View* view = new View;
  const std::string target(reinterpret_cast<const char*>(data), size);
  const zxexp::WebAnswer a = view->web.Answer(target);
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  const std::string_view query =
      target.find('?') == std::string::npos ? "" : std::string_view(target).substr(target.find('?') + 1);
  if (a.status != 200 && a.status != 400 && a.status != 404) Finding("a status the view never gives", target);
  if (!zxexp::WebView::Serves(path) && a.status != 404) Finding("a path it does not serve answered", target);
  const bool api = path.rfind("/api/", 0) == 0;
  if (api || a.status != 200) {
    if (!Json::accept(a.body)) Finding("an answer that is not JSON", target);
  }
  if (a.status != 200) {
    const Json doc = Json::parse(a.body);
    if (!doc.is_object() || doc.size() != 1 || !doc["error"].is_string()) {
      Finding("an error answer with more than its error", target);
    }
    // The peer's text is never echoed: what it sent could be markup.
    if (doc["error"].get<std::string>().find_first_of("<>&\"'%") != std::string::npos) {
      Finding("an error that echoes the request", target);
    }
  }
  if (path != "/api/state") return 0;
  const std::optional<Model> m = Read(query);
  if (!m) return 0;
  if (m->refused != (a.status == 400)) Finding("a query refused otherwise than the model", target);
  if (a.status != 200) return 0;
  const Json doc = Json::parse(a.body);
  std::vector<const Circuit*> matching;
  for (const Circuit& c : view->all) {
    if ((m->card == 0 || c.card == m->card) && (m->port == 0 || c.port == m->port) &&
        (!m->dlci || c.dlci == *m->dlci) && (m->state.empty() || c.state == m->state)) {
      matching.push_back(&c);
    }
  }
  const Json& circuits = doc["circuits"];
  if (circuits["total"] != view->all.size() || circuits["matching"] != matching.size() ||
      circuits["offset"] != m->offset || circuits["limit"] != m->limit) {
    Finding("counts, offset or limit otherwise than the model", target);
  }
  const Json& items = circuits["items"];
  std::size_t k = 0;
  for (std::size_t i = m->offset; i < matching.size() && k < m->limit; ++i, ++k) {
    const Json& item = items.at(k);
    if (m->sorted()) {
      const bool found = std::any_of(matching.begin(), matching.end(), [&](const Circuit* c) {
        return item["card"] == c->card && item["port"] == c->port && item["dlci"] == c->dlci;
      });
      if (!found) Finding("a circuit sorted in that the filter does not give", target);
      continue;
    }
    if (item["card"] != matching[i]->card || item["port"] != matching[i]->port ||
        item["dlci"] != matching[i]->dlci || item["state"] != matching[i]->state) {
      Finding("a circuit the filter and page do not give", target);
    }
  }
  if (items.size() != k) Finding("more circuits than the filter and page give", target);
  // Every port's counts by state are those of its circuits, whatever the filter.
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::uint64_t> counted;
  for (const Circuit& c : view->all) ++counted[{c.card, c.port, c.state}];
  for (const Json& card : doc["cards"]) {
    for (const Json& port : card["port_list"]) {
      const Json& n = port["circuits"];
      for (const char* state : {"active", "inactive", "invalid"}) {
        const auto it = counted.find({card["card"], port["port"], state});
        if (n[state] != (it == counted.end() ? 0 : it->second)) {
          Finding("a port's count of circuits by state is not its circuits'", target);
        }
      }
    }
  }
  return 0;
}
