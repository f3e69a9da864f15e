// The recorder's writer side on any conversation: the input plays the calls (opens, commands,
// closes, name references and texts, with null and short buffers, any status and returned
// length, name texts that lie about their end) and an agent's answers to them, through a
// recording agent that writes to a file, in one or two runs that append to it, with flushes
// between calls. Then the file is read back. It aborts when a call does not reach the agent
// unchanged or the caller does not get the agent's answer unchanged, when the file does not read
// whole, when its frames are not exactly what the calls carried (a begin per run, then every
// call in order, with times that never go back), or when its frames do not encode back to its
// very bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zxmgm/record_agents.h>
#include <zxmgm/recording.h>

namespace {

namespace rec = zxcomm::recording;

[[noreturn]] void Finding(const char* what, std::size_t call) {
  std::fprintf(stderr, "recorder_fuzzer: call %zu: %s\n", call, what);
  std::abort();
}

// Large enough for a frame beyond the recorder's 1 MiB block, once an input at most: a run
// writes, reads back and encodes every byte again, so that inputs with many such buffers would
// keep the fuzzer at a few runs a second.
constexpr std::uint32_t kMaxBuffer = 1024 * 1024 + 4096;
// Bytes the buffers of one input's commands add up to at most, the large one aside.
constexpr std::uint32_t kBufferBudget = 64 * 1024;

// Answers from the input, and keeps what each call was handed.
class InputAgent final : public zxcomm::Agent {
 public:
  explicit InputAgent(FuzzedDataProvider& in) : in_(in) {}

  const void* request = nullptr;
  std::uint32_t requestLength = 0;
  void* response = nullptr;
  std::uint32_t responseLength = 0;
  std::uint32_t* cell = nullptr;
  const char16_t* text = nullptr;
  char16_t* buffer = nullptr;
  std::uint32_t capacity = 0;
  // What the next call is handed is told from what the last one was.
  void Forget() {
    request = response = nullptr;
    cell = nullptr;
    text = nullptr;
    buffer = reinterpret_cast<char16_t*>(this);
    requestLength = responseLength = capacity = 0xDEAD;
  }

  std::uint32_t Open() override { return in_.ConsumeIntegral<std::uint32_t>(); }
  std::uint32_t Command(std::uint32_t, std::uint32_t, const void* req, std::uint32_t reqLength,
                        void* resp, std::uint32_t respLength, std::uint32_t* returned) override {
    request = req;
    requestLength = reqLength;
    response = resp;
    responseLength = respLength;
    cell = returned;
    if (resp != nullptr && respLength > 0) {
      // Some bytes from the input, then a pattern as far as the agent writes.
      const std::uint32_t written = in_.ConsumeIntegralInRange<std::uint32_t>(0, respLength);
      const std::vector<std::uint8_t> bytes = in_.ConsumeBytes<std::uint8_t>(written);
      auto* out = static_cast<std::uint8_t*>(resp);
      if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
      for (std::uint32_t i = static_cast<std::uint32_t>(bytes.size()); i < written; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7);
      }
    }
    if (returned != nullptr && in_.ConsumeBool()) {
      *returned = in_.ConsumeBool() ? in_.ConsumeIntegral<std::uint32_t>()
                                    : in_.ConsumeIntegralInRange<std::uint32_t>(0, respLength);
    }
    // Mostly the statuses that deliver (0, 4), now and then any.
    return in_.ConsumeBool() ? (in_.ConsumeBool() ? 4u : 0u) : in_.ConsumeIntegral<std::uint32_t>();
  }
  std::uint32_t Close(std::uint32_t) override { return in_.ConsumeIntegral<std::uint32_t>(); }
  std::uint32_t NameRef(const char16_t* t) override {
    text = t;
    return in_.ConsumeIntegral<std::uint32_t>();
  }
  std::uint32_t NameText(std::uint32_t, char16_t* b, std::uint32_t c) override {
    buffer = b;
    capacity = c;
    if (b != nullptr) {
      // Any units, a 0 among them or none: an agent that ignores the contract's terminator.
      const std::uint32_t units = in_.ConsumeIntegralInRange<std::uint32_t>(0, c);
      for (std::uint32_t i = 0; i < units; ++i) {
        b[i] = static_cast<char16_t>(in_.ConsumeIntegralInRange<std::uint16_t>(0, 3) == 0
                                         ? 0
                                         : in_.ConsumeIntegral<std::uint16_t>() | 1);
      }
    }
    return in_.ConsumeIntegral<std::uint32_t>();
  }

 private:
  FuzzedDataProvider& in_;
};

// An empty file in memory (of no file system), so that each run stays cheap; its path is the
// descriptor's.
std::string EmptyRecording() {
  static const int fd = ::memfd_create("recorder_fuzzer", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) Finding("no file to record to", 0);
  return path;
}

// One call made through agent from the input; appends what its frame must hold to expected.
// budget is what the input's buffers may still take; large, whether one may be past the block.
void Call(FuzzedDataProvider& in, zxcomm::RecordingAgent& agent, InputAgent& inner,
          std::vector<rec::Frame>& expected, std::uint32_t& budget, bool& large) {
  const std::size_t index = expected.size();
  rec::Frame f;
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      f.kind = rec::Kind::kOpen;
      f.handle = agent.Open();
      break;
    case 1: {
      f.kind = rec::Kind::kCommand;
      f.handle = in.ConsumeIntegral<std::uint32_t>();
      f.command = in.ConsumeIntegral<std::uint32_t>();
      f.requestNull = in.ConsumeIntegralInRange(0, 7) == 0;
      f.responseNull = in.ConsumeIntegralInRange(0, 7) == 0;
      f.cellNull = in.ConsumeIntegralInRange(0, 7) == 0;
      f.requestLength = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
      if (f.requestNull && in.ConsumeBool()) f.requestLength = in.ConsumeIntegral<std::uint32_t>();
      f.responseLength = in.ConsumeIntegralInRange<std::uint32_t>(0, std::min(256u, budget));
      if (large && in.ConsumeIntegralInRange(0, 63) == 0) {
        large = false;
        f.responseLength = in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxBuffer);
      } else {
        budget -= f.responseLength;
      }
      if (f.responseNull && in.ConsumeBool()) {
        f.responseLength = in.ConsumeIntegral<std::uint32_t>();
      }
      std::vector<std::uint8_t> request = in.ConsumeBytes<std::uint8_t>(f.requestLength);
      // One byte more than asked for, so that an empty buffer is still not a null one.
      request.resize(f.requestNull ? 0 : f.requestLength + 1);
      std::vector<std::uint8_t> response(f.responseNull ? 0 : f.responseLength + 1, 0xEE);
      std::uint32_t cell = in.ConsumeIntegral<std::uint32_t>();
      inner.Forget();
      f.status = agent.Command(f.handle, f.command, f.requestNull ? nullptr : request.data(),
                               f.requestLength, f.responseNull ? nullptr : response.data(),
                               f.responseLength, f.cellNull ? nullptr : &cell);
      if (inner.request != (f.requestNull ? nullptr : request.data()) ||
          inner.requestLength != f.requestLength ||
          inner.response != (f.responseNull ? nullptr : response.data()) ||
          inner.responseLength != f.responseLength ||
          inner.cell != (f.cellNull ? nullptr : &cell)) {
        Finding("a command reached the agent otherwise", index);
      }
      if (!f.requestNull) f.request.assign(request.begin(), request.end() - 1);
      f.returned = f.cellNull ? 0 : cell;
      const bool delivers = f.status == 0 || f.status == 4;
      if (delivers && !f.responseNull && !f.cellNull) {
        const std::uint32_t n = std::min(f.returned, f.responseLength);
        f.delivered.assign(response.begin(), response.begin() + n);
      }
      break;
    }
    case 2:
      f.kind = rec::Kind::kClose;
      f.handle = in.ConsumeIntegral<std::uint32_t>();
      f.status = agent.Close(f.handle);
      break;
    case 3: {
      f.kind = rec::Kind::kNameRef;
      f.textNull = in.ConsumeIntegralInRange(0, 7) == 0;
      std::u16string text;
      const std::size_t units = in.ConsumeIntegralInRange<std::size_t>(0, 40);
      for (std::size_t i = 0; i < units; ++i) {
        text += static_cast<char16_t>(in.ConsumeIntegral<std::uint16_t>() | 1);
      }
      const char16_t* given = f.textNull ? nullptr : text.c_str();
      inner.Forget();
      f.nameRef = agent.NameRef(given);
      if (inner.text != given) Finding("a name reached the agent otherwise", index);
      if (!f.textNull) f.text = text;
      break;
    }
    case 4: {
      f.kind = rec::Kind::kNameText;
      f.nameRef = in.ConsumeIntegral<std::uint32_t>();
      f.textNull = in.ConsumeIntegralInRange(0, 7) == 0;
      f.capacity = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
      if (f.textNull && in.ConsumeBool()) f.capacity = in.ConsumeIntegral<std::uint32_t>();
      std::vector<char16_t> buffer(f.textNull ? 0 : f.capacity + 1, u'\xEEEE');
      char16_t* given = f.textNull ? nullptr : buffer.data();
      inner.Forget();
      f.length = agent.NameText(f.nameRef, given, f.capacity);
      if (inner.buffer != given || inner.capacity != f.capacity) {
        Finding("a name text reached the agent otherwise", index);
      }
      // What the recorder may take: the units before the first 0, never past capacity - 1.
      for (std::uint32_t i = 0; !f.textNull && i + 1 < f.capacity && buffer[i] != u'\0'; ++i) {
        f.text += buffer[i];
      }
      break;
    }
  }
  expected.push_back(std::move(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string path = EmptyRecording();
  std::vector<rec::Frame> expected;
  std::uint32_t budget = kBufferBudget;
  bool large = true;
  const int runs = in.ConsumeIntegralInRange(1, 2);
  for (int run = 0; run < runs; ++run) {
    InputAgent inner(in);
    zxcomm::RecordingAgent agent(inner, path, nullptr);
    if (!agent.recording()) Finding(agent.failure().c_str(), expected.size());
    expected.push_back(rec::Frame{});  // a begin
    for (int calls = in.ConsumeIntegralInRange(0, 64); calls > 0 && in.remaining_bytes() > 0;
         --calls) {
      Call(in, agent, inner, expected, budget, large);
      if (in.ConsumeIntegralInRange(0, 15) == 0) agent.Flush();
    }
    std::string why;
    if (!agent.whole(why)) Finding(why.c_str(), expected.size());
  }

  // Read back frame by frame, and whole.
  rec::Reader reader;
  if (!reader.Open(path)) Finding(reader.error().c_str(), 0);
  rec::Frame f;
  std::uint64_t time = 0;
  std::size_t i = 0;
  for (; reader.Next(f); ++i) {
    if (i >= expected.size()) Finding("a frame no call made", i);
    if (f.kind == rec::Kind::kBegin) time = 0;
    if (f.time < time) Finding("a time before the last frame's", i);
    time = f.time;
    rec::Frame want = expected[i];
    want.time = f.time;
    if (!(f == want)) {
      Finding(("frame " + rec::Describe(f) + ", the call carried " + rec::Describe(want)).c_str(),
              i);
    }
  }
  if (!reader.error().empty()) Finding(reader.error().c_str(), i);
  if (i != expected.size()) Finding("calls missing from the recording", i);

  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  rec::Recording decoded;
  std::string error;
  if (!rec::Decode(bytes, decoded, error)) Finding(error.c_str(), 0);
  std::vector<std::uint8_t> again;
  rec::AppendFileHeader(again);
  for (std::size_t k = 0; k < decoded.frames.size(); ++k) {
    if (!rec::AppendFrame(again, decoded.frames[k])) Finding("a frame does not encode", k);
  }
  if (again != bytes) Finding("the frames encode to other bytes", 0);
  return 0;
}
