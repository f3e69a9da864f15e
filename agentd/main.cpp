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
#include <zxstart/agent.h>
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

// The daemon's agent, chosen as every program chooses but never from $ZXMGM_AGENT (a daemon
// is the agent): a recording (--replay) answers keyed by command and request bytes, as a host
// would; else the simulated agent on the host description.
std::unique_ptr<zxcomm::Agent> LoadAgent(const std::string& hostFile, const std::string& replayFile,
                                         std::string& error, int* exitCode = nullptr) {
  zxstart::AgentChoice choice =
      zxstart::ChooseOwnAgent(replayFile.empty() ? "embedded" : "replay:" + replayFile, hostFile);
  if (choice.error) {
    error = choice.error->line;
    if (exitCode != nullptr) *exitCode = choice.error->exitCode;
    return nullptr;
  }
  return choice.TakeAgent();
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

// The command line, as given.
struct Options {
  std::string hostFile;
  std::string replayFile;
  std::string socketPath = DefaultSocket();
  std::vector<std::string> allowUids;
  std::vector<std::string> allowGids;
  bool foreground = false;
  std::string level = "info";
  std::size_t maxClients = 128;
  std::size_t userHandles = 256;
  double timeoutSeconds = 10;
  double idleSeconds = 300;
  std::string pidFile;
};

void AddOptions(CLI::App& app, Options& o) {
  app.set_version_flag("--version", "zxagentd " ZXMGM_VERSION);
  CLI::Option* hostOption = app.add_option(
      "--host", o.hostFile, "host description (JSON); default $ZXMGM_HOST, else the built-in host");
  app.add_option("--replay", o.replayFile,
                 "serve a recording (made with the agent record:FILE,INNER) in place of a host "
                 "description: each command answered as last recorded for its request")
      ->excludes(hostOption);
  app.add_option("--socket", o.socketPath,
                 "socket to listen on; default $XDG_RUNTIME_DIR/zxmgm/agent.sock, else "
                 "/run/zxmgm/agent.sock")
      ->capture_default_str();
  app.add_option("--allow-uid", o.allowUids,
                 "also let this user in (number or name; repeatable); root and the daemon's own "
                 "user always may");
  app.add_option("--allow-gid", o.allowGids,
                 "also let members of this group in (number or name; repeatable); the first one "
                 "gets the socket and a directory the daemon creates");
  app.add_flag("--foreground", o.foreground, "stay in the foreground instead of detaching");
  app.add_option("--log-level", o.level, "least important events logged")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
      ->capture_default_str();
  app.add_option("--max-clients", o.maxClients,
                 "connections served at once; then the one idle longest is closed for a new one, "
                 "and while none is idle new ones are refused")
      ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
      ->capture_default_str();
  app.add_option("--user-handles", o.userHandles,
                 "agent handles one user may hold at once over all its connections")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->capture_default_str();
  app.add_option("--timeout", o.timeoutSeconds,
                 "seconds a client may take to finish a frame or to take its answer")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  app.add_option("--idle-timeout", o.idleSeconds,
                 "seconds a connection may stay silent between requests before it is cut")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  app.add_option("--pid-file", o.pidFile, "write the daemon's process id to this file");
}

std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// The server's settings; false, with the reason said, for a user or group that does not exist.
bool MakeSettings(const Options& o, zxagentd::Settings& settings) {
  settings.socketPath = o.socketPath;
  settings.maxClients = o.maxClients;
  settings.userHandles = o.userHandles;
  settings.ioTimeout = Milliseconds(o.timeoutSeconds);
  settings.idleTimeout = Milliseconds(o.idleSeconds);
  for (const std::string& u : o.allowUids) {
    uid_t uid = 0;
    if (!ParseUid(u, uid)) {
      fmt::print(stderr, "zxagentd: --allow-uid: no such user '{}'\n", u);
      return false;
    }
    settings.allowUids.push_back(uid);
  }
  for (const std::string& g : o.allowGids) {
    gid_t gid = 0;
    if (!ParseGid(g, gid)) {
      fmt::print(stderr, "zxagentd: --allow-gid: no such group '{}'\n", g);
      return false;
    }
    settings.allowGids.push_back(gid);
  }
  return true;
}

// Once the socket is ready: leaves the terminal (unless --foreground), sends the log to syslog
// when no journal takes standard error, and writes the pid file.
bool BecomeService(const Options& o, std::string& error) {
  if (!o.foreground && !Detach(error)) return false;
  // Detached without the journal to take standard error: the log goes to syslog, and nothing
  // more to the terminal left behind.
  if (!o.foreground && !zxstart::UnderSystemd()) {
    zxstart::UseSyslog("zxagentd");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  return o.pidFile.empty() || WritePidFile(o.pidFile, error);
}

int Run(int argc, char** argv) {
  CLI::App app("Serves the simulated management agent of one host on a Unix socket.", "zxagentd");
  Options o;
  AddOptions(app, o);
  if (const auto rc = zxstart::Parse(app, argc, argv, "zxagentd")) return *rc;

  zxagentd::Level level = zxagentd::Level::kInfo;
  zxagentd::ParseLevel(o.level, level);
  zxagentd::Log log(level, zxstart::UnderSystemd());
  zxagentd::Settings settings;
  if (!MakeSettings(o, settings)) return kExitUsage;

  std::string error;
  if (!zxagentd::FitDescriptorLimit(settings.maxClients, error)) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    return kExitUsage;
  }
  int refused = kExitFailed;
  std::unique_ptr<zxcomm::Agent> agent = LoadAgent(o.hostFile, o.replayFile, error, &refused);
  if (!agent) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    return refused;
  }

  // The signals arrive through the loop's signalfd, never as handlers.
  zxstart::Signals signals;

  zxagentd::Listener listener;
  bool busy = false;
  if (!zxagentd::OpenListener(settings, log, listener, error, busy)) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    return kExitFailed;
  }
  if (!BecomeService(o, error)) {
    fmt::print(stderr, "zxagentd: {}\n", error);
    zxagentd::CloseListener(settings, listener);
    return kExitFailed;
  }
  int rc;
  {
    const std::string served = listener.name;
    zxagentd::Server server(
        settings, log, listener, signals.fd(), std::move(agent),
        [&o](std::string& why) { return LoadAgent(o.hostFile, o.replayFile, why); });
    zxstart::NotifyReady("serving " + served);
    rc = server.Run();
    zxstart::NotifyStopping();
  }
  if (!o.pidFile.empty()) ::unlink(o.pidFile.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  return zxstart::RunMain("zxagentd", [&] { return Run(argc, argv); });
}
