/*
 * Turns the commands' documents into JSON values. The ToJson overloads are the entry points and
 * build on shared helpers for ports, circuits, errors and traces, so a change to a helper's keys
 * shows in several commands at once. Json keeps insertion order, so the order of the statements is
 * the order of the printed keys. A failure recorded in a document does not stop the conversion: it
 * becomes an error, statistics_error or failures member beside whatever was read.
 */
#include "json.h"

#include <zxmgm/vocabulary.h>
#include <zxmgm/zxcomm_protocol.h>

#include "codes.h"

namespace zxcli {
namespace {

// Writes initialised as true without testing it, so the caller must have ruled out an
// uninitialised port first, as PortNodeJson does.
Json PortRecordJson(const CzxMgmPortInfo& info, std::uint32_t port) {
  Json node{{"port", port}, {"initialised", true}};
  node["protocol"] = info.GetdwProtocol();
  node["protocol_name"] = ProtocolName(info.GetdwProtocol());
  // Type 200 is also what a summary not taken over leaves; the card's port list (the ports
  // command) shows the real type then, so say which it is.
  if (info.GetdwProtocol() == zxcomm::kProtocolDefault) {
    node["summary_delivered"] = info.GetdwInfo1() != 0;
  }
  return node;
}

Json PortNodeJson(const PortNode& p) {
  const auto& r = p.record;
  if (!p.initialised()) {
    // Two results can explain an uninitialised port. When the record's own result is good, the
    // reason lies in serviceResult; otherwise the record's result already carries the code.
    const std::uint32_t code =
        r.result.GetBool() ? r.serviceResult.GetdwCode() : r.result.GetdwCode();
    return Json{{"port", r.port},
                {"initialised", false},
                {"protocol", r.info.dwProtocol},
                {"error", ErrorJson(code)}};
  }
  Json node = PortRecordJson(r.info, r.port);
  // The circuits key appears only for a port with a service. An empty array therefore means a
  // service without readable circuits, and a missing key means no service.
  if (p.service) {
    Json circuits = Json::array();
    for (const auto& c : p.circuits) {
      // A circuit whose read failed has no brief worth printing and is left out: three circuits
      // with one failed read give two entries.
      if (!c.result.GetBool()) continue;
      Json entry = CircuitBriefJson(c.brief);
      // Kept for the callers of the tree's JSON: every circuit of a sweep is one the agent
      // lists, found by this walk.
      entry["listed"] = true;
      entry["discovered"] = true;
      circuits.push_back(std::move(entry));
    }
    node["circuits"] = std::move(circuits);
  }
  // An initialised port can still carry a read failure. The error is added to the node, and the
  // fields and circuits collected so far stay in it.
  if (const std::uint32_t code = p.readFailure(); code != 0) node["error"] = ErrorJson(code);
  return node;
}

Json CardNodeJson(const CardNode& card) {
  Json ports = Json::array();
  for (const PortNode& p : card.ports) ports.push_back(PortNodeJson(p));
  Json node{{"card", card.record.card}, {"ports", std::move(ports)}};
  // The ports array is written even when the card's own read failed, so a reader can loop over it
  // without checking for error first.
  if (!card.record.result.GetBool()) node["error"] = ErrorJson(card.record.result.GetdwCode());
  return node;
}

// An unknown uptime becomes null rather than 0, which would read as a host that has just started.
Json Uptime(const std::optional<double>& uptime) { return uptime ? Json(*uptime) : Json(nullptr); }

// The three keys are present even when nothing changed, each then with an empty array. Added and
// removed circuits are given by card, port and dlci; a type change belongs to a port and carries
// the type before and after.
Json ChangesJson(const Changes& c) {
  const auto places = [](const std::vector<CircuitPlace>& list) {
    Json out = Json::array();
    for (const auto& x : list) out.push_back(Json{{"card", x.card}, {"port", x.port}, {"dlci", x.dlci}});
    return out;
  };
  Json types = Json::array();
  for (const auto& t : c.typeChanged) {
    types.push_back(Json{{"card", t.card}, {"port", t.port}, {"before", t.before}, {"after", t.after}});
  }
  return Json{{"added", places(c.added)}, {"removed", places(c.removed)}, {"type_changed", types}};
}

}  // namespace

Json ErrorJson(std::uint32_t code) { return Json{{"code", code}, {"meaning", Meaning(code)}}; }

// Unlike ErrorJson, this takes the meaning from the code together with the step that failed, so
// the same code may read differently from one step to another.
Json LostJson(const std::vector<Lost>& lost) {
  Json out = Json::array();
  for (const Lost& l : lost) {
    out.push_back(Json{{"where", l.where},
                       {"step", zxmgm::SweepStepName(l.step)},
                       {"code", l.code},
                       {"meaning", ReadMeaning(l.code, l.step)}});
  }
  return out;
}

// Shared by the tree, the frame relay view and the single circuit. Callers may add keys to the
// returned object, as the first two do with listed and discovered.
Json CircuitBriefJson(const CzxMgmDLCIBriefInfo& brief) {
  return Json{{"dlci", brief.GetwDlciNum()},
              {"port_ref", brief.GetwPortRefNum()},
              {"status", brief.GetwStatus()},
              {"status_name", zxmgm::CircuitStateName(brief.GetwStatus())}};
}

// Counters pass through CounterWord; the identifiers, the two times and the burst and throughput
// values go out as the record holds them. A field added here has to be put in the right group.
Json CircuitStatsJson(const CzxMgmDLCIStat& s) {
  using zxmgm::CounterWord;
  return Json{{"unit", s.Getunit()},
              {"port_ref", s.Getport_ref()},
              {"dlci", s.Getdlci()},
              {"frame_sent", CounterWord(s.Getframe_sent())},
              {"frame_recv", CounterWord(s.Getframe_recv())},
              {"Bytes_sent", CounterWord(s.GetBytes_sent())},
              {"Bytes_recv", CounterWord(s.GetBytes_recv())},
              {"dlci_up", CounterWord(s.Getdlci_up())},
              {"dlci_down", CounterWord(s.Getdlci_down())},
              {"becn", CounterWord(s.Getbecn())},
              {"fecn", CounterWord(s.Getfecn())},
              {"frCircuitCreationTime", s.GetfrCircuitCreationTime()},
              {"frCircuitLastTimeChange", s.GetfrCircuitLastTimeChange()},
              {"rx_window_overflow", CounterWord(s.Getrx_window_overflow())},
              {"segm_flush", CounterWord(s.Getsegm_flush())},
              {"frCircuitCommittedBurst", s.GetfrCircuitCommittedBurst()},
              {"frCircuitExcessBurst", s.GetfrCircuitExcessBurst()},
              {"frCircuitThroughput", s.GetfrCircuitThroughput()},
              {"txnegxid", CounterWord(s.Gettxnegxid())},
              {"rxnegxid", CounterWord(s.Getrxnegxid())}};
}

Json ToJson(const TreeDoc& doc) {
  Json cards = Json::array();
  for (const CardNode& c : doc.tree.cards) cards.push_back(CardNodeJson(c));
  Json out{{"host", doc.host}, {"cards", std::move(cards)}};
  // The failures key is left out when nothing was lost, so its presence alone tells that the tree
  // is incomplete.
  if (!doc.tree.lost.empty()) out["failures"] = LostJson(doc.tree.lost);
  return out;
}

Json ToJson(const SummaryDoc& doc) {
  // Used for the port rows and for the totals, which keeps their count keys alike.
  const auto counts = [](const zxmgm::CircuitCounts& n) {
    return Json{{"circuits", n.total()},
                {"active", n.active},
                {"inactive", n.inactive},
                {"invalid", n.invalid},
                {"other", n.other}};
  };
  Json ports = Json::array();
  for (const SummaryRow& r : doc.ports) {
    Json row{{"card", r.card}, {"port", r.port}};
    // The key stays in each row, as null when the protocol is not known.
    row["protocol"] = r.protocol ? Json(*r.protocol) : Json(nullptr);
    row["initialised"] = r.initialised;
    if (r.error != 0) row["error"] = ErrorJson(r.error);
    // update merges the counts into the row itself instead of nesting them. A row without counts
    // lacks these keys, so it cannot be mistaken for a port with zero circuits.
    if (r.counts) row.update(counts(*r.counts));
    ports.push_back(std::move(row));
  }
  Json totals{{"ports", doc.portCount}, {"frame_relay_ports", doc.frameRelayPorts}};
  totals.update(counts(doc.totals));
  Json out{{"host", doc.host}, {"ports", std::move(ports)}, {"totals", std::move(totals)}};
  if (!doc.lost.empty()) out["failures"] = LostJson(doc.lost);
  return out;
}

Json ToJson(const CardsDoc& doc) {
  Json cards = Json::array();
  for (const auto& info : doc.cards) {
    // The info3 word is given twice, raw and decoded as the firmware version, so a script can use
    // either.
    cards.push_back(Json{{"card", info.GetdwCardNum()},
                         {"ports", info.GetdwPortCount()},
                         {"info1", info.GetdwInfo1()},
                         {"info3", info.GetdwInfo3()},
                         {"firmware", zxmgm::FirmwareVersion(info.GetdwInfo3())}});
  }
  return Json{{"cards", std::move(cards)}};
}

Json ToJson(const PortsDoc& doc) {
  Json ports = Json::array();
  for (const auto& info : doc.ports) {
    ports.push_back(Json{{"port", info.GetdwPortNum()},
                         {"protocol", info.GetdwProtocol()},
                         {"protocol_name", ProtocolName(info.GetdwProtocol())},
                         {"info1", info.GetdwInfo1()},
                         {"info3", info.GetdwInfo3()},
                         {"info4", info.GetdwInfo4()}});
  }
  return Json{{"card", doc.card}, {"ports", std::move(ports)}};
}

Json ToJson(const PortDoc& doc) {
  Json out{{"card", doc.card}, {"port", doc.port}};
  if (doc.summary) {
    const CzxMgmPortInfo& info = *doc.summary;
    out["summary"] = Json{
        {"port", info.GetdwPortNum()},      {"info1", info.GetdwInfo1()},
        {"protocol", info.GetdwProtocol()}, {"protocol_name", ProtocolName(info.GetdwProtocol())},
        {"info3", info.GetdwInfo3()},       {"info4", info.GetdwInfo4()},
        {"info5", info.GetdwInfo5()}};
  } else {
    // An explicit null keeps the summary key in place when there is no summary; statistics and
    // dialer are written either way.
    out["summary"] = nullptr;
  }
  // Word 8 is never delivered, so it is not shown.
  Json stats = Json::object();
  // Keys and word positions both come from the kPortStatWords table, so adding an entry there adds
  // a key here.
  for (const auto& w : zxmgm::kPortStatWords) stats[w.jsonKey] = zxmgm::PortStatValue(doc.stat, w.word);
  out["statistics"] = std::move(stats);
  out["dialer"] = Json{{"info0", doc.dialer.GetdwInfo0()}, {"info1", doc.dialer.GetdwInfo1()}};
  return out;
}

Json ToJson(const FrameRelayDoc& doc) {
  const zxmgm::FrameRelaySummary& f = doc.summary;
  // Both lookups can give a null pointer for a number they do not know. The name is then null in
  // the JSON, while the raw lmi and role numbers are still printed.
  const zxmgm::LmiType* lmi = zxmgm::LmiTypeOf(f.lmi);
  const char* role = zxmgm::RoleName(f.role);
  // The circuits value in here is the count from the summary record. The circuits key at the top
  // level is the array built below, which skips failed reads and so may hold fewer entries.
  Json summary{{"circuits", f.circuitCount},
               {"lmi", f.lmi},
               {"role", f.role},
               {"poll_seconds", f.pollSeconds},
               {"full_enquiry_every", f.fullEnquiryEvery},
               {"max_circuits", f.maxCircuits},
               {"error_threshold", f.errorThreshold},
               {"monitored_events", f.monitoredEvents},
               {"line_state", f.lineState},
               {"enquiries_sent", f.enquiriesSent},
               {"enquiries_answered", f.enquiriesAnswered},
               {"full_enquiries", f.fullEnquiries},
               {"errors", f.errors},
               {"active", f.active},
               {"inactive", f.inactive},
               {"total", f.total},
               {"lmi_name", lmi != nullptr ? Json(lmi->key) : Json(nullptr)},
               {"role_name", role != nullptr ? Json(role) : Json(nullptr)},
               {"line_state_name", zxmgm::LineStateName(f.lineState)}};
  Json circuits = Json::array();
  for (const auto& c : doc.circuits) {
    if (!c.result.GetBool()) continue;
    Json entry = CircuitBriefJson(c.brief);
    entry["listed"] = true;
    entry["discovered"] = true;
    if (c.hasStat) entry["statistics"] = CircuitStatsJson(c.stat);
    // Tested apart from hasStat, because a failed statistics read does not remove the circuit: its
    // brief status is still listed, with the reason in statistics_error.
    if (!c.statResult.GetBool()) {
      const std::uint32_t code = c.statResult.GetdwCode();
      entry["statistics_error"] =
          Json{{"code", code}, {"meaning", ReadMeaning(code, zxmgm::SweepStep::kCircuitStat)}};
    }
    circuits.push_back(std::move(entry));
  }
  Json out{{"card", doc.card},
           {"port", doc.port},
           {"host_uptime", Uptime(doc.uptime)},
           {"summary", std::move(summary)},
           {"circuits", std::move(circuits)}};
  if (!doc.lost.empty()) out["failures"] = LostJson(doc.lost);
  return out;
}

Json ToJson(const DlciDoc& doc) {
  return Json{{"card", doc.card},
              {"port", doc.port},
              {"dlci", doc.dlci},
              {"host_uptime", Uptime(doc.uptime)},
              {"status", CircuitBriefJson(doc.brief)},
              {"statistics", CircuitStatsJson(doc.stat)}};
}

Json ToJson(const TraceCountDoc& doc) { return Json{{"count", doc.count}}; }

namespace {
// The name is a parameter because the callers hold it differently: the list converts it from the
// record's UTF-16, while a change already has it as a plain string. The seven parameters are
// written in order, zeros included, so a position in the array identifies the parameter.
Json TraceJson(const CzxMgmTraceRecord& record, const std::string& name) {
  Json params = Json::array();
  for (std::uint32_t p : {record.dwParam1, record.dwParam2, record.dwParam3, record.dwParam4,
                          record.dwParam5, record.dwParam6, record.dwParam7}) {
    params.push_back(p);
  }
  return Json{
      {"card", record.dwCardNum}, {"port", record.dwPortNum}, {"name", name}, {"params", params}};
}
}  // namespace

Json ToJson(const TraceListDoc& doc) {
  Json traces = Json::array();
  for (const auto& spec : doc.traces) {
    traces.push_back(TraceJson(spec, zxmgm::Utf16ToUtf8(spec.GetstrName())));
  }
  return Json{{"traces", std::move(traces)}};
}

Json ToJson(const TraceChangeDoc& doc) {
  return Json{{"action", doc.add ? "add" : "remove"},
              {"target", doc.frameRelay ? "frame relay" : "port"},
              {"trace", TraceJson(doc.trace, doc.name)}};
}

Json ToJson(const UpdateDoc& doc) {
  // With a port set, the result describes that one port; otherwise it is the whole tree document
  // with two keys added. Scripts can tell the two shapes apart by updated, which is "port" or
  // "all".
  if (doc.port) {
    const auto& cards = doc.tree.tree.cards;
    Json port = nullptr;
    // The refreshed port is expected as the first port of the first card. If the tree holds no
    // card, or that card no port, the value stays null.
    if (!cards.empty() && !cards.front().ports.empty()) port = PortNodeJson(cards.front().ports.front());
    return Json{{"updated", "port"},
                {"card", (*doc.port)[0]},
                {"port", std::move(port)},
                {"changes", ChangesJson(doc.changes)}};
  }
  Json out = ToJson(doc.tree);
  out["updated"] = "all";
  out["changes"] = ChangesJson(doc.changes);
  return out;
}

// The double braces make an object with one key, so resetting card 2 gives {"reset":2}.
Json ToJson(const ResetCardDoc& doc) { return Json{{"reset", doc.card}}; }

}  // namespace zxcli
