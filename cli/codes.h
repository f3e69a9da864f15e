// What the console says about a failed operation: the library's codes and the agent's
// statuses, which reach the console as codes unchanged.
#ifndef ZXMGM_CLI_CODES_H
#define ZXMGM_CLI_CODES_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <zxmgm/retval.h>
#include <zxmgm/sweep.h>

namespace zxcli {

// Code 12 means "no such card" from a card lookup and "agent busy" everywhere else.
enum class Source { kAgent, kCardLookup };

// A short human meaning of code (zxmgm::CodeMeaning); "unknown code" for codes nothing produces.
// One fact has one message: the agent's "no such card" (5) and the library's (12 from a card
// lookup) read "no such card", and so for ports (6, 13) and circuits (7, 14); the code tells
// which said it.
std::string Meaning(std::uint32_t code, Source source = Source::kAgent);

// What a replayed recording lacks when it answers a read as unreachable (code 11): the read,
// and which commands, recorded, would hold it.
std::string ReplayGap(std::optional<zxmgm::SweepStep> step);

// Whether a recording answers this run (set once, as colour is), and the meaning of a failed
// read of a sweep then: code 11 is the recording's gap, anything else as Meaning says.
void AnswersFromRecording(bool on);
bool AnswersFromRecording();
std::string ReadMeaning(std::uint32_t code, zxmgm::SweepStep step);

// A failed operation of the library: its code, and where in the tree it happened.
class Failure : public std::runtime_error {
 public:
  Failure(std::string where, std::uint32_t code, Source source = Source::kAgent,
          std::optional<zxmgm::SweepStep> step = std::nullopt);
  const std::string& where() const { return where_; }
  std::uint32_t code() const { return code_; }
  std::string meaning() const { return Meaning(code_, source_); }
  // The sweep's read that failed, where a sweep's record told it.
  std::optional<zxmgm::SweepStep> step() const { return step_; }

 private:
  std::string where_;
  std::uint32_t code_;
  Source source_;
  std::optional<zxmgm::SweepStep> step_;
};

// A failure the console itself detected (no library code), e.g. a port that is not frame
// relay where a frame relay port is needed.
class Refusal : public std::runtime_error {
 public:
  Refusal(std::string where, std::string reason)
      : std::runtime_error(where + ": " + reason),
        where_(std::move(where)),
        reason_(std::move(reason)) {}
  const std::string& where() const { return where_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string where_;
  std::string reason_;
};

// Throws a Failure unless result reports success.
void Check(const CzxMgmRetVal& result, const std::string& where, Source source = Source::kAgent);
// The same for a read of a sweep, named by its step.
void Check(const CzxMgmRetVal& result, const std::string& where, zxmgm::SweepStep step);

// Exit codes of the console.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // an operation failed
inline constexpr int kExitUsage = 2;      // bad arguments
inline constexpr int kExitHostError = 3;  // the host description or a setting was refused

}  // namespace zxcli

#endif
