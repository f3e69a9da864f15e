// The console's command line: the commands, their arguments, and running them on a session,
// once from the process's arguments or line by line in the shell.
#ifndef ZXMGM_CLI_APP_H
#define ZXMGM_CLI_APP_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "queries.h"
#include "session.h"
#include "watch.h"

namespace zxcli {

enum class Mode { kProgram, kShell };

// What a parsed command line asks for; filled by the parser's callbacks.
struct Command {
  bool json = false;
  std::string hostFile;   // program only
  std::string agentSpec;  // program only
  bool shell = false;     // program only
  std::string shellFile;  // the script; empty for standard input

  std::uint32_t card = 0;
  std::uint32_t port = 0;
  std::uint32_t dlci = 0;
  TraceRequest trace;
  WatchRequest watch;
  bool updatePort = false;

  // The chosen command: gathers its document and renders it as text.
  std::function<Json(Session&)> query;
  std::function<std::string(const Json&)> render;
  bool isWatch = false;
};

std::unique_ptr<CLI::App> BuildApp(Mode mode, Command& command);

// Runs a parsed command and prints its answer, or its failure on stderr; returns the exit
// code. compact prints JSON on one line (the shell's documents, one per command).
int RunCommand(Session& session, const Command& command, bool compact);

// Runs commands line by line from in until end of input or "exit"; returns the largest exit
// code of any line. A prompt is printed when in is a terminal.
int RunShell(Session& session, std::FILE* in, bool json);

}  // namespace zxcli

#endif
