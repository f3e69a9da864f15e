// What every program does the same way at its start and its end: the exit codes, the parse of
// its command line with --help and --version, and the catch at main.
#ifndef ZXSTART_PROGRAM_H
#define ZXSTART_PROGRAM_H

#include <functional>
#include <optional>

#include <CLI/CLI.hpp>

namespace zxstart {

// The documented exit codes of every program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // an operation failed
inline constexpr int kExitUsage = 2;    // the command line is wrong
inline constexpr int kExitRefused = 3;  // the host description or a setting is refused

// Runs body and returns its exit code. An exception that escapes body is said in one line
// "NAME: REASON" on standard error and exits kExitFailed; one that escapes another thread
// (which ends the process) is said the same way before the abort. A recording of the process
// (--agent record:FILE,INNER) that misses calls, as on a full disk, is said afterwards,
// "NAME: recording incomplete: FILE: REASON" (to syslog when the log goes there), and turns
// kExitOk into kExitFailed.
int RunMain(const char* name, const std::function<int()>& body) noexcept;

// Parses the command line. nullopt: go on. Otherwise the program ends with the code returned:
// kExitOk after --help or --version whose output reached standard output, kExitFailed when it
// did not (with the reason on standard error), kExitUsage for a usage error (said by app).
std::optional<int> Parse(CLI::App& app, int argc, char** argv, const char* name);

// Flushes standard output (C and C++ streams); false when it cannot be written, after saying
// "NAME: standard output: REASON" on standard error.
bool FlushStdout(const char* name);

}  // namespace zxstart

#endif
