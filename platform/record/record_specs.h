// The agent specs of recordings, for the command library's factory:
//   record:FILE,INNER   the agent INNER (any spec; "embedded" when left out) with every call
//                       appended to FILE
//   replay:FILE         answers keyed by command and request bytes from the recording FILE
//   replay-strict:FILE  answers the recorded calls in order, the first that differs refused
#ifndef ZXMGM_PLATFORM_RECORD_SPECS_H
#define ZXMGM_PLATFORM_RECORD_SPECS_H

#include <memory>
#include <string>
#include <string_view>

#include <zxmgm/zxcomm_agent.h>

namespace zxcomm {

std::unique_ptr<Agent> MakeRecordSpec(std::string_view rest, const std::string& hostFile,
                                      std::string* error);
std::unique_ptr<Agent> MakeReplaySpec(std::string_view rest, const std::string& hostFile,
                                      std::string* error);
std::unique_ptr<Agent> MakeStrictReplaySpec(std::string_view rest, const std::string& hostFile,
                                            std::string* error);

}  // namespace zxcomm

#endif
