// Where the shell's lines come from: a script read as it is, or a terminal through the line
// editor (libedit: editing keys, and a history of the session's lines).
#ifndef ZXMGM_CLI_LINES_H
#define ZXMGM_CLI_LINES_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// The words that may follow: given the line's words before the one being typed, and what
// of that one is typed so far, every candidate that begins with it.
using Completer = std::function<std::vector<std::string>(const std::vector<std::string>& before,
                                                         const std::string& partial)>;

// Lines typed at the terminal of standard input, after prompt. Ctrl-C drops the line being
// typed and prompts again (with CatchInterrupts installed). Tab completes with complete; the
// history is read from historyFile at the start and written back at the end (its folder made
// when missing), unless historyFile is "".
std::unique_ptr<LineSource> TerminalLines(std::string prompt, std::string historyFile = "",
                                          Completer complete = nullptr);

// Where the shell keeps its history: $XDG_STATE_HOME/zxmgm/history, else
// $HOME/.local/state/zxmgm/history; "" when neither is set.
std::string HistoryFile();

// At most this many lines are kept in the history.
inline constexpr int kHistoryLines = 1000;

}  // namespace zxcli

#endif
