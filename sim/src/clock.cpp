#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zxsim/sim.h>

namespace zxsim {

SystemClock::SystemClock(double offset)
    : start_(std::chrono::steady_clock::now()), offset_(offset) {}

double SystemClock::Now() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  return offset_ + elapsed.count();
}

namespace {

bool ParseNumber(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && std::isfinite(out);
}

}  // namespace

std::unique_ptr<Clock> ClockFromEnvironment() {
  const char* env = std::getenv("ZXMGM_SIM_CLOCK");
  if (env == nullptr || *env == '\0') return std::make_unique<SystemClock>();
  const std::string_view text(env);
  // Seconds are not negative: a sign would be a typo, and "-5" reads like an option.
  const std::size_t plus = text.find('+');
  double start = 0;
  double step = 0;
  const bool ok = plus == std::string_view::npos ? ParseNumber(text, start)
                                                 : ParseNumber(text.substr(0, plus), start) &&
                                                       ParseNumber(text.substr(plus + 1), step);
  if (!ok || start < 0 || step < 0 || std::signbit(start) || std::signbit(step)) {
    throw HostError("ZXMGM_SIM_CLOCK: \"" + PrintableText(text, 40) +
                    "\": not a non-negative number of seconds T0, or T0+STEP");
  }
  return std::make_unique<ManualClock>(start, step);
}

std::unique_ptr<Clock> TryClockFromEnvironment(std::string& error) noexcept {
  try {
    return ClockFromEnvironment();
  } catch (const std::exception& e) {
    try {
      error = e.what();
    } catch (...) {
      error.clear();
    }
  }
  return nullptr;
}

}  // namespace zxsim
