// The health model on real sweeps of small simulated hosts: each case is a host that shows one
// problem (or none), swept once or twice at times the test sets, and the findings it must give.
#include <zxmgm/health.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxsim/sim.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using zxmgm::HealthStatus;

// One port of frame relay at 2 Mbit/s; CIRCUITS, PORT and REST are spliced in.
std::string Host(const std::string& circuits, const std::string& port = "",
                 const std::string& rest = "") {
  return R"({"uptime": 1000, "cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1,
      "info3": 2048000, "frame_relay": {"lmi": "ansi", "poll_seconds": 10)" +
         port + R"(}, "dlcis": [)" + circuits + "]}]}]" + rest + "}";
}
const std::string kQuiet =
    R"({"dlci": 16, "status": "active", "cir": 512, "created": 10, "changed": 10,
        "traffic": {"frames_out": 100, "frames_in": 100, "bytes_out": 20000, "bytes_in": 20000,
                    "becn": 0.1, "fecn": 0.1}})";

// A host's agent on a clock that stands still at start, installed while the run lasts.
class SimRun {
 public:
  explicit SimRun(const std::string& json, double start = 100)
      : host_(zxsim::ParseHost(json, "case.json")),
        agent_(host_, Clock(start)),
        installed_(agent_),
        clock_(start) {}

  // A sweep now, stamped with the agent's uptime and a wall clock that runs beside it.
  zxmgm::HostSnapshot Take() {
    zxmgm::HostSnapshot s;
    zxmgm::SnapshotSink sink(s);
    s.result = zxmgm::Sweep(sink);
    s.seconds = clock_;
    s.uptime = zxsim::HostUptimeAtStart(*host_) + clock_;
    s.wallClock = 1.8e9 + clock_;
    return s;
  }
  void Advance(double seconds) {
    clock_ += seconds;
    manual_->Advance(seconds);
  }

 private:
  std::unique_ptr<zxsim::Clock> Clock(double start) {
    auto clock = std::make_unique<zxsim::ManualClock>(start);
    manual_ = clock.get();
    return clock;
  }
  zxsim::ManualClock* manual_ = nullptr;  // before agent_, whose clock sets it
  std::shared_ptr<const zxsim::Host> host_;
  zxsim::SimAgent agent_;
  zxcomm::ScopedAgent installed_;
  double clock_;
};

std::vector<std::string> Names(const zxmgm::HealthReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) {
    out.push_back(std::string(f.rule) + " " + zxmgm::SubjectName(f.subject));
  }
  return out;
}

struct Case {
  const char* name;
  std::string host;
  double interval;  // 0: one sweep
  std::vector<std::string> findings;
  HealthStatus status;
};

// By its name: gtest would otherwise print the case's bytes, padding included.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HealthCase : public testing::TestWithParam<Case> {};

TEST_P(HealthCase, FindsWhatTheHostShows) {
  const Case& c = GetParam();
  SimRun run(c.host);
  const zxmgm::HostSnapshot first = run.Take();
  zxmgm::HealthReport report;
  if (c.interval > 0) {
    run.Advance(c.interval);
    const zxmgm::HostSnapshot second = run.Take();
    report = zxmgm::AssessHealth(second, &first);
    EXPECT_TRUE(report.omitted.empty());
    EXPECT_EQ(report.interval, c.interval);
  } else {
    report = zxmgm::AssessHealth(first);
    // One sweep: every rule that needs two is left out and said so.
    std::size_t two = 0;
    for (const auto& rule : zxmgm::kHealthRules) two += rule.needsTwoSweeps ? 1 : 0;
    EXPECT_EQ(report.omitted.size(), two);
  }
  EXPECT_THAT(Names(report), testing::ElementsAreArray(c.findings));
  EXPECT_EQ(report.status, c.status);
  for (const auto& f : report.findings) {
    EXPECT_FALSE(f.text.empty());
    EXPECT_FALSE(f.evidence.text.empty()) << f.rule;
    EXPECT_EQ(f.severity, zxmgm::RuleOf(f.kind).severity);
  }
}

const std::string kFlaps = [] {
  std::ostringstream events;
  events << R"(, "events": [)";
  for (int i = 0; i < 8; ++i) {
    events << (i ? "," : "") << R"({"at": )" << 101 + i
           << R"(, "card": 1, "port": 1, "dlci": 16, "status": ")"
           << (i % 2 ? "active" : "inactive") << "\"}";
  }
  events << "]";
  return events.str();
}();

INSTANTIATE_TEST_SUITE_P(
    Hosts, HealthCase,
    testing::Values(
        Case{"healthy", Host(kQuiet), 10, {}, HealthStatus::kOk},
        Case{"healthy_one_sweep", Host(kQuiet), 0, {}, HealthStatus::kOk},
        Case{"inactive",
             Host(kQuiet + R"(, {"dlci": 100, "status": "inactive", "changed": 900})"),
             0,
             {"circuit_inactive card 1 port 1 DLCI 100"},
             HealthStatus::kWarning},
        Case{"invalid",
             Host(R"({"dlci": 17, "status": "invalid"})"),
             0,
             {"circuit_invalid card 1 port 1 DLCI 17"},
             HealthStatus::kWarning},
        Case{"line_down_first",
             R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1, "line_state": 2,
                 "dlcis": [{"dlci": 100, "status": "inactive"}]}]}]})",
             0,
             {"line_down card 1 port 1", "circuit_inactive card 1 port 1 DLCI 100"},
             HealthStatus::kCritical},
        Case{"lmi_unanswered",
             Host(kQuiet, R"(, "answered": 0.5)"),
             0,
             {"lmi_unanswered card 1 port 1"},
             HealthStatus::kCritical},
        Case{"lmi_errors",
             Host(kQuiet, R"(, "errors": 0.5)"),
             10,
             {"lmi_errors card 1 port 1"},
             HealthStatus::kWarning},
        Case{"flapping",
             Host(kQuiet, "", kFlaps),
             10,
             {"circuit_flapping card 1 port 1 DLCI 16"},
             HealthStatus::kWarning},
        // Two changes are below the threshold.
        Case{"flapping_below", Host(kQuiet, "", kFlaps), 2, {}, HealthStatus::kOk},
        Case{"congestion",
             Host(R"({"dlci": 16, "cir": 512, "traffic": {"frames_in": 100, "becn": 5}})"),
             10,
             {"congestion card 1 port 1 DLCI 16"},
             HealthStatus::kWarning},
        Case{"fecn_congestion",
             Host(R"({"dlci": 16, "cir": 512, "traffic": {"frames_in": 100, "fecn": 2}})"),
             10,
             {"congestion card 1 port 1 DLCI 16"},
             HealthStatus::kWarning},
        Case{"above_cir",
             Host(R"({"dlci": 16, "cir": 64, "traffic": {"bytes_out": 16000}})"),
             10,
             {"above_cir card 1 port 1 DLCI 16"},
             HealthStatus::kWarning},
        // A jump of the counter is a restart, never traffic: no rate finding.
        Case{"counter_jump",
             Host(R"({"dlci": 16, "cir": 64, "traffic": {"bytes_out": 10}})", "",
                  R"(, "events": [{"at": 105, "card": 1, "port": 1, "dlci": 16,
                                   "jump": {"bytes_out": 4000000000}}])"),
             10,
             {},
             HealthStatus::kOk},
        Case{"vanished",
             Host(kQuiet + R"(, {"dlci": 17})", "",
                  R"(, "events": [{"at": 105, "card": 1, "port": 1, "drop_dlci": 17}])"),
             10,
             {"circuit_vanished card 1 port 1 DLCI 17"},
             HealthStatus::kWarning},
        Case{"card_gone",
             R"({"cards": [{"card": 1, "ports": []}, {"card": 2, "ports": [{"port": 1,
                 "protocol": 1, "dlcis": [{"dlci": 16}]}]}],
                 "events": [{"at": 105, "card": 2, "card_state": "gone"}]})",
             10,
             {"card_gone card 2"},
             HealthStatus::kCritical},
        Case{"read_partly",
             Host(kQuiet, "", R"(, "faults": [{"command": 10, "status": 3}])"),
             0,
             {"read_partly host"},
             HealthStatus::kWarning},
        Case{"unreachable",
             Host(kQuiet, "", R"(, "faults": [{"refuse_open": 1000}])"),
             0,
             {"agent_unreachable host"},
             HealthStatus::kUnknown}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Health, InactiveSinceTheAgentsTimeOfTheChange) {
  SimRun run(Host(R"({"dlci": 100, "status": "inactive", "changed": 900})"));
  const zxmgm::HealthReport r = zxmgm::AssessHealth(run.Take());
  ASSERT_EQ(r.findings.size(), 1u);
  const zxmgm::Since& since = r.findings[0].since;
  EXPECT_FALSE(since.observed);
  EXPECT_EQ(since.uptime, 900);
  // Uptime 1100 now, at wall clock 1.8e9 + 100: the change was 200 s earlier.
  EXPECT_EQ(since.wallClock, 1.8e9 + 100 - 200);
  EXPECT_EQ(zxmgm::SecondsAgo(since, r), 200);
  EXPECT_EQ(r.circuits.inactive, 1u);
}

TEST(Health, CardSeenBeforeTheCallersRestartIsGone) {
  SimRun run(R"({"cards": [{"card": 1, "ports": []}]})");
  const auto now = run.Take();
  const zxmgm::HealthReport r = zxmgm::AssessHealth(now, nullptr, {{2, 400.0, 1.7e9}, {1, {}, {}}});
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(zxmgm::SubjectName(r.findings[0].subject), "card 2");
  EXPECT_EQ(r.findings[0].since.wallClock, 1.7e9);
  EXPECT_EQ(r.findings[0].severity, zxmgm::Severity::kCritical);
}

TEST(Health, EvidenceNamesTheThresholdCrossed) {
  SimRun run(Host(R"({"dlci": 16, "traffic": {"frames_in": 100, "becn": 5}})"));
  const auto first = run.Take();
  run.Advance(10);
  const auto r = zxmgm::AssessHealth(run.Take(), &first);
  ASSERT_EQ(r.findings.size(), 1u);
  const zxmgm::Evidence& e = r.findings[0].evidence;
  ASSERT_TRUE(e.threshold);
  EXPECT_EQ(e.threshold->name, "becn_per_received_frame");
  EXPECT_EQ(e.threshold->value, zxmgm::kCongestionRatio);
  EXPECT_THAT(e.text, testing::HasSubstr("BECN on 5% of 1000 frames received in 10 s"));
}

TEST(Health, CounterRestartIsToldAndGivesNoRate) {
  SimRun run(Host(R"({"dlci": 16, "cir": 64, "traffic": {"bytes_out": 10}})", "",
                  R"(, "events": [{"at": 105, "card": 1, "port": 1, "dlci": 16,
                                "jump": {"bytes_out": 4000000000}}])"));
  const auto first = run.Take();
  run.Advance(10);
  const auto r = zxmgm::AssessHealth(run.Take(), &first);
  ASSERT_EQ(r.restarts.size(), 1u);
  EXPECT_EQ(r.restarts[0].reason, "a rate above the line's speed");
}

TEST(Health, AnEarlierSweepNotEarlierIsNone) {
  SimRun run(Host(kQuiet));
  const auto s = run.Take();
  const auto r = zxmgm::AssessHealth(s, &s);
  EXPECT_FALSE(r.interval);
  ASSERT_FALSE(r.omitted.empty());
  EXPECT_EQ(r.omitted[0].reason, "needs two sweeps at different times");
}

std::string FileText(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The alert rules use the model's numbers.
std::string AlertExpression(const std::string& rules, const std::string& alert) {
  const auto at = rules.find("- alert: " + alert);
  if (at == std::string::npos) return "";
  const auto end = rules.find("- alert:", at + 1);
  return rules.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Health, AlertRulesUseTheSameThresholds) {
  const std::string rules = FileText(ZXMGM_RULES_FILE);
  ASSERT_FALSE(rules.empty());
  // Each alert a rule names exists.
  for (const auto& rule : zxmgm::kHealthRules) {
    if (*rule.alert != '\0') {
      EXPECT_NE(AlertExpression(rules, rule.alert), "") << rule.alert;
    }
  }
  // The numbers as the rules write them: the window in minutes, the others as they are.
  const auto written = [](const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  const std::string flapping = AlertExpression(rules, "ZxmgmCircuitFlapping");
  EXPECT_THAT(flapping, testing::HasSubstr(written("[%gm]", zxmgm::kFlapWindowSeconds / 60)));
  EXPECT_THAT(flapping, testing::HasSubstr(written(">= %g", zxmgm::kFlapChanges)));
  const std::string congested = AlertExpression(rules, "ZxmgmCircuitCongested");
  EXPECT_THAT(congested, testing::HasSubstr(written("> %g", zxmgm::kCongestionRatio)));
}

// zxmgm(1), section HEALTH, documents every rule with the model's numbers.
TEST(Health, ManPageDocumentsEveryRuleAndThreshold) {
  const std::string page = FileText(ZXMGM_MAN_PAGE);
  const auto at = page.find(".SH HEALTH");
  ASSERT_NE(at, std::string::npos);
  const std::string section = page.substr(at, page.find(".SH ", at + 1) - at);
  for (const auto& rule : zxmgm::kHealthRules) {
    EXPECT_THAT(section, testing::HasSubstr(rule.name));
    EXPECT_THAT(section, testing::HasSubstr(zxmgm::SeverityName(rule.severity))) << rule.name;
  }
  char text[96];
  std::snprintf(text, sizeof text, "More than %g%% of the port's LMI status enquiries",
                zxmgm::kLmiUnansweredRatio * 100);
  EXPECT_THAT(section, testing::HasSubstr(text));
  std::snprintf(text, sizeof text, "%u or more changes of state", zxmgm::kFlapChanges);
  EXPECT_THAT(section, testing::HasSubstr(text));
  std::snprintf(text, sizeof text, "within %g minutes", zxmgm::kFlapWindowSeconds / 60);
  EXPECT_THAT(section, testing::HasSubstr(text));
  std::snprintf(text, sizeof text, "above %g%% of the frames received",
                zxmgm::kCongestionRatio * 100);
  EXPECT_THAT(section, testing::HasSubstr(text));
}

}  // namespace
