// The console's commands: each reads what it shows (through the filtered sweep where the tree
// is concerned) into a typed document of records. The document becomes text (render.h) or
// JSON (json.h) only at the output.
#ifndef ZXMGM_CLI_QUERIES_H
#define ZXMGM_CLI_QUERIES_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zxmgm/sweep.h>
#include <zxmgm/zxmgm.h>

#include "session.h"

namespace zxcli {

// A read that failed, as the sweep logged it: what the output lists after the document and
// what makes the command fail.
struct Lost {
  std::string where;
  zxmgm::SweepStep step = zxmgm::SweepStep::kOpen;
  std::uint32_t code = 0;
};

// One port as the sweep handed it over, with its frame relay service and circuits when read.
struct PortNode {
  zxmgm::SweepPort record;
  std::optional<zxmgm::SweepFrameRelay> service;
  std::vector<zxmgm::SweepCircuit> circuits;

  // The port's record was read and its type has a service.
  bool initialised() const {
    return record.result.GetBool() && record.serviceResult.GetBool();
  }
  // The first failed read of the port's own (its statistics, dialer or circuit listing), or 0.
  std::uint32_t readFailure() const;
};

struct CardNode {
  zxmgm::SweepCard record;
  std::vector<PortNode> ports;
};

struct HostTree {
  std::vector<CardNode> cards;
  std::vector<Lost> lost;
};

// The tree a sweep with options reads; throws Failure (at where) when the sweep as a whole
// failed (no handle, or the card list unread).
HostTree ReadTree(const zxmgm::SweepOptions& options, const std::string& where);

// ---- the documents ------------------------------------------------------------------------

struct TreeDoc {
  std::string host;
  HostTree tree;
};

struct SummaryRow {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::optional<std::uint32_t> protocol;
  bool initialised = false;
  std::uint32_t error = 0;                  // the port's failed read, 0 when none
  std::optional<zxmgm::CircuitCounts> counts;  // frame relay ports whose circuits were listed
};
struct SummaryDoc {
  std::string host;
  std::vector<SummaryRow> ports;
  std::uint32_t portCount = 0;
  std::uint32_t frameRelayPorts = 0;
  zxmgm::CircuitCounts totals;
  std::vector<Lost> lost;
};

struct CardsDoc {
  std::vector<CzxMgmCardInfo> cards;
};

struct PortsDoc {
  std::uint32_t card = 0;
  std::vector<CzxMgmPortInfo> ports;  // each from the card's own records
};

struct PortDoc {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::optional<CzxMgmPortInfo> summary;  // none: the agent did not deliver it (word 1 is 0)
  CzxMgmPortStat stat;
  CzxMgmDialerInfo dialer;
};

struct FrameRelayDoc {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::optional<double> uptime;
  zxmgm::FrameRelaySummary summary;
  std::vector<zxmgm::SweepCircuit> circuits;
  std::vector<Lost> lost;
};

struct DlciDoc {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
  std::optional<double> uptime;
  CzxMgmDLCIBriefInfo brief;
  CzxMgmDLCIStat stat;
};

struct TraceRequest {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::string name;
  std::vector<std::uint32_t> params;  // dwParam1.. in order; missing ones are 0
  bool frameRelay = false;            // on the port's frame relay service
};

struct TraceCountDoc {
  std::uint32_t count = 0;
};
struct TraceListDoc {
  std::vector<CzxMgmTraceSpec> traces;
};
struct TraceChangeDoc {
  bool add = true;
  bool frameRelay = false;
  CzxMgmTraceRecord trace;
  std::string name;  // UTF-8
};

// What an update changed: circuits that came and went, and ports whose type changed.
struct CircuitPlace {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
};
struct TypeChange {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t before = 0;
  std::uint32_t after = 0;
};
struct Changes {
  std::vector<CircuitPlace> added;
  std::vector<CircuitPlace> removed;
  std::vector<TypeChange> typeChanged;
};
// The differences from before to after, in the order of after (removals in that of before).
Changes Compare(const HostTree& before, const HostTree& after);

struct UpdateDoc {
  std::optional<std::array<std::uint32_t, 2>> port;  // none: every port
  Changes changes;
  TreeDoc tree;  // the port alone, or the whole tree, as it is now
};

struct ResetCardDoc {
  std::uint32_t card = 0;
};

TreeDoc ReadTreeDoc(Session& session);
SummaryDoc ReadSummary(Session& session);
CardsDoc ReadCards(Session& session);
PortsDoc ReadPorts(Session& session, std::uint32_t card);
PortDoc ReadPort(Session& session, std::uint32_t card, std::uint32_t port);
FrameRelayDoc ReadFrameRelay(Session& session, std::uint32_t card, std::uint32_t port);
DlciDoc ReadDlci(Session& session, std::uint32_t card, std::uint32_t port, std::uint32_t dlci);
TraceCountDoc ReadTraceCount(Session& session);
TraceListDoc ReadTraceList(Session& session);
TraceChangeDoc ChangeTrace(Session& session, const TraceRequest& request, bool add);
// One port's update, or (without a port) the server's update of every port and rebuild.
UpdateDoc Update(Session& session, std::optional<std::array<std::uint32_t, 2>> port);
ResetCardDoc ResetCard(Session& session, std::uint32_t card);

// The agent's name of a port type, for display: "frame relay", "type 7".
std::string ProtocolName(std::uint32_t protocol);

}  // namespace zxcli

#endif
