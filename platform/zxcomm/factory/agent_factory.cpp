// The agents that a spec names. The built-in schemes are the table in Schemes(); another
// scheme (a recorder wrapping an inner agent, a replayer) is one more entry there or a
// RegisterAgentScheme call.
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "record_specs.h"
#include <zxmgm/zxcomm_factory.h>

#ifdef ZXMGM_WITH_SIM
#include <zxsim/sim.h>
#endif

namespace zxcomm {
namespace {

void Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::unique_ptr<Agent> MakeEmbedded(std::string_view rest, const std::string& hostFile,
                                    std::string* error) {
  if (!rest.empty()) {
    Fail(error, "the embedded agent takes no argument");
    return nullptr;
  }
#ifdef ZXMGM_WITH_SIM
  try {
    return std::make_unique<zxsim::SimAgent>(zxsim::SelectHost(hostFile),
                                             zxsim::ClockFromEnvironment());
  } catch (const std::exception& e) {
    Fail(error, std::string("host description refused: ") + e.what());
    return nullptr;
  }
#else
  (void)hostFile;
  Fail(error, "this build has no embedded agent");
  return nullptr;
#endif
}

std::unique_ptr<Agent> MakeUnix(std::string_view rest, const std::string& hostFile,
                                std::string* error) {
  if (rest.empty()) {
    Fail(error, "unix: needs the daemon's socket path, as in unix:/run/zxmgm/agent.sock");
    return nullptr;
  }
  if (!hostFile.empty()) {
    Fail(error, "a host description is for the embedded agent: the daemon serves its own");
    return nullptr;
  }
  std::chrono::milliseconds timeout{};
  if (!AgentTimeoutFromEnvironment(timeout, error)) return nullptr;
  return MakeUnixAgent(std::string(rest), timeout);
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, AgentMaker, std::less<>> makers;
};

Registry& Schemes() {
  static Registry* registry = [] {
    auto* r = new Registry;
    r->makers.emplace("embedded", MakeEmbedded);
    r->makers.emplace("unix", MakeUnix);
    r->makers.emplace("record", MakeRecordSpec);
    r->makers.emplace("replay", MakeReplaySpec);
    r->makers.emplace("replay-strict", MakeStrictReplaySpec);
    return r;
  }();
  return *registry;
}

}  // namespace

bool RegisterAgentScheme(const std::string& scheme, AgentMaker maker) {
  if (scheme.empty() || scheme.find(':') != std::string::npos || !maker) return false;
  Registry& r = Schemes();
  std::lock_guard lock(r.mutex);
  return r.makers.emplace(scheme, std::move(maker)).second;
}

std::unique_ptr<Agent> MakeAgent(std::string_view spec, const std::string& hostFile,
                                 std::string* error) {
  if (spec.empty()) spec = "embedded";
  const std::size_t colon = spec.find(':');
  const std::string_view scheme = spec.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? "" : spec.substr(colon + 1);
  AgentMaker maker;
  {
    Registry& r = Schemes();
    std::lock_guard lock(r.mutex);
    auto it = r.makers.find(scheme);
    if (it == r.makers.end()) {
      std::string known;
      for (const auto& [name, m] : r.makers) known += (known.empty() ? "" : ", ") + name;
      Fail(error, "unknown agent '" + std::string(spec) + "' (known: " + known + ")");
      return nullptr;
    }
    maker = it->second;
  }
  return maker(rest, hostFile, error);
}

std::string AgentSpecFromEnvironment() {
  const char* spec = std::getenv("ZXMGM_AGENT");
  return spec != nullptr ? spec : "";
}

bool AgentTimeoutFromEnvironment(std::chrono::milliseconds& timeout, std::string* error) {
  timeout = kDefaultAgentTimeout;
  const char* text = std::getenv("ZXMGM_AGENT_TIMEOUT");
  if (text == nullptr || *text == '\0') return true;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // A day at most: a longer wait is a hang to whoever is waiting.
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    Fail(error, std::string("ZXMGM_AGENT_TIMEOUT: '") + text +
                    "' is not a number of seconds between 0 and 86400");
    return false;
  }
  timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
  return true;
}

}  // namespace zxcomm
