// Recordings of a conversation with an agent: every open, command, close, name reference and
// name text that crossed the five functions, with its arguments' bytes and its results, so that
// a conversation held on one host can be replayed on another.
//
// File format, version 1. Little-endian, no padding; every size below is in bytes.
//
//   file header (8)  magic "ZXRC", u16 version (1), u16 flags (0)
//   frames, each     u32 size (the whole frame, this header included), u8 kind, u8 flags,
//                    u16 reserved (0), u64 time: nanoseconds on a steady clock since the
//                    recorder began; then the body of the kind:
//
//   1 begin     (none): a recorder began appending here; times start again at 0
//   2 open      u32 handle returned
//   3 command   u32 handle, u32 command, u32 request length, u32 response length, u32 status,
//               u32 returned length (the cell after the call), then the request bytes (request
//               length of them; none when the request was null), then the bytes delivered:
//               min(returned length, response length) from the response buffer when the status
//               is 0 or 4 (none after other statuses, without a response buffer or without a
//               returned-length cell)
//   4 close     u32 handle, u32 result
//   5 nameref   u32 reference returned, u32 units, then the text's UTF-16 code units
//   6 nametext  u32 reference, u32 capacity, u32 result (the text's full length), u32 units,
//               then the code units delivered before the terminating 0 (fewer than capacity;
//               none without a buffer)
//
//   Texts hold no 0 unit (a text ends at its first 0).
//   frame flags: 1 request null, 2 response buffer null, 4 returned-length cell null,
//                8 text null (nameref) or buffer null (nametext); a kind allows only its own.
//
// A frame holds only what its call carried: the arguments, what the agent gave back, and a
// time. A reader takes a frame only when its size is exactly what its lengths say and fits in
// what is left of the file; any other frame, an unknown kind or flag, a nonzero reserved field
// or another version refuses the recording. A recording whose last frame is cut off by the end
// of the file (a recorder killed, or out of disk space, in the middle of a write) reads as the
// whole frames before it, and the reader says where it stops.
#ifndef ZXMGM_RECORDING_H
#define ZXMGM_RECORDING_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <zxmgm/export.h>

namespace zxcomm::recording {

inline constexpr std::uint8_t kMagic[4] = {'Z', 'X', 'R', 'C'};
inline constexpr std::uint16_t kVersion = 1;

// Layout: offsets within the file header, the frame header and the bodies.
inline constexpr std::size_t kFileHeaderSize = 8;
inline constexpr std::size_t kFileVersionOffset = 4;
inline constexpr std::size_t kFileFlagsOffset = 6;
inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kFrameKindOffset = 4;
inline constexpr std::size_t kFrameFlagsOffset = 5;
inline constexpr std::size_t kFrameReservedOffset = 6;
inline constexpr std::size_t kFrameTimeOffset = 8;
inline constexpr std::size_t kOpenBodySize = 4;
inline constexpr std::size_t kCommandFixedSize = 24;
inline constexpr std::size_t kCloseBodySize = 8;
inline constexpr std::size_t kNameRefFixedSize = 8;
inline constexpr std::size_t kNameTextFixedSize = 16;
static_assert(kFileFlagsOffset + 2 == kFileHeaderSize);
static_assert(kFrameTimeOffset + 8 == kFrameHeaderSize);
static_assert(kCommandFixedSize == 6 * 4 && kNameTextFixedSize == 4 * 4);

// ReadFile, which holds a whole recording in memory, refuses a file larger than this before
// anything is read. Reader, which holds one frame at a time, reads files of any size.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 30;

enum class Kind : std::uint8_t {
  kBegin = 1,
  kOpen = 2,
  kCommand = 3,
  kClose = 4,
  kNameRef = 5,
  kNameText = 6,
};

inline constexpr std::uint8_t kRequestNull = 1;
inline constexpr std::uint8_t kResponseNull = 2;
inline constexpr std::uint8_t kCellNull = 4;
inline constexpr std::uint8_t kTextNull = 8;

// One decoded frame; the fields that its kind does not have stay at their defaults.
struct Frame {
  Kind kind = Kind::kBegin;
  std::uint64_t time = 0;
  std::uint32_t handle = 0;  // open: returned; command, close: given
  std::uint32_t command = 0;
  bool requestNull = false;
  std::uint32_t requestLength = 0;
  std::vector<std::uint8_t> request;  // empty when requestNull
  bool responseNull = false;
  std::uint32_t responseLength = 0;
  bool cellNull = false;
  std::uint32_t returned = 0;
  std::uint32_t status = 0;  // command: status; close: result
  std::vector<std::uint8_t> delivered;
  std::uint32_t nameRef = 0;  // nameref: returned; nametext: given
  bool textNull = false;      // nameref: text null; nametext: buffer null
  std::u16string text;        // nameref: the text; nametext: the units delivered
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;  // nametext: result

  bool operator==(const Frame&) const = default;
};

struct Recording {
  std::vector<Frame> frames;
};

// Encoding: each appends one whole frame (or the file header) to out. The call forms take the
// call's own arguments after the call and copy only what the call carried. A command whose
// frame would not fit its 32-bit size appends nothing and returns false.
ZXMGM_API void AppendFileHeader(std::vector<std::uint8_t>& out);
ZXMGM_API void AppendBegin(std::vector<std::uint8_t>& out, std::uint64_t time);
ZXMGM_API void AppendOpen(std::vector<std::uint8_t>& out, std::uint64_t time, std::uint32_t handle);
ZXMGM_API bool AppendCommand(std::vector<std::uint8_t>& out, std::uint64_t time,
                             std::uint32_t handle, std::uint32_t command, const void* request,
                             std::uint32_t requestLength, const void* response,
                             std::uint32_t responseLength, const std::uint32_t* returnedLength,
                             std::uint32_t status);
ZXMGM_API void AppendClose(std::vector<std::uint8_t>& out, std::uint64_t time, std::uint32_t handle,
                           std::uint32_t result);
ZXMGM_API bool AppendNameRef(std::vector<std::uint8_t>& out, std::uint64_t time,
                             const char16_t* text, std::uint32_t ref);
ZXMGM_API void AppendNameText(std::vector<std::uint8_t>& out, std::uint64_t time, std::uint32_t ref,
                              const char16_t* buffer, std::uint32_t capacity, std::uint32_t result);
// A decoded frame, encoded again; false when its fields contradict each other.
ZXMGM_API bool AppendFrame(std::vector<std::uint8_t>& out, const Frame& frame);

// Decodes a whole recording; on failure error says where and what, and out holds the frames
// before the one refused or cut.
ZXMGM_API bool Decode(std::span<const std::uint8_t> bytes, Recording& out, std::string& error);
// Reads and decodes the file at path (at most kMaxFileSize bytes) into memory; false, with the
// frames before it in out, when the recording is refused or cut (see Reader).
ZXMGM_API bool ReadFile(const std::string& path, Recording& out, std::string& error);

// Reads a recording file one frame at a time. Its memory is bounded by the largest frame, not by
// the file: a read buffer of max(64 KiB, the largest frame read) and the frame handed out, so at
// most twice the largest frame plus 64 KiB. A frame's header and fixed fields are checked before
// its body is read, and a size beyond what is left of the file is never read or allocated: a
// lying size is refused (or, at the file's end, taken for a cut) from the bytes it came with.
// The file is read up to the size it had when opened; its descriptor is closed on destruction.
class ZXMGM_API Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens path, which must be a regular file, and checks the recording header; false with
  // error() set (naming the file) when it cannot.
  bool Open(const std::string& path);
  // The next frame into frame; false at the end of the recording, after which error() says
  // whether it ended whole.
  bool Next(Frame& frame);
  // "" while whole; else the file, the frame and what is wrong: "PATH: frame 5 at offset 154:
  // truncated frame: size 38, 37 bytes left".
  const std::string& error() const { return error_; }
  // Whether the recording stopped at a frame the end of the file cuts off, rather than at one
  // refused: the frames before it are whole, and a recording that was being written when its
  // writer stopped ends so.
  bool cut() const { return cut_; }
  // Frames handed out so far.
  std::size_t frames() const { return frames_; }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // Has at least n bytes at buffer_[begin_], or all that is left of the file.
  bool Fill(std::size_t n);
  void Fail(std::string why);

  std::string path_;
  int fd_ = -1;
  std::uint64_t unread_ = 0;  // bytes of the file not yet in the buffer
  std::uint64_t offset_ = 0;  // the file offset of buffer_[begin_]
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t frames_ = 0;
  bool done_ = true;
  bool cut_ = false;
  std::string error_;
};

// One line describing a frame, e.g. "command 2 handle 1 request 01000000 response 16 -> status
// 4 returned 16 delivered 0100...". Bytes beyond maxBytes of a field are elided.
ZXMGM_API std::string Describe(const Frame& frame, std::size_t maxBytes = SIZE_MAX);
ZXMGM_API const char* KindName(Kind kind);
ZXMGM_API std::string Hex(std::span<const std::uint8_t> bytes, std::size_t maxBytes = SIZE_MAX);

// Appends frames to a recording file. The file is created (mode 0600) or appended to when it
// already is a recording of this version. A file that cannot be opened, is not a recording,
// or fails a write makes the recorder say so once on messages and record nothing from then on;
// the calls themselves are never affected, and whole() and Incomplete() tell the program at its
// end that its recording misses calls. Frames are written in blocks: when 1 MiB is
// waiting, when 100 ms have passed since the last block, at Flush and at destruction; each
// block is one write of whole frames, so recorders of several processes can share a file. A
// recording whose last frame is cut is not appended to. Once a block is written more than half
// full, the file is given disk space for the next two blocks beforehand (its size unchanged), which
// makes the writes cheaper; up to that much can stay allocated to the file after its last frame.
// Safe to call from several threads; a child that fork makes records its own calls after a begin
// frame, not its parent's.
class ZXMGM_API Recorder {
 public:
  explicit Recorder(const std::string& path, std::FILE* messages = stderr);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool active() const { return active_.load(std::memory_order_relaxed); }
  // Why the recorder stopped recording ("" while it records), e.g. "No space left on device".
  std::string failure() const;
  // Writes what is waiting; true when the recording holds every call given to the recorder so
  // far, else false with why set to the file and the reason.
  bool whole(std::string& why);
  // Says later failures on messages (nullptr: says nothing); the one that stopped it already is
  // not said again.
  void ReportTo(std::FILE* messages);
  // A call the agent answered while the recorder was not recording: the recording misses it.
  void Missed() {
    if (!missed_.load(std::memory_order_relaxed)) missed_.store(true, std::memory_order_relaxed);
  }
  // For a program's exit: writes what every recorder of the process has waiting and names each
  // recording that misses calls given to its recorder, "PATH: REASON", recorders already
  // destroyed included; empty when every recording of the process is whole.
  static std::vector<std::string> Incomplete();
  // Nanoseconds since the recorder began; read when a call starts.
  std::uint64_t Now() const;

  void Open(std::uint64_t time, std::uint32_t handle);
  void Command(std::uint64_t time, std::uint32_t handle, std::uint32_t command, const void* request,
               std::uint32_t requestLength, const void* response, std::uint32_t responseLength,
               const std::uint32_t* returnedLength, std::uint32_t status);
  void Close(std::uint64_t time, std::uint32_t handle, std::uint32_t result);
  void NameRef(std::uint64_t time, const char16_t* text, std::uint32_t ref);
  void NameText(std::uint64_t time, std::uint32_t ref, const char16_t* buffer,
                std::uint32_t capacity, std::uint32_t result);
  void Flush();

 private:
  static constexpr std::size_t kBlockSize = 1024 * 1024;
  static constexpr std::uint64_t kFlushIntervalNs = 100'000'000;
  static constexpr std::size_t kAllocateAhead = 2 * kBlockSize;

  struct Sink;
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  void Committed(std::uint64_t time);       // with mutex_ held
  void WriteOut();                          // with mutex_ held
  void Stop(const std::string& why);        // with mutex_ held
  std::string Lost() const;                 // with mutex_ held: why whole() is false, or ""
  void Recalibrate();                       // with mutex_ held
  std::uint64_t Stamp(std::uint64_t time);  // with mutex_ held: never before the last frame

  std::string path_;
  std::FILE* messages_;
  // Times count from start_; on a counter of invariant rate, from ticks0_ at nsPerTick_.
  std::chrono::steady_clock::time_point start_;
  std::uint64_t ticks0_ = 0;
  std::atomic<std::uint64_t> nsPerTick_{0};  // 32.32 fixed point; 0: the steady clock
  std::atomic<bool> active_{false};
  bool stopped_ = false;             // said so
  std::string failure_;              // why it stopped
  bool dropped_ = false;             // frames were waiting, or a command too large, when it stopped
  std::atomic<bool> missed_{false};  // calls came after it stopped
  mutable std::mutex mutex_;         // taken per call through CallLock (call_lock.h)
  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> block_;  // frames waiting to be written
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t lastWrite_ = 0;
  std::uint64_t lastTime_ = 0;
  std::uint64_t allocatedEnd_ = 0;  // where the disk space allocated ahead ends (space_ahead.h)
};

}  // namespace zxcomm::recording

#endif
