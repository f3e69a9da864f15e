#include "queries.h"

#include <algorithm>

#include <fmt/format.h>
#include <zxmgm/codes.h>
#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm_protocol.h>
#include <zxmgm/zxmgm.h>

#include "codes.h"
#include "text.h"

namespace zxcli {
namespace {

Json PortJson(const CzxMgmPortInfo& info, std::uint32_t port) {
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

// The tree's document, built from one sweep as its records come: cards, their ports, each
// frame relay port's circuits (with their statistics when asked), and every node that could
// not be read marked with its failure where it happened.
class TreeSink final : public zxmgm::SweepSink {
 public:
  explicit TreeSink(bool statistics) : statistics_(statistics) {}

  void OnCard(const zxmgm::SweepCard& card) override { CardNode(card.card); }
  void OnPort(const zxmgm::SweepPort& port) override {
    PortNode(port.card, port.port) = PortJson(port.info, port.port);
  }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override {
    Json& node = PortNode(service.card, service.port);
    node["circuits"] = Json::array();
    summaries_.push_back(service.summary);
  }
  void OnCircuit(const zxmgm::SweepCircuit& circuit) override {
    if (!circuit.result.GetBool()) return;
    Json entry = CircuitBriefJson(circuit.brief);
    // Kept for the callers of the tree's JSON: every circuit of a sweep is one the agent lists,
    // found by this walk.
    entry["listed"] = true;
    entry["discovered"] = true;
    if (statistics_ && circuit.hasStat) entry["statistics"] = CircuitStatsJson(circuit.stat);
    if (statistics_ && !circuit.statResult.GetBool()) {
      entry["statistics_error"] = ErrorJson(circuit.statResult.GetdwCode());
    }
    Json& circuits = PortNode(circuit.card, circuit.port)["circuits"];
    circuits.push_back(std::move(entry));
  }
  void OnFailure(const zxmgm::SweepFailure& f) override {
    const std::uint32_t code = f.result.GetdwCode();
    std::string where;
    switch (f.step) {
      case zxmgm::SweepStep::kOpen:
      case zxmgm::SweepStep::kCardList:
        return;  // the whole sweep failed: its result says so
      case zxmgm::SweepStep::kCard:
        CardNode(f.card)["error"] = ErrorJson(code);
        where = Where(f.card);
        break;
      case zxmgm::SweepStep::kPortInfo:
      case zxmgm::SweepStep::kPortService: {
        Json& node = PortNode(f.card, f.port);
        Json failed{{"port", f.port}, {"initialised", false}};
        if (node.contains("protocol")) failed["protocol"] = node["protocol"];
        failed["error"] = ErrorJson(code);
        node = failed;
        where = Where(f.card, f.port);
        break;
      }
      case zxmgm::SweepStep::kPortStat:
      case zxmgm::SweepStep::kDialer:
      case zxmgm::SweepStep::kFrameRelay:
        PortNode(f.card, f.port)["error"] = ErrorJson(code);
        where = Where(f.card, f.port);
        break;
      case zxmgm::SweepStep::kCircuit:
      case zxmgm::SweepStep::kCircuitStat:
        where = Where(f.card, f.port, f.dlci);
        break;
    }
    // A port of a type the library has no service for is what the tree shows, not a fault.
    if (f.step == zxmgm::SweepStep::kPortService) return;
    failures_.push_back(Json{{"where", where},
                             {"step", zxmgm::SweepStepName(f.step)},
                             {"code", code},
                             {"meaning", Meaning(code)}});
  }

  Json cards = Json::array();
  const Json& failures() const { return failures_; }
  // The frame relay services' summaries, decoded by the sweep, in the order they came.
  const std::vector<zxmgm::FrameRelaySummary>& summaries() const { return summaries_; }

 private:
  Json& CardNode(std::uint32_t card) {
    if (cards.empty() || cards.back()["card"] != card) {
      cards.push_back(Json{{"card", card}, {"ports", Json::array()}});
    }
    return cards.back();
  }
  Json& PortNode(std::uint32_t card, std::uint32_t port) {
    Json& ports = CardNode(card)["ports"];
    if (ports.empty() || ports.back()["port"] != port) ports.push_back(Json{{"port", port}});
    return ports.back();
  }

  bool statistics_;
  Json failures_ = Json::array();
  std::vector<zxmgm::FrameRelaySummary> summaries_;
};

Json TraceJson(const CzxMgmTraceRecord& record, const std::string& name) {
  Json params = Json::array();
  for (std::uint32_t p : {record.dwParam1, record.dwParam2, record.dwParam3, record.dwParam4,
                          record.dwParam5, record.dwParam6, record.dwParam7}) {
    params.push_back(p);
  }
  return Json{
      {"card", record.dwCardNum}, {"port", record.dwPortNum}, {"name", name}, {"params", params}};
}

template <class Spec>
Spec MakeSpec(const TraceRequest& request) {
  Spec spec;
  spec.SetstrName(Utf8To16(request.name).c_str());
  std::uint32_t* params[] = {&spec.dwParam1, &spec.dwParam2, &spec.dwParam3, &spec.dwParam4,
                             &spec.dwParam5, &spec.dwParam6, &spec.dwParam7};
  for (std::size_t i = 0; i < request.params.size() && i < std::size(params); ++i) {
    *params[i] = request.params[i];
  }
  return spec;
}

Json TraceChange(Session& session, const TraceRequest& request, bool add) {
  const std::string where =
      Where(request.card, request.port) + (add ? ": trace add" : ": trace remove");
  Json doc{{"action", add ? "add" : "remove"},
           {"target", request.frameRelay ? "frame relay" : "port"}};
  if (request.frameRelay) {
    CzxMgmFrameRelay& frameRelay = session.FrameRelay(request.card, request.port);
    auto spec = MakeSpec<CzxMgmTrSpecFrameR>(request);
    Check(add ? frameRelay.AddTrace(spec) : frameRelay.RemoveTrace(spec), where);
    doc["trace"] = TraceJson(spec, Utf16To8(spec.GetstrName()));
  } else {
    CzxMgmPort& port = session.Port(request.card, request.port);
    auto spec = MakeSpec<CzxMgmTrSpecPort>(request);
    Check(add ? port.AddTrace(spec) : port.RemoveTrace(spec), where);
    doc["trace"] = TraceJson(spec, Utf16To8(spec.GetstrName()));
  }
  return doc;
}

}  // namespace

std::string ProtocolName(std::uint32_t protocol) {
  return protocol == zxcomm::kProtocolFrameRelay ? "frame relay"
                                                 : "type " + std::to_string(protocol);
}

std::string CircuitStatusName(std::uint16_t status) {
  switch (status) {
    case zxcomm::circuit_record::kInvalid:
      return "invalid";
    case zxcomm::circuit_record::kActive:
      return "active";
    case zxcomm::circuit_record::kInactive:
      return "inactive";
    default:
      return "status " + std::to_string(status);
  }
}

Json CircuitBriefJson(const CzxMgmDLCIBriefInfo& brief) {
  return Json{{"dlci", brief.GetwDlciNum()},
              {"port_ref", brief.GetwPortRefNum()},
              {"status", brief.GetwStatus()},
              {"status_name", CircuitStatusName(brief.GetwStatus())}};
}

Json UptimeJson(Session& session) {
  const std::optional<double> uptime = session.HostUptime();
  return uptime ? Json(*uptime) : Json(nullptr);
}

Json ErrorJson(std::uint32_t code) { return Json{{"code", code}, {"meaning", Meaning(code)}}; }

Json TreeDoc(Session& session) {
  TreeSink sink(false);
  zxmgm::SweepOptions options;
  options.portStats = false;
  options.circuitStats = false;
  Check(zxmgm::Sweep(sink, options), "discovery");
  Json doc{{"host", session.label()}, {"cards", std::move(sink.cards)}};
  if (!sink.failures().empty()) doc["failures"] = sink.failures();
  return doc;
}

Json SummaryDoc(Session& session) {
  const Json tree = TreeDoc(session);
  Json ports = Json::array();
  Json totals{{"ports", 0},    {"frame_relay_ports", 0}, {"circuits", 0}, {"active", 0},
              {"inactive", 0}, {"invalid", 0},           {"other", 0}};
  const auto add = [](Json& into, const char* key, int n) { into[key] = into[key].get<int>() + n; };
  for (const auto& card : tree["cards"]) {
    for (const auto& port : card["ports"]) {
      add(totals, "ports", 1);
      Json row{{"card", card["card"]}, {"port", port["port"]}};
      row["protocol"] = port.contains("protocol") ? port["protocol"] : Json(nullptr);
      row["initialised"] = port["initialised"];
      if (port.contains("error")) row["error"] = port["error"];
      if (port.contains("circuits")) {
        add(totals, "frame_relay_ports", 1);
        Json counts{{"circuits", 0}, {"active", 0}, {"inactive", 0}, {"invalid", 0}, {"other", 0}};
        for (const auto& c : port["circuits"]) {
          const std::string name = c["status_name"].get<std::string>();
          const char* key =
              name == "active" || name == "inactive" || name == "invalid" ? name.c_str() : "other";
          add(counts, "circuits", 1);
          add(counts, key, 1);
          add(totals, "circuits", 1);
          add(totals, key, 1);
        }
        row.update(counts);
      }
      ports.push_back(row);
    }
  }
  Json doc{{"host", tree["host"]}, {"ports", ports}, {"totals", totals}};
  if (tree.contains("failures")) doc["failures"] = tree["failures"];
  return doc;
}

Json CardsDoc(Session& session) {
  CList<CzxMgmCardInfo, CzxMgmCardInfo&> list;
  Check(session.RawServer().GetCardInfoList(list), "card list");
  Json cards = Json::array();
  for (const auto& info : list) {
    cards.push_back(Json{{"card", info.GetdwCardNum()},
                         {"ports", info.GetdwPortCount()},
                         {"info1", info.GetdwInfo1()},
                         {"info3", info.GetdwInfo3()}});
  }
  return Json{{"cards", cards}};
}

Json PortsDoc(Session& session, std::uint32_t card) {
  CList<CzxMgmPortInfo, CzxMgmPortInfo&> list;
  Check(session.Card(card).GetPortInfoList(list), Where(card));
  Json ports = Json::array();
  for (const auto& info : list) {
    ports.push_back(Json{{"port", info.GetdwPortNum()},
                         {"protocol", info.GetdwProtocol()},
                         {"protocol_name", ProtocolName(info.GetdwProtocol())},
                         {"info1", info.GetdwInfo1()},
                         {"info3", info.GetdwInfo3()},
                         {"info4", info.GetdwInfo4()}});
  }
  return Json{{"card", card}, {"ports", ports}};
}

Json PortDoc(Session& session, std::uint32_t card, std::uint32_t portNum) {
  CzxMgmPort& port = session.Port(card, portNum);
  const std::string where = Where(card, portNum);
  Json doc{{"card", card}, {"port", portNum}};

  // The summary can be read without being delivered: the agent's word 1 is never zero then.
  CzxMgmPortInfo info;
  Check(port.GetInfo(info), where);
  if (info.GetdwInfo1() != 0) {
    doc["summary"] = Json{
        {"port", info.GetdwPortNum()},      {"info1", info.GetdwInfo1()},
        {"protocol", info.GetdwProtocol()}, {"protocol_name", ProtocolName(info.GetdwProtocol())},
        {"info3", info.GetdwInfo3()},       {"info4", info.GetdwInfo4()},
        {"info5", info.GetdwInfo5()}};
  } else {
    doc["summary"] = nullptr;
  }

  // Word 8 is never delivered, so it is not shown.
  CzxMgmPortStat stat;
  Check(port.GetStat(stat), where);
  doc["statistics"] = Json{{"frames_out", stat.dwStat0},
                           {"frames_in", stat.dwStat1},
                           {"bytes_out", stat.dwStat2},
                           {"bytes_in", stat.dwStat3},
                           {"crc_errors", stat.dwStat4},
                           {"aborts", stat.dwStat5},
                           {"overruns", stat.dwStat6},
                           {"underruns", stat.dwStat7},
                           {"carrier_transitions", stat.dwStat9},
                           {"counter_seconds", stat.dwStat10}};

  CzxMgmDialer* dialer = nullptr;
  Check(port.GetDialer(&dialer), where);
  CzxMgmDialerInfo dialerInfo;
  Check(dialer->GetInfo(dialerInfo), where + " dialer");
  doc["dialer"] = Json{{"info0", dialerInfo.GetdwInfo0()}, {"info1", dialerInfo.GetdwInfo1()}};
  return doc;
}

Json FrameRelayDoc(Session& session, std::uint32_t card, std::uint32_t port) {
  const std::string where = Where(card, port);
  TreeSink sink(true);
  zxmgm::SweepOptions options;
  options.card = card;
  options.port = port;
  options.portStats = false;
  Check(zxmgm::Sweep(sink, options), where);
  // The first failure of the card or the port is the command's; a circuit's is its row's.
  for (const auto& f : sink.failures()) {
    if (f["step"] != "circuit_stat")
      throw Failure(f["where"].get<std::string>(), f["code"].get<std::uint32_t>());
  }
  const Json& portNode = sink.cards.at(0)["ports"].at(0);
  if (!portNode.contains("circuits")) {
    throw Refusal(where, fmt::format("not a frame relay port (protocol type {})",
                                     portNode.value("protocol", 0u)));
  }
  const zxmgm::FrameRelaySummary& f = sink.summaries().at(0);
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
               {"total", f.total}};
  Json doc{{"card", card},
           {"port", port},
           {"host_uptime", UptimeJson(session)},
           {"summary", summary},
           {"circuits", portNode["circuits"]}};
  // Circuits without their counters are shown, and fail the command as a tree's lost nodes do.
  if (!sink.failures().empty()) doc["failures"] = sink.failures();
  return doc;
}

// The agent's counters run modulo 2^32: a count past 2^31 is not negative.
std::uint32_t Counter(std::int32_t value) { return static_cast<std::uint32_t>(value); }

Json CircuitStatsJson(const CzxMgmDLCIStat& s) {
  return Json{{"unit", s.Getunit()},
              {"port_ref", s.Getport_ref()},
              {"dlci", s.Getdlci()},
              {"frame_sent", Counter(s.Getframe_sent())},
              {"frame_recv", Counter(s.Getframe_recv())},
              {"Bytes_sent", Counter(s.GetBytes_sent())},
              {"Bytes_recv", Counter(s.GetBytes_recv())},
              {"dlci_up", Counter(s.Getdlci_up())},
              {"dlci_down", Counter(s.Getdlci_down())},
              {"becn", Counter(s.Getbecn())},
              {"fecn", Counter(s.Getfecn())},
              {"frCircuitCreationTime", s.GetfrCircuitCreationTime()},
              {"frCircuitLastTimeChange", s.GetfrCircuitLastTimeChange()},
              {"rx_window_overflow", Counter(s.Getrx_window_overflow())},
              {"segm_flush", Counter(s.Getsegm_flush())},
              {"frCircuitCommittedBurst", s.GetfrCircuitCommittedBurst()},
              {"frCircuitExcessBurst", s.GetfrCircuitExcessBurst()},
              {"frCircuitThroughput", s.GetfrCircuitThroughput()},
              {"txnegxid", Counter(s.Gettxnegxid())},
              {"rxnegxid", Counter(s.Getrxnegxid())}};
}

Json DlciDoc(Session& session, std::uint32_t card, std::uint32_t port, std::uint32_t dlci) {
  CzxMgmFrameRelayCircuit& circuit = session.Circuit(card, port, dlci);
  const std::string where = Where(card, port, dlci);
  CzxMgmDLCIBriefInfo brief;
  Check(circuit.GetCircuitStatus(brief), where);
  CzxMgmDLCIStat stat;
  Check(circuit.GetCircuitEntry(stat), where);
  return Json{{"card", card},
              {"port", port},
              {"dlci", dlci},
              {"host_uptime", UptimeJson(session)},
              {"status", CircuitBriefJson(brief)},
              {"statistics", CircuitStatsJson(stat)}};
}

Json TraceCountDoc(Session& session) {
  std::uint32_t count = 0;
  Check(session.RawServer().GetTraceNumber(count), "trace count");
  return Json{{"count", count}};
}

Json TraceListDoc(Session& session) {
  CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
  Check(session.RawServer().GetTraceList(list), "trace list");
  Json traces = Json::array();
  for (const auto& spec : list) traces.push_back(TraceJson(spec, Utf16To8(spec.GetstrName())));
  return Json{{"traces", traces}};
}

Json TraceAddDoc(Session& session, const TraceRequest& request) {
  return TraceChange(session, request, true);
}

Json TraceRemoveDoc(Session& session, const TraceRequest& request) {
  return TraceChange(session, request, false);
}

Json UpdateDoc(Session& session, std::optional<std::array<std::uint32_t, 2>> port) {
  if (port) {
    const auto [card, portNum] = *port;
    Check(session.Port(card, portNum).UpdateFromCfg(), Where(card, portNum) + ": update");
    // The port's new configuration shows only in a new discovery.
    session.Rediscover();
    TreeSink sink(false);
    zxmgm::SweepOptions options;
    options.card = card;
    options.port = portNum;
    options.portStats = false;
    options.circuitStats = false;
    Check(zxmgm::Sweep(sink, options), Where(card, portNum));
    return Json{{"updated", "port"}, {"card", card}, {"port", sink.cards.at(0)["ports"].at(0)}};
  }
  const CzxMgmRetVal result = session.Server().UpdateFromCfg();
  if (!result.GetBool()) {
    // The tree may be gone or half rebuilt; the next command discovers afresh.
    session.Rediscover();
    Check(result, "update");
  }
  Json doc = TreeDoc(session);
  doc["updated"] = "all";
  return doc;
}

Json ResetCardDoc(Session& session, std::uint32_t card) {
  Check(session.Card(card).ResetCard(), Where(card) + ": reset");
  return Json{{"reset", card}};
}

}  // namespace zxcli
