// zxmgm: the console of the management library, on a simulated host.
#include <sys/stat.h>
#include <unistd.h>

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <zxstart/agent.h>
#include <zxstart/program.h>

#include "app.h"
#include "codes.h"
#include "io.h"
#include "recording.h"
#include "render.h"

namespace {

using namespace zxcli;

// How the output names the host: the description file's name, or "default".
std::string HostLabel(const std::string& hostFile) {
  std::string path = hostFile;
  if (path.empty()) {
    const char* env = std::getenv("ZXMGM_HOST");
    if (env != nullptr) path = env;
  }
  return path.empty() ? "default" : std::filesystem::path(path).filename().string();
}

// Every run ends here: output that could not be written fails the run, whatever it did.
int Finish(int rc) {
  if (const std::string error = OutputError(); !error.empty()) {
    Put(stderr, "zxmgm: standard output: " + error + "\n");
    return rc == kExitOk ? kExitFailed : rc;
  }
  return rc;
}

// The script to run, opened; nullptr with the reason in error when it cannot be read.
std::FILE* OpenScript(const std::string& path, std::string& error) {
  std::FILE* script = std::fopen(path.c_str(), "r");
  if (script == nullptr) {
    error = std::strerror(errno);
    return nullptr;
  }
  // A directory opens, and then reads as nothing.
  struct stat info {};
  if (fstat(fileno(script), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(script);
    error = std::strerror(EISDIR);
    return nullptr;
  }
  return script;
}

// `zxmgm __complete WORD... PARTIAL`, for the bash completion: the candidates for PARTIAL one
// per line, on the agent and host that the words choose. Prints nothing when there is none.
int RunCompletion(std::vector<std::string> words) {
  const std::string partial = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();
  std::string agentSpec;
  std::string hostFile;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--agent") agentSpec = words[i + 1];
    if (words[i] == "--host") hostFile = words[i + 1];
  }
  zxstart::AgentChoice choice = zxstart::ChooseAgent(agentSpec, hostFile);
  if (choice.error) return kExitOk;
  const std::string spec = choice.spec;
  Session session(std::move(choice), spec);
  std::string text;
  try {
    for (const std::string& w : Complete(session, words, partial, Mode::kProgram)) text += w + "\n";
  } catch (const std::exception&) {
    return kExitOk;  // nothing to offer from a tree that cannot be read
  }
  Put(stdout, text);
  return kExitOk;
}

// Colour is for a person at a terminal unless asked for (--color=always keeps it through a
// pipe, for less -R); in auto, NO_COLOR and a dumb terminal turn it off.
bool ColourWanted(const std::string& when, bool terminal) {
  if (when == "always") return true;
  if (when == "never" || !terminal) return false;
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (noColour == nullptr || *noColour == '\0') &&
         (term == nullptr || std::strcmp(term, "dumb") != 0);
}

// Box-drawing characters only where the locale's character set is UTF-8.
bool Utf8Locale() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// Parses the arguments into command; an exit code when the run ends here (usage, help,
// version), else nothing.
std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args, Output& out) {
  if (args.empty()) {
    Put(stderr, ShortUsage());
    return kExitUsage;
  }
  if (std::string unknown = UnknownCommand(app, args); !unknown.empty()) {
    ReportError(out, nullptr, unknown, "zxmgm", unknown);
    return kExitUsage;
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      ReportUsageError(app, e, out, Mode::kProgram);
      return kExitUsage;
    }
    // --help and --version, through Put, so that text that cannot be written fails as any
    // other output does.
    std::ostringstream text;
    std::ostringstream errors;
    app.exit(e, text, errors);
    Put(stdout, text.str());
    Put(stderr, errors.str());
    return kExitOk;
  }
  return std::nullopt;
}

// The session on the agent the command line and the environment choose; an exit code when
// the choice is refused.
std::variant<std::unique_ptr<Session>, int> OpenSession(const Command& command, const Output& out) {
  // The embedded agent shares the console's clock; any other comes from the factory.
  zxstart::AgentChoice choice = zxstart::ChooseAgent(command.agentSpec, command.hostFile);
  if (choice.error) {
    ReportError(out, nullptr, choice.error->reason, choice.error->where, choice.error->line);
    return choice.error->exitCode;
  }
  const std::string label = choice.embedded ? HostLabel(command.hostFile) : choice.spec;
  return std::make_unique<Session>(std::move(choice), label);
}

// The shell, on a terminal (with line editing and history) or reading script.
int RunShellOn(Session& session, const Command& command, std::FILE* script) {
  const bool typed = script == stdin && isatty(fileno(stdin)) != 0;
  auto lines = typed ? TerminalLines("zxmgm> ", HistoryFile(),
                                     [&session](const auto& before, const auto& partial) {
                                       return Complete(session, before, partial);
                                     })
                     : ScriptLines(script);
  // Ctrl-C stops the running command, not the shell.
  if (typed) CatchInterrupts(false);
  return RunShell(session, *lines, command.shellFile.empty() ? "stdin" : command.shellFile,
                  command.json);
}

int Run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "__complete")
    return RunCompletion({args.begin() + 1, args.end()});
  UseAscii(!Utf8Locale());
  Command command;
  auto app = BuildApp(Mode::kProgram, command);
  Output out;
  out.json = std::find(args.begin(), args.end(), "--json") != args.end();
  if (const std::optional<int> rc = Parse(*app, args, out)) return *rc;

  if (command.hostGiven && command.hostFile.empty()) {
    const std::string message = "--host: an empty name names no host description";
    ReportError(out, nullptr, message, "", message);
    return kExitUsage;
  }
  const bool terminal = isatty(fileno(stdout)) != 0;
  UseColour(ColourWanted(command.colour, terminal));
  // The pager is for a person at a terminal, never for a pipe, a file or a script.
  UsePager(terminal && !(command.shell && (!command.shellFile.empty() || isatty(0) == 0)));

  out.json = command.json;
  if (command.dumpRecording) return DumpRecording(command.recording, out);

  std::FILE* script = stdin;
  if (command.shell && !command.shellFile.empty()) {
    std::string error;
    script = OpenScript(command.shellFile, error);
    if (script == nullptr) {
      const std::string message = command.shellFile + ": cannot be read: " + error;
      ReportError(out, nullptr, message, "", message);
      return kExitUsage;
    }
  }
  auto opened = OpenSession(command, out);
  if (const int* rc = std::get_if<int>(&opened)) {
    if (script != stdin) std::fclose(script);
    return *rc;
  }
  Session& session = *std::get<std::unique_ptr<Session>>(opened);
  AnswersFromRecording(session.replay());
  int rc = kExitOk;
  if (command.shell) {
    rc = RunShellOn(session, command, script);
  } else {
    // A watch runs until interrupted: Ctrl-C or SIGTERM ends it after the current sample.
    if (command.isWatch) CatchInterrupts(true);
    rc = RunCommand(session, command, out);
  }
  if (script != stdin) std::fclose(script);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  return zxstart::RunMain("zxmgm", [&] { return Finish(Run(argc, argv)); });
}
