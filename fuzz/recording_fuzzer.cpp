// The recording reader on any input: it must refuse what it cannot take (truncated frames,
// lying lengths, another version) without reading past the input or allocating by a length it
// has not checked against the input. What it takes must encode back to the very same bytes, and
// a strict replay of the recorded calls must give every call its recorded answer; a keyed replay
// must answer the same calls without fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zxmgm/record_agents.h>
#include <zxmgm/recording.h>

namespace {

namespace rec = zxcomm::recording;

// Buffers the replayed calls may have; a recorded call that asks for more is not replayed.
constexpr std::uint32_t kMaxBuffer = 1 << 16;

[[noreturn]] void Finding(const char* what, std::size_t frame) {
  std::fprintf(stderr, "recording_fuzzer: frame %zu: %s\n", frame, what);
  std::abort();
}

// Makes every call of the recording on agent; under strict, checks each answer.
void Replay(zxcomm::Agent& agent, const rec::Recording& r, bool strict) {
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    const rec::Frame& f = r.frames[i];
    switch (f.kind) {
      case rec::Kind::kBegin:
        break;
      case rec::Kind::kOpen:
        if (agent.Open() != f.handle && strict) Finding("open answered another handle", i);
        break;
      case rec::Kind::kClose:
        if (agent.Close(f.handle) != f.status && strict) Finding("close answered otherwise", i);
        break;
      case rec::Kind::kCommand: {
        if (f.responseLength > kMaxBuffer) return;
        std::vector<std::uint8_t> response(f.responseLength, 0xEE);
        std::uint32_t cell = 0xC0FFEE;
        const std::uint32_t status =
            agent.Command(f.handle, f.command, f.requestNull ? nullptr : f.request.data(),
                          f.requestLength, f.responseNull ? nullptr : response.data(),
                          f.responseLength, f.cellNull ? nullptr : &cell);
        if (!strict) break;
        if (status != f.status) Finding("command answered another status", i);
        if (!f.cellNull && cell != f.returned) Finding("another returned length", i);
        if (!f.delivered.empty() &&
            std::memcmp(response.data(), f.delivered.data(), f.delivered.size()) != 0) {
          Finding("other bytes delivered", i);
        }
        for (std::size_t b = f.delivered.size(); b < response.size(); ++b) {
          if (response[b] != 0xEE) Finding("bytes beyond those delivered were written", i);
        }
        break;
      }
      case rec::Kind::kNameRef: {
        const std::u16string text = f.text;
        if (agent.NameRef(f.textNull ? nullptr : text.c_str()) != f.nameRef && strict) {
          Finding("another name reference", i);
        }
        break;
      }
      case rec::Kind::kNameText: {
        if (f.capacity > kMaxBuffer) return;
        std::vector<char16_t> buffer(f.capacity + 1, u'\xEEEE');
        const std::uint32_t length =
            agent.NameText(f.nameRef, f.textNull ? nullptr : buffer.data(), f.capacity);
        if (buffer[f.capacity] != u'\xEEEE') Finding("name text beyond the capacity", i);
        if (!strict) break;
        if (length != f.length) Finding("another name length", i);
        if (!f.textNull && f.capacity > 0 && std::u16string(buffer.data()) != f.text) {
          Finding("another name text", i);
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rec::Recording r;
  std::string error;
  if (!rec::Decode({data, size}, r, error)) {
    if (error.empty()) Finding("a refusal without a reason", r.frames.size());
    return 0;
  }
  std::vector<std::uint8_t> again;
  rec::AppendFileHeader(again);
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    if (!rec::AppendFrame(again, r.frames[i])) Finding("a decoded frame does not encode", i);
  }
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) {
    Finding("the frames encode to other bytes", 0);
  }
  zxcomm::ReplayAgent strict(r, zxcomm::ReplayAgent::Mode::kStrict, nullptr);
  Replay(strict, r, true);
  if (strict.diverged()) Finding(strict.difference().c_str(), strict.replayed());
  zxcomm::ReplayAgent keyed(r, zxcomm::ReplayAgent::Mode::kKeyed, nullptr);
  Replay(keyed, r, false);
  return 0;
}
