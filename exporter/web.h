// The exporter's web view: a page at / with its script and style, and a small JSON API under
// /api/, on the exporter's own listen address and under its request bounds. The page is built
// into the program (web/*.html, *.css, *.js, turned into a source file by the build) and fetches
// nothing from elsewhere; every answer forbids inline script and content sniffing.
//
// GET /api/state[?card=N&port=N&state=WORD&dlci=N&offset=N&limit=N]: the agent's health, the
//   tree of cards and ports with their circuits' states counted, the trace list, the recent
//   changes and one page of the circuits that match, each with its counters and the rates of
//   its last collections. An answer older than a second starts a collection (shared with the
//   scrapes) and waits for it, at most the scrape timeout.
// GET /api/health: the agent's health alone, from a collection as recent.
#ifndef ZXMGM_EXPORTER_WEB_H
#define ZXMGM_EXPORTER_WEB_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // The scraper whose collections an API request starts; before the first request.
  void Attach(Scraper& scraper, SteadyClock::duration timeout);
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
  // Waits for a collection newer than a second, started if none is in flight.
  void Refresh();

  History history_;
  Scraper* scraper_ = nullptr;
  SteadyClock::duration timeout_{};
  std::atomic<double> lastRequest_{-1e9};  // steady seconds
  std::mutex recordedMutex_;
  std::condition_variable recorded_;
  std::uint64_t told_ = 0;  // the newest collection whose telling has ended; recordedMutex_
};

}  // namespace zxexp

#endif
