// The commands' documents as --json prints them. Keys that scripts already read keep their
// names (the record fields' own, a few of them mixed case); every key added since is
// snake_case. zxmgm(1) lists them.
#ifndef ZXMGM_CLI_JSON_H
#define ZXMGM_CLI_JSON_H

#include <nlohmann/json.hpp>

#include "queries.h"

namespace zxcli {

using Json = nlohmann::ordered_json;

Json ToJson(const TreeDoc& doc);
Json ToJson(const SummaryDoc& doc);
Json ToJson(const CardsDoc& doc);
Json ToJson(const PortsDoc& doc);
Json ToJson(const PortDoc& doc);
Json ToJson(const FrameRelayDoc& doc);
Json ToJson(const DlciDoc& doc);
Json ToJson(const TraceCountDoc& doc);
Json ToJson(const TraceListDoc& doc);
Json ToJson(const TraceChangeDoc& doc);
Json ToJson(const UpdateDoc& doc);
Json ToJson(const ResetCardDoc& doc);

// A circuit's brief status: dlci, port_ref, status and status_name.
Json CircuitBriefJson(const CzxMgmDLCIBriefInfo& brief);
// A circuit's statistics record, every field under its own name.
Json CircuitStatsJson(const CzxMgmDLCIStat& stat);
// The JSON of a failure: {"code":..,"meaning":..}.
Json ErrorJson(std::uint32_t code);
// The losses of a sweep: [{"where","step","code","meaning"}].
Json LostJson(const std::vector<Lost>& lost);

}  // namespace zxcli

#endif
