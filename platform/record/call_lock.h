// The lock around a recorder's frames, taken once per recorded call. A process of one thread
// has nobody to keep out, and the C library says when it is one (__libc_single_threaded: it is
// cleared before a second thread starts and is never set again while others may run), so such
// a process skips the lock's two atomic read-modify-writes; beside an in-process agent they are
// a measurable share of what recording a call costs. Recorders of processes with threads, and
// C libraries that cannot tell, take the mutex as usual.
#ifndef ZXMGM_RECORD_CALL_LOCK_H
#define ZXMGM_RECORD_CALL_LOCK_H

#include <mutex>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define ZXMGM_KNOWS_SINGLE_THREADED 1
#endif

namespace zxcomm::recording {

class CallLock {
 public:
  explicit CallLock(std::mutex& mutex) : mutex_(OnlyThread() ? nullptr : &mutex) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~CallLock() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  static bool OnlyThread() {
#if defined(ZXMGM_KNOWS_SINGLE_THREADED)
    return __libc_single_threaded != 0;
#else
    return false;
#endif
  }

  std::mutex* mutex_;
};

}  // namespace zxcomm::recording

#endif
