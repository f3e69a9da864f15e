#include "queries.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <zxmgm/codes.h>
#include <zxmgm/vocabulary.h>
#include <zxmgm/zxcomm_protocol.h>

#include "codes.h"

namespace zxcli {
namespace {

// The records of one sweep as they come, in the agent's order. Each record says itself what
// failed; the failures the sweep logs after them are kept as the command's list of losses.
class TreeSink final : public zxmgm::SweepSink {
 public:
  void OnCard(const zxmgm::SweepCard& card) override { tree.cards.push_back(CardNode{card, {}}); }
  void OnPort(const zxmgm::SweepPort& port) override {
    // Without the card records (one port read again) a port comes without its card.
    if (tree.cards.empty() || tree.cards.back().record.card != port.card) {
      zxmgm::SweepCard card;
      card.card = port.card;
      tree.cards.push_back(CardNode{card, {}});
    }
    tree.cards.back().ports.push_back(PortNode{port, std::nullopt, {}});
  }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override {
    if (PortNode* port = Port(service.card, service.port)) {
      port->service = service;
    } else {
      loose.service = service;
    }
  }
  void OnCircuit(const zxmgm::SweepCircuit& circuit) override {
    if (PortNode* port = Port(circuit.card, circuit.port)) {
      port->circuits.push_back(circuit);
    } else {
      loose.circuits.push_back(circuit);
    }
  }
  void OnFailure(const zxmgm::SweepFailure& f) override {
    using zxmgm::SweepStep;
    std::string where;
    switch (f.step) {
      case SweepStep::kOpen:
      case SweepStep::kCardList:
        return;  // the whole sweep failed: its result says so
      case SweepStep::kPortService:
        return;  // a port of a type the library has no service for is what the tree shows
      case SweepStep::kCard:
        where = Where(f.card);
        break;
      case SweepStep::kPortInfo:
      case SweepStep::kPortStat:
      case SweepStep::kDialer:
      case SweepStep::kFrameRelay:
        where = Where(f.card, f.port);
        break;
      case SweepStep::kCircuit:
      case SweepStep::kCircuitStat:
        where = Where(f.card, f.port, f.dlci);
        break;
    }
    tree.lost.push_back(Lost{where, f.step, f.result.GetdwCode()});
  }

  HostTree tree;
  // The service and circuits of a port read without its record (cardRecords false).
  PortNode loose;

 private:
  PortNode* Port(std::uint32_t card, std::uint32_t port) {
    if (tree.cards.empty() || tree.cards.back().record.card != card) return nullptr;
    auto& ports = tree.cards.back().ports;
    if (ports.empty() || ports.back().record.port != port) return nullptr;
    return &ports.back();
  }
};

CzxMgmRetVal RunSweep(TreeSink& sink, const zxmgm::SweepOptions& options) {
  return zxmgm::Sweep(sink, options);
}

zxmgm::SweepOptions OnePort(std::uint32_t card, std::uint32_t port) {
  zxmgm::SweepOptions options;
  options.card = card;
  options.port = port;
  return options;
}

// The card and port asked for, or the failure of their reads; a port whose type has no
// service, or is not frame relay, is refused when frameRelay is asked.
const PortNode& Located(const HostTree& tree, std::uint32_t card, std::uint32_t port,
                        bool frameRelay) {
  if (tree.cards.empty()) throw Failure(Where(card), zxmgm::kStatusNoCard);
  const CardNode& c = tree.cards.front();
  Check(c.record.result, Where(card), zxmgm::SweepStep::kCard);
  if (c.ports.empty()) throw Failure(Where(card, port), zxmgm::kStatusNoPort);
  const PortNode& p = c.ports.front();
  Check(p.record.result, Where(card, port), zxmgm::SweepStep::kPortInfo);
  if (frameRelay && p.record.info.dwProtocol != zxcomm::kProtocolFrameRelay) {
    throw Refusal(Where(card, port),
                  fmt::format("not a frame relay port (protocol type {})", p.record.info.dwProtocol));
  }
  return p;
}

const CircuitPlace* Find(const std::vector<CircuitPlace>& list, const CircuitPlace& c) {
  for (const auto& x : list) {
    if (x.card == c.card && x.port == c.port && x.dlci == c.dlci) return &x;
  }
  return nullptr;
}

}  // namespace

std::uint32_t PortNode::readFailure() const {
  for (const CzxMgmRetVal* r : {&record.dialerResult, &record.statResult}) {
    if (!r->GetBool()) return r->GetdwCode();
  }
  if (service && !service->result.GetBool()) return service->result.GetdwCode();
  return 0;
}

HostTree ReadTree(const zxmgm::SweepOptions& options, const std::string& where) {
  TreeSink sink;
  Check(RunSweep(sink, options), where);
  if (sink.loose.service || !sink.loose.circuits.empty()) {
    // A port's listing read without its record: the port is the one asked for, as frame relay.
    PortNode port = std::move(sink.loose);
    port.record.card = options.card;
    port.record.port = options.port;
    port.record.info.dwProtocol = zxcomm::kProtocolFrameRelay;
    zxmgm::SweepCard card;
    card.card = options.card;
    sink.tree.cards.push_back(CardNode{card, {std::move(port)}});
  }
  return std::move(sink.tree);
}

std::string ProtocolName(std::uint32_t protocol) {
  return protocol == zxcomm::kProtocolFrameRelay ? "frame relay"
                                                 : "type " + std::to_string(protocol);
}

TreeDoc ReadTreeDoc(Session& session) {
  zxmgm::SweepOptions options;
  options.portStats = false;
  options.circuitStats = false;
  return TreeDoc{session.label(), ReadTree(options, "discovery")};
}

SummaryDoc ReadSummary(Session& session) {
  TreeDoc tree = ReadTreeDoc(session);
  SummaryDoc doc;
  doc.host = tree.host;
  doc.lost = tree.tree.lost;
  for (const CardNode& card : tree.tree.cards) {
    for (const PortNode& port : card.ports) {
      ++doc.portCount;
      SummaryRow row;
      row.card = card.record.card;
      row.port = port.record.port;
      if (port.record.result.GetBool()) row.protocol = port.record.info.dwProtocol;
      row.initialised = port.initialised();
      row.error = port.record.result.GetBool() ? port.record.serviceResult.GetdwCode()
                                               : port.record.result.GetdwCode();
      if (row.error == 0) row.error = port.readFailure();
      if (port.service) ++doc.frameRelayPorts;
      // Counts only from a listing that was read: a refused one leaves them unknown.
      if (port.service && port.service->result.GetBool()) {
        zxmgm::CircuitCounts counts;
        for (const auto& c : port.circuits) counts.Add(c.brief.wStatus);
        doc.totals += counts;
        row.counts = counts;
      }
      doc.ports.push_back(row);
    }
  }
  return doc;
}

CardsDoc ReadCards(Session& session) {
  CList<CzxMgmCardInfo, CzxMgmCardInfo&> list;
  Check(session.RawServer().GetCardInfoList(list), "card list");
  CardsDoc doc;
  for (const auto& info : list) doc.cards.push_back(info);
  return doc;
}

PortsDoc ReadPorts(Session&, std::uint32_t card) {
  // The card's own records: each port's type as the card lists it, not its summary's.
  zxmgm::SweepOptions options;
  options.card = card;
  options.portSummaries = false;
  options.portStats = false;
  options.circuitStats = false;
  const HostTree tree = ReadTree(options, Where(card));
  if (tree.cards.empty()) throw Failure(Where(card), zxmgm::kStatusNoCard);
  Check(tree.cards.front().record.result, Where(card), zxmgm::SweepStep::kCard);
  PortsDoc doc{card, {}};
  for (const PortNode& p : tree.cards.front().ports) doc.ports.push_back(p.record.info);
  return doc;
}

PortDoc ReadPort(Session&, std::uint32_t card, std::uint32_t portNum) {
  zxmgm::SweepOptions options = OnePort(card, portNum);
  options.dialers = true;
  options.circuitStats = false;
  const HostTree tree = ReadTree(options, Where(card, portNum));
  const PortNode& p = Located(tree, card, portNum, false);
  const std::string where = Where(card, portNum);
  Check(p.record.statResult, where, zxmgm::SweepStep::kPortStat);
  Check(p.record.dialerResult, where + " dialer", zxmgm::SweepStep::kDialer);
  PortDoc doc;
  doc.card = card;
  doc.port = portNum;
  // The summary can be read without being delivered: the agent's word 1 is never zero then.
  if (p.record.info.dwInfo1 != 0) doc.summary = p.record.info;
  doc.stat = p.record.stat;
  doc.dialer = p.record.dialer;
  return doc;
}

FrameRelayDoc ReadFrameRelay(Session& session, std::uint32_t card, std::uint32_t port) {
  zxmgm::SweepOptions options = OnePort(card, port);
  options.portStats = false;
  const HostTree tree = ReadTree(options, Where(card, port));
  const PortNode& p = Located(tree, card, port, true);
  if (!p.service) throw Failure(Where(card, port), p.record.serviceResult.GetdwCode());
  Check(p.service->result, Where(card, port), zxmgm::SweepStep::kFrameRelay);
  FrameRelayDoc doc;
  doc.card = card;
  doc.port = port;
  doc.uptime = session.HostUptime();
  doc.summary = p.service->summary;
  doc.circuits = p.circuits;
  // Circuits without their counters are shown, and fail the command as a tree's lost nodes do.
  doc.lost = tree.lost;
  return doc;
}

DlciDoc ReadDlci(Session& session, std::uint32_t card, std::uint32_t port, std::uint32_t dlci) {
  zxmgm::SweepOptions options = OnePort(card, port);
  options.dlci = dlci;
  options.portSummaries = false;
  options.portStats = false;
  const HostTree tree = ReadTree(options, Where(card, port, dlci));
  const PortNode& p = Located(tree, card, port, true);
  if (p.service) Check(p.service->result, Where(card, port), zxmgm::SweepStep::kFrameRelay);
  const std::string where = Where(card, port, dlci);
  if (p.circuits.empty()) throw Failure(where, zxmgm::kStatusNoCircuit);
  const zxmgm::SweepCircuit& c = p.circuits.front();
  Check(c.result, where, zxmgm::SweepStep::kCircuit);
  Check(c.statResult, where, zxmgm::SweepStep::kCircuitStat);
  return DlciDoc{card, port, dlci, session.HostUptime(), c.brief, c.stat};
}

TraceCountDoc ReadTraceCount(Session& session) {
  TraceCountDoc doc;
  Check(session.RawServer().GetTraceNumber(doc.count), "trace count");
  return doc;
}

TraceListDoc ReadTraceList(Session& session) {
  CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
  Check(session.RawServer().GetTraceList(list), "trace list");
  TraceListDoc doc;
  for (const auto& spec : list) doc.traces.push_back(spec);
  return doc;
}

namespace {

template <class Spec>
Spec MakeSpec(const TraceRequest& request) {
  Spec spec;
  spec.SetstrName(zxmgm::Utf8ToUtf16(request.name).c_str());
  std::uint32_t* params[] = {&spec.dwParam1, &spec.dwParam2, &spec.dwParam3, &spec.dwParam4,
                             &spec.dwParam5, &spec.dwParam6, &spec.dwParam7};
  for (std::size_t i = 0; i < request.params.size() && i < std::size(params); ++i) {
    *params[i] = request.params[i];
  }
  return spec;
}

}  // namespace

TraceChangeDoc ChangeTrace(Session& session, const TraceRequest& request, bool add) {
  const std::string where =
      Where(request.card, request.port) + (add ? ": trace add" : ": trace remove");
  TraceChangeDoc doc;
  doc.add = add;
  doc.frameRelay = request.frameRelay;
  if (request.frameRelay) {
    CzxMgmFrameRelay& frameRelay = session.FrameRelay(request.card, request.port);
    auto spec = MakeSpec<CzxMgmTrSpecFrameR>(request);
    Check(add ? frameRelay.AddTrace(spec) : frameRelay.RemoveTrace(spec), where);
    doc.trace = spec;
    doc.name = zxmgm::Utf16ToUtf8(spec.GetstrName());
  } else {
    CzxMgmPort& port = session.Port(request.card, request.port);
    auto spec = MakeSpec<CzxMgmTrSpecPort>(request);
    Check(add ? port.AddTrace(spec) : port.RemoveTrace(spec), where);
    doc.trace = spec;
    doc.name = zxmgm::Utf16ToUtf8(spec.GetstrName());
  }
  return doc;
}

Changes Compare(const HostTree& before, const HostTree& after) {
  const auto places = [](const HostTree& tree) {
    std::vector<CircuitPlace> out;
    for (const CardNode& card : tree.cards) {
      for (const PortNode& port : card.ports) {
        for (const auto& c : port.circuits) {
          if (c.result.GetBool()) out.push_back({card.record.card, port.record.port, c.brief.wDlciNum});
        }
      }
    }
    return out;
  };
  const auto types = [](const HostTree& tree) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> out;
    for (const CardNode& card : tree.cards) {
      for (const PortNode& port : card.ports) {
        if (port.record.result.GetBool()) {
          out[{card.record.card, port.record.port}] = port.record.info.dwProtocol;
        }
      }
    }
    return out;
  };
  Changes changes;
  const auto was = places(before);
  const auto now = places(after);
  for (const auto& c : now) {
    if (Find(was, c) == nullptr) changes.added.push_back(c);
  }
  for (const auto& c : was) {
    if (Find(now, c) == nullptr) changes.removed.push_back(c);
  }
  const auto typesBefore = types(before);
  for (const CardNode& card : after.cards) {
    for (const PortNode& port : card.ports) {
      if (!port.record.result.GetBool()) continue;
      const auto it = typesBefore.find({card.record.card, port.record.port});
      if (it != typesBefore.end() && it->second != port.record.info.dwProtocol) {
        changes.typeChanged.push_back(
            {card.record.card, port.record.port, it->second, port.record.info.dwProtocol});
      }
    }
  }
  return changes;
}

UpdateDoc Update(Session& session, std::optional<std::array<std::uint32_t, 2>> port) {
  UpdateDoc doc;
  doc.port = port;
  zxmgm::SweepOptions options;
  options.portStats = false;
  options.circuitStats = false;
  if (port) {
    const auto [card, portNum] = *port;
    options.card = card;
    options.port = portNum;
    const HostTree before = ReadTree(options, Where(card, portNum));
    Located(before, card, portNum, false);
    // The port's own update needs no tree: the command names the card and the port.
    CzxMgmPort target;
    target.SetdwCardNum(card);
    target.SetdwPortNum(portNum);
    Check(target.UpdateFromCfg(), Where(card, portNum) + ": update");
    // A shell's tree (for the trace commands) shows the new configuration only when rebuilt.
    session.Rediscover();
    doc.tree = TreeDoc{session.label(), ReadTree(options, Where(card, portNum))};
    doc.changes = Compare(before, doc.tree.tree);
    return doc;
  }
  const HostTree before = ReadTree(options, "discovery");
  const CzxMgmRetVal result = session.Server().UpdateFromCfg();
  if (!result.GetBool()) {
    // The tree may be gone or half rebuilt; the next command discovers afresh.
    session.Rediscover();
    Check(result, "update");
  }
  doc.tree = ReadTreeDoc(session);
  doc.changes = Compare(before, doc.tree.tree);
  return doc;
}

ResetCardDoc ResetCard(Session& session, std::uint32_t card) {
  Check(session.Card(card).ResetCard(), Where(card) + ": reset");
  return ResetCardDoc{card};
}

}  // namespace zxcli
