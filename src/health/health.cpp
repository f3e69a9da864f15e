/*
 * Judges the state of a host from one sweep's snapshot and, where there is one, an earlier
 * snapshot, and returns findings with severity, evidence and text. The sink at the end of a sweep
 * step stores each record; AssessHealth then indexes both snapshots by card, port and DLCI and
 * runs its checks over them. Checks that need one sweep work on the current records, while growth
 * and rates come from counters found under the same key in both. Each check hands its evidence to
 * one collector, which adds the rule's severity and name. Sorting, counting and the overall status
 * come last, over the finished findings.
 */
#include <zxmgm/health.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include <zxmgm/codes.h>

namespace zxmgm {
namespace {

using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // card, port, dlci

// Numbers in an operator's words: at most a few significant digits, no trailing zeros.
std::string Number(double value) {
  // Whole values print in full, so 2048 stays "2048"; others keep three significant digits, so
  // 0.1234 gives "0.123". The 1e15 bound keeps a huge value, or infinity, off the "%.0f" path,
  // where it could need more digits than the buffer holds.
  char buffer[64];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3g", value);
  }
  return buffer;
}

// Takes a ratio, not a percentage: 0.256 gives "25.6%".
std::string Percent(double ratio) { return Number(ratio * 100) + "%"; }

// "2.048 Mbit/s", "512 kbit/s", "300 bit/s".
std::string BitRate(double bits) {
  // Tested from the largest unit down, so the first match is the right one. The units are decimal:
  // 64000 gives "64 kbit/s".
  if (bits >= 1e9) return Number(bits / 1e9) + " Gbit/s";
  if (bits >= 1e6) return Number(bits / 1e6) + " Mbit/s";
  if (bits >= 1e3) return Number(bits / 1e3) + " kbit/s";
  return Number(bits) + " bit/s";
}

std::string Seconds(double s) { return Number(s) + " s"; }

// The numbers below a subject's level stay 0. The final sort relies on it: among findings of one
// severity, a card's own comes before those of its ports, and a port's before those of its
// circuits.
Subject CardSubject(std::uint32_t card) { return {Subject::Level::kCard, card, 0, 0}; }
Subject PortSubject(std::uint32_t card, std::uint32_t port) {
  return {Subject::Level::kPort, card, port, 0};
}
Subject CircuitSubject(std::uint32_t card, std::uint32_t port, std::uint32_t dlci) {
  return {Subject::Level::kCircuit, card, port, dlci};
}

std::string CircuitText(const Subject& s) {
  return "DLCI " + std::to_string(s.dlci) + " on card " + std::to_string(s.card) + " port " +
         std::to_string(s.port);
}

// The indexes of one snapshot's records.
struct Index {
  // The maps point into the snapshot's vectors, so the snapshot must outlive the index and must
  // not grow while the index is in use.
  std::map<std::pair<std::uint32_t, std::uint32_t>, const SweepPort*> ports;
  std::map<std::pair<std::uint32_t, std::uint32_t>, const SweepFrameRelay*> services;
  std::map<Key, const SweepCircuit*> circuits;
  std::set<std::uint32_t> cards;  // listed and read (not gone in the middle of the sweep)

  // emplace keeps the first record of a key, so a DLCI listed twice is judged by its first record
  // wherever the index is used.
  explicit Index(const HostSnapshot& s) {
    for (const auto& c : s.cards) {
      // A card whose read failed with some other code still counts as present; otherwise a mere
      // read error would be reported as a card that is gone.
      if (c.result.GetdwCode() != kStatusNoCard) cards.insert(c.card);
    }
    for (const auto& p : s.ports) ports.emplace(std::pair(p.card, p.port), &p);
    for (const auto& f : s.services) services.emplace(std::pair(f.card, f.port), &f);
    for (const auto& c : s.circuits) {
      // Circuits that failed to read are left out here, whereas failed ports and services are
      // indexed and have to be filtered on lookup.
      if (c.result.GetdwCode() == 0) {
        circuits.emplace(Key(c.card, c.port, c.brief.wDlciNum), &c);
      }
    }
  }
  // Gives the port whatever its reads returned; the caller checks the statistics' own result
  // before using them.
  const SweepPort* Port(std::uint32_t card, std::uint32_t port) const {
    const auto it = ports.find({card, port});
    return it == ports.end() ? nullptr : it->second;
  }
  // Null stands for both an absent service and one whose read failed, so a non-null answer carries
  // a summary that was read.
  const SweepFrameRelay* Service(std::uint32_t card, std::uint32_t port) const {
    const auto it = services.find({card, port});
    return it == services.end() || it->second->result.GetdwCode() != 0 ? nullptr : it->second;
  }
  const SweepCircuit* Circuit(const Key& key) const {
    const auto it = circuits.find(key);
    return it == circuits.end() ? nullptr : it->second;
  }
};

// Collects findings into the report it was given. The earlier sweep may be null, and SeenBefore
// dereferences it, so only checks that found a record in the earlier sweep, or run under a test
// for it, may call that.
class Assessment {
 public:
  Assessment(const HostSnapshot& now, const HostSnapshot* before, HealthReport& report)
      : now_(now), before_(before), report_(report) {}

  void Add(FindingKind kind, Subject subject, Since since, Evidence evidence, std::string text) {
    // Severity and name come from the rule table alone, so a check cannot disagree with the table
    // about its own rule.
    const HealthRule& rule = RuleOf(kind);
    Finding f;
    f.subject = subject;
    f.kind = kind;
    f.severity = rule.severity;
    f.rule = rule.name;
    f.since = since;
    // Where the agent's uptime and the wall clock are both known now, a change's uptime tells
    // its wall-clock time.
    if (!f.since.wallClock && f.since.uptime && now_.uptime && now_.wallClock) {
      // With an uptime of 1000 s now and a change at uptime 400 s, the change lies 600 s before
      // the current wall clock.
      f.since.wallClock = *now_.wallClock - (*now_.uptime - *f.since.uptime);
    }
    f.evidence = std::move(evidence);
    f.text = std::move(text);
    report_.findings.push_back(std::move(f));
  }

  // The problem was first seen at this sweep.
  Since SeenNow() const { return {now_.uptime, now_.wallClock, true}; }
  // At the earlier sweep already.
  Since SeenBefore() const { return {before_->uptime, before_->wallClock, true}; }

 private:
  const HostSnapshot& now_;
  const HostSnapshot* before_;
  HealthReport& report_;
};

Figure Fig(std::string name, double value, std::string unit) {
  return {std::move(name), value, std::move(unit)};
}

// The position serves both for lookup and as the last tie-break of the report's order, so
// reordering the table reorders findings on the same subject. The table's size means the kind was
// not found.
std::size_t RuleIndex(FindingKind kind) {
  for (std::size_t i = 0; i < kHealthRules.size(); ++i) {
    if (kHealthRules[i].kind == kind) return i;
  }
  return kHealthRules.size();
}

// A circuit's counters restarted between the two readings, or "" when they did not.
std::string RestartReason(const SweepCircuit& before, const SweepCircuit& now,
                          const SweepPort* portBefore, const SweepPort* portNow, double seconds) {
  // The caller must have checked that both statistics were read. The first test that holds names
  // the reason, and any reason makes the caller skip the circuit's rate checks for this interval.
  const FRBS_STATS& b = before.stat.GetStats();
  const FRBS_STATS& n = now.stat.GetStats();
  if (b.frCircuitCreationTime != n.frCircuitCreationTime) return "created anew";
  if (portBefore != nullptr && portNow != nullptr && portBefore->hasStat && portNow->hasStat &&
      portBefore->statResult.GetdwCode() == 0 && portNow->statResult.GetdwCode() == 0 &&
      portNow->stat.dwStat10 < portBefore->stat.dwStat10) {
    return "the port's counters went back";
  }
  // A rate no line of this speed can carry is a counter that started again (or jumped), never
  // traffic.
  const std::uint32_t speed = portNow != nullptr ? portNow->info.GetdwInfo3() : 0;
  // A speed of 0, which is also what a missing port gives, leaves this test out, and the check on
  // seconds keeps the division below from a zero.
  if (speed > 0 && seconds > 0) {
    for (auto field : {&FRBS_STATS::Bytes_sent, &FRBS_STATS::Bytes_recv}) {
      // Each direction is held against the line speed by itself, not their sum. On a 64000 bit/s
      // line over 10 s, growth of up to 80000 bytes passes and one byte more counts as a restart.
      const double bits =
          8.0 * CounterGrowth(CounterWord(b.*field), CounterWord(n.*field)) / seconds;
      if (bits > speed) return "a rate above the line's speed";
    }
  }
  return "";
}

// Guards every use of a circuit's counters: there must be statistics in the record, and the read
// that filled them must have succeeded.
bool StatRead(const SweepCircuit& c) { return c.hasStat && c.statResult.GetdwCode() == 0; }

}  // namespace

const char* SeverityName(Severity severity) {
  return severity == Severity::kCritical ? "critical" : "warning";
}

const char* HealthStatusName(HealthStatus status) {
  switch (status) {
    case HealthStatus::kOk:
      return "OK";
    case HealthStatus::kWarning:
      return "WARNING";
    case HealthStatus::kCritical:
      return "CRITICAL";
    case HealthStatus::kUnknown:
      return "UNKNOWN";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets a
  // compiler warn when a new status is not handled.
  return "UNKNOWN";
}

// A kind missing from the table falls back to the first rule, so the reference is valid as long as
// the table has an entry. A new kind therefore needs its own row, or its findings carry the first
// rule's name and severity.
const HealthRule& RuleOf(FindingKind kind) {
  const std::size_t i = RuleIndex(kind);
  return kHealthRules[i < kHealthRules.size() ? i : 0];
}

// The match is exact, case included; null tells the caller that no rule has this name.
const HealthRule* RuleNamed(std::string_view name) {
  for (const auto& rule : kHealthRules) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

std::string SubjectName(const Subject& s) {
  switch (s.level) {
    case Subject::Level::kHost:
      return "host";
    case Subject::Level::kCard:
      return "card " + std::to_string(s.card);
    case Subject::Level::kPort:
      return "card " + std::to_string(s.card) + " port " + std::to_string(s.port);
    case Subject::Level::kCircuit:
      return "card " + std::to_string(s.card) + " port " + std::to_string(s.port) + " DLCI " +
             std::to_string(s.dlci);
  }
  return "host";
}

// Records are appended in the order the sweep delivers them, which is what later makes the first
// failure in the list the first one that happened. The sweep must be finished before the snapshot
// is indexed, since growing a vector can move its records.
void SnapshotSink::OnCard(const SweepCard& card) { snapshot_.cards.push_back(card); }
void SnapshotSink::OnPort(const SweepPort& port) { snapshot_.ports.push_back(port); }
void SnapshotSink::OnFrameRelay(const SweepFrameRelay& service) {
  snapshot_.services.push_back(service);
}
void SnapshotSink::OnCircuit(const SweepCircuit& circuit) { snapshot_.circuits.push_back(circuit); }
void SnapshotSink::OnFailure(const SweepFailure& failure) { snapshot_.failures.push_back(failure); }

// Uptime is preferred because setting the wall clock does not disturb it. A time later than the
// report's gives 0 rather than a negative age, and without a clock known on both sides there is no
// answer.
std::optional<double> SecondsAgo(const Since& since, const HealthReport& report) {
  if (since.uptime && report.uptime) return std::max(0.0, *report.uptime - *since.uptime);
  if (since.wallClock && report.wallClock) {
    return std::max(0.0, *report.wallClock - *since.wallClock);
  }
  return std::nullopt;
}

HealthReport AssessHealth(const HostSnapshot& now, const HostSnapshot* before,
                          const std::vector<SeenCard>& seenCards) {
  HealthReport report;
  report.uptime = now.uptime;
  report.wallClock = now.wallClock;

  // An earlier sweep that cannot serve as one leaves out the rules that need it.
  std::string noBefore;
  // The null test must come first, as the later ones read through the pointer. The negated
  // comparison also turns away times that cannot be ordered.
  if (before == nullptr) {
    noBefore = "needs two sweeps";
  } else if (!(before->seconds < now.seconds)) {
    noBefore = "needs two sweeps at different times";
  } else if (before->result.GetdwCode() != 0) {
    noBefore = "the earlier sweep could not read the agent";
  }
  // From here on a non-null earlier sweep means that the interval is set and above 0, so the rates
  // further down can divide by it.
  const HostSnapshot* earlier = noBefore.empty() ? before : nullptr;
  if (earlier != nullptr) {
    report.interval = now.seconds - earlier->seconds;
  } else {
    // Each rule that cannot run is listed with the reason, so that a reader does not take its
    // silence for a good result.
    for (const auto& rule : kHealthRules) {
      if (rule.needsTwoSweeps) report.omitted.push_back({rule.name, noBefore});
    }
  }

  Assessment a(now, earlier, report);
  const std::uint32_t failed = now.result.GetdwCode();
  // Without an answer from the agent the other records say nothing about the host, so no further
  // check runs and the card, port and circuit figures stay as the report was created.
  if (failed != 0) {
    Evidence e;
    e.figures.push_back(Fig("code", failed, "code"));
    e.text = "code " + std::to_string(failed) + ": " + CodeMeaning(failed);
    // No uptime is given, only the wall clock: the agent that would tell its uptime was not read.
    a.Add(FindingKind::kAgentUnreachable, {}, {std::nullopt, now.wallClock, true}, std::move(e),
          "the agent cannot be read");
    // This return skips the counting at the end, so the single finding is counted here by hand.
    // The status is unknown, not critical, although the finding is counted as critical.
    report.status = HealthStatus::kUnknown;
    report.critical = 1;
    return report;
  }

  const Index in(now);
  // The earlier sweep's records, indexed once (an empty sweep without one).
  const HostSnapshot none;
  // Lookups in an empty index give null, so the port checks can ask for an earlier service without
  // testing whether there was an earlier sweep.
  const Index was(earlier != nullptr ? *earlier : none);
  report.cards = static_cast<std::uint32_t>(in.cards.size());
  report.ports = static_cast<std::uint32_t>(now.ports.size());
  // Counted by record, not through the index, so a DLCI listed twice counts twice here.
  for (const auto& c : now.circuits) {
    if (c.result.GetdwCode() == 0) report.circuits.Add(c.brief.wStatus);
  }

  // Reads that failed. A port of a protocol type the library has no service for is no failure.
  {
    std::uint32_t count = 0;
    const SweepFailure* first = nullptr;
    for (const auto& f : now.failures) {
      if (f.step == SweepStep::kPortService) continue;
      // A card gone in the middle of the sweep is that card's finding (when it was seen).
      if (f.step == SweepStep::kCard && f.result.GetdwCode() == kStatusNoCard) continue;
      if (first == nullptr) first = &f;
      ++count;
    }
    if (count > 0) {
      Evidence e;
      e.figures.push_back(Fig("failed_reads", count, "reads"));
      const std::uint32_t code = first->result.GetdwCode();
      // The later tests override the earlier ones, so the deepest number that is not 0 sets the
      // level: card 2, port 1, DLCI 0 is named "card 2 port 1".
      Subject where{Subject::Level::kHost, first->card, first->port, first->dlci};
      if (first->card != 0) where.level = Subject::Level::kCard;
      if (first->port != 0) where.level = Subject::Level::kPort;
      if (first->dlci != 0) where.level = Subject::Level::kCircuit;
      e.figures.push_back(Fig("first_code", code, "code"));
      e.text = std::to_string(count) + (count == 1 ? " read" : " reads") +
               " failed; the first: " + SweepStepName(first->step) + " of " + SubjectName(where) +
               ", code " + std::to_string(code) + " (" + CodeMeaning(code) + ")";
      a.Add(FindingKind::kReadPartly, {}, a.SeenNow(), std::move(e),
            "the agent was read only in part");
    }
  }

  // Cards seen before and not listed now.
  {
    // One entry per card, holding its latest known sighting. The earlier sweep fills it first,
    // then the caller's own sightings are merged in, so a gone card can be reported even when
    // there is no usable earlier sweep.
    std::map<std::uint32_t, SeenCard> seen;
    if (earlier != nullptr) {
      for (std::uint32_t card : was.cards) {
        seen[card] = {card, earlier->uptime, earlier->wallClock};
      }
    }
    for (const auto& s : seenCards) {
      // A card not yet in the map gets a fresh entry with card number 0, which the test below
      // takes as new. Wall clocks decide where both sightings have one; uptimes are compared only
      // when the kept sighting has no wall clock, because an uptime starts over with the agent.
      auto& kept = seen[s.card];
      // The later sighting tells more.
      if (kept.card == 0 || (s.wallClock && (!kept.wallClock || *s.wallClock > *kept.wallClock)) ||
          (!kept.wallClock && s.uptime && (!kept.uptime || *s.uptime > *kept.uptime))) {
        kept = s;
      }
    }
    for (const auto& [card, s] : seen) {
      if (in.cards.count(card) != 0) continue;
      Evidence e;
      e.figures.push_back(Fig("cards_listed", static_cast<double>(in.cards.size()), "cards"));
      e.text = "listed before, not in the agent's card list now";
      // The time given is that of the last sighting, not of this sweep: the card went away at some
      // point after it.
      a.Add(FindingKind::kCardGone, CardSubject(card), {s.uptime, s.wallClock, true}, std::move(e),
            "card " + std::to_string(card) + " is gone");
    }
  }

  // Frame relay ports: line and LMI.
  for (const auto& svc : now.services) {
    if (svc.result.GetdwCode() != 0) continue;
    const FrameRelaySummary& s = svc.summary;
    const Subject port = PortSubject(svc.card, svc.port);
    const std::string portText = SubjectName(port);
    if (!LineUp(s.lineState)) {
      Evidence e;
      e.figures.push_back(Fig("line_state", s.lineState, "code"));
      e.text = "line state " + std::to_string(s.lineState) + " (1 is up)";
      a.Add(FindingKind::kLineDown, port, a.SeenNow(), std::move(e),
            "the line of " + portText + " is down");
    }
    // Null without an earlier sweep, and also when the port was not there or its service could not
    // be read then.
    const SweepFrameRelay* prior = was.Service(svc.card, svc.port);
    // Counters that went back (a card reset) give no growth over the interval.
    const bool grew = prior != nullptr && s.enquiriesSent >= prior->summary.enquiriesSent &&
                      s.enquiriesAnswered >= prior->summary.enquiriesAnswered &&
                      s.errors >= prior->summary.errors;
    if (s.lmi != 0) {
      // The totals are the fallback; the interval's growth replaces them only if new enquiries
      // were sent in it. With sent going from 1000 to 1060 and answered from 990 to 1030, 20 of 60
      // are unanswered, a ratio of about 0.33.
      std::uint32_t sent = s.enquiriesSent;
      std::uint32_t answered = s.enquiriesAnswered;
      std::string over = "since the port's counters started";
      if (grew && s.enquiriesSent > prior->summary.enquiriesSent) {
        sent = s.enquiriesSent - prior->summary.enquiriesSent;
        answered = s.enquiriesAnswered - prior->summary.enquiriesAnswered;
        over = "in " + Seconds(*report.interval);
      }
      // Answers can outnumber enquiries within an interval, when the answer to an earlier enquiry
      // falls into it. The comparison keeps the unsigned difference from wrapping: 10 sent and 11
      // answered give 0.
      const std::uint32_t unanswered = answered < sent ? sent - answered : 0;
      const double ratio = sent > 0 ? static_cast<double>(unanswered) / sent : 0;
      if (sent > 0 && ratio > kLmiUnansweredRatio) {
        Evidence e;
        e.figures = {Fig("enquiries_sent", sent, "enquiries"),
                     Fig("enquiries_answered", answered, "enquiries"),
                     Fig("unanswered_ratio", ratio, "ratio")};
        e.threshold = Fig("unanswered_ratio", kLmiUnansweredRatio, "ratio");
        e.text = std::to_string(unanswered) + " of " + std::to_string(sent) +
                 " status enquiries unanswered " + over + " (" + Percent(ratio) + "; threshold " +
                 Percent(kLmiUnansweredRatio) + ")";
        a.Add(FindingKind::kLmiUnanswered, port, a.SeenNow(), std::move(e),
              "the LMI status enquiries of " + portText + " are not answered");
      }
    }
    if (grew) {
      // Cannot wrap, since grew already requires that the error count did not fall. It also
      // implies an earlier sweep, which the interval and SeenBefore below need.
      const std::uint32_t errors = s.errors - prior->summary.errors;
      if (errors >= kLmiErrorGrowth) {
        Evidence e;
        e.figures = {Fig("lmi_errors", errors, "errors"), Fig("interval", *report.interval, "s")};
        e.threshold = Fig("lmi_errors", kLmiErrorGrowth, "errors");
        e.text = std::to_string(errors) + " LMI errors in " + Seconds(*report.interval) + " (" +
                 std::to_string(s.errors) + " in all)";
        a.Add(FindingKind::kLmiErrors, port, a.SeenBefore(), std::move(e),
              "LMI errors are rising on " + portText);
      }
    }
  }

  // Circuits: their states.
  for (const auto& c : now.circuits) {
    if (c.result.GetdwCode() != 0) continue;
    // A status word that maps to no known state gives no finding, just as an active circuit gives
    // none.
    const auto state = CircuitStateOf(c.brief.wStatus);
    if (!state || *state == CircuitState::kActive) continue;
    const Subject subject = CircuitSubject(c.card, c.port, c.brief.wDlciNum);
    Since since = a.SeenNow();
    if (StatRead(c)) {
      // The agent keeps the uptime of the last change, in hundredths of a second.
      since = {c.stat.GetfrCircuitLastTimeChange() / 100.0, std::nullopt, false};
    }
    Evidence e;
    e.figures.push_back(Fig("status", c.brief.wStatus, "code"));
    e.text = std::string("status ") + CircuitStateName(*state) + " (word " +
             std::to_string(c.brief.wStatus) + ")";
    const bool inactive = *state == CircuitState::kInactive;
    a.Add(inactive ? FindingKind::kCircuitInactive : FindingKind::kCircuitInvalid, subject, since,
          std::move(e), CircuitText(subject) + (inactive ? " is inactive" : " is invalid"));
  }

  if (earlier != nullptr) {
    const double dt = *report.interval;
    // Circuits listed before and not now, on a port whose listing was read whole now; a gone
    // card is that card's finding.
    for (const auto& [key, c] : was.circuits) {
      const auto [card, port, dlci] = key;
      if (in.Circuit(key) != nullptr || in.cards.count(card) == 0) continue;
      // A failed listing would make each of the port's circuits look vanished, so a port without a
      // readable service is passed over.
      if (in.Service(card, port) == nullptr) continue;
      const Subject subject = CircuitSubject(card, port, dlci);
      Evidence e;
      e.figures.push_back(Fig("interval", dt, "s"));
      e.text = "listed " + Seconds(dt) + " ago, not in the port's listing now";
      a.Add(FindingKind::kCircuitVanished, subject, a.SeenNow(), std::move(e),
            CircuitText(subject) + " vanished");
    }
    // Rates over the interval.
    for (const auto& [key, c] : in.circuits) {
      const SweepCircuit* b = was.Circuit(key);
      // A circuit new since the earlier sweep has no reading to compare with, and one unread set
      // of counters on either side rules out a growth.
      if (b == nullptr || !StatRead(*c) || !StatRead(*b)) continue;
      const auto [card, port, dlci] = key;
      const Subject subject = CircuitSubject(card, port, dlci);
      const std::string reason =
          RestartReason(*b, *c, was.Port(card, port), in.Port(card, port), dt);
      if (!reason.empty()) {
        // A restart is recorded apart from the findings and does not affect the status. The
        // circuit is then left out, as growth measured across a restart would yield false rates.
        report.restarts.push_back({subject, reason});
        continue;
      }
      const FRBS_STATS& s0 = b->stat.GetStats();
      const FRBS_STATS& s1 = c->stat.GetStats();
      // Takes the counter as a pointer to member, so every check below measures growth between the
      // same two readings in the same way.
      const auto growth = [&](std::int32_t FRBS_STATS::*field) {
        return CounterGrowth(CounterWord(s0.*field), CounterWord(s1.*field));
      };

      const std::uint32_t changes = growth(&FRBS_STATS::dlci_up) + growth(&FRBS_STATS::dlci_down);
      // Over an interval longer than the window, the changes a window would hold on average.
      const double inWindow = dt > kFlapWindowSeconds ? changes * kFlapWindowSeconds / dt : changes;
      if (inWindow >= kFlapChanges) {
        Evidence e;
        e.figures = {Fig("changes", changes, "changes"), Fig("interval", dt, "s"),
                     Fig("ups", CounterWord(s1.dlci_up), "changes"),
                     Fig("downs", CounterWord(s1.dlci_down), "changes")};
        e.threshold = Fig("changes", kFlapChanges, "changes");
        e.text = std::to_string(changes) + " changes of state in " + Seconds(dt) + " (threshold " +
                 std::to_string(kFlapChanges) + " within " + Seconds(kFlapWindowSeconds) + ")";
        a.Add(FindingKind::kCircuitFlapping, subject, a.SeenBefore(), std::move(e),
              CircuitText(subject) + " is flapping");
      }

      const std::uint32_t frames = growth(&FRBS_STATS::frame_recv);
      // Both ratios are per received frame, so with none received there is nothing to divide by
      // and no verdict.
      if (frames > 0) {
        const double becn = static_cast<double>(growth(&FRBS_STATS::becn)) / frames;
        const double fecn = static_cast<double>(growth(&FRBS_STATS::fecn)) / frames;
        if (std::max(becn, fecn) > kCongestionRatio) {
          // The larger ratio names the finding, and BECN wins a tie. With 1000 frames, 250 BECN
          // and 100 FECN, the ratios are 0.25 and 0.1 and the text speaks of BECN on 25%.
          const bool backward = becn >= fecn;
          Evidence e;
          e.figures = {Fig("received_frames", frames, "frames"),
                       Fig("becn_per_received_frame", becn, "ratio"),
                       Fig("fecn_per_received_frame", fecn, "ratio")};
          e.threshold = Fig(backward ? "becn_per_received_frame" : "fecn_per_received_frame",
                            kCongestionRatio, "ratio");
          e.text = std::string(backward ? "BECN" : "FECN") + " on " +
                   Percent(backward ? becn : fecn) + " of " + std::to_string(frames) +
                   " frames received in " + Seconds(dt) + " (threshold " +
                   Percent(kCongestionRatio) + ")";
          a.Add(FindingKind::kCongestion, subject, a.SeenBefore(), std::move(e),
                CircuitText(subject) + " is congested");
        }
      }

      const double cir = s1.frCircuitThroughput * kThroughputBitsPerUnit;
      // Without a committed rate there is nothing to exceed, and a limit of 0 would report any
      // traffic at all.
      if (cir > 0) {
        // Bytes become bits per second: 960000 bytes in 60 s are 128000 bit/s. The busier
        // direction alone is compared, not the sum of both.
        const double out = 8.0 * growth(&FRBS_STATS::Bytes_sent) / dt;
        const double inRate = 8.0 * growth(&FRBS_STATS::Bytes_recv) / dt;
        const double rate = std::max(out, inRate);
        if (rate > cir * kAboveCirRatio) {
          Evidence e;
          e.figures = {Fig("sent_bits_per_second", out, "bit/s"),
                       Fig("received_bits_per_second", inRate, "bit/s"),
                       Fig("cir_bits_per_second", cir, "bit/s")};
          // The threshold includes the allowed ratio above the CIR, while the text quotes the CIR
          // itself.
          e.threshold = Fig("cir_bits_per_second", cir * kAboveCirRatio, "bit/s");
          e.text = BitRate(rate) + (out >= inRate ? " sent" : " received") + " over " +
                   Seconds(dt) + " against a CIR of " + BitRate(cir);
          a.Add(FindingKind::kAboveCir, subject, a.SeenBefore(), std::move(e),
                CircuitText(subject) + " carries traffic above its committed rate");
        }
      }
    }
  }

  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding& x, const Finding& y) {
                     // Puts critical first, which relies on kCritical ranking above kWarning in
                     // the enumeration.
                     if (x.severity != y.severity) return x.severity > y.severity;
                     // False sorts before true, so host findings lead within a severity; the rest
                     // follow by card, port and DLCI. Findings equal in all keys keep the order in
                     // which the checks added them.
                     const auto kx = std::tuple(x.subject.level != Subject::Level::kHost,
                                                x.subject.card, x.subject.port, x.subject.dlci);
                     const auto ky = std::tuple(y.subject.level != Subject::Level::kHost,
                                                y.subject.card, y.subject.port, y.subject.dlci);
                     if (kx != ky) return kx < ky;
                     return RuleIndex(x.kind) < RuleIndex(y.kind);
                   });
  for (const auto& f : report.findings) {
    (f.severity == Severity::kCritical ? report.critical : report.warning) += 1;
  }
  // One critical finding outweighs any number of warnings. Omitted rules and restarts do not enter
  // into it, so an OK covers only the rules that ran.
  report.status = report.critical > 0  ? HealthStatus::kCritical
                  : report.warning > 0 ? HealthStatus::kWarning
                                       : HealthStatus::kOk;
  return report;
}

}  // namespace zxmgm
