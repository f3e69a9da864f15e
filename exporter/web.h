// The exporter's web view: a page at / with its script and style, and a small JSON API under
// /api/, on the exporter's own listen address and under its request bounds. The page is built
// into the program (web/*.html, *.css, *.js, turned into a source file by the build) and fetches
// nothing from elsewhere; every answer forbids inline script and content sniffing.
//
// GET /api/state[?card=N&port=N&state=WORD&dlci=N&offset=N&limit=N&sort=KEY&order=asc|desc]:
//   the host's name, the agent's health and the answer's age, the problems (the health model's
//   findings), the tree of cards and ports with their circuits' states counted, the trace list,
//   the recent changes and one page of the circuits that match, problems first unless sorted by
//   another column, each with its counters, the rates of its last collections, when its state
//   last changed and its use of its CIR and of its line. An answer older than a second, or from
//   a collection made for a scrape alone (no trace list, no problems), starts a collection
//   (shared with the scrapes) and waits for it, at most the scrape timeout.
// GET /api/health: the host's name and the agent's health alone, from a collection as recent.
#ifndef ZXMGM_EXPORTER_WEB_H
#define ZXMGM_EXPORTER_WEB_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zxmgm/health.h>

#include "collect.h"
#include "history.h"

namespace zxexp {

class Scraper;

// One file of the page, built into the program.
struct WebAsset {
  const char* path;
  const char* type;
  std::string_view body;
};
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

struct WebAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
};

class WebView {
 public:
  // Circuits on one page of the API at most, and when the request names no limit.
  static constexpr std::size_t kMaxLimit = 500;
  static constexpr std::size_t kDefaultLimit = 50;
  // The page and the API are watched while an API request came within this many seconds: only
  // then is the trace list read after each collection.
  static constexpr double kWatchedSeconds = 60;

  WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Whose findings the view assesses against a sweep about this many seconds older (on the
  // agent's clock): long enough that a ratio is not a frame or two, short enough that a
  // vanished circuit is told for a minute or so.
  static constexpr double kBeforeSeconds = 60;
  // An answer older than this says its age.
  static constexpr double kStaleSeconds = 3;

  // The scraper whose collections an API request starts, and the collector it runs (asked to
  // keep the sweeps for the health model while the view is watched); before the first request.
  void Attach(Scraper& scraper, SteadyClock::duration timeout, Collector* collector = nullptr);
  // The host's name in the page's title and the API.
  void SetName(std::string name) { name_ = std::move(name); }
  // Told of every ended collection, on the collection thread (Scraper's observer).
  void OnCollection(const Sample& sample, bool complete);

  // Whether the view answers path (the target without its query).
  static bool Serves(std::string_view path);
  // The answer to a GET of target (path and query). May wait for a collection: call it on a
  // thread that may block.
  WebAnswer Answer(std::string_view target);

 private:
  std::string State(std::string_view query, std::string& error);
  std::string HealthJson();
  void ReadTraces();
  // The findings of a collection's sweep, against the one kept from about kBeforeSeconds ago.
  void Assess(const Sample& sample);
  // Waits for a collection newer than a second, started if none is in flight.
  void Refresh();

  History history_;
  std::string name_;
  Scraper* scraper_ = nullptr;
  Collector* collector_ = nullptr;
  // The newest collection that read the trace list and kept its sweep; recordedMutex_.
  std::uint64_t watched_ = 0;
  // The sweeps the findings are assessed against (before_, then the next to take its place),
  // and the last report; all under the history's lock.
  std::shared_ptr<const zxmgm::HostSnapshot> before_, next_;
  std::optional<zxmgm::HealthReport> report_;
  SteadyClock::duration timeout_{};
  std::atomic<double> lastRequest_{-1e9};  // steady seconds
  std::mutex recordedMutex_;
  std::condition_variable recorded_;
  std::uint64_t told_ = 0;  // the newest collection whose telling has ended; recordedMutex_
};

}  // namespace zxexp

#endif
