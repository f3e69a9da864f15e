// The one place where recording frames are encoded and decoded: the file's header, each frame,
// reading a file, and describing a frame for people. The recorder is in recorder.cpp.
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

#include "frame_encoding.h"

namespace zxcomm::recording {
using namespace encoding;
namespace {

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

}  // namespace zxcomm::recording
