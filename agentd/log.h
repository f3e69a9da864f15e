// The daemon's log: one line per event on standard error. Under systemd
// (zxstart::UnderSystemd) a line carries the journal's priority prefix instead of a timestamp
// and the program's name, which the journal adds itself.
#ifndef ZXAGENTD_LOG_H
#define ZXAGENTD_LOG_H

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zxagentd {

enum class Level { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// "error", "warning", "info" or "debug"; false for anything else.
bool ParseLevel(std::string_view text, Level& level);

class Log {
 public:
  Log(Level level, bool underSystemd) : level_(level), systemd_(underSystemd) {}

  bool Logs(Level level) const { return level_ >= level; }
  template <typename... Args>
  void At(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (level_ >= level) Write(level, fmt::format(f, std::forward<Args>(args)...));
  }

  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) {
    Write(Level::kError, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warning(fmt::format_string<Args...> f, Args&&... args) {
    if (level_ >= Level::kWarning)
      Write(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) {
    if (level_ >= Level::kInfo) Write(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) {
    if (level_ >= Level::kDebug) Write(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  // One write per line, so that lines of concurrent writers to the same stream never mix.
  void Write(Level level, std::string_view message);

  Level level_;
  bool systemd_;
};

}  // namespace zxagentd

#endif
