// The health model: what is wrong on a host, and since when, decided in one place from one
// sweep, or from two sweeps at known times. Every program that tells an operator about
// problems (the console's doctor, the web view, the Python binding) hands it its sweeps and
// their times and shows its findings; the Prometheus alert rules use the same thresholds.
//
// The model does no I/O, keeps no clock and no state: what must outlive one assessment (the
// cards seen before, the earlier sweep) the caller keeps and hands in again.
#ifndef ZXMGM_HEALTH_H
#define ZXMGM_HEALTH_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zxmgm/export.h>
#include <zxmgm/sweep.h>
#include <zxmgm/vocabulary.h>

namespace zxmgm {

// ---- Thresholds and windows: each named once -------------------------------------------
// contrib/prometheus/zxmgm.rules.yml uses the same numbers; a test compares the two.

// Congestion: frames received with BECN, or with FECN, per frame received over the interval.
inline constexpr double kCongestionRatio = 0.01;
// Flapping: changes of state (ups and downs together) within the window.
inline constexpr std::uint32_t kFlapChanges = 4;
inline constexpr double kFlapWindowSeconds = 600;
// LMI: the share of status enquiries left unanswered, over the interval (or, with one sweep or
// an interval in which no enquiry went out, over the life of the port's counters).
inline constexpr double kLmiUnansweredRatio = 0.1;
// LMI errors: any growth over the interval.
inline constexpr std::uint32_t kLmiErrorGrowth = 1;
// Traffic above CIR: the busier direction's bit rate over the interval against the committed
// rate, as a share of it.
inline constexpr double kAboveCirRatio = 1.0;
// The throughput word (CIR) counts this many bit/s (<zxmgm/vocabulary.h>).
inline constexpr double kThroughputBitsPerUnit = kCircuitRateUnitBits;

// ---- Findings ---------------------------------------------------------------------------

enum class Severity : std::uint8_t { kWarning = 1, kCritical = 2 };
// "warning", "critical".
ZXMGM_API const char* SeverityName(Severity severity);

enum class FindingKind : std::uint8_t {
  kAgentUnreachable,  // no handle, or the card list could not be read: nothing is known
  kReadPartly,        // some records could not be read; the rest are assessed
  kCardGone,          // a card the caller saw before is not listed
  kLineDown,          // a frame relay port's line is down
  kLmiUnanswered,     // status enquiries not answered
  kLmiErrors,         // LMI errors rising
  kCircuitInactive,
  kCircuitInvalid,
  kCircuitVanished,  // listed in the earlier sweep, not in this one
  kCircuitFlapping,  // active and inactive in turn within the window
  kCongestion,       // BECN or FECN on more than the threshold's share of received frames
  kAboveCir,         // traffic above the committed rate over the interval
};

// A rule: the one place that names a kind's severity, threshold and window.
struct HealthRule {
  const char* name;  // snake_case, stable: JSON, logs, the rule's documentation
  FindingKind kind;
  Severity severity;
  bool needsTwoSweeps;
  const char* alert;  // the Prometheus alert that follows the same rule, or ""
  const char* title;  // an operator's words, for lists and documentation
};

inline constexpr std::array<HealthRule, 12> kHealthRules{{
    {"agent_unreachable", FindingKind::kAgentUnreachable, Severity::kCritical, false,
     "ZxmgmExporterDown", "agent unreachable"},
    {"read_partly", FindingKind::kReadPartly, Severity::kWarning, false, "",
     "agent read only in part"},
    {"card_gone", FindingKind::kCardGone, Severity::kCritical, false, "ZxmgmCardVanished",
     "card gone"},
    {"line_down", FindingKind::kLineDown, Severity::kCritical, false, "", "line down"},
    {"lmi_unanswered", FindingKind::kLmiUnanswered, Severity::kCritical, false, "",
     "LMI status enquiries not answered"},
    {"lmi_errors", FindingKind::kLmiErrors, Severity::kWarning, true, "", "LMI errors rising"},
    {"circuit_inactive", FindingKind::kCircuitInactive, Severity::kWarning, false,
     "ZxmgmCircuitInactive", "circuit inactive"},
    {"circuit_invalid", FindingKind::kCircuitInvalid, Severity::kWarning, false,
     "ZxmgmCircuitInvalid", "circuit invalid"},
    {"circuit_vanished", FindingKind::kCircuitVanished, Severity::kWarning, true,
     "ZxmgmCircuitVanished", "circuit vanished"},
    {"circuit_flapping", FindingKind::kCircuitFlapping, Severity::kWarning, true,
     "ZxmgmCircuitFlapping", "circuit flapping"},
    {"congestion", FindingKind::kCongestion, Severity::kWarning, true, "ZxmgmCircuitCongested",
     "circuit congested"},
    {"above_cir", FindingKind::kAboveCir, Severity::kWarning, true, "",
     "traffic above the committed rate"},
}};
// The rule of a kind (every kind has one).
ZXMGM_API const HealthRule& RuleOf(FindingKind kind);
// The rule of a name, or null.
ZXMGM_API const HealthRule* RuleNamed(std::string_view name);

// What a finding is about. A host finding has card, port and dlci 0; a card's, port and dlci 0;
// a port's, dlci 0.
struct Subject {
  enum class Level : std::uint8_t { kHost, kCard, kPort, kCircuit };
  Level level = Level::kHost;
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
};
// "host", "card 2", "card 1 port 2", "card 1 port 1 DLCI 100".
ZXMGM_API std::string SubjectName(const Subject& subject);

// When the problem began. uptime is the agent's uptime in seconds at the change, wallClock the
// Unix time of it, each where known. observed: the agent keeps no time of the change, so the
// time is the sweep at which the problem was first seen (it began at or before it).
struct Since {
  std::optional<double> uptime;
  std::optional<double> wallClock;
  bool observed = false;
};

// One figure of the evidence: "becn_per_received_frame" 0.032, "ratio".
struct Figure {
  std::string name;
  double value = 0;
  std::string unit;  // "frames", "bit/s", "ratio", "changes", "seconds", "code", "" ...
};

// The figures that tell the problem, and the threshold they crossed (none for a state).
struct Evidence {
  std::vector<Figure> figures;
  std::optional<Figure> threshold;
  std::string text;  // the figures in an operator's words: "BECN on 3.2% of received frames"
};

struct Finding {
  Subject subject;
  FindingKind kind = FindingKind::kAgentUnreachable;
  Severity severity = Severity::kWarning;
  const char* rule = "";  // its HealthRule's name
  Since since;
  Evidence evidence;
  std::string text;  // the problem in an operator's words: "DLCI 100 on card 1 port 1 is inactive"
};

// ---- Input: sweeps and what the caller remembers ----------------------------------------

// One sweep as the model reads it: the records a sweep handed to its sink, and when it ran.
struct HostSnapshot {
  CzxMgmRetVal result;  // Sweep's own result: nonzero means nothing could be read
  std::vector<SweepCard> cards;
  std::vector<SweepPort> ports;
  std::vector<SweepFrameRelay> services;
  std::vector<SweepCircuit> circuits;
  std::vector<SweepFailure> failures;
  // Seconds on the caller's monotonic clock when the sweep ran: the interval between two sweeps
  // is the difference of these.
  double seconds = 0;
  std::optional<double> uptime;     // the agent's uptime in seconds, where the caller knows it
  std::optional<double> wallClock;  // Unix time in seconds, where the caller knows it
};

// A sink that keeps every record of a sweep in a snapshot (whose times the caller sets).
class ZXMGM_API SnapshotSink : public SweepSink {
 public:
  explicit SnapshotSink(HostSnapshot& snapshot) : snapshot_(snapshot) {}
  void OnCard(const SweepCard& card) override;
  void OnPort(const SweepPort& port) override;
  void OnFrameRelay(const SweepFrameRelay& service) override;
  void OnCircuit(const SweepCircuit& circuit) override;
  void OnFailure(const SweepFailure& failure) override;

 private:
  HostSnapshot& snapshot_;
};

// A card the caller saw listed before, and when it last saw it (where it knows).
struct SeenCard {
  std::uint32_t card = 0;
  std::optional<double> uptime;     // the agent's uptime then
  std::optional<double> wallClock;  // Unix time then
};

// ---- Output -----------------------------------------------------------------------------

// A rule that was not applied, and why ("needs two sweeps").
struct OmittedRule {
  const char* rule = "";
  std::string reason;
};

// A circuit whose counters started again between the sweeps (a card reset, a circuit created
// anew, or a rate the line cannot carry): it gets no rate findings for the interval.
struct CounterRestart {
  Subject subject;
  std::string reason;  // "created anew", "the port's counters went back", "rate above line speed"
};

// The monitoring-plugins states: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (the agent could not be
// read).
enum class HealthStatus : std::uint8_t { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
// "OK", "WARNING", "CRITICAL", "UNKNOWN".
ZXMGM_API const char* HealthStatusName(HealthStatus status);

struct HealthReport {
  HealthStatus status = HealthStatus::kOk;
  // Critical first; then by card, port and DLCI (host findings first), then by rule.
  std::vector<Finding> findings;
  std::vector<OmittedRule> omitted;
  std::vector<CounterRestart> restarts;
  CircuitCounts circuits;  // the circuits of the later sweep, by state
  std::uint32_t cards = 0;
  std::uint32_t ports = 0;
  std::optional<double> interval;   // seconds between the two sweeps
  std::optional<double> uptime;     // the later sweep's
  std::optional<double> wallClock;  // the later sweep's
  std::uint32_t critical = 0;
  std::uint32_t warning = 0;
};

// The findings of now, with before (taken earlier, nullptr for none) for the rules that need two
// sweeps, and the cards the caller saw before (those of before count as seen too). A before that
// is not earlier than now, or could not be read, counts as none (the omitted rules say so).
ZXMGM_API HealthReport AssessHealth(const HostSnapshot& now, const HostSnapshot* before = nullptr,
                                    const std::vector<SeenCard>& seenCards = {});

// How long ago a finding began, seen from the report's time: the agent's uptime where both are
// known, else wall-clock time; none when neither is.
ZXMGM_API std::optional<double> SecondsAgo(const Since& since, const HealthReport& report);

}  // namespace zxmgm

#endif
