// Text renderings of the commands' JSON documents (queries.h).
#ifndef ZXMGM_CLI_RENDER_H
#define ZXMGM_CLI_RENDER_H

#include <string>

#include "queries.h"

namespace zxcli {

// Colours circuit states in what follows (the program decides: a terminal, no NO_COLOR).
void UseColour(bool on);
// A circuit's state by name (from its brief status), coloured when colour is on: active
// green, inactive yellow, invalid red; a state word the console has no name for stays plain.
std::string StateText(const Json& brief);

std::string RenderTree(const Json& doc);
std::string RenderSummary(const Json& doc);
std::string RenderCards(const Json& doc);
std::string RenderPorts(const Json& doc);
std::string RenderPort(const Json& doc);
std::string RenderFrameRelay(const Json& doc);
std::string RenderDlci(const Json& doc);
std::string RenderTraceCount(const Json& doc);
std::string RenderTraceList(const Json& doc);
std::string RenderTraceChange(const Json& doc);
std::string RenderUpdate(const Json& doc);
std::string RenderResetCard(const Json& doc);

}  // namespace zxcli

#endif
