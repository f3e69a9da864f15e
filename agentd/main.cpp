// zxagentd: the simulated management agent as a daemon, so that every client of the host (the
// console, the exporter, the SNMP subagent) sees one host.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zxmgm/record_agents.h>
#include <zxsim/sim.h>
#include <zxstart/program.h>
#include <zxstart/service.h>
#include <zxstart/signals.h>
#include <CLI/CLI.hpp>

#include "log.h"
#include "server.h"

namespace {

using zxstart::kExitFailed;
using zxstart::kExitOk;
using zxstart::kExitUsage;
constexpr int kExitHostRefused = zxstart::kExitRefused;

std::string DefaultSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return std::string(runtime) + "/zxmgm/agent.sock";
  return "/run/zxmgm/agent.sock";
}

// A number, or a name that lookup finds in the account database.
template <class Id, class Lookup>
bool ParseId(const std::string& text, Id& id, Lookup lookup) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text.c_str(), &end, 10);
  if (!text.empty() && text[0] != '-' && *end == '\0' && errno == 0 && n < 0xFFFFFFFFul) {
    id = static_cast<Id>(n);
    return true;
  }
  return lookup(text.c_str(), id);
}

bool ParseUid(const std::string& text, uid_t& uid) {
  return ParseId(text, uid, [](const char* name, uid_t& id) {
    const passwd* pw = ::getpwnam(name);
    if (pw != nullptr) id = pw->pw_uid;
    return pw != nullptr;
  });
}

bool ParseGid(const std::string& text, gid_t& gid) {
  return ParseId(text, gid, [](const char* name, gid_t& id) {
    const group* gr = ::getgrnam(name);
    if (gr != nullptr) id = gr->gr_gid;
    return gr != nullptr;
  });
}

// A recording (--replay) answers keyed by command and request bytes, as a host would.
std::unique_ptr<zxcomm::Agent> LoadAgent(const std::string& hostFile, const std::string& replayFile,
                                         std::string& error) {
  if (!replayFile.empty()) {
    auto agent = zxcomm::ReplayAgent::Load(replayFile, zxcomm::ReplayAgent::Mode::kKeyed, error);
    if (!agent) error = "recording refused: " + error;
    return agent;
  }
  try {
    return std::make_unique<zxsim::SimAgent>(zxsim::SelectHost(hostFile),
                                             zxsim::ClockFromEnvironment());
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

// Leaves the terminal and the caller behind once the socket is ready, so that a caller that
// starts the daemon can connect as soon as it returns. Standard error stays the log.
bool Detach(std::string& error) {
  const pid_t child = ::fork();
  if (child < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (child > 0) std::_Exit(kExitOk);
  ::setsid();
  if (::chdir("/") != 0) {
    error = std::string("chdir /: ") + std::strerror(errno);
    return false;
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return true;
}

bool WritePidFile(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr || std::fprintf(f, "%d\n", static_cast<int>(::getpid())) < 0 ||
      std::fclose(f) != 0) {
    error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  CLI::App app("Serves the simulated management agent of one host on a Unix socket.", "zxagentd");
  app.set_version_flag("--version", "zxagentd " ZXMGM_VERSION);
  std::string hostFile;
  std::string socketPath = DefaultSocket();
  std::vector<std::string> allowUids;
  std::vector<std::string> allowGids;
  bool foreground = false;
  std::string levelText = "info";
  std::size_t maxClients = 128;
  std::size_t userHandles = 256;
  double timeoutSeconds = 10;
  double idleSeconds = 300;
  std::string pidFile;
  std::string replayFile;
  CLI::Option* hostOption = app.add_option(
      "--host", hostFile, "host description (JSON); default $ZXMGM_HOST, else the built-in host");
  app.add_option("--replay", replayFile,
                 "serve a recording (made with the agent record:FILE,INNER) in place of a host "
                 "description: each command answered as last recorded for its request")
      ->excludes(hostOption);
  app.add_option("--socket", socketPath,
                 "socket to listen on; default $XDG_RUNTIME_DIR/zxmgm/agent.sock, else "
                 "/run/zxmgm/agent.sock")
      ->capture_default_str();
  app.add_option("--allow-uid", allowUids,
                 "also let this user in (number or name; repeatable); root and the daemon's own "
                 "user always may");
  app.add_option("--allow-gid", allowGids,
                 "also let members of this group in (number or name; repeatable); the first one "
                 "gets the socket and a directory the daemon creates");
  app.add_flag("--foreground", foreground, "stay in the foreground instead of detaching");
  app.add_option("--log-level", levelText, "least important events logged")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
      ->capture_default_str();
  app.add_option("--max-clients", maxClients,
                 "connections served at once; then the one idle longest is closed for a new one, "
                 "and while none is idle new ones are refused")
      ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
      ->capture_default_str();
  app.add_option("--user-handles", userHandles,
                 "agent handles one user may hold at once over all its connections")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->capture_default_str();
  app.add_option("--timeout", timeoutSeconds,
                 "seconds a client may take to finish a frame or to take its answer")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  app.add_option("--idle-timeout", idleSeconds,
                 "seconds a connection may stay silent between requests before it is cut")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  app.add_option("--pid-file", pidFile, "write the daemon's process id to this file");
  if (const auto rc = zxstart::Parse(app, argc, argv, "zxagentd")) return *rc;

  zxagentd::Level level = zxagentd::Level::kInfo;
  zxagentd::ParseLevel(levelText, level);
  zxagentd::Log log(level, zxstart::UnderSystemd());

  zxagentd::Settings settings;
  settings.socketPath = socketPath;
  settings.maxClients = maxClients;
  settings.userHandles = userHandles;
  settings.ioTimeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeoutSeconds * 1000)));
  settings.idleTimeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(idleSeconds * 1000)));
  for (const std::string& u : allowUids) {
    uid_t uid = 0;
    if (!ParseUid(u, uid)) {
      fmt::print(stderr, "zxagentd: --allow-uid: no such user '{}'\n", u);
      return kExitUsage;
    }
    settings.allowUids.push_back(uid);
  }
  for (const std::string& g : allowGids) {
    gid_t gid = 0;
    if (!ParseGid(g, gid)) {
      fmt::print(stderr, "zxagentd: --allow-gid: no such group '{}'\n", g);
      return kExitUsage;
    }
    settings.allowGids.push_back(gid);
  }

  std::string error;
  if (!zxagentd::FitDescriptorLimit(settings.maxClients, error)) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    return kExitUsage;
  }
  std::unique_ptr<zxcomm::Agent> agent = LoadAgent(hostFile, replayFile, error);
  if (!agent) {
    fmt::print(stderr, "zxagentd: {}{}\n", replayFile.empty() ? "host description refused: " : "",
               error);
    return kExitHostRefused;
  }

  // The signals arrive through the loop's signalfd, never as handlers.
  zxstart::Signals signals;

  zxagentd::Listener listener;
  bool busy = false;
  if (!zxagentd::OpenListener(settings, log, listener, error, busy)) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    return kExitFailed;
  }
  if (!foreground && !Detach(error)) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    zxagentd::CloseListener(settings, listener);
    return kExitFailed;
  }
  // Detached without the journal to take standard error: the log goes to syslog, and nothing
  // more to the terminal left behind.
  if (!foreground && !zxstart::UnderSystemd()) {
    zxstart::UseSyslog("zxagentd");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  if (!pidFile.empty() && !WritePidFile(pidFile, error)) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    zxagentd::CloseListener(settings, listener);
    return kExitFailed;
  }
  int rc;
  {
    zxagentd::Server server(settings, log, listener, signals.fd(), std::move(agent),
                            [&hostFile, &replayFile](std::string& why) {
                              return LoadAgent(hostFile, replayFile, why);
                            });
    zxstart::NotifyReady("serving " + listener.name);
    rc = server.Run();
    zxstart::NotifyStopping();
  }
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  return zxstart::RunMain("zxagentd", [&] { return Run(argc, argv); });
}
