// Recording and replaying agents made from their specs; part of the command library, which
// makes the inner agent of a recorder with MakeAgent.
#include "record_specs.h"

#include <zxmgm/record_agents.h>
#include <zxmgm/zxcomm_factory.h>

namespace zxcomm {
namespace {

void Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::unique_ptr<Agent> MakeReplay(std::string_view scheme, std::string_view rest,
                                  const std::string& hostFile, std::string* error,
                                  ReplayAgent::Mode mode) {
  if (rest.empty()) {
    Fail(error, std::string(scheme) + ": needs a recording, as in " + std::string(scheme) +
                    ":/tmp/conversation.rec");
    return nullptr;
  }
  if (!hostFile.empty()) {
    Fail(error,
         "a host description is for the embedded agent: a replay answers from its recording");
    return nullptr;
  }
  std::string why;
  auto agent = ReplayAgent::Load(std::string(rest), mode, why);
  if (!agent) Fail(error, "recording refused: " + why);
  return agent;
}

}  // namespace

std::unique_ptr<Agent> MakeRecordSpec(std::string_view rest, const std::string& hostFile,
                                      std::string* error) {
  // The file name ends at the first comma; the inner spec may hold commas of its own.
  const std::size_t comma = rest.find(',');
  const std::string_view file = rest.substr(0, comma);
  const std::string_view inner = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  if (file.empty()) {
    Fail(error,
         "record: needs a file and the agent to record, as in "
         "record:/tmp/conversation.rec,embedded");
    return nullptr;
  }
  std::string why;
  std::unique_ptr<Agent> agent = MakeAgent(inner, hostFile, &why);
  if (!agent) {
    Fail(error, "record: " + why);
    return nullptr;
  }
  // A recording that cannot even start is refused here, with its reason, rather than said on
  // standard error while the program goes on unrecorded.
  auto recorder = std::make_unique<RecordingAgent>(std::move(agent), std::string(file), nullptr);
  if (!recorder->recording()) {
    Fail(error, "record: " + std::string(file) + ": " + recorder->failure());
    return nullptr;
  }
  recorder->ReportTo(stderr);
  return recorder;
}

std::unique_ptr<Agent> MakeReplaySpec(std::string_view rest, const std::string& hostFile,
                                      std::string* error) {
  return MakeReplay("replay", rest, hostFile, error, ReplayAgent::Mode::kKeyed);
}

std::unique_ptr<Agent> MakeStrictReplaySpec(std::string_view rest, const std::string& hostFile,
                                            std::string* error) {
  return MakeReplay("replay-strict", rest, hostFile, error, ReplayAgent::Mode::kStrict);
}

}  // namespace zxcomm
