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
#include <utility>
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

// The parts of an exposition an operator chooses, by the names of the command line's
// --collector.NAME and of /metrics?collect[]=NAME. The exporter's own series (zxmgm_up, the
// scrape's duration and timeout, the failures) are always there.
enum Group : unsigned {
  kGroupCard = 1u << 0,             // zxmgm_card_*
  kGroupPort = 1u << 1,             // zxmgm_port_*
  kGroupCircuit = 1u << 2,          // the state, frames and bytes each way, BECN, FECN
  kGroupCircuitEvents = 1u << 3,    // the record's other counters
  kGroupCircuitSettings = 1u << 4,  // Bc, Be, CIR
  kGroupCircuitTimes = 1u << 5,     // creation and last change, in uptime
};
struct GroupName {
  Group group;
  const char* name;
  bool byDefault;
  const char* help;
};
inline constexpr std::array<GroupName, 6> kGroups{{
    {kGroupCard, "card", true, "the cards: zxmgm_card_info, zxmgm_card_present, zxmgm_card_ports"},
    {kGroupPort, "port", true, "the ports: zxmgm_port_info and the port statistics words"},
    {kGroupCircuit, "circuit", true,
     "each circuit's state, frames and bytes each way, BECN and FECN"},
    {kGroupCircuitEvents, "circuit_events", false,
     "each circuit's window overflows, segment flushes, XID sent and received, ups and downs"},
    {kGroupCircuitSettings, "circuit_settings", false,
     "each circuit's committed and excess burst and throughput"},
    {kGroupCircuitTimes, "circuit_times", false,
     "each circuit's creation and last change in seconds of the host's uptime"},
}};
constexpr unsigned DefaultGroups() {
  unsigned g = 0;
  for (const GroupName& n : kGroups) g |= n.byDefault ? n.group : 0u;
  return g;
}
constexpr unsigned kAllGroups = (1u << kGroups.size()) - 1;
// The group of a name, or 0.
constexpr unsigned GroupNamed(std::string_view name) {
  for (const GroupName& n : kGroups) {
    if (name == n.name) return n.group;
  }
  return 0;
}

// What an exposition holds: the groups, and whether OpenMetrics answers carry each counter's
// _created sample (a series of its own in Prometheus: off unless asked for).
struct ExpositionOptions {
  unsigned groups = DefaultGroups();
  bool created = false;
};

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
//
// The lines are the same in both dialects but for the counters' _created samples, which
// OpenMetrics wants right after each counter's own: with them, the counter families are
// written a second time, in OpenMetrics' form.
class CircuitLines {
 public:
  static constexpr std::size_t kFamilies = 1 + kCircuitCounters + 3 + 2;
  // Starts anew, for the families of options' groups.
  void Clear(const ExpositionOptions& options = {});
  void Add(const CircuitSample* begin, const CircuitSample* end);
  // Every family of groups (of those written), its header and then its lines, as parts viewing
  // this object's storage.
  void AppendParts(std::vector<std::string_view>& parts, Dialect dialect,
                   unsigned groups) const;
  const ExpositionOptions& Options() const { return options_; }

 private:
  ExpositionOptions options_;
  std::array<Buffer, kFamilies> families_;
  std::array<Buffer, kCircuitCounters> withCreated_;  // OpenMetrics' counter families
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
            Dialect dialect = Dialect::kText, const ExpositionOptions& options = {});
// The exposition up to the circuits' families (the exporter's, cards' and ports' lines), to be
// followed by CircuitLines::AppendParts of the same sample's circuits and then Tail.
void FormatHead(const Sample& sample, const ScrapeFacts& facts, std::string& out,
                Dialect dialect = Dialect::kText, const ExpositionOptions& options = {});
// What ends an exposition: "# EOF" in OpenMetrics, nothing in the text format.
std::string_view Tail(Dialect dialect);

}  // namespace zxexp

#endif
