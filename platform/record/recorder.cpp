// The recorder: frames appended to a recording file in blocks, from any thread and across a fork,
// each stamped with its time; a file that cannot be written is reported once.
#include <zxmgm/recording.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>

#include <zxmgm/codes.h>

#include <zxmgm/zxcomm_protocol.h>

#include "call_lock.h"
#include "frame_encoding.h"
#include "space_ahead.h"

namespace zxcomm::recording {
using namespace encoding;

// --- Recorder ---------------------------------------------------------------------------------

namespace {

#if defined(__x86_64__)
// A time stamp counter that runs at one rate whatever the core's power state: reading it costs
// less than half of what the steady clock's read costs here, and every call reads one.
bool InvariantTsc() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) return false;
  __get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx);
  return (edx & (1u << 8)) != 0;
}
std::uint64_t Ticks() { return __rdtsc(); }

// The counter's rate, nanoseconds per tick, as a fixed-point number with 32 bits of fraction:
// a time is then one integer multiply, where a conversion to double and back costs every call
// a dozen instructions more. 0: no rate known.
__extension__ typedef unsigned __int128 Wide;
std::uint64_t RateOf(std::uint64_t ns, std::uint64_t ticks) {
  return static_cast<std::uint64_t>((static_cast<Wide>(ns) << 32) / ticks);
}
std::uint64_t Scaled(std::uint64_t ticks, std::uint64_t rate) {
  return static_cast<std::uint64_t>((static_cast<Wide>(ticks) * rate) >> 32);
}
#else
bool InvariantTsc() { return false; }
std::uint64_t Ticks() { return 0; }
std::uint64_t RateOf(std::uint64_t, std::uint64_t) { return 0; }
std::uint64_t Scaled(std::uint64_t, std::uint64_t) { return 0; }
#endif

constexpr auto kCalibration = std::chrono::milliseconds(1);

// Walks the frame sizes of the recording in fd (size bytes); "" when its last frame ends where
// the file does, else where it stops. Frames appended behind a cut one could not be read.
std::string FrameTail(int fd, std::uint64_t size) {
  const auto cut = [size](std::uint64_t at) {
    return "ends inside the frame at offset " + std::to_string(at) + " of " + std::to_string(size);
  };
  std::vector<std::uint8_t> chunk(1 << 16);
  std::uint64_t at = kFileHeaderSize;
  while (at < size) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (got < 4) return cut(at);
    // Every frame whose size word lies in this chunk.
    std::uint64_t offset = 0;
    while (offset + 4 <= static_cast<std::uint64_t>(got)) {
      const std::uint32_t frame = LoadU32(chunk.data() + offset);
      if (frame < kFrameHeaderSize || at + offset + frame > size) return cut(at + offset);
      offset += frame;
      if (at + offset == size) return "";
    }
    at += offset;
  }
  return "";
}

// The recorders of the process, for fork: a child must not write the frames that its parent
// had waiting, which the parent writes.
// And for the program's end: the recordings of recorders already gone that miss calls.
struct LiveRecorders {
  std::mutex mutex;
  std::set<Recorder*> all;
  std::vector<std::string> incomplete;
};

LiveRecorders& Live() {
  static LiveRecorders* live = new LiveRecorders;  // outlives every recorder
  return *live;
}

}  // namespace

// Appends to the recorder's block, writing the block out first when the frame does not fit.
struct Recorder::Sink {
  Recorder& r;
  std::uint8_t* Grow(std::size_t n) {
    if (r.size_ + n > r.capacity_) {
      if (r.size_ > 0) r.WriteOut();
      if (n > r.capacity_) {
        r.block_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
        r.capacity_ = n;
      }
    }
    std::uint8_t* p = r.block_.get() + r.size_;
    r.size_ += n;
    return p;
  }
};

Recorder::Recorder(const std::string& path, std::FILE* messages)
    : path_(path),
      messages_(messages),
      start_(std::chrono::steady_clock::now()),
      block_(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize)),
      capacity_(kBlockSize) {
  static std::once_flag atFork;
  std::call_once(atFork, [] { ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
  {
    std::lock_guard live(Live().mutex);
    Live().all.insert(this);
  }
  std::lock_guard lock(mutex_);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Stop(std::strerror(errno));
    return;
  }
  // Another process may be starting on the same file: one of them writes the header.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    Stop(std::strerror(errno));
    return;
  }
  Sink sink{*this};
  if (st.st_size == 0) {
    std::vector<std::uint8_t> header;
    AppendFileHeader(header);
    std::memcpy(sink.Grow(header.size()), header.data(), header.size());
  } else {
    std::uint8_t head[kFileHeaderSize] = {};
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = reader >= 0 && ::pread(reader, head, sizeof head, 0) == sizeof head;
    const std::string tail =
        read ? FrameTail(reader, static_cast<std::uint64_t>(st.st_size)) : std::string();
    if (reader >= 0) ::close(reader);
    if (!read || std::memcmp(head, kMagic, sizeof kMagic) != 0 ||
        LoadU16(head + kFileVersionOffset) != kVersion) {
      Stop("not a recording of version " + std::to_string(kVersion) + ", not appending to it");
      return;
    }
    if (!tail.empty()) {
      Stop(tail + ", not appending to it");
      return;
    }
  }
  EncodeBegin(sink, 0);
  active_.store(true, std::memory_order_relaxed);
  WriteOut();
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  if (active() && InvariantTsc()) {
    // The counter's rate against the steady clock, measured by the process's first recorder
    // (a machine's counter has one rate); each recorder refines it at every write
    // (Recalibrate).
    static std::atomic<std::uint64_t> measured{0};
    std::uint64_t rate = measured.load(std::memory_order_relaxed);
    const std::uint64_t ticks = Ticks();
    const auto begin = std::chrono::steady_clock::now();
    if (rate == 0) {
      auto now = begin;
      while ((now = std::chrono::steady_clock::now()) - begin < kCalibration) {
      }
      const std::uint64_t elapsed = Ticks() - ticks;
      if (elapsed > 0) {
        rate =
            RateOf(static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now - begin).count()),
                   elapsed);
        measured.store(rate, std::memory_order_relaxed);
      }
    }
    if (rate != 0) {
      ticks0_ = ticks;
      start_ = begin;
      nsPerTick_.store(rate, std::memory_order_relaxed);
    }
  }
}

void Recorder::BeforeFork() {
  Live().mutex.lock();
  for (Recorder* r : Live().all) r->mutex_.lock();
}

void Recorder::AfterForkInParent() {
  for (Recorder* r : Live().all) r->mutex_.unlock();
  Live().mutex.unlock();
}

void Recorder::AfterForkInChild() {
  for (Recorder* r : Live().all) {
    // The parent writes what was waiting; the child's frames follow a begin of their own.
    r->size_ = 0;
    if (r->active()) {
      r->ticks0_ = Ticks();
      r->start_ = std::chrono::steady_clock::now();
      r->lastTime_ = 0;
      r->lastWrite_ = 0;
      Sink sink{*r};
      EncodeBegin(sink, 0);
    }
    r->mutex_.unlock();
  }
  Live().mutex.unlock();
}

Recorder::~Recorder() {
  std::string lost;
  {
    std::lock_guard lock(mutex_);
    if (active()) WriteOut();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    active_.store(false, std::memory_order_relaxed);
    lost = Lost();
  }
  // (Not under mutex_: Incomplete takes the list's lock first, then each recorder's.)
  std::lock_guard live(Live().mutex);
  Live().all.erase(this);
  if (!lost.empty()) Live().incomplete.push_back(std::move(lost));
}

std::string Recorder::Lost() const {
  if (!dropped_ && !missed_.load(std::memory_order_relaxed)) return "";
  return path_ + ": " + (failure_.empty() ? std::string("not recording") : failure_);
}

std::string Recorder::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool Recorder::whole(std::string& why) {
  std::lock_guard lock(mutex_);
  if (active()) WriteOut();
  why = Lost();
  return why.empty();
}

void Recorder::ReportTo(std::FILE* messages) {
  std::lock_guard lock(mutex_);
  messages_ = messages;
}

std::vector<std::string> Recorder::Incomplete() {
  std::lock_guard live(Live().mutex);
  std::vector<std::string> incomplete = Live().incomplete;
  for (Recorder* r : Live().all) {
    std::lock_guard lock(r->mutex_);
    if (r->active()) r->WriteOut();
    if (std::string lost = r->Lost(); !lost.empty()) incomplete.push_back(std::move(lost));
  }
  return incomplete;
}

std::uint64_t Recorder::Now() const {
  const std::uint64_t rate = nsPerTick_.load(std::memory_order_relaxed);
  if (rate != 0) return Scaled(Ticks() - ticks0_, rate);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start_)
                                        .count());
}

void Recorder::Recalibrate() {
  if (nsPerTick_.load(std::memory_order_relaxed) == 0) return;
  const std::uint64_t ticks = Ticks() - ticks0_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  // Over a longer span the rate is known better; Stamp keeps the times from going back.
  if (ticks > 0 && ns > 0) {
    nsPerTick_.store(RateOf(static_cast<std::uint64_t>(ns), ticks), std::memory_order_relaxed);
  }
}

std::uint64_t Recorder::Stamp(std::uint64_t time) {
  lastTime_ = std::max(time, lastTime_);
  return lastTime_;
}

void Recorder::Stop(const std::string& why) {
  if (!stopped_ && messages_ != nullptr) {
    std::fprintf(messages_, "zxmgm: not recording to %s: %s\n", path_.c_str(), why.c_str());
    std::fflush(messages_);
  }
  stopped_ = true;
  if (failure_.empty()) failure_ = why;
  // Frames waiting when the recorder stops are lost; a write cut short has cut the file too.
  if (size_ > 0) dropped_ = true;
  active_.store(false, std::memory_order_relaxed);
  size_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Recorder::WriteOut() {
  // A recording that fills more than half a block before a write is a large one: the next
  // blocks get their disk space first. (A full block is written when a frame no longer fits.)
  if (size_ > kBlockSize / 2 && fd_ >= 0) AllocateAhead(fd_, size_, kAllocateAhead, allocatedEnd_);
  std::size_t done = 0;
  while (done < size_ && fd_ >= 0) {
    const ssize_t n = ::write(fd_, block_.get() + done, size_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Stop(n < 0 ? std::strerror(errno) : "nothing written");
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  size_ = 0;
  Recalibrate();
}

void Recorder::Committed(std::uint64_t time) {
  if (size_ >= kBlockSize || time - lastWrite_ >= kFlushIntervalNs) {
    lastWrite_ = time;
    WriteOut();
  }
}

void Recorder::Flush() {
  std::lock_guard lock(mutex_);
  if (active()) WriteOut();
}

void Recorder::Open(std::uint64_t time, std::uint32_t handle) {
  if (!active()) return Missed();
  CallLock lock(mutex_);
  if (!active()) return Missed();
  Sink sink{*this};
  time = Stamp(time);
  EncodeOpen(sink, time, handle);
  Committed(time);
}

void Recorder::Command(std::uint64_t time, std::uint32_t handle, std::uint32_t command,
                       const void* request, std::uint32_t requestLength, const void* response,
                       std::uint32_t responseLength, const std::uint32_t* returnedLength,
                       std::uint32_t status) {
  if (!active()) return Missed();
  CallLock lock(mutex_);
  if (!active()) return Missed();
  Sink sink{*this};
  time = Stamp(time);
  if (!EncodeCommand(sink, time, handle, command, request, requestLength, response, responseLength,
                     returnedLength, status)) {
    WriteOut();
    dropped_ = true;
    if (active()) Stop("command " + std::to_string(command) + " is too large to record");
    return;
  }
  Committed(time);
}

void Recorder::Close(std::uint64_t time, std::uint32_t handle, std::uint32_t result) {
  if (!active()) return Missed();
  CallLock lock(mutex_);
  if (!active()) return Missed();
  Sink sink{*this};
  time = Stamp(time);
  EncodeClose(sink, time, handle, result);
  Committed(time);
}

void Recorder::NameRef(std::uint64_t time, const char16_t* text, std::uint32_t ref) {
  if (!active()) return Missed();
  CallLock lock(mutex_);
  if (!active()) return Missed();
  Sink sink{*this};
  time = Stamp(time);
  if (!EncodeNameRef(sink, time, text, ref)) {
    WriteOut();
    dropped_ = true;
    if (active()) Stop("a name too long to record");
    return;
  }
  Committed(time);
}

void Recorder::NameText(std::uint64_t time, std::uint32_t ref, const char16_t* buffer,
                        std::uint32_t capacity, std::uint32_t result) {
  if (!active()) return Missed();
  CallLock lock(mutex_);
  if (!active()) return Missed();
  Sink sink{*this};
  time = Stamp(time);
  EncodeNameText(sink, time, ref, buffer, capacity, result);
  Committed(time);
}

}  // namespace zxcomm::recording
