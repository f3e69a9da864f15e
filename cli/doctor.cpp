/*
 * Sweeps the agent's tree once or twice, has the library judge the snapshots, and prints the
 * resulting report as JSON, plain text or monitoring-plugin output. AddDoctorCommand only ties the
 * options to a request and marks the command as chosen; the reads happen later, in RunDoctor. The
 * report is the one value passed between the steps: the formatters read it without changing it,
 * and its status becomes the exit code.
 */
#include "doctor.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zxmgm/health.h>

#include "app.h"
#include "io.h"
#include "queries.h"
#include "text.h"

namespace zxcli {
namespace {

// The longest interval a check may ask for: an hour; longer, and the flapping window is scaled.
constexpr double kMaxInterval = 3600;

double WallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The sink fills s while the sweep runs, so s has to outlive it. The clocks are read after the
// sweep and therefore mark its end. A failed sweep still returns a snapshot, with the failure in
// result for the caller to test.
zxmgm::HostSnapshot TakeSnapshot(Session& session) {
  zxmgm::HostSnapshot s;
  zxmgm::SnapshotSink sink(s);
  s.result = zxmgm::Sweep(sink);
  s.seconds = session.Now();
  s.uptime = session.HostUptime();
  s.wallClock = WallClockNow();
  return s;
}

// "2027-01-04 00:17:03 UTC".
std::string WallText(double unixSeconds) {
  // Flooring rounds times before 1970 down as well: -0.5 becomes -1, where a bare cast would give
  // 0.
  const auto t = static_cast<std::time_t>(std::floor(unixSeconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The formatted text takes 23 characters and a terminator, so 32 bytes leave room.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// "since 2027-01-04 00:17:03 UTC, uptime 4h13m (52m00s ago)"; "at least since" where the agent
// keeps no time of the change and the time is when it was first seen.
std::string SinceText(const zxmgm::Finding& f, const zxmgm::HealthReport& report) {
  const zxmgm::Since& s = f.since;
  std::vector<std::string> when;
  if (s.wallClock) when.push_back(WallText(*s.wallClock));
  if (s.uptime) when.push_back("uptime " + Duration(*s.uptime));
  // Returning here also means the joined text below has at least one part.
  if (when.empty()) return "since: not known";
  const auto ago = zxmgm::SecondsAgo(s, report);
  std::string joined;
  for (std::size_t i = 0; i < when.size(); ++i) joined += (i ? ", " : "") + when[i];
  // Seen first by this check: the agent keeps no time of the change.
  if (s.observed && ago && *ago < 1) return "first seen now (" + joined + ")";
  std::string text = (s.observed ? "at least since " : "since ") + joined;
  if (ago) text += " (" + Duration(*ago) + " ago)";
  return text;
}

std::string Line(const zxmgm::Finding& f, const zxmgm::HealthReport& report) {
  // The width of 9 lines up the text after "CRITICAL" (8 letters) and "WARNING" (7). Any severity
  // other than kCritical is labelled WARNING.
  return fmt::format("{:<9} {}: {}; {}",
                     f.severity == zxmgm::Severity::kCritical ? "CRITICAL" : "WARNING", f.text,
                     f.evidence.text, SinceText(f, report));
}

std::string Plural(std::uint32_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "2 cards, 6 ports, 7 circuits (6 active, 1 inactive)".
std::string HostText(const zxmgm::HealthReport& r) {
  std::string text = Plural(r.cards, "card", "cards") + ", " + Plural(r.ports, "port", "ports") +
                     ", " + Plural(r.circuits.total(), "circuit", "circuits");
  std::vector<std::string> states;
  if (r.circuits.active) states.push_back(fmt::format("{} active", r.circuits.active));
  if (r.circuits.inactive) states.push_back(fmt::format("{} inactive", r.circuits.inactive));
  if (r.circuits.invalid) states.push_back(fmt::format("{} invalid", r.circuits.invalid));
  if (r.circuits.other) states.push_back(fmt::format("{} other", r.circuits.other));
  // Zero counts are left out above, so a host without circuits ends in "0 circuits" with no empty
  // parentheses.
  if (!states.empty()) {
    text += " (";
    for (std::size_t i = 0; i < states.size(); ++i) text += (i ? ", " : "") + states[i];
    text += ")";
  }
  return text;
}

std::string SweepsText(const zxmgm::HealthReport& r) {
  // Tests whether an interval is present, not its size.
  return r.interval ? fmt::format("two sweeps {} apart", Duration(*r.interval)) : "one sweep";
}

// The notes after the findings: rules left out, counter restarts.
std::vector<std::string> Notes(const zxmgm::HealthReport& r) {
  std::vector<std::string> notes;
  // An unknown status gets no such note; RunDoctor adds the agent's own failure reason instead.
  // The reason quoted is the first omission's, while the JSON gives one per rule.
  if (!r.omitted.empty() && r.status != zxmgm::HealthStatus::kUnknown) {
    std::string names;
    for (const auto& o : r.omitted) names += (names.empty() ? "" : ", ") + std::string(o.rule);
    notes.push_back("not checked (" + r.omitted.front().reason + "): " + names);
  }
  for (const auto& c : r.restarts) {
    notes.push_back("counters restarted on " + zxmgm::SubjectName(c.subject) + " (" + c.reason +
                    "): no rates for the interval");
  }
  return notes;
}

Json SinceJson(const zxmgm::Since& s, const zxmgm::HealthReport& r) {
  // An absent time becomes null, so the keys stay in the document whatever is known.
  const auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"uptime", opt(s.uptime)},
          {"wall_clock", opt(s.wallClock)},
          {"observed", s.observed},
          {"ago", opt(zxmgm::SecondsAgo(s, r))}};
}

Json FigureJson(const zxmgm::Figure& f) {
  return {{"name", f.name}, {"value", f.value}, {"unit", f.unit}};
}

Json SubjectJson(const zxmgm::Subject& s) {
  // Indexed by the numeric value of the level, so the names have to follow the order of the enum.
  static constexpr const char* kLevels[] = {"host", "card", "port", "circuit"};
  Json j{{"level", kLevels[static_cast<int>(s.level)]}};
  // The keys go only as deep as the level: a port has "card" and "port" but no "dlci", and a host
  // has none of the three.
  if (s.level != zxmgm::Subject::Level::kHost) j["card"] = s.card;
  if (s.level == zxmgm::Subject::Level::kPort || s.level == zxmgm::Subject::Level::kCircuit) {
    j["port"] = s.port;
  }
  if (s.level == zxmgm::Subject::Level::kCircuit) j["dlci"] = s.dlci;
  j["name"] = zxmgm::SubjectName(s);
  return j;
}

Json ReportJson(const zxmgm::HealthReport& r) {
  const auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  Json findings = Json::array();
  for (const auto& f : r.findings) {
    // Starting from an explicit array makes a finding without figures print [] rather than null.
    Json evidence{{"text", f.evidence.text}, {"figures", Json::array()}};
    for (const auto& fig : f.evidence.figures) evidence["figures"].push_back(FigureJson(fig));
    evidence["threshold"] = f.evidence.threshold ? FigureJson(*f.evidence.threshold) : nullptr;
    // A rule with an empty alert name gives null for "alert".
    findings.push_back(
        {{"severity", zxmgm::SeverityName(f.severity)},
         {"rule", f.rule},
         {"alert",
          *zxmgm::RuleOf(f.kind).alert != '\0' ? Json(zxmgm::RuleOf(f.kind).alert) : Json(nullptr)},
         {"subject", SubjectJson(f.subject)},
         {"text", f.text},
         {"evidence", evidence},
         {"since", SinceJson(f.since, r)}});
  }
  Json omitted = Json::array();
  for (const auto& o : r.omitted) omitted.push_back({{"rule", o.rule}, {"reason", o.reason}});
  Json restarts = Json::array();
  for (const auto& c : r.restarts) {
    restarts.push_back({{"subject", SubjectJson(c.subject)}, {"reason", c.reason}});
  }
  // "exit_status" is the same cast that RunDoctor returns, so the document and the process agree.
  return {{"status", zxmgm::HealthStatusName(r.status)},
          {"exit_status", static_cast<int>(r.status)},
          {"interval", opt(r.interval)},
          {"uptime", opt(r.uptime)},
          {"wall_clock", opt(r.wallClock)},
          {"cards", r.cards},
          {"ports", r.ports},
          {"circuits",
           {{"active", r.circuits.active},
            {"inactive", r.circuits.inactive},
            {"invalid", r.circuits.invalid},
            {"other", r.circuits.other}}},
          {"critical", r.critical},
          {"warning", r.warning},
          {"findings", findings},
          {"omitted", omitted},
          {"restarts", restarts}};
}

std::string Text(const zxmgm::HealthReport& r, const std::vector<std::string>& notes) {
  // Without findings the answer is this single line and the notes are not printed; PluginText
  // appends them in either case.
  if (r.findings.empty()) {
    return fmt::format("OK: no problems on {}; {}\n", HostText(r), SweepsText(r));
  }
  std::string text;
  for (const auto& f : r.findings) text += Line(f, r) + "\n";
  for (const auto& n : notes) text += "note: " + n + "\n";
  return text;
}

// One status line with performance data, then the findings, as monitoring cores read a check.
std::string PluginText(const zxmgm::HealthReport& r, const std::vector<std::string>& notes) {
  std::string summary;
  if (r.findings.empty()) {
    summary = "no problems on " + HostText(r);
  } else if (r.findings.size() == 1) {
    summary = r.findings.front().text;
  } else {
    // With two or more findings the totals lead: 1 critical and 2 warnings give "1 critical, 2
    // warnings: " and the first finding's text. counts[0] relies on the report's totals covering
    // its findings, so that at least one is not zero.
    std::vector<std::string> counts;
    if (r.critical) counts.push_back(fmt::format("{} critical", r.critical));
    if (r.warning) counts.push_back(Plural(r.warning, "warning", "warnings"));
    summary =
        counts[0] + (counts.size() > 1 ? ", " + counts[1] : "") + ": " + r.findings.front().text;
  }
  // Monitoring cores take what follows the bar as performance data, so it belongs on the first
  // line, ahead of the findings. Zero values are printed too, which keeps each series unbroken;
  // renaming a label starts a new one.
  std::string text = fmt::format(
      "ZXMGM {} - {} | circuits_active={} circuits_inactive={} circuits_invalid={} "
      "circuits_other={} findings_critical={} findings_warning={}\n",
      zxmgm::HealthStatusName(r.status), summary, r.circuits.active, r.circuits.inactive,
      r.circuits.invalid, r.circuits.other, r.critical, r.warning);
  for (const auto& f : r.findings) text += Line(f, r) + "\n";
  for (const auto& n : notes) text += "note: " + n + "\n";
  return text;
}

}  // namespace

// The parser keeps references to request and chosen, so both must live until parsing is over.
void AddDoctorCommand(CLI::App& app, DoctorRequest& request, bool& chosen) {
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "what is wrong on the host, and since when (exit 0 OK, 1 WARNING, 2 CRITICAL, "
      "3 UNKNOWN)");
  // Both ends of the range are accepted: 0 and 3600 pass, 3601 is a usage error. The empty
  // description keeps the range out of the help text.
  doctor
      ->add_option("--interval", request.interval,
                   "seconds between the two sweeps; 0: one sweep, without the rules that need "
                   "two (default 5)")
      ->type_name("S")
      ->check(CLI::Range(0.0, kMaxInterval).description(""));
  doctor->add_flag("--plugin", request.plugin,
                   "monitoring-plugins output: a status line with performance data, then the "
                   "findings");
  doctor->callback([&chosen] { chosen = true; });
}

int RunDoctor(Session& session, const DoctorRequest& request, const Output& out) {
  const zxmgm::HostSnapshot first = TakeSnapshot(session);
  zxmgm::HealthReport report;
  // A second sweep needs an interval above 0 and a first sweep that ended with code 0. After a
  // failed one there is no pause, and that snapshot is assessed alone.
  if (request.interval > 0 && first.result.GetdwCode() == 0) {
    session.Pause(request.interval);
    const zxmgm::HostSnapshot second = TakeSnapshot(session);
    // The newer snapshot goes first and the earlier one is passed by pointer as the baseline;
    // swapping them would reverse the comparison.
    report = zxmgm::AssessHealth(second, &first);
  } else {
    report = zxmgm::AssessHealth(first);
  }
  if (out.json) {
    // An indent of -1 puts the document on one line, as the shell needs. The replace handler
    // substitutes invalid UTF-8 in a string, where the default would throw.
    Put(stdout,
        ReportJson(report).dump(out.compact ? -1 : 2, ' ', false, Json::error_handler_t::replace) +
            "\n");
  } else {
    std::vector<std::string> notes = Notes(report);
    // The transport knows what it tried and why it failed (a daemon's socket, say).
    if (report.status == zxmgm::HealthStatus::kUnknown) {
      if (const std::string why = session.AgentFailure(); !why.empty()) {
        notes.push_back("the agent: " + why);
      }
    }
    Put(stdout, request.plugin ? PluginText(report, notes) : Text(report, notes));
  }
  Flush(stdout);
  // These are the check's own exit codes, not the kExit constants: 1 means WARNING here and 2
  // means CRITICAL. Renumbering the status enum would change what a monitoring core sees.
  return static_cast<int>(report.status);
}

}  // namespace zxcli
