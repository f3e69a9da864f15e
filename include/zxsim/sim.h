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
#include <string_view>

#include <zxmgm/export.h>
#include <zxmgm/zxcomm_agent.h>

// What carries ZXMGM_API is the library's interface; everything else stays inside it.
namespace zxsim {

// Seconds on the simulated host's clock.
class ZXMGM_API Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() = 0;
};

// The steady clock: seconds since construction, plus offset.
class ZXMGM_API SystemClock final : public Clock {
 public:
  explicit SystemClock(double offset = 0);
  double Now() override;

 private:
  std::chrono::steady_clock::time_point start_;
  double offset_;
};

// A clock that tests set: Now() returns the current time, then advances it by step.
class ZXMGM_API ManualClock final : public Clock {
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
ZXMGM_API std::unique_ptr<Clock> ClockFromEnvironment();
// The same without throwing: null, and error set to the refusal, when the value is malformed.
ZXMGM_API std::unique_ptr<Clock> TryClockFromEnvironment(std::string& error) noexcept;

// A refused host description (or clock setting): what() is one line "FILE: PLACE: WHAT",
// e.g. "hosts/bad.json: /cards/1/ports/0/dlcis/2/dlci: 70000 is outside 0-65535".
class ZXMGM_API HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A validated host description.
struct Host;

// Bounds of a host description, each checked before the work it bounds: reading stops past
// maxFileBytes, parsing stops at the first value nested deeper than maxDepth, at the first
// array entry past its bound and at the first string (key or value) longer than maxString.
struct HostLimits {
  std::size_t maxFileBytes = 32u << 20;
  std::size_t maxDepth = 32;
  std::size_t maxCards = 100000;
  std::size_t maxPortsPerCard = 100000;
  std::size_t maxTraces = 100000;
  std::size_t maxFaults = 1000;
  std::size_t maxEvents = 100000;
  std::size_t maxArray = 100000;  // any other array
  std::size_t maxString = 4096;   // bytes of UTF-8
  std::uint64_t maxBusy = 1000;   // busy answers of all faults together
};

// The outcome of loading a host description: the host, or (host null) the one-line refusal
// "FILE: /json/pointer: reason", control characters escaped and over-long names cut.
struct HostLoad {
  std::shared_ptr<const Host> host;
  std::string error;
  explicit operator bool() const { return host != nullptr; }
};

// These never throw: every failure (syntax, range, type, size, memory, I/O) is a refusal.
ZXMGM_API HostLoad TryLoadHostFile(const std::string& path, const HostLimits& limits = {}) noexcept;
ZXMGM_API HostLoad TryParseHost(std::string_view json, const std::string& origin,
                                const HostLimits& limits = {}) noexcept;
// hostFileOrEmpty if given, else $ZXMGM_HOST if set and not empty, else the default host.
ZXMGM_API HostLoad TrySelectHost(const std::string& hostFileOrEmpty,
                                 const HostLimits& limits = {}) noexcept;

// The same, throwing HostError (and nothing else) with the refusal; nothing is half-loaded.
ZXMGM_API std::shared_ptr<const Host> LoadHostFile(const std::string& path);
ZXMGM_API std::shared_ptr<const Host> ParseHost(const std::string& json, const std::string& origin);
// The built-in default host and its JSON text (the text of sim/hosts/default.json).
ZXMGM_API std::shared_ptr<const Host> DefaultHost();
ZXMGM_API const std::string& DefaultHostJson();
ZXMGM_API std::shared_ptr<const Host> SelectHost(const std::string& hostFileOrEmpty);
// The host's uptime in seconds when its agent's clock reads 0 (the description's "uptime"):
// the clock's reading plus this is the uptime that circuits' times are counted in.
ZXMGM_API double HostUptimeAtStart(const Host& host) noexcept;

// Text from outside made fit for a one-line message: control characters (and the Unicode
// line separators and bidirectional controls) escaped as \uXXXX, bytes that are not UTF-8
// as \xXX, and cut to at most maxBytes with "…".
ZXMGM_API std::string PrintableText(std::string_view text, std::size_t maxBytes);

// The simulated management agent. Its methods never throw; every call is serialised, so one
// agent may serve several threads.
class ZXMGM_API SimAgent final : public zxcomm::Agent {
 public:
  SimAgent(std::shared_ptr<const Host> host, std::unique_ptr<Clock> clock);
  ~SimAgent() override;
  SimAgent(const SimAgent&) = delete;
  SimAgent& operator=(const SimAgent&) = delete;

  std::uint32_t Open() override;
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override;
  // The whole batch under one lock: the host does not move between its commands.
  std::uint32_t CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override;
  std::uint32_t Close(std::uint32_t handle) override;
  std::uint32_t NameRef(const char16_t* text) override;
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) override;
  // The host's uptime at start plus the clock's reading.
  std::optional<double> Uptime() override;
  // Forgets the names that no trace (running, or one a fault will start) carries.
  void ReleaseNames(std::vector<std::uint32_t>& refs) override;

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
