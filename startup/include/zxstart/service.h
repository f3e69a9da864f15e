// The service manager's side of a long-running program. Under systemd (Type=notify) the
// program says when it is ready, reloading and stopping, pings the watchdog from its main loop
// and takes the sockets that socket activation hands over; detached without systemd it logs to
// syslog. Each call does nothing where its environment variable is not set, so that the same
// program runs from a terminal unchanged.
#ifndef ZXSTART_SERVICE_H
#define ZXSTART_SERVICE_H

#include <string>
#include <string_view>

namespace zxstart {

// Whether systemd started this process ($INVOCATION_ID, $JOURNAL_STREAM or $NOTIFY_SOCKET):
// then its standard error is the journal's, which takes a line's priority from its prefix.
// The one test of it, for the log's format and for whether a detached program needs syslog.
bool UnderSystemd();

// READY=1: the program serves (its sockets accept) from now on; status is its STATUS= line.
void NotifyReady(std::string_view status = {});
// RELOADING=1 with MONOTONIC_USEC: a reload begins; NotifyReady ends it.
void NotifyReloading();
// STOPPING=1: the program stops now.
void NotifyStopping();

// The watchdog ($WATCHDOG_USEC, $WATCHDOG_PID). A loop waits at most WatchdogTimeout(its own
// timeout) and calls WatchdogPing after every wake-up: a ping leaves at half the interval.
// Both are safe from any thread; without a watchdog they return timeoutMs and do nothing.
int WatchdogTimeout(int timeoutMs);
void WatchdogPing();

// A socket in one phrase, for the log and STATUS=: "unix:/run/zxmgm/agent.sock",
// "tcp 127.0.0.1:9100", "tcp [::1]:9100", "udp 0.0.0.0:53", "unix datagram /x.sock",
// "not a socket".
std::string DescribeSocket(int fd);

// What socket activation handed over ($LISTEN_FDS, $LISTEN_PID).
struct HandedSocket {
  int fd = -1;          // the listening stream socket taken, or -1
  std::string refused;  // set when sockets were handed over and none fits: what they are
};
// The listening stream socket of the given family (AF_UNIX, or AF_INET6 for either IP family)
// that socket activation handed over, non-blocking and close-on-exec. fd is -1 and refused
// empty when nothing was handed over; fd is -1 and refused names what was handed when nothing
// of it fits, so that a program refuses to start rather than serve elsewhere in silence. The
// handed sockets are taken once per process: the variables are removed then, so that no child
// takes them for its own; those not taken are closed.
HandedSocket TakeListenSocket(int family);

// Sends the log to syslog (facility daemon, tagged ident) from now on: a program that left its
// terminal without systemd's journal to take its standard error.
void UseSyslog(const char* ident);
bool UsingSyslog();
// priority is syslog's (LOG_ERR ... LOG_DEBUG).
void Syslog(int priority, std::string_view line);

}  // namespace zxstart

#endif
