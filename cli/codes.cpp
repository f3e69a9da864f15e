#include "codes.h"

#include <fmt/format.h>

#include <zxmgm/codes.h>

namespace zxcli {
namespace {
bool replaying = false;
}  // namespace

void AnswersFromRecording(bool on) { replaying = on; }
bool AnswersFromRecording() { return replaying; }

std::string ReadMeaning(std::uint32_t code, zxmgm::SweepStep step) {
  return replaying && code == zxmgm::kStatusUnreachable ? ReplayGap(step) : Meaning(code);
}

std::string Meaning(std::uint32_t code, Source source) {
  switch (code) {
    case zxmgm::kStatusNoCard:
      return "no such card";
    case zxmgm::kStatusNoPort:
    case zxmgm::kCodeNoSuchPort:
      return "no such port";
    case zxmgm::kStatusNoCircuit:
    case zxmgm::kCodeNoSuchDlci:
      return "no such circuit";
    default:
      break;
  }
  return zxmgm::CodeMeaning(code, source == Source::kCardLookup ? zxmgm::CodeOrigin::kCardLookup
                                                                : zxmgm::CodeOrigin::kCommand);
}

std::string ReplayGap(std::optional<zxmgm::SweepStep> step) {
  using zxmgm::SweepStep;
  const char* read = "this call";
  const char* commands = "the same command";
  if (step) {
    switch (*step) {
      case SweepStep::kOpen:
      case SweepStep::kCardList:
        read = "the card list (command 1)";
        commands = "any command";
        break;
      case SweepStep::kCard:
        read = "the card's records (command 2)";
        commands = "tree, summary, ports, port, fr or dlci";
        break;
      case SweepStep::kPortInfo:
      case SweepStep::kPortService:
        read = "the port's summary (command 3)";
        commands = "tree, summary, port or watch";
        break;
      case SweepStep::kPortStat:
        read = "the port's statistics (command 4)";
        commands = "port";
        break;
      case SweepStep::kDialer:
        read = "the port's dialer (command 12)";
        commands = "port";
        break;
      case SweepStep::kFrameRelay:
      case SweepStep::kCircuit:
        read = "the port's circuit listing (command 6)";
        commands = "tree, fr, dlci or watch";
        break;
      case SweepStep::kCircuitStat:
        read = "the circuit's statistics (command 10)";
        commands = "fr, dlci or watch";
        break;
    }
  }
  return fmt::format("not in the recording: it holds no answer to {}; a recording of {} on the "
                     "same card and port would",
                     read, commands);
}

Failure::Failure(std::string where, std::uint32_t code, Source source,
                 std::optional<zxmgm::SweepStep> step)
    : std::runtime_error(fmt::format("{}: code {}: {}", where, code, Meaning(code, source))),
      where_(std::move(where)),
      code_(code),
      source_(source),
      step_(step) {}

void Check(const CzxMgmRetVal& result, const std::string& where, Source source) {
  if (!result.GetBool()) throw Failure(where, result.GetdwCode(), source);
}

void Check(const CzxMgmRetVal& result, const std::string& where, zxmgm::SweepStep step) {
  if (!result.GetBool()) throw Failure(where, result.GetdwCode(), Source::kAgent, step);
}

}  // namespace zxcli
