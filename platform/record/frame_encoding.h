// The encoding of recording frames, shared by the format's own encoders (recording.cpp) and
// the recorder (recorder.cpp), so that a frame's layout is written in one place.
#ifndef ZXMGM_RECORD_FRAME_ENCODING_H
#define ZXMGM_RECORD_FRAME_ENCODING_H

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <zxmgm/codes.h>
#include <zxmgm/recording.h>
#include <zxmgm/zxcomm_protocol.h>

static_assert(std::endian::native == std::endian::little,
              "recordings hold request and response bytes as the host laid them out");

namespace zxcomm::recording::encoding {

inline constexpr std::uint8_t kFlagsOf[7] = {
    0,                                         // (none)
    0,                                         // begin
    0,                                         // open
    kRequestNull | kResponseNull | kCellNull,  // command
    0,                                         // close
    kTextNull,                                 // nameref
    kTextNull,                                 // nametext
};
inline constexpr std::size_t kFixedBodyOf[7] = {
    0, 0, kOpenBodySize, kCommandFixedSize, kCloseBodySize, kNameRefFixedSize, kNameTextFixedSize,
};

// Fields are stored as the host lays them out, which is little-endian (asserted above): one
// store each, where a byte loop costs the encoder a dozen instructions per field.
inline void PutU16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void PutU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void PutU64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
// Loads take the protocol's own helpers; a time is two of its words.
inline std::uint64_t LoadU64(const std::uint8_t* p) {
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
inline bool Delivers(std::uint32_t status) {
  return status == zxmgm::kStatusOk || status == zxmgm::kStatusShortBuffer;
}

inline constexpr std::size_t kMaxFrameSize = std::numeric_limits<std::uint32_t>::max();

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

}  // namespace zxcomm::recording::encoding

#endif
