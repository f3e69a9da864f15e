// Where the shell's lines come from: a script read as it is, or a terminal through the line
// editor (libedit: editing keys, and a history of the session's lines).
#ifndef ZXMGM_CLI_LINES_H
#define ZXMGM_CLI_LINES_H

#include <cstdio>
#include <memory>
#include <string>

namespace zxcli {

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its line end; false at the end of input or when reading failed
  // (error() says why then).
  virtual bool Next(std::string& line) = 0;
  virtual const std::string& error() const = 0;
  virtual bool interactive() const = 0;
};

// Lines of in, which stays open and owned by the caller.
std::unique_ptr<LineSource> ScriptLines(std::FILE* in);
// Lines typed at the terminal of standard input, after prompt. Ctrl-C drops the line being
// typed and prompts again (with CatchInterrupts installed).
std::unique_ptr<LineSource> TerminalLines(std::string prompt);

}  // namespace zxcli

#endif
