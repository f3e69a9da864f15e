#include "io.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <signal.h>

namespace zxcli {
namespace {

int stdoutErrno = 0;  // the first failed write's errno, 0 while none failed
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
