// The exposition of one sample: the Prometheus text format (version 0.0.4), or OpenMetrics 1.0
// (families of counters named without _total, their _created times, units, # EOF). Every
// series has the same name and labels in both.
#ifndef ZXMGM_EXPORTER_EXPOSITION_H
#define ZXMGM_EXPORTER_EXPOSITION_H

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sample.h"

namespace zxexp {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

enum class Dialect { kText, kOpenMetrics };
constexpr const char* ContentType(Dialect d) {
  return d == Dialect::kText ? kExpositionContentType : kOpenMetricsContentType;
}

struct ScrapeFacts {
  double durationSeconds = 0;
  bool timedOut = false;
};

// Text that grows without filling its new room first (a std::string zeroes it).
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

// The circuits' lines, family by family, written circuit by circuit: a scrape writes each
// port's circuits as the collection hands them over, while their samples are still in the
// cache and while the collection goes on, instead of all of them after its end. The storage
// is kept across Clear.
class CircuitLines {
 public:
  static constexpr std::size_t kFamilies = 1 + kCircuitCounters + 3 + 2;
  void Clear();
  void Add(const CircuitSample* begin, const CircuitSample* end);
  // Every family, its header and then its lines, as parts viewing this object's storage.
  void AppendParts(std::vector<std::string_view>& parts) const;

 private:
  std::array<Buffer, kFamilies> families_;
  std::string arena_;  // a port's circuit labels
  std::vector<std::size_t> ends_;
};

// An exposition in parts, sent one after the other as they are: the circuits' families of a
// large host are tens of megabytes that joining would copy once more. keep owns what the parts
// view.
struct Exposition {
  std::vector<std::string_view> parts;
  std::size_t size = 0;
  std::shared_ptr<const void> keep;
  // The parts joined (for tests and callers that want one text).
  std::string Joined() const;
  // One text as the only part.
  static std::shared_ptr<const Exposition> Of(std::shared_ptr<const std::string> text);
};

// Appends the exposition of sample to out.
void Format(const Sample& sample, const ScrapeFacts& facts, std::string& out,
            Dialect dialect = Dialect::kText);
// The text format up to the circuits' families (the exporter's, cards' and ports' lines), to be
// followed by CircuitLines::AppendParts of the same sample's circuits.
void FormatHead(const Sample& sample, const ScrapeFacts& facts, std::string& out);

}  // namespace zxexp

#endif
