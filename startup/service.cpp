#include "zxstart/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace zxstart {

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

// One line of STATUS=: the protocol's separator is the newline.
std::string StatusLine(std::string_view status) {
  std::string line(status);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return "STATUS=" + line;
}

using Clock = std::chrono::steady_clock;

// The watchdog's interval, read once; a ping is due every half of it.
struct Watchdog {
  std::once_flag once;
  std::chrono::microseconds interval{0};
  std::atomic<Clock::rep> last{0};  // steady clock ticks of the last ping
};
Watchdog watchdog;

Watchdog& TheWatchdog() {
  std::call_once(watchdog.once, [] {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
      watchdog.interval = std::chrono::microseconds(usec);
      watchdog.last = Clock::now().time_since_epoch().count();
    }
  });
  return watchdog;
}

struct Handed {
  std::once_flag once;
  std::mutex mutex;
  std::vector<int> fds;  // -1 once taken
};
Handed handed;

std::atomic<bool> syslogging{false};

}  // namespace

bool UnderSystemd() {
  return Set("INVOCATION_ID") || Set("JOURNAL_STREAM") || Set("NOTIFY_SOCKET");
}

void NotifyReady(std::string_view status) {
  Notify(status.empty() ? std::string("READY=1") : "READY=1\n" + StatusLine(status));
}

void NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                    static_cast<unsigned long long>(now.tv_nsec / 1000);
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() { Notify("STOPPING=1"); }

int WatchdogTimeout(int timeoutMs) {
  Watchdog& w = TheWatchdog();
  if (w.interval.count() == 0) return timeoutMs;
  const Clock::time_point due = Clock::time_point(Clock::duration(w.last.load())) +
                                std::chrono::duration_cast<Clock::duration>(w.interval / 2);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
  const int wait = static_cast<int>(std::max<decltype(left)>(left, 0));
  return timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
}

void WatchdogPing() {
  Watchdog& w = TheWatchdog();
  if (w.interval.count() == 0) return;
  // Any wake-up past a quarter of the interval pings: a loop woken often pings no more often
  // than that, and one that slept its WatchdogTimeout always does.
  const Clock::time_point now = Clock::now();
  Clock::rep last = w.last.load();
  const auto quarter = std::chrono::duration_cast<Clock::duration>(w.interval / 4);
  if (now < Clock::time_point(Clock::duration(last)) + quarter) return;
  if (w.last.compare_exchange_strong(last, now.time_since_epoch().count())) {
    Notify("WATCHDOG=1");
  }
}

std::string DescribeSocket(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return "not a socket";
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) type = 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "a socket of unknown address";
  }
  const char* kind = type == SOCK_STREAM      ? "stream"
                     : type == SOCK_DGRAM     ? "datagram"
                     : type == SOCK_SEQPACKET ? "seqpacket"
                                              : "unknown type";
  if (address.ss_family == AF_UNIX) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(address);
    const std::size_t room =
        length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un.sun_path, ::strnlen(un.sun_path, std::min(room, sizeof un.sun_path)));
    if (path.empty() && room > 1) path = "@" + std::string(un.sun_path + 1, room - 1);  // abstract
    if (path.empty()) path = "(unnamed)";
    return type == SOCK_STREAM ? "unix:" + path : std::string("unix ") + kind + " " + path;
  }
  if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
    char text[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    std::string host;
    if (address.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      host = text;
      port = ntohs(in.sin_port);
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      host = std::string("[") + text + "]";
      port = ntohs(in6.sin6_port);
    }
    const char* protocol = type == SOCK_STREAM ? "tcp" : type == SOCK_DGRAM ? "udp" : kind;
    return std::string(protocol) + " " + host + ":" + std::to_string(port);
  }
  return "a socket of address family " + std::to_string(address.ss_family);
}

HandedSocket TakeListenSocket(int family) {
  std::call_once(handed.once, [] {
    const int n = sd_listen_fds(1);
    for (int i = 0; i < n; ++i) handed.fds.push_back(SD_LISTEN_FDS_START + i);
  });
  std::lock_guard<std::mutex> lock(handed.mutex);
  HandedSocket result;
  for (int& fd : handed.fds) {
    if (fd < 0) continue;
    const bool fits = family == AF_UNIX ? sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0
                                        : sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0;
    if (!fits) {
      int listening = 0;
      socklen_t size = sizeof listening;
      const bool idle =
          ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 0;
      result.refused += (result.refused.empty() ? "" : ", ") + DescribeSocket(fd) +
                        (idle ? " (not listening)" : "");
      continue;
    }
    const int taken = fd;
    fd = -1;
    const int flags = ::fcntl(taken, F_GETFL);
    if (flags >= 0) ::fcntl(taken, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(taken, F_SETFD, FD_CLOEXEC);
    return HandedSocket{taken, {}};
  }
  return result;
}

void UseSyslog(const char* ident) {
  ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslogging = true;
}

bool UsingSyslog() { return syslogging; }

void Syslog(int priority, std::string_view line) {
  ::syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace zxstart
