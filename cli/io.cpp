#include "io.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace zxcli {
namespace {

int stdoutErrno = 0;  // the first failed write's errno, 0 while none failed
bool pagerOn = false;
volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) { interrupted = 1; }

}  // namespace

void Put(std::FILE* out, std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() && out == stdout &&
      stdoutErrno == 0) {
    stdoutErrno = errno != 0 ? errno : EIO;
  }
}

void Flush(std::FILE* out) {
  errno = 0;
  if (std::fflush(out) != 0 && out == stdout && stdoutErrno == 0) {
    stdoutErrno = errno != 0 ? errno : EIO;
  }
}

std::string OutputError() {
  Flush(stdout);
  if (stdoutErrno == 0 && std::ferror(stdout)) stdoutErrno = EIO;
  return stdoutErrno == 0 ? std::string() : std::strerror(stdoutErrno);
}

void UsePager(bool on) { pagerOn = on; }

void PutPaged(std::string_view text) {
  winsize size{};
  const bool terminal = pagerOn && isatty(fileno(stdout)) != 0 &&
                        ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_row > 0;
  const char* env = std::getenv("PAGER");
  const std::string pager = env != nullptr ? env : "less -FRX";
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!terminal || pager.empty() || lines < size.ws_row) {
    Put(stdout, text);
    return;
  }
  Flush(stdout);
  // The pager is the user's own command, run by the shell as git and man run theirs. Quitting
  // it early closes the pipe: that is no failure, so SIGPIPE is ignored while writing. Ctrl-C
  // is the pager's while it runs: the console waits it out instead of leaving it orphaned (a
  // handler, not SIG_IGN, so that the pager starts with the default action).
  struct sigaction ignore {};
  struct sigaction wait {};
  struct sigaction previousPipe {};
  struct sigaction previousInt {};
  struct sigaction previousQuit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  wait.sa_handler = [](int) {};
  wait.sa_flags = SA_RESTART;  // the write to the pager goes on
  sigemptyset(&wait.sa_mask);
  sigaction(SIGPIPE, &ignore, &previousPipe);
  sigaction(SIGINT, &wait, &previousInt);
  sigaction(SIGQUIT, &wait, &previousQuit);
  std::FILE* pipe = popen(pager.c_str(), "w");
  int status = -1;
  if (pipe != nullptr) {
    std::fwrite(text.data(), 1, text.size(), pipe);
    status = pclose(pipe);
  }
  sigaction(SIGPIPE, &previousPipe, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGQUIT, &previousQuit, nullptr);
  // No pager could be started (the shell found no such command): the text is not lost.
  if (pipe == nullptr || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) Put(stdout, text);
}

void CatchInterrupts(bool alsoTerminate) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  if (alsoTerminate) sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return interrupted != 0; }
void ClearInterrupt() { interrupted = 0; }

}  // namespace zxcli
