#include "queries.h"

#include <algorithm>

#include <zxmgm/codes.h>
#include <zxmgm/zxcomm_protocol.h>
#include <zxmgm/zxmgm.h>

#include "codes.h"
#include "text.h"

namespace zxcli {
namespace {

using CircuitList = CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>;
using BriefList = CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>;

bool Supported(std::uint32_t protocol) {
  return protocol == zxcomm::kProtocolPlain || protocol == zxcomm::kProtocolFrameRelay ||
         protocol == zxcomm::kProtocolDefault;
}

Json BriefJson(const CzxMgmDLCIBriefInfo& brief) {
  return Json{{"dlci", brief.GetwDlciNum()},
              {"port_ref", brief.GetwPortRefNum()},
              {"status", brief.GetwStatus()},
              {"status_name", CircuitStatusName(brief.GetwStatus())}};
}

const CzxMgmDLCIBriefInfo* FindBrief(const BriefList& list, std::uint32_t dlci) {
  for (const auto& brief : list) {
    if (brief.GetwDlciNum() == dlci) return &brief;
  }
  return nullptr;
}

// The circuits that discovery found, with their status in the agent's current list; then the
// circuits the agent lists now that discovery did not find.
Json CircuitsJson(CzxMgmFrameRelay& frameRelay, Json& node) {
  CircuitList* circuits = nullptr;
  if (const CzxMgmRetVal r = frameRelay.GetDlciList(&circuits); !r.GetBool()) {
    node["error"] = ErrorJson(r.GetdwCode());
    return Json::array();
  }
  BriefList status;
  const CzxMgmRetVal listed = frameRelay.GetDlciStatusList(status);
  if (!listed.GetBool()) node["status_error"] = ErrorJson(listed.GetdwCode());
  Json out = Json::array();
  for (const auto& circuit : *circuits) {
    Json entry{{"dlci", circuit.GetdwDlciNum()}};
    if (listed.GetBool()) {
      if (const CzxMgmDLCIBriefInfo* brief = FindBrief(status, circuit.GetdwDlciNum())) {
        entry = BriefJson(*brief);
        entry["listed"] = true;
      } else {
        entry["listed"] = false;
      }
    }
    entry["discovered"] = true;
    out.push_back(entry);
  }
  for (const auto& brief : status) {
    const bool known = std::any_of(circuits->begin(), circuits->end(), [&](const auto& c) {
      return c.GetdwDlciNum() == brief.GetwDlciNum();
    });
    if (known) continue;
    Json entry = BriefJson(brief);
    entry["listed"] = true;
    entry["discovered"] = false;
    out.push_back(entry);
  }
  return out;
}

Json PortNode(CzxMgmPort& port) {
  Json node{{"port", port.GetdwPortNum()}};
  CzxMgmProtocol* protocol = nullptr;
  const CzxMgmRetVal held = port.GetProtocol(&protocol);
  if (!held.GetBool() || protocol == nullptr) {
    node["initialised"] = false;
    // Discovery's own result is gone; reading the summary again tells why the port failed.
    CzxMgmPortInfo info;
    const CzxMgmRetVal summary = port.GetInfo(info);
    if (!summary.GetBool()) {
      node["error"] = ErrorJson(summary.GetdwCode());
    } else if (info.GetdwInfo1() != 0 && !Supported(info.GetdwProtocol())) {
      node["protocol"] = info.GetdwProtocol();
      node["error"] = ErrorJson(zxmgm::kCodeUnsupportedProtocol);
    } else {
      node["error"] = ErrorJson(held.GetBool() ? zxmgm::kCodeNoProtocol : held.GetdwCode());
    }
    return node;
  }
  node["initialised"] = true;
  node["protocol"] = protocol->GetdwProtocol();
  node["protocol_name"] = ProtocolName(protocol->GetdwProtocol());
  if (protocol->GetdwProtocol() == zxcomm::kProtocolDefault) {
    // Type 200 is also what discovery leaves when the agent delivered no summary; the card's
    // port list (the ports command) shows the real type then, so say which it is.
    CzxMgmPortInfo info;
    if (port.GetInfo(info).GetBool()) node["summary_delivered"] = info.GetdwInfo1() != 0;
  }
  if (auto* frameRelay = dynamic_cast<CzxMgmFrameRelay*>(protocol)) {
    node["circuits"] = CircuitsJson(*frameRelay, node);
  }
  return node;
}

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

Json CircuitBriefJson(const CzxMgmDLCIBriefInfo& brief) { return BriefJson(brief); }

Json UptimeJson(Session& session) {
  const std::optional<double> uptime = session.HostUptime();
  return uptime ? Json(*uptime) : Json(nullptr);
}

Json ErrorJson(std::uint32_t code) { return Json{{"code", code}, {"meaning", Meaning(code)}}; }

Json TreeDoc(Session& session) {
  CzxMgmServer& server = session.Server();
  CList<CzxMgmCard, CzxMgmCard&>* cards = nullptr;
  Check(server.GetCardList(&cards), "discovery");
  Json cardNodes = Json::array();
  for (auto& card : *cards) {
    Json node{{"card", card.GetdwCardNum()}};
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    Check(card.GetPortList(&ports), Where(card.GetdwCardNum()));
    Json portNodes = Json::array();
    for (auto& port : *ports) portNodes.push_back(PortNode(port));
    node["ports"] = portNodes;
    cardNodes.push_back(node);
  }
  return Json{{"host", session.label()}, {"cards", cardNodes}};
}

Json SummaryDoc(Session& session) {
  const Json tree = TreeDoc(session);
  Json ports = Json::array();
  Json totals{{"ports", 0}, {"frame_relay_ports", 0}, {"circuits", 0}, {"active", 0},
              {"inactive", 0}, {"invalid", 0}, {"other", 0}};
  const auto add = [](Json& into, const char* key, int n) {
    into[key] = into[key].get<int>() + n;
  };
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
          // A circuit the agent no longer lists has no state to count.
          if (!c.contains("status")) continue;
          const std::string name = c["status_name"].get<std::string>();
          const char* key = name == "active" || name == "inactive" || name == "invalid"
                                ? name.c_str()
                                : "other";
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
  return Json{{"host", tree["host"]}, {"ports", ports}, {"totals", totals}};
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
  CzxMgmFrameRelay& frameRelay = session.FrameRelay(card, port);
  const std::string where = Where(card, port);
  CzxMgmFrameRelayInfo info;
  Check(frameRelay.GetInfo(info), where);
  namespace f = zxcomm::fr_summary;
  using zxcomm::LoadU16;
  using zxcomm::LoadU32;
  const std::uint8_t* b = info.GetBytes();
  Json summary{{"circuits", info.GetbyDlciCount()},
               {"lmi", LoadU16(b + f::kLmi)},
               {"role", LoadU16(b + f::kRole)},
               {"poll_seconds", LoadU16(b + f::kPollSeconds)},
               {"full_enquiry_every", LoadU16(b + f::kFullEnquiryEvery)},
               {"max_circuits", LoadU16(b + f::kMaxCircuits)},
               {"error_threshold", b[f::kErrorThreshold]},
               {"monitored_events", b[f::kMonitoredEvents]},
               {"line_state", b[f::kLineState]},
               {"enquiries_sent", LoadU32(b + f::kEnquiriesSent)},
               {"enquiries_answered", LoadU32(b + f::kEnquiriesAnswered)},
               {"full_enquiries", LoadU32(b + f::kFullEnquiries)},
               {"errors", LoadU32(b + f::kErrors)},
               {"active", LoadU32(b + f::kActive)},
               {"inactive", LoadU32(b + f::kInactive)},
               {"total", LoadU32(b + f::kTotal)}};
  BriefList list;
  Check(frameRelay.GetDlciStatusList(list), where);
  Json circuits = Json::array();
  for (const auto& brief : list) {
    Json entry = BriefJson(brief);
    // Each circuit's counters beside its status; a circuit the tree does not hold (new since
    // discovery) or whose record is refused says why instead.
    CzxMgmFrameRelayCircuit* circuit = nullptr;
    CzxMgmRetVal found = frameRelay.GetDlci(brief.GetwDlciNum(), &circuit);
    CzxMgmDLCIStat stat;
    if (found.GetBool()) found = circuit->GetCircuitEntry(stat);
    if (found.GetBool()) {
      entry["statistics"] = CircuitStatsJson(stat);
    } else {
      entry["statistics_error"] = ErrorJson(found.GetdwCode());
    }
    circuits.push_back(entry);
  }
  return Json{{"card", card},
              {"port", port},
              {"host_uptime", UptimeJson(session)},
              {"summary", summary},
              {"circuits", circuits}};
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
              {"status", BriefJson(brief)},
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
    CzxMgmPort& updated = session.Port(card, portNum);
    return Json{{"updated", "port"}, {"card", card}, {"port", PortNode(updated)}};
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
