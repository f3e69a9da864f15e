// The console's command line: the commands, their arguments, and running them on a session,
// once from the process's arguments or line by line in the shell.
#ifndef ZXMGM_CLI_APP_H
#define ZXMGM_CLI_APP_H

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "doctor.h"
#include "json.h"
#include "lines.h"
#include "queries.h"
#include "session.h"
#include "watch.h"

namespace zxcli {

enum class Mode { kProgram, kShell };

// What a parsed command line asks for; filled by the parser's callbacks.
struct Command {
  bool json = false;
  std::string hostFile;         // program only
  bool hostGiven = false;       // --host was given (perhaps empty, which is refused)
  std::string agentSpec;        // program only
  std::string colour = "auto";  // program only: auto, always or never
  bool shell = false;           // program only
  std::string shellFile;        // the script; empty for standard input
  std::string recording;        // program only: the file of `recording dump`, which needs no agent
  bool dumpRecording = false;

  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
  TraceRequest trace;
  WatchRequest watch;
  bool updatePort = false;
  bool traceRemove = false;  // trace remove: its code 9 may be a trace of another run

  // The chosen command: reads its document, which the output turns into text or JSON.
  std::function<struct Answer(Session&)> run;
  bool isWatch = false;
  DoctorRequest doctor;
  bool isDoctor = false;
};

// A command's typed document, seen as the output needs it: its text, its JSON, and the reads
// that failed (listed after it; they fail the command).
struct Answer {
  std::function<Json()> json;
  std::function<std::string()> text;
  std::vector<Lost> lost;
};

inline const std::vector<Lost>* LostOf(const TreeDoc& doc) { return &doc.tree.lost; }
inline const std::vector<Lost>* LostOf(const SummaryDoc& doc) { return &doc.lost; }
inline const std::vector<Lost>* LostOf(const FrameRelayDoc& doc) { return &doc.lost; }
inline const std::vector<Lost>* LostOf(const UpdateDoc& doc) { return &doc.tree.tree.lost; }
template <class Doc>
const std::vector<Lost>* LostOf(const Doc&) {
  return nullptr;
}


std::unique_ptr<CLI::App> BuildApp(Mode mode, Command& command);

// How a command's answer and failures are shown.
struct Output {
  bool json = false;
  bool compact = false;               // JSON on one line: the shell's documents, one per input line
  std::string prefix;                 // before every message on stderr, e.g. "demo.zx:3: "
  std::optional<std::uint64_t> line;  // the shell's input line, named in JSON failures
};

// A failure on stderr ("zxmgm: PREFIX MESSAGE") and, with JSON, as one document on stdout:
// {"error": {"code": ..., "meaning": ..., "where": ...}}; code is null for a failure that has
// no code of the library (a usage error, a refusal of the console's own).
// reason, when given, is the agent's own account of a lost or refused connection, appended to
// the message and given as "reason" in JSON.
void ReportError(const Output& out, const Json& code, const std::string& meaning,
                 const std::string& where, const std::string& message,
                 const std::string& reason = "");

// When args (without the program name) name a command that app does not have, the message
// for it: `unknown command "frob"`, with the nearest command when one is close. Else "".
std::string UnknownCommand(CLI::App& app, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraCommands = {});

// A usage error of a parse of app: "zxmgm: PREFIX COMMAND: what" (and the JSON document),
// then the command's own usage line on stderr. Returns the message.
std::string ReportUsageError(CLI::App& app, const CLI::ParseError& e, const Output& out, Mode mode);

// What `zxmgm` alone prints: the usage and the commands, not the whole help.
std::string ShortUsage();

// Why words, a line of the shell, cannot be run there ("" when they can): options and
// commands that choose the agent or need none.
std::string ShellRefusal(const std::vector<std::string>& words);

// Runs a parsed command and prints its answer, or its failure; returns the exit code.
int RunCommand(Session& session, const Command& command, const Output& out);

// Tab completion in the shell: the commands, the options of the command typed, and card,
// port and circuit numbers from a sweep of the agent's tree, that begin with partial.
// In program mode (for the bash completion), the words are the program's arguments.
std::vector<std::string> Complete(Session& session, const std::vector<std::string>& before,
                                  const std::string& partial, Mode mode = Mode::kShell);

// Runs commands line by line until the end of input or "exit"; returns the largest exit code
// of any line. label names the script in messages ("demo.zx:3: ..."; not for a terminal).
int RunShell(Session& session, LineSource& lines, const std::string& label, bool json);

}  // namespace zxcli

#endif
