// zxmgm: the console of the management library, on a simulated host.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <zxmgm/zxcomm_factory.h>

#include "app.h"
#include "codes.h"

namespace {

// How the output names the host: the description file's name, or "default".
std::string HostLabel(const std::string& hostFile) {
  std::string path = hostFile;
  if (path.empty()) {
    const char* env = std::getenv("ZXMGM_HOST");
    if (env != nullptr) path = env;
  }
  return path.empty() ? "default" : std::filesystem::path(path).filename().string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zxcli;
  Command command;
  auto app = BuildApp(Mode::kProgram, command);
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app->exit(e) == 0 ? kExitOk : kExitUsage;
  }

  std::FILE* script = stdin;
  if (command.shell && !command.shellFile.empty()) {
    script = std::fopen(command.shellFile.c_str(), "r");
    if (script == nullptr) {
      fmt::print(stderr, "zxmgm: {}: cannot be read\n", command.shellFile);
      return kExitUsage;
    }
  }

  // The embedded agent shares the console's clock; any other comes from the factory.
  const bool fromEnvironment = command.agentSpec.empty();
  const std::string spec = fromEnvironment ? zxcomm::AgentSpecFromEnvironment() : command.agentSpec;
  std::unique_ptr<zxcomm::Agent> agent;
  std::shared_ptr<const zxsim::Host> host;
  std::string error;
  if (spec.empty() || spec == "embedded") {
    zxsim::HostLoad load = zxsim::TrySelectHost(command.hostFile);
    if (!load) {
      fmt::print(stderr, "zxmgm: host description refused: {}\n", load.error);
      return kExitHostError;
    }
    host = std::move(load.host);
  }
  std::unique_ptr<zxsim::Clock> clock = zxsim::TryClockFromEnvironment(error);
  if (!clock) {
    fmt::print(stderr, "zxmgm: host description refused: {}\n", error);
    return kExitHostError;
  }
  if (!host) {
    agent = zxcomm::MakeAgent(spec, command.hostFile, &error);
    if (!agent) {
      fmt::print(stderr, "zxmgm: {}: {}\n", fromEnvironment ? "ZXMGM_AGENT" : "--agent", error);
      return fromEnvironment ? kExitHostError : kExitUsage;
    }
  }

  Session session = host ? Session(std::move(host), std::move(clock), HostLabel(command.hostFile))
                         : Session(std::move(agent), std::move(clock), spec);
  const int rc =
      command.shell ? RunShell(session, script, command.json) : RunCommand(session, command, false);
  if (script != stdin) std::fclose(script);
  return rc;
}
