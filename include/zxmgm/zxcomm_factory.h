// Choosing the agent behind the command library from a spec, as programs take it from
// --agent or $ZXMGM_AGENT:
//   "" or "embedded"  the simulated agent in this process, on hostFile (else $ZXMGM_HOST, else
//                     the built-in host), timed by $ZXMGM_SIM_CLOCK
//   "unix:PATH"       the agent daemon listening on PATH; every answer is awaited at most
//                     $ZXMGM_AGENT_TIMEOUT seconds (default 5)
//   "record:FILE,INNER"  the agent INNER (any spec, "embedded" when left out) with every call
//                     appended to the recording FILE (<zxmgm/record_agents.h>)
//   "replay:FILE"     answers from the recording FILE by command and request bytes
//   "replay-strict:FILE"  answers the recorded calls in order; the first that differs fails
// Further schemes ("SCHEME:REST") are registered with RegisterAgentScheme.
#ifndef ZXMGM_ZXCOMM_FACTORY_H
#define ZXMGM_ZXCOMM_FACTORY_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zxmgm/export.h>
#include <zxmgm/zxcomm_agent.h>

namespace zxcomm {

// How long the unix: transport waits for the daemon when nothing else is set.
inline constexpr std::chrono::milliseconds kDefaultAgentTimeout{5000};

// The agent that spec names, or nullptr with a one-line reason in *error (when error is not
// null). hostFile is the --host of the program: the embedded agent's host description; an
// agent elsewhere (a daemon) serves its own, so a hostFile there is refused.
ZXMGM_API std::unique_ptr<Agent> MakeAgent(std::string_view spec, const std::string& hostFile,
                                           std::string* error);

// $ZXMGM_AGENT, or "" when unset.
ZXMGM_API std::string AgentSpecFromEnvironment();

// The answer timeout from $ZXMGM_AGENT_TIMEOUT (seconds, fractions allowed, more than 0),
// else kDefaultAgentTimeout. False with a reason in *error when the setting is malformed.
ZXMGM_API bool AgentTimeoutFromEnvironment(std::chrono::milliseconds& timeout, std::string* error);

// The unix: transport itself: connects on first use, waits at most timeout for each answer,
// and connects again on the open after the connection broke.
ZXMGM_API std::unique_ptr<Agent> MakeUnixAgent(const std::string& path,
                                               std::chrono::milliseconds timeout);

// Makes the agent of "SCHEME:REST" from REST. A maker that wraps another agent (a recorder)
// calls MakeAgent for the inner spec.
using AgentMaker = std::function<std::unique_ptr<Agent>(
    std::string_view rest, const std::string& hostFile, std::string* error)>;

// Adds scheme (without the colon) to the specs MakeAgent knows; false when it is taken, the
// built-in "embedded" and "unix" included.
ZXMGM_API bool RegisterAgentScheme(const std::string& scheme, AgentMaker maker);

}  // namespace zxcomm

#endif
