// zxmgm: the console of the management library, on a simulated host.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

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

int Run(int argc, char** argv) {
  Command command;
  auto app = BuildApp(Mode::kProgram, command);
  const std::vector<std::string> args(argv + 1, argv + argc);
  Output out;
  out.json = std::find(args.begin(), args.end(), "--json") != args.end();

  if (args.empty()) {
    Put(stderr, ShortUsage());
    return kExitUsage;
  }
  if (args[0] == "__complete") return RunCompletion({args.begin() + 1, args.end()});
  if (std::string unknown = UnknownCommand(*app, args); !unknown.empty()) {
    ReportError(out, nullptr, unknown, "zxmgm", unknown);
    return kExitUsage;
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      ReportUsageError(*app, e, out, Mode::kProgram);
      return kExitUsage;
    }
    // --help and --version, through Put, so that text that cannot be written fails as any
    // other output does.
    std::ostringstream text;
    std::ostringstream errors;
    app->exit(e, text, errors);
    Put(stdout, text.str());
    Put(stderr, errors.str());
    return kExitOk;
  }

  if (command.hostGiven && command.hostFile.empty()) {
    const std::string message = "--host: an empty name names no host description";
    ReportError(out, nullptr, message, "", message);
    return kExitUsage;
  }

  // Colour and the pager are for a person at a terminal, never for a pipe or a file.
  const bool terminal = isatty(fileno(stdout)) != 0;
  const char* noColour = std::getenv("NO_COLOR");
  UseColour(terminal && command.colour != "never" && (noColour == nullptr || *noColour == '\0'));
  UsePager(terminal && !(command.shell && (!command.shellFile.empty() || isatty(0) == 0)));

  if (command.dumpRecording) {
    out.json = command.json;
    return DumpRecording(command.recording, out);
  }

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

  // The embedded agent shares the console's clock; any other comes from the factory.
  zxstart::AgentChoice choice = zxstart::ChooseAgent(command.agentSpec, command.hostFile);
  if (choice.error) {
    ReportError(out, nullptr, choice.error->reason, choice.error->where, choice.error->line);
    return choice.error->exitCode;
  }
  const std::string label = choice.embedded ? HostLabel(command.hostFile) : choice.spec;
  Session session(std::move(choice), label);
  int rc = kExitOk;
  if (command.shell) {
    const bool typed = script == stdin && isatty(fileno(stdin)) != 0;
    auto lines = typed ? TerminalLines("zxmgm> ", HistoryFile(),
                                       [&session](const auto& before, const auto& partial) {
                                         return Complete(session, before, partial);
                                       })
                       : ScriptLines(script);
    // Ctrl-C stops the running command, not the shell.
    if (typed) CatchInterrupts(false);
    rc = RunShell(session, *lines, command.shellFile.empty() ? "stdin" : command.shellFile,
                  command.json);
  } else {
    // A watch runs until interrupted: Ctrl-C or SIGTERM ends it after the current sample.
    if (command.isWatch) CatchInterrupts(true);
    out.json = command.json;
    rc = RunCommand(session, command, out);
  }
  if (script != stdin) std::fclose(script);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  return zxstart::RunMain("zxmgm", [&] { return Finish(Run(argc, argv)); });
}
