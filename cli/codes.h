// What the console says about a failed operation: the library's codes and the agent's
// statuses, which reach the console as codes unchanged.
#ifndef ZXMGM_CLI_CODES_H
#define ZXMGM_CLI_CODES_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include <zxmgm/retval.h>

namespace zxcli {

// Code 12 means "no such card" from a card lookup and "agent busy" everywhere else.
enum class Source { kAgent, kCardLookup };

// A short human meaning of code (zxmgm::CodeMeaning); "unknown code" for codes nothing produces.
std::string Meaning(std::uint32_t code, Source source = Source::kAgent);

// A failed operation of the library: its code, and where in the tree it happened.
class Failure : public std::runtime_error {
 public:
  Failure(std::string where, std::uint32_t code, Source source = Source::kAgent);
  const std::string& where() const { return where_; }
  std::uint32_t code() const { return code_; }
  std::string meaning() const { return Meaning(code_, source_); }

 private:
  std::string where_;
  std::uint32_t code_;
  Source source_;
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

// Exit codes of the console.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // an operation failed
inline constexpr int kExitUsage = 2;      // bad arguments
inline constexpr int kExitHostError = 3;  // the host description or a setting was refused

}  // namespace zxcli

#endif
