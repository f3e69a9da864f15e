// Text renderings of the commands' documents (queries.h), in an operator's words.
#ifndef ZXMGM_CLI_RENDER_H
#define ZXMGM_CLI_RENDER_H

#include <cstdint>
#include <string>

#include "queries.h"

namespace zxcli {

// Colours circuit states in what follows (the program decides: --color, a terminal, TERM,
// NO_COLOR).
void UseColour(bool on);
// Draws trees with ASCII lines instead of box-drawing characters (a locale that is not UTF-8).
void UseAscii(bool on);

// A circuit's state word as a name, coloured when colour is on: active green, inactive red,
// invalid yellow, as the web view shows them; a word of no known meaning stays plain.
std::string StateText(std::uint16_t status);

std::string Render(const TreeDoc& doc);
std::string Render(const SummaryDoc& doc);
std::string Render(const CardsDoc& doc);
std::string Render(const PortsDoc& doc);
std::string Render(const PortDoc& doc);
std::string Render(const FrameRelayDoc& doc);
std::string Render(const DlciDoc& doc);
std::string Render(const TraceCountDoc& doc);
std::string Render(const TraceListDoc& doc);
std::string Render(const TraceChangeDoc& doc);
std::string Render(const UpdateDoc& doc);
std::string Render(const ResetCardDoc& doc);

}  // namespace zxcli

#endif
