// The recording reader on any input, in memory and as a file read frame by frame: it must refuse
// what it cannot take (truncated frames, lying lengths, another version) without reading past the
// input or allocating by a length it has not checked against the input, and both readers must
// take the same frames and stop with the same reason. What it takes must encode back to the very
// same bytes, and a strict replay of the recorded calls must give every call its recorded answer; a
// keyed replay must answer the same calls without fault.
#include <sys/mman.h>
#include <unistd.h>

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

// The same input as a file, read by the streaming reader: the same frames, and where it stops
// the same reason, said as a cut exactly when the file ends inside the frame.
void ReadAsFile(const std::uint8_t* data, std::size_t size, const rec::Recording& decoded,
                const std::string& error) {
  // In memory (a file of no file system), so that each run stays cheap.
  static const int fd = ::memfd_create("recording_fuzzer", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
    Finding("no file to read from", 0);
  }
  rec::Reader reader;
  std::size_t n = 0;
  if (reader.Open(path)) {
    rec::Frame f;
    for (; reader.Next(f); ++n) {
      if (n >= decoded.frames.size() || !(f == decoded.frames[n])) {
        Finding("the reader reads another frame", n);
      }
      (void)rec::Describe(f, 16);
    }
  }
  if (n != decoded.frames.size()) Finding("the reader reads other frames", n);
  const std::string said = error.empty() ? "" : path + ": " + error;
  if (reader.error() != said) Finding(("the reader says " + reader.error()).c_str(), n);
  if (reader.cut() != (error.find(": truncated frame") != std::string::npos)) {
    Finding("a cut said otherwise", n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rec::Recording r;
  std::string error;
  const bool whole = rec::Decode({data, size}, r, error);
  ReadAsFile(data, size, r, error);
  if (!whole) {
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
