#include "log.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <zxstart/service.h>

namespace zxagentd {

bool ParseLevel(std::string_view text, Level& level) {
  constexpr std::pair<std::string_view, Level> kLevels[] = {{"error", Level::kError},
                                                            {"warning", Level::kWarning},
                                                            {"info", Level::kInfo},
                                                            {"debug", Level::kDebug}};
  for (const auto& [name, value] : kLevels) {
    if (text == name) {
      level = value;
      return true;
    }
  }
  return false;
}

void Log::Write(Level level, std::string_view message) {
  if (zxstart::UsingSyslog()) {
    constexpr int kSyslog[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
    zxstart::Syslog(kSyslog[static_cast<int>(level)], message);
    return;
  }
  std::string line;
  if (systemd_) {
    // sd-daemon priorities: 3 error, 4 warning, 6 info, 7 debug.
    constexpr char kPriority[] = {'3', '4', '6', '7'};
    line = fmt::format("<{}>{}\n", kPriority[static_cast<int>(level)], message);
  } else {
    constexpr const char* kName[] = {"error", "warning", "info", "debug"};
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z zxagentd[{}] {}: {}\n",
                       utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                       utc.tm_sec, ms.count() % 1000, ::getpid(), kName[static_cast<int>(level)],
                       message);
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;  // a log that cannot be written is no reason to stop serving
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zxagentd
