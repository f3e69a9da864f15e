// The simulated management agent: answers every command of the command index from a host
// description (JSON, or the built-in default host), with counters that move with a clock,
// a trace table, stored port configurations and injectable faults.
#ifndef ZXSIM_SIM_H
#define ZXSIM_SIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <zxmgm/zxcomm_agent.h>

namespace zxsim {

// Seconds on the simulated host's clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() = 0;
};

// The steady clock: seconds since construction, plus offset.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(double offset = 0);
  double Now() override;

 private:
  std::chrono::steady_clock::time_point start_;
  double offset_;
};

// A clock that tests set: Now() returns the current time, then advances it by step.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 0, double step = 0) : now_(start), step_(step) {}
  void Set(double now) { now_ = now; }
  void Advance(double seconds) { now_ += seconds; }
  double Now() override {
    const double now = now_;
    now_ += step_;
    return now;
  }

 private:
  double now_;
  double step_;
};

// From ZXMGM_SIM_CLOCK: "T0" is fixed at T0, "T0+STEP" starts at T0 and advances STEP seconds
// on every read; unset or empty gives a SystemClock. A malformed value throws HostError.
std::unique_ptr<Clock> ClockFromEnvironment();

// A refused host description (or clock setting): what() is one line "FILE: PLACE: WHAT",
// e.g. "hosts/bad.json: /cards/1/ports/0/dlcis/2/dlci: 70000 is outside 0-65535".
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A validated host description.
struct Host;

// Throw HostError naming the file, the place and what is wrong; nothing is half-loaded.
std::shared_ptr<const Host> LoadHostFile(const std::string& path);
std::shared_ptr<const Host> ParseHost(const std::string& json, const std::string& origin);
// The built-in default host and its JSON text (the text of sim/hosts/default.json).
std::shared_ptr<const Host> DefaultHost();
const std::string& DefaultHostJson();
// hostFileOrEmpty if given, else $ZXMGM_HOST if set and not empty, else the default host.
std::shared_ptr<const Host> SelectHost(const std::string& hostFileOrEmpty);

// The simulated management agent. Its methods never throw; every call is serialised, so one
// agent may serve several threads.
class SimAgent final : public zxcomm::Agent {
 public:
  SimAgent(std::shared_ptr<const Host> host, std::unique_ptr<Clock> clock);
  ~SimAgent() override;
  SimAgent(const SimAgent&) = delete;
  SimAgent& operator=(const SimAgent&) = delete;

  std::uint32_t Open() override;
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override;
  std::uint32_t Close(std::uint32_t handle) override;
  std::uint32_t NameRef(const char16_t* text) override;
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) override;

  // Handles opened and not yet closed.
  std::size_t OpenHandles() const;
  // Open handles at most; further opens give 0 until one is closed.
  static constexpr std::size_t kMaxOpenHandles = 1024;

  struct State;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace zxsim

#endif
