// The one signal scheme of the programs: SIGTERM and SIGINT ask to stop, SIGHUP to reload.
// They are blocked in every thread and read from one signalfd, so that no handler runs at an
// arbitrary point and a loop waits for them as for any other descriptor. SIGPIPE is ignored:
// a peer that goes away is an error on its socket, not the end of the process.
#ifndef ZXSTART_SIGNALS_H
#define ZXSTART_SIGNALS_H

#include <string>

namespace zxstart {

enum class Request { kNone, kStop, kReload };

// "SIGTERM", "SIGINT" or "SIGHUP" (the signals handled), else "signal N".
std::string SignalName(int signal);

class Signals {
 public:
  // Blocks the signals in the calling thread, which the threads it starts later inherit:
  // REQUIRES: no other thread runs yet. Throws std::system_error when no signalfd can be had.
  Signals();
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // Readable while a signal is pending (non-blocking, close-on-exec).
  int fd() const { return fd_; }
  // The request of the next pending signal, kNone when none is pending. The signal's number
  // is left in *signal when signal is not null.
  Request Take(int* signal = nullptr);
  // Waits at most timeoutMs (-1: without end) for a signal, then takes it.
  Request Wait(int timeoutMs, int* signal = nullptr);

 private:
  int fd_ = -1;
};

}  // namespace zxstart

#endif
