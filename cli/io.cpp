#include "io.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <signal.h>
#include <sys/ioctl.h>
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
  // it early closes the pipe: that is no failure, so SIGPIPE is ignored while writing.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);
  std::FILE* pipe = popen(pager.c_str(), "w");
  if (pipe == nullptr) {
    sigaction(SIGPIPE, &previous, nullptr);
    Put(stdout, text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), pipe);
  pclose(pipe);
  sigaction(SIGPIPE, &previous, nullptr);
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
