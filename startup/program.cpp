#include "zxstart/program.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <zxmgm/record_agents.h>

#include "zxstart/service.h"

namespace zxstart {

namespace {

const char* programName = "program";

// Written with one write(2) of a buffer on the stack: this runs where memory may be short.
void SayOnStderr(const char* prefix, const char* reason) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%s: %s%s\n", programName, prefix, reason);
  if (n <= 0) return;
  const std::size_t size = std::min(static_cast<std::size_t>(n), sizeof line - 1);
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, size);
}

void SayException(const char* prefix, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    SayOnStderr(prefix, x.what());
  } catch (...) {
    SayOnStderr(prefix, "an exception of unknown type");
  }
}

// An exception that leaves a thread's function ends the process through std::terminate.
[[noreturn]] void Terminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    SayException("stopped by an exception: ", e);
  } else {
    SayOnStderr("stopped: ", "std::terminate called");
  }
  std::abort();
}

// Says each recording (--agent record:FILE,INNER) that misses calls; one fails a run that went
// well.
int WithRecordings(int rc) noexcept {
  try {
    for (const std::string& lost : zxcomm::IncompleteRecordings()) {
      if (UsingSyslog()) {
        Syslog(LOG_ERR, "recording incomplete: " + lost);
      } else {
        SayOnStderr("recording incomplete: ", lost.c_str());
      }
      if (rc == kExitOk) rc = kExitFailed;
    }
  } catch (...) {
    SayException("", std::current_exception());
    if (rc == kExitOk) rc = kExitFailed;
  }
  return rc;
}

}  // namespace

int RunMain(const char* name, const std::function<int()>& body) noexcept {
  programName = name;
  std::set_terminate(Terminate);
  int rc = kExitFailed;
  try {
    rc = body();
  } catch (...) {
    SayException("", std::current_exception());
  }
  // After body: the programs' agents are gone by now, and with them their recordings' last writes.
  return WithRecordings(rc);
}

bool FlushStdout(const char* name) {
  errno = 0;
  std::cout.flush();
  const bool ok = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!ok) {
    std::fprintf(stderr, "%s: standard output: %s\n", name,
                 std::strerror(errno != 0 ? errno : EIO));
  }
  return ok;
}

std::optional<int> Parse(CLI::App& app, int argc, char** argv, const char* name) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    // --help and --version "fail" with code 0: their output must have reached standard output.
    if (app.exit(e) != 0) return kExitUsage;
    return FlushStdout(name) ? kExitOk : kExitFailed;
  }
}

}  // namespace zxstart
