// Plays the agent daemon towards the library's unix: transport, twice over the same input.
//
// First the frame checks alone: the input is the byte stream the library reads, each frame
// checked against a request the input chooses, as the transport checks it. Whatever a check
// accepts must stay inside what the request asked for (copied into a buffer of exactly the
// asked size, as the transport copies it) and must encode back to the very bytes received.
//
// Then the transport itself, on one end of a socket pair whose other end the harness holds:
// the input picks the calls (open, command, close, name reference, name text) and, before
// each, what the daemon has sent (a well-formed answer, a refusal, raw bytes, or nothing).
// Every call must keep the library's contract: a handle from an open, a returned
// length within the buffer and nothing written beyond it, a name text terminated within its
// buffer; and every byte the transport sent must be whole, well-formed requests.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_frame.h"
#include "source.h"
#include "unix_agent.h"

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

// The daemon's end of the transport's connections.
class Daemon {
 public:
  explicit Daemon(zxfuzz::Source& source) : source_(source) {}
  ~Daemon() { Hang(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // A new connection: the transport's end, with the hello's answer already on its way.
  int Connect(std::string& why) {
    Hang();
    if (source_.Pick(0, 15) == 0) {
      why = "connect: refused by the harness";
      return -1;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    fd_ = pair[1];
    requests_ = fr::Reader(fr::Side::kDaemon);
    Bytes hello;
    if (source_.Pick(0, 7) != 0) {
      fr::EncodeHello(hello, fr::Type::kHelloOk);
    } else {
      Answer(hello);
    }
    Write(hello);
    return pair[0];
  }

  // What the daemon sends before the next call.
  void Prepare() {
    if (fd_ < 0) return;
    Bytes out;
    Answer(out);
    Write(out);
  }

  // Takes what the transport sent: whole, well-formed requests only, the first a hello.
  void Check() {
    if (fd_ < 0) return;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      requests_.Append(chunk, static_cast<std::size_t>(n));
    }
    fr::Frame f;
    fr::Reader::Status status;
    while ((status = requests_.Next(f)) == fr::Reader::Status::kFrame) {
      Require(greeted_ || f.type == fr::Type::kHello);
      greeted_ = true;
      switch (f.type) {
        case fr::Type::kHello:
          Require(fr::DecodeHello(f.body).has_value());
          break;
        case fr::Type::kCommand:
          Require(fr::DecodeCommand(f.body).has_value());
          break;
        case fr::Type::kNameRef:
          Require(fr::DecodeNameRef(f.body).has_value());
          break;
        case fr::Type::kNameText:
          Require(fr::DecodeNameText(f.body).has_value());
          break;
        default:  // an open or a close, of a handle that is not 0
          Require(fr::DecodeWord(f.body).value_or(0) != 0);
          break;
      }
    }
    Require(status != fr::Reader::Status::kFault);
  }

 private:
  void Answer(Bytes& out) {
    switch (source_.Pick(0, 7)) {
      case 0:
        break;  // nothing: the call waits out its timeout
      case 1:
        out = source_.Bytes(source_.Pick(1, 40));
        break;
      case 2:
        fr::EncodeRefused(out, static_cast<fr::Refusal>(source_.Pick(0, 5)),
                          std::string(source_.Pick(0, 8), 'r'));
        break;
      case 3:
        fr::EncodeWord(out, fr::Type::kNameRefIs, source_.Pick(0, 5));
        break;
      case 4:
        fr::EncodeNameTextAnswer(out, source_.Pick(0, 16),
                                 std::u16string(source_.Pick(0, 12), u'u'));
        break;
      default:
        fr::EncodeAnswer(out, source_.Pick(0, 13), source_.Bytes(source_.Pick(0, 80)));
        break;
    }
    // Now and then the frame arrives cut short.
    if (!out.empty() && source_.Pick(0, 7) == 0) {
      out.resize(source_.Pick(0, static_cast<std::uint32_t>(out.size() - 1)));
    }
  }

  void Write(const Bytes& out) {
    if (out.empty()) return;
    [[maybe_unused]] const ssize_t n =
        ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void Hang() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    greeted_ = false;
  }

  zxfuzz::Source& source_;
  int fd_ = -1;
  bool greeted_ = false;
  fr::Reader requests_{fr::Side::kDaemon};
};

void FuzzTransport(const std::uint8_t* data, std::size_t size) {
  zxfuzz::Source source(data, size);
  Daemon daemon(source);
  auto agent =
      zxcomm::MakeUnixAgentOver("fuzz", std::chrono::milliseconds(1),
                                [&daemon](std::string& why) { return daemon.Connect(why); });
  std::vector<std::uint32_t> handles;
  constexpr std::uint8_t kCanary = 0xA5;
  constexpr char16_t kUnitCanary = 0xA5A5;
  for (int step = 0; step < 32 && !source.Exhausted(); ++step) {
    daemon.Prepare();
    switch (source.Pick(0, 4)) {
      case 0:
        if (const std::uint32_t h = agent->Open(); h != 0) {
          Require(std::find(handles.begin(), handles.end(), h) == handles.end());
          handles.push_back(h);
        } else {
          Require(!agent->LastFailure().empty() ||
                  handles.size() >= zxcomm::frame::kMaxHandlesPerConnection);
        }
        break;
      case 1: {
        const std::uint32_t handle =
            handles.empty() || source.Pick(0, 3) == 0
                ? source.Pick(0, 4)
                : handles[source.Pick(0, static_cast<std::uint32_t>(handles.size() - 1))];
        const Bytes request = source.Bytes(source.Pick(0, 40));
        const std::uint32_t capacity = source.Pick(0, 96);
        Bytes response(capacity + 16, kCanary);
        std::uint32_t returned = 0xFFFFFFFF;
        agent->Command(handle, source.Pick(0, 17), request.empty() ? nullptr : request.data(),
                       static_cast<std::uint32_t>(request.size()),
                       capacity == 0 ? nullptr : response.data(), capacity, &returned);
        Require(returned <= capacity);
        for (std::size_t i = returned; i < response.size(); ++i) Require(response[i] == kCanary);
        break;
      }
      case 2:
        if (!handles.empty()) {
          const std::size_t at = source.Pick(0, static_cast<std::uint32_t>(handles.size() - 1));
          agent->Close(handles[at]);
          handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 3: {
        std::u16string text(source.Pick(0, 6), u'a');
        for (char16_t& u : text) u = static_cast<char16_t>(source.Pick(1, 0xFFFF));
        const std::uint32_t ref = agent->NameRef(text.c_str());
        Require(text.empty() == (ref == 0));
        break;
      }
      default: {
        const std::uint32_t capacity = source.Pick(0, 20);
        std::u16string buffer(capacity + 4, kUnitCanary);
        const std::uint32_t full =
            agent->NameText(source.Pick(0, 6), capacity == 0 ? nullptr : buffer.data(), capacity);
        if (capacity > 0) {
          const std::size_t units = std::min<std::size_t>(full, capacity - 1);
          Require(buffer[units] == u'\0');
          for (std::size_t i = units + 1; i < buffer.size(); ++i) Require(buffer[i] == kUnitCanary);
        } else {
          for (char16_t u : buffer) Require(u == kUnitCanary);
        }
        break;
      }
    }
    daemon.Check();
  }
}

void FuzzFrames(const std::uint8_t* data, std::size_t size) {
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
        return;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzFrames(data, size);
  FuzzTransport(data, size);
  return 0;
}
