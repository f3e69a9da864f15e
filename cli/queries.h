// The console's commands: each gathers its answer from the tree into one JSON document, which
// is printed as it is (--json) or rendered as text (render.h).
#ifndef ZXMGM_CLI_QUERIES_H
#define ZXMGM_CLI_QUERIES_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session.h"

namespace zxcli {

using Json = nlohmann::ordered_json;

Json TreeDoc(Session& session);
Json CardsDoc(Session& session);
Json PortsDoc(Session& session, std::uint32_t card);
Json PortDoc(Session& session, std::uint32_t card, std::uint32_t port);
Json FrameRelayDoc(Session& session, std::uint32_t card, std::uint32_t port);
Json DlciDoc(Session& session, std::uint32_t card, std::uint32_t port, std::uint32_t dlci);
// Per port: its circuits counted by state; and the totals of the host.
Json SummaryDoc(Session& session);

Json TraceCountDoc(Session& session);
Json TraceListDoc(Session& session);

struct TraceRequest {
  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::string name;
  std::vector<std::uint32_t> params;  // dwParam1.. in order; missing ones are 0
  bool frameRelay = false;            // on the port's frame relay service
};
Json TraceAddDoc(Session& session, const TraceRequest& request);
Json TraceRemoveDoc(Session& session, const TraceRequest& request);

// One port's update, or (without a port) the server's update of every port and rebuild.
Json UpdateDoc(Session& session, std::optional<std::array<std::uint32_t, 2>> port);
Json ResetCardDoc(Session& session, std::uint32_t card);

// One sample of a circuit's statistics for watch.
Json CircuitStatsJson(const CzxMgmDLCIStat& stat);

// A circuit's brief status: dlci, port_ref, status and status_name.
Json CircuitBriefJson(const CzxMgmDLCIBriefInfo& brief);

// The host's uptime in seconds, or null when the agent's host is not known to the console.
Json UptimeJson(Session& session);

// The JSON of a failure: {"code":..,"meaning":..}.
Json ErrorJson(std::uint32_t code);

// Names of the agent's values, for display.
std::string ProtocolName(std::uint32_t protocol);
std::string CircuitStatusName(std::uint16_t status);

}  // namespace zxcli

#endif
