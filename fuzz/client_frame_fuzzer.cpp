// Plays the agent daemon towards the library's unix: transport: the input is the byte stream
// the library reads, each frame checked against a request the input chooses, as the transport
// checks it. Whatever a check accepts must stay inside what the request asked for (copied into
// a buffer of exactly the asked size, as the transport copies it) and must encode back to the
// very bytes received.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent_frame.h"
#include "source.h"

namespace {

namespace fr = zxcomm::frame;
using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

Bytes Wire(const fr::Frame& f) {
  Bytes b;
  const auto length = static_cast<std::uint32_t>(f.body.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  const auto type = static_cast<std::uint16_t>(f.type);
  b.push_back(static_cast<std::uint8_t>(type));
  b.push_back(static_cast<std::uint8_t>(type >> 8));
  b.push_back(0);
  b.push_back(0);
  b.insert(b.end(), f.body.begin(), f.body.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zxfuzz::Source source(data, size);
  fr::Reader reader(fr::Side::kLibrary);
  for (int step = 0; step < 64 && !source.Exhausted(); ++step) {
    const Bytes chunk = source.Bytes(source.Pick(0, 96));
    reader.Append(chunk.data(), chunk.size());
    for (;;) {
      fr::Frame f;
      const fr::Reader::Status status = reader.Next(f);
      if (status == fr::Reader::Status::kFault) {
        Require(!reader.fault().empty());
        return 0;
      }
      if (status == fr::Reader::Status::kNeedMore) break;
      Require(fr::FindBound(fr::Side::kLibrary, static_cast<std::uint16_t>(f.type)) != nullptr);
      const Bytes wire = Wire(f);
      Bytes again;
      switch (source.Pick(0, 3)) {
        case 0:
          if (auto hello = fr::CheckHelloOk(f)) {
            fr::EncodeHello(again, fr::Type::kHelloOk);
            Require(again == wire);
          }
          break;
        case 1:
          if (auto word = fr::CheckWord(f, fr::Type::kNameRefIs)) {
            fr::EncodeWord(again, fr::Type::kNameRefIs, *word);
            Require(again == wire);
          }
          break;
        case 2: {
          const std::uint32_t capacity =
              source.Pick(0, 1) ? source.Pick(0, 64) : source.Pick(0, 1 << 20);
          if (auto answer = fr::CheckAnswer(f, capacity)) {
            Require(answer->delivered.size() <= capacity);
            auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity + 0u);
            if (!answer->delivered.empty()) {
              std::memcpy(buffer.get(), answer->delivered.data(), answer->delivered.size());
            }
            fr::EncodeAnswer(again, answer->status, answer->delivered);
            Require(again == wire);
          }
          break;
        }
        default: {
          const std::uint32_t capacity =
              source.Pick(0, 1) ? source.Pick(0, 16) : source.Pick(0, 40000);
          if (auto answer = fr::CheckNameTextAnswer(f, capacity)) {
            Require(answer->units.size() <= answer->fullLength);
            Require(capacity > answer->units.size() || answer->units.empty());
            auto buffer = std::make_unique_for_overwrite<char16_t[]>(std::max(capacity, 1u));
            std::copy(answer->units.begin(), answer->units.end(), buffer.get());
            if (capacity > 0) buffer[answer->units.size()] = u'\0';
            fr::EncodeNameTextAnswer(again, answer->fullLength, answer->units);
            Require(again == wire);
          }
          break;
        }
      }
      if (auto refused = fr::DecodeRefused(f.body); refused && f.type == fr::Type::kRefused) {
        for (char c : refused->text) Require(c >= 0x20 && c <= 0x7E);
      }
    }
  }
  return 0;
}
