// The one place where recording frames are encoded and decoded, and the recorder that writes
// them to a file.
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
#include "space_ahead.h"

static_assert(std::endian::native == std::endian::little,
              "recordings hold request and response bytes as the host laid them out");

namespace zxcomm::recording {
namespace {

constexpr std::uint8_t kFlagsOf[7] = {
    0,                                         // (none)
    0,                                         // begin
    0,                                         // open
    kRequestNull | kResponseNull | kCellNull,  // command
    0,                                         // close
    kTextNull,                                 // nameref
    kTextNull,                                 // nametext
};
constexpr std::size_t kFixedBodyOf[7] = {
    0, 0, kOpenBodySize, kCommandFixedSize, kCloseBodySize, kNameRefFixedSize, kNameTextFixedSize,
};

// Fields are stored as the host lays them out, which is little-endian (asserted above): one
// store each, where a byte loop costs the encoder a dozen instructions per field.
void PutU16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
void PutU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
void PutU64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
// Loads take the protocol's own helpers; a time is two of its words.
std::uint64_t LoadU64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(LoadU32(p)) | static_cast<std::uint64_t>(LoadU32(p + 4)) << 32;
}

// Grows out by one frame of size bytes, writes its header and returns where the body goes.
template <class Sink>
std::uint8_t* StartFrame(Sink& out, std::size_t size, Kind kind, std::uint8_t flags,
                         std::uint64_t time) {
  std::uint8_t* p = out.Grow(size);
  PutU32(p, static_cast<std::uint32_t>(size));
  p[kFrameKindOffset] = static_cast<std::uint8_t>(kind);
  p[kFrameFlagsOffset] = flags;
  PutU16(p + kFrameReservedOffset, 0);
  PutU64(p + kFrameTimeOffset, time);
  return p + kFrameHeaderSize;
}

// Statuses that come with an answer in the buffer: success, and the head of a longer answer.
bool Delivers(std::uint32_t status) {
  return status == zxmgm::kStatusOk || status == zxmgm::kStatusShortBuffer;
}

constexpr std::size_t kMaxFrameSize = std::numeric_limits<std::uint32_t>::max();

template <class Sink>
bool AppendCommandParts(Sink& out, std::uint64_t time, std::uint8_t flags, std::uint32_t handle,
                        std::uint32_t command, std::uint32_t requestLength,
                        std::uint32_t responseLength, std::uint32_t status, std::uint32_t returned,
                        const std::uint8_t* requestBytes, std::size_t requestCount,
                        const std::uint8_t* delivered, std::size_t deliveredCount) {
  const std::size_t size =
      kFrameHeaderSize + kCommandFixedSize + requestCount + deliveredCount;  // < 2^34: no wrap
  if (size > kMaxFrameSize) return false;
  std::uint8_t* p = StartFrame(out, size, Kind::kCommand, flags, time);
  PutU32(p, handle);
  PutU32(p + 4, command);
  PutU32(p + 8, requestLength);
  PutU32(p + 12, responseLength);
  PutU32(p + 16, status);
  PutU32(p + 20, returned);
  p += kCommandFixedSize;
  if (requestCount > 0) std::memcpy(p, requestBytes, requestCount);
  if (deliveredCount > 0) std::memcpy(p + requestCount, delivered, deliveredCount);
  return true;
}

template <class Sink>
bool AppendUnits(Sink& out, std::uint64_t time, Kind kind, std::uint8_t flags,
                 const std::uint32_t* words, std::size_t wordCount, const char16_t* units,
                 std::size_t unitCount) {
  const std::size_t size = kFrameHeaderSize + 4 * wordCount + 2 * unitCount;
  if (unitCount > kMaxFrameSize / 2 || size > kMaxFrameSize) return false;
  std::uint8_t* p = StartFrame(out, size, kind, flags, time);
  for (std::size_t i = 0; i < wordCount; ++i, p += 4) PutU32(p, words[i]);
  for (std::size_t i = 0; i < unitCount; ++i, p += 2)
    PutU16(p, static_cast<std::uint16_t>(units[i]));
  return true;
}

template <class Sink>
void EncodeBegin(Sink& out, std::uint64_t time) {
  StartFrame(out, kFrameHeaderSize, Kind::kBegin, 0, time);
}

template <class Sink>
void EncodeOpen(Sink& out, std::uint64_t time, std::uint32_t handle) {
  PutU32(StartFrame(out, kFrameHeaderSize + kOpenBodySize, Kind::kOpen, 0, time), handle);
}

template <class Sink>
bool EncodeCommand(Sink& out, std::uint64_t time, std::uint32_t handle, std::uint32_t command,
                   const void* request, std::uint32_t requestLength, const void* response,
                   std::uint32_t responseLength, const std::uint32_t* returnedLength,
                   std::uint32_t status) {
  const std::uint8_t flags = (request == nullptr ? kRequestNull : 0) |
                             (response == nullptr ? kResponseNull : 0) |
                             (returnedLength == nullptr ? kCellNull : 0);
  const std::uint32_t returned = returnedLength != nullptr ? *returnedLength : 0;
  const std::size_t requestCount = request != nullptr ? requestLength : 0;
  // Only what the agent says it delivered, and only with an answer: the rest of the buffer, and
  // all of it after a failure, is the caller's memory.
  const std::size_t deliveredCount =
      Delivers(status) && response != nullptr && returnedLength != nullptr
          ? std::min(returned, responseLength)
          : 0;
  return AppendCommandParts(out, time, flags, handle, command, requestLength, responseLength,
                            status, returned, static_cast<const std::uint8_t*>(request),
                            requestCount, static_cast<const std::uint8_t*>(response),
                            deliveredCount);
}

template <class Sink>
void EncodeClose(Sink& out, std::uint64_t time, std::uint32_t handle, std::uint32_t result) {
  std::uint8_t* p = StartFrame(out, kFrameHeaderSize + kCloseBodySize, Kind::kClose, 0, time);
  PutU32(p, handle);
  PutU32(p + 4, result);
}

template <class Sink>
bool EncodeNameRef(Sink& out, std::uint64_t time, const char16_t* text, std::uint32_t ref) {
  const std::size_t units = text != nullptr ? std::char_traits<char16_t>::length(text) : 0;
  if (units > std::numeric_limits<std::uint32_t>::max()) return false;
  const std::uint32_t words[] = {ref, static_cast<std::uint32_t>(units)};
  return AppendUnits(out, time, Kind::kNameRef, text == nullptr ? kTextNull : 0, words, 2, text,
                     units);
}

template <class Sink>
void EncodeNameText(Sink& out, std::uint64_t time, std::uint32_t ref, const char16_t* buffer,
                    std::uint32_t capacity, std::uint32_t result) {
  // The units before the terminating 0, never beyond the capacity - 1 the contract allows.
  std::uint32_t units = 0;
  if (buffer != nullptr && capacity > 0) {
    while (units < capacity - 1 && buffer[units] != u'\0') ++units;
  }
  const std::uint32_t words[] = {ref, capacity, result, units};
  AppendUnits(out, time, Kind::kNameText, buffer == nullptr ? kTextNull : 0, words, 4, buffer,
              units);
}

// Appends to a vector, for the public encoders.
struct VectorSink {
  std::vector<std::uint8_t>& out;
  std::uint8_t* Grow(std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    return out.data() + at;
  }
};

}  // namespace

void AppendFileHeader(std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + kFileHeaderSize);
  std::memcpy(out.data() + at, kMagic, sizeof kMagic);
  PutU16(out.data() + at + kFileVersionOffset, kVersion);
  PutU16(out.data() + at + kFileFlagsOffset, 0);
}

void AppendBegin(std::vector<std::uint8_t>& out, std::uint64_t time) {
  VectorSink sink{out};
  EncodeBegin(sink, time);
}

void AppendOpen(std::vector<std::uint8_t>& out, std::uint64_t time, std::uint32_t handle) {
  VectorSink sink{out};
  EncodeOpen(sink, time, handle);
}

bool AppendCommand(std::vector<std::uint8_t>& out, std::uint64_t time, std::uint32_t handle,
                   std::uint32_t command, const void* request, std::uint32_t requestLength,
                   const void* response, std::uint32_t responseLength,
                   const std::uint32_t* returnedLength, std::uint32_t status) {
  VectorSink sink{out};
  return EncodeCommand(sink, time, handle, command, request, requestLength, response,
                       responseLength, returnedLength, status);
}

void AppendClose(std::vector<std::uint8_t>& out, std::uint64_t time, std::uint32_t handle,
                 std::uint32_t result) {
  VectorSink sink{out};
  EncodeClose(sink, time, handle, result);
}

bool AppendNameRef(std::vector<std::uint8_t>& out, std::uint64_t time, const char16_t* text,
                   std::uint32_t ref) {
  VectorSink sink{out};
  return EncodeNameRef(sink, time, text, ref);
}

void AppendNameText(std::vector<std::uint8_t>& out, std::uint64_t time, std::uint32_t ref,
                    const char16_t* buffer, std::uint32_t capacity, std::uint32_t result) {
  VectorSink sink{out};
  EncodeNameText(sink, time, ref, buffer, capacity, result);
}

bool AppendFrame(std::vector<std::uint8_t>& vector, const Frame& f) {
  VectorSink out{vector};
  switch (f.kind) {
    case Kind::kBegin:
      EncodeBegin(out, f.time);
      return true;
    case Kind::kOpen:
      EncodeOpen(out, f.time, f.handle);
      return true;
    case Kind::kCommand: {
      if ((f.requestNull ? 0 : f.requestLength) != f.request.size()) return false;
      const std::uint8_t flags = (f.requestNull ? kRequestNull : 0) |
                                 (f.responseNull ? kResponseNull : 0) |
                                 (f.cellNull ? kCellNull : 0);
      return AppendCommandParts(out, f.time, flags, f.handle, f.command, f.requestLength,
                                f.responseLength, f.status, f.returned, f.request.data(),
                                f.request.size(), f.delivered.data(), f.delivered.size());
    }
    case Kind::kClose:
      EncodeClose(out, f.time, f.handle, f.status);
      return true;
    case Kind::kNameRef: {
      const std::uint32_t words[] = {f.nameRef, static_cast<std::uint32_t>(f.text.size())};
      return AppendUnits(out, f.time, f.kind, f.textNull ? kTextNull : 0, words, 2, f.text.data(),
                         f.text.size());
    }
    case Kind::kNameText: {
      const std::uint32_t words[] = {f.nameRef, f.capacity, f.length,
                                     static_cast<std::uint32_t>(f.text.size())};
      return AppendUnits(out, f.time, f.kind, f.textNull ? kTextNull : 0, words, 4, f.text.data(),
                         f.text.size());
    }
  }
  return false;
}

namespace {

enum class Parse {
  kFrame,    // a whole frame, need bytes long
  kMore,     // need bytes must be at hand to go on
  kCut,      // the bytes end inside the frame
  kRefused,  // the frame lies about itself
};

// Parses the frame at p, of which avail bytes are at hand; last: they are all that is left.
// The header and the fixed fields are checked before anything else is asked for, so that a
// size is only ever asked for once the frame's own lengths agree with it.
Parse ParseFrame(const std::uint8_t* p, std::size_t avail, bool last, Frame& f, std::size_t& need,
                 std::string& what) {
  const auto more = [&](std::size_t n, const auto& cut) {
    if (last) {
      what = cut();
      return Parse::kCut;
    }
    need = n;
    return Parse::kMore;
  };
  if (avail < kFrameHeaderSize) {
    return more(kFrameHeaderSize, [] { return std::string("truncated frame header"); });
  }
  const std::uint32_t size = LoadU32(p);
  if (size < kFrameHeaderSize) {
    what = "frame size " + std::to_string(size) + " too small";
    return Parse::kRefused;
  }
  const std::uint8_t kind = p[kFrameKindOffset];
  const std::uint8_t flags = p[kFrameFlagsOffset];
  if (kind < static_cast<std::uint8_t>(Kind::kBegin) ||
      kind > static_cast<std::uint8_t>(Kind::kNameText)) {
    what = "unknown kind " + std::to_string(kind);
    return Parse::kRefused;
  }
  if ((flags & ~kFlagsOf[kind]) != 0) {
    what = "unknown flags " + std::to_string(flags);
    return Parse::kRefused;
  }
  if (LoadU16(p + kFrameReservedOffset) != 0) {
    what = "reserved field not 0";
    return Parse::kRefused;
  }
  f = Frame{};
  f.kind = static_cast<Kind>(kind);
  f.time = LoadU64(p + kFrameTimeOffset);
  const auto refuse = [&](const std::string& wrong) {
    what = std::string(KindName(f.kind)) + ": " + wrong;
    return Parse::kRefused;
  };
  const std::size_t body = size - kFrameHeaderSize;
  const std::size_t fixed = kFixedBodyOf[kind];
  if (body < fixed) return refuse("body of " + std::to_string(body) + " bytes is too short");
  const auto truncated = [size, avail] {
    return "truncated frame: size " + std::to_string(size) + ", " + std::to_string(avail) +
           " bytes left";
  };
  if (avail < kFrameHeaderSize + fixed) return more(kFrameHeaderSize + fixed, truncated);

  // The fixed fields, and the size they say the frame has.
  const std::uint8_t* q = p + kFrameHeaderSize;
  std::uint64_t wanted = fixed;
  std::uint64_t requestCount = 0;
  std::uint64_t units = 0;
  switch (f.kind) {
    case Kind::kBegin:
      break;
    case Kind::kOpen:
      f.handle = LoadU32(q);
      break;
    case Kind::kClose:
      f.handle = LoadU32(q);
      f.status = LoadU32(q + 4);
      break;
    case Kind::kCommand:
      f.requestNull = (flags & kRequestNull) != 0;
      f.responseNull = (flags & kResponseNull) != 0;
      f.cellNull = (flags & kCellNull) != 0;
      f.handle = LoadU32(q);
      f.command = LoadU32(q + 4);
      f.requestLength = LoadU32(q + 8);
      f.responseLength = LoadU32(q + 12);
      f.status = LoadU32(q + 16);
      f.returned = LoadU32(q + 20);
      if (f.cellNull && f.returned != 0) return refuse("a returned length without a cell");
      requestCount = f.requestNull ? 0 : f.requestLength;
      wanted += requestCount + (!Delivers(f.status) || f.responseNull || f.cellNull
                                    ? 0
                                    : std::min(f.returned, f.responseLength));
      break;
    case Kind::kNameRef:
      f.textNull = (flags & kTextNull) != 0;
      f.nameRef = LoadU32(q);
      units = LoadU32(q + 4);
      if (f.textNull && units != 0) return refuse("text units of a null text");
      wanted += 2 * units;
      break;
    case Kind::kNameText:
      f.textNull = (flags & kTextNull) != 0;
      f.nameRef = LoadU32(q);
      f.capacity = LoadU32(q + 4);
      f.length = LoadU32(q + 8);
      units = LoadU32(q + 12);
      if ((f.textNull || f.capacity == 0) ? units != 0 : units >= f.capacity) {
        return refuse("more text units than the buffer holds");
      }
      wanted += 2 * units;
      break;
  }
  if (wanted != body) {
    return refuse("body of " + std::to_string(body) + " bytes where its lengths say " +
                  std::to_string(wanted));
  }
  if (avail < size) return more(size, truncated);

  const std::uint8_t* data = q + fixed;
  if (f.kind == Kind::kCommand) {
    f.request.assign(data, data + requestCount);
    f.delivered.assign(data + requestCount, p + size);
  } else if (units > 0) {
    f.text.resize(units);
    for (std::size_t i = 0; i < units; ++i) {
      f.text[i] = LoadU16(data + 2 * i);
      // A text ends at its first 0: no call carries one inside.
      if (f.text[i] == u'\0') return refuse("a 0 inside the text");
    }
  }
  need = size;
  return Parse::kFrame;
}

// The recording header at p (avail bytes at hand); "" when it is one this program reads.
std::string CheckFileHeader(const std::uint8_t* p, std::size_t avail) {
  if (avail < kFileHeaderSize || std::memcmp(p, kMagic, sizeof kMagic) != 0) {
    return "not a recording (no recording header)";
  }
  const std::uint16_t version = LoadU16(p + kFileVersionOffset);
  if (version != kVersion) {
    return "recording version " + std::to_string(version) + ", this program reads version " +
           std::to_string(kVersion);
  }
  if (LoadU16(p + kFileFlagsOffset) != 0) return "recording header: unknown flags";
  return "";
}

std::string Where(std::size_t frame, std::uint64_t offset, const std::string& what) {
  return "frame " + std::to_string(frame) + " at offset " + std::to_string(offset) + ": " + what;
}

}  // namespace

bool Decode(std::span<const std::uint8_t> bytes, Recording& out, std::string& error) {
  out.frames.clear();
  if (std::string wrong = CheckFileHeader(bytes.data(), bytes.size()); !wrong.empty()) {
    error = std::move(wrong);
    return false;
  }
  std::size_t at = kFileHeaderSize;
  while (at < bytes.size()) {
    Frame frame;
    std::size_t size = 0;
    std::string what;
    if (ParseFrame(bytes.data() + at, bytes.size() - at, true, frame, size, what) !=
        Parse::kFrame) {
      error = Where(out.frames.size(), at, what);
      return false;
    }
    out.frames.push_back(std::move(frame));
    at += size;
  }
  return true;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

void Reader::Fail(std::string why) {
  error_ = path_ + ": " + why;
  done_ = true;
}

bool Reader::Open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  unread_ = offset_ = 0;
  begin_ = end_ = frames_ = 0;
  cut_ = false;
  error_.clear();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    Fail(std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    Fail(std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail("not a regular file");
    return false;
  }
  unread_ = static_cast<std::uint64_t>(st.st_size);
  done_ = false;
  if (!Fill(kFileHeaderSize)) return false;
  if (std::string wrong = CheckFileHeader(buffer_.data() + begin_, end_ - begin_); !wrong.empty()) {
    Fail(std::move(wrong));
    return false;
  }
  begin_ += kFileHeaderSize;
  offset_ += kFileHeaderSize;
  return true;
}

bool Reader::Fill(std::size_t n) {
  if (end_ - begin_ >= n || unread_ == 0) return true;
  if (buffer_.size() - begin_ < n) {
    // Room for n from the start of the buffer: what is at hand moves to the front, and the
    // buffer grows only for a frame larger than it whose size the file can hold.
    if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const std::uint64_t most = end_ + unread_;
    if (buffer_.size() < n) {
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kChunk), most)));
    }
  }
  while (end_ - begin_ < n && unread_ > 0) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, unread_));
    const ssize_t got = ::read(fd_, buffer_.data() + end_, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail(std::strerror(errno));
      return false;
    }
    if (got == 0) {
      unread_ = 0;  // shorter than it was when opened: what is there is all there is
      break;
    }
    end_ += static_cast<std::size_t>(got);
    unread_ -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool Reader::Next(Frame& frame) {
  if (done_) return false;
  std::size_t need = kFrameHeaderSize;
  for (;;) {
    if (!Fill(need)) return false;
    const std::size_t avail = end_ - begin_;
    if (avail == 0 && unread_ == 0) {
      done_ = true;
      return false;
    }
    std::string what;
    switch (ParseFrame(buffer_.data() + begin_, avail, unread_ == 0, frame, need, what)) {
      case Parse::kFrame:
        begin_ += need;
        offset_ += need;
        ++frames_;
        return true;
      case Parse::kMore:
        // The size was checked against the frame's own lengths; more than the file holds is
        // a cut, found without reading it.
        if (need - avail > unread_) {
          cut_ = true;
          // (Fill has put a whole header at hand: the file held one.)
          Fail(Where(frames_, offset_,
                     "truncated frame: size " + std::to_string(LoadU32(buffer_.data() + begin_)) +
                         ", " + std::to_string(avail + unread_) + " bytes left"));
          return false;
        }
        break;
      case Parse::kCut:
        cut_ = true;
        Fail(Where(frames_, offset_, what));
        return false;
      case Parse::kRefused:
        Fail(Where(frames_, offset_, what));
        return false;
    }
  }
}

bool ReadFile(const std::string& path, Recording& out, std::string& error) {
  out.frames.clear();
  Reader reader;
  if (!reader.Open(path)) {
    error = reader.error();
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    error = path + ": larger than " + std::to_string(kMaxFileSize) + " bytes";
    return false;
  }
  Frame frame;
  while (reader.Next(frame)) out.frames.push_back(std::move(frame));
  error = reader.error();
  return error.empty();
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kBegin:
      return "begin";
    case Kind::kOpen:
      return "open";
    case Kind::kCommand:
      return "command";
    case Kind::kClose:
      return "close";
    case Kind::kNameRef:
      return "nameref";
    case Kind::kNameText:
      return "nametext";
  }
  return "unknown";
}

std::string Hex(std::span<const std::uint8_t> bytes, std::size_t maxBytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t shown = std::min(bytes.size(), maxBytes);
  std::string text;
  text.reserve(2 * shown + 16);
  for (std::size_t i = 0; i < shown; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  if (shown < bytes.size()) text += "...(" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

namespace {

// UTF-16 as a quoted string: printable ASCII as itself, every other unit as \uXXXX.
std::string Quoted(const std::u16string& text, std::size_t maxUnits) {
  std::string q = "\"";
  const std::size_t shown = std::min(text.size(), maxUnits);
  for (std::size_t i = 0; i < shown; ++i) {
    const char16_t c = text[i];
    if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') {
      q += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      q += esc;
    }
  }
  q += '"';
  if (shown < text.size()) q += "...(" + std::to_string(text.size()) + " units)";
  return q;
}

}  // namespace

std::string Describe(const Frame& f, std::size_t maxBytes) {
  // Appended piece by piece: long chains of string + string trip g++ 12's -Wrestrict.
  std::string d = KindName(f.kind);
  const auto number = [&d](const char* label, std::uint32_t value) {
    d += label;
    d += std::to_string(value);
  };
  switch (f.kind) {
    case Kind::kBegin:
      break;
    case Kind::kOpen:
      number(" -> handle ", f.handle);
      break;
    case Kind::kClose:
      number(" handle ", f.handle);
      number(" -> ", f.status);
      break;
    case Kind::kCommand:
      number(" ", f.command);
      number(" handle ", f.handle);
      if (f.requestNull) {
        d += " request null";
        if (f.requestLength != 0) number(" length ", f.requestLength);
      } else {
        d += " request [";
        d += Hex(f.request, maxBytes);
        d += ']';
      }
      if (f.responseNull) {
        d += " response null";
        if (f.responseLength != 0) number(" length ", f.responseLength);
      } else {
        number(" response ", f.responseLength);
      }
      if (f.cellNull) d += " cell null";
      number(" -> status ", f.status);
      if (!f.cellNull) number(" returned ", f.returned);
      if (!f.delivered.empty()) {
        d += " delivered [";
        d += Hex(f.delivered, maxBytes);
        d += ']';
      }
      break;
    case Kind::kNameRef:
      d += ' ';
      d += f.textNull ? std::string("null") : Quoted(f.text, maxBytes);
      number(" -> ", f.nameRef);
      break;
    case Kind::kNameText:
      number(" ref ", f.nameRef);
      d += f.textNull ? " buffer null" : " buffer given";
      number(" capacity ", f.capacity);
      number(" -> ", f.length);
      if (!f.textNull && f.capacity != 0) {
        d += ' ';
        d += Quoted(f.text, maxBytes);
      }
      break;
  }
  return d;
}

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
