// Plays the agent daemon towards the library's unix: transport, twice over the same input.
//
// First the frame checks alone: the input is the byte stream the library reads, each frame
// checked against a request the input chooses, as the transport checks it. Whatever a check
// accepts must stay inside what the request asked for (copied into a buffer of exactly the
// asked size, as the transport copies it) and must encode back to the very bytes received.
//
// Then the transport itself, on one end of a socket pair whose other end the harness holds:
// the input's head picks the calls (open, command, close, name reference, name text), and its
// tail how the daemon answers each request once it has read it: a well-formed answer, one that
// delivers more than was asked (a name text not terminated within its buffer among them), a
// refusal or another frame, bytes after the answer, part of an answer and the end of the
// connection, or the end alone. Every call must keep the library's contract (a handle from an
// open, a returned length within the buffer and nothing written beyond it, a name text
// terminated within its buffer), give back exactly what a well-formed answer said and fail on
// anything else; and the transport must send whole, well-formed requests starting with a
// hello, on handles it opened on that connection and holds, 64 at most.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zxmgm/codes.h>

#include "agent_frame.h"
#include "source.h"
#include "unix_agent.h"

namespace {

namespace fr = zxcomm::frame;
using Bytes = std::vector<std::uint8_t>;

// A finding: the line of the check that failed, then an abort.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "client_frame_fuzzer: the check at line %d fails\n", line);
    std::abort();
  }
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

// What the daemon made of the last request it answered, for the call to be checked against:
// a well-formed answer that fits the request is what the call must give back; anything else
// (a refusal, a wrong frame, an answer cut off by the end of the connection) must fail it.
struct Reply {
  enum class Kind { kNone, kCommand, kNameRef, kNameText } kind = Kind::kNone;
  bool honest = false;  // well-formed and within the request's bounds, nothing after it
  std::uint32_t status = 0;
  Bytes delivered;
  std::uint32_t ref = 0;
  std::uint32_t fullLength = 0;
  std::u16string units;
};

// The daemon's end of the transport's connections: a thread per connection reads the
// transport's requests as they come and answers each after it has read it, from its own part of
// the input (the calls take theirs on the caller's thread).
class Daemon {
 public:
  Daemon(zxfuzz::Source& calls, zxfuzz::Source& answers) : calls_(calls), answers_(answers) {}
  ~Daemon() { Hang(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // A new connection (called by the transport, on the caller's thread): the transport's end.
  int Connect(std::string& why) {
    Hang();
    if (calls_.Pick(0, 15) == 0) {
      why = "connect: refused by the harness";
      return -1;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    fd_ = pair[1];
    thread_ = std::thread([this, fd = pair[1]] { Serve(fd); });
    return pair[0];
  }

  // The daemon's reply to the request of the call just made (kNone: it saw no request).
  Reply Take() {
    std::lock_guard lock(mutex_);
    Reply r = std::move(reply_);
    reply_ = Reply();
    return r;
  }

 private:
  // Requests in, answers out, until either side ends the connection.
  void Serve(int fd) {
    fr::Reader requests(fr::Side::kDaemon);
    std::vector<std::uint32_t> opened;  // the handles this connection opened and holds
    bool greeted = false;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
      if (n <= 0) return;
      requests.Append(chunk, static_cast<std::size_t>(n));
      fr::Frame f;
      fr::Reader::Status status;
      while ((status = requests.Next(f)) == fr::Reader::Status::kFrame) {
        // Whole, well-formed requests only, the first a hello.
        Require(greeted || f.type == fr::Type::kHello);
        bool open = true;
        switch (f.type) {
          case fr::Type::kHello:
            Require(!greeted && fr::DecodeHello(f.body).has_value());
            greeted = true;
            open = Hello(fd);
            break;
          case fr::Type::kOpen: {
            // A handle numbered by the library: not 0, not one this connection holds, and
            // no more of them than a connection may hold.
            const auto h = fr::DecodeWord(f.body);
            Require(h && *h != 0 && std::find(opened.begin(), opened.end(), *h) == opened.end());
            opened.push_back(*h);
            Require(opened.size() <= fr::kMaxHandlesPerConnection);
            break;
          }
          case fr::Type::kClose: {
            const auto h = fr::DecodeWord(f.body);
            const auto it = h ? std::find(opened.begin(), opened.end(), *h) : opened.end();
            Require(it != opened.end());
            opened.erase(it);
            break;
          }
          case fr::Type::kCommand: {
            const auto c = fr::DecodeCommand(f.body);
            Require(c && std::find(opened.begin(), opened.end(), c->handle) != opened.end());
            Require(c->responseCapacity <= fr::kMaxResponseBytes);
            open = AnswerCommand(fd, c->responseCapacity);
            break;
          }
          case fr::Type::kNameRef: {
            const auto text = fr::DecodeNameRef(f.body);
            Require(text && !text->empty());
            open = AnswerNameRef(fd);
            break;
          }
          case fr::Type::kNameText: {
            const auto t = fr::DecodeNameText(f.body);
            Require(t && t->ref != 0);
            open = AnswerNameText(fd, t->capacity);
            break;
          }
          default:
            std::abort();  // the daemon's reader takes requests alone
        }
        if (!open) return;
      }
      Require(status != fr::Reader::Status::kFault);
    }
  }

  bool Hello(int fd) {
    Bytes out;
    if (answers_.Pick(0, 7) != 0) {
      fr::EncodeHello(out, fr::Type::kHelloOk);
      return Send(fd, out, false);
    }
    // Then the end: a frame cut short would leave the transport waiting out its timeout.
    Wrong(out, fr::Type::kHelloOk);
    return Send(fd, out, true);
  }

  // How the daemon answers a request: as it should, with a frame that does not answer it,
  // or by ending the connection (with part of an answer sent, or none).
  enum class Way { kHonest, kWrong, kCut, kEnd, kHonestThenMore, kHonestThenEnd };
  Way PickWay() {
    switch (answers_.Pick(0, 15)) {
      case 0:
        return Way::kWrong;
      case 1:
        return Way::kCut;
      case 2:
        return Way::kEnd;
      case 3:
        return Way::kHonestThenMore;
      case 4:
        return Way::kHonestThenEnd;  // the daemon stops between two calls
      default:
        return Way::kHonest;
    }
  }

  bool AnswerCommand(int fd, std::uint32_t capacity) {
    Reply r;
    r.kind = Reply::Kind::kCommand;
    Bytes out;
    const Way way = PickWay();
    if (way == Way::kWrong) {
      // An answer that delivers more than was asked, or another frame.
      if (answers_.Pick(0, 1) == 0) {
        fr::EncodeAnswer(out, answers_.Pick(0, 13), Bytes(capacity + answers_.Pick(1, 8), 0x5A));
      } else {
        Wrong(out, fr::Type::kAnswer);
      }
    } else {
      r.status = answers_.Pick(0, 13);
      r.delivered = answers_.Bytes(answers_.Pick(0, std::min<std::uint32_t>(capacity, 96)));
      fr::EncodeAnswer(out, r.status, r.delivered);
    }
    return Deliver(fd, std::move(r), out, way);
  }

  bool AnswerNameRef(int fd) {
    Reply r;
    r.kind = Reply::Kind::kNameRef;
    Bytes out;
    const Way way = PickWay();
    if (way == Way::kWrong) {
      // 0 stands for the empty text alone; any other frame does not answer.
      if (answers_.Pick(0, 1) == 0) {
        fr::EncodeWord(out, fr::Type::kNameRefIs, 0);
      } else {
        Wrong(out, fr::Type::kNameRefIs);
      }
    } else {
      r.ref = answers_.Pick(1, 0xFFFFFFFE);
      fr::EncodeWord(out, fr::Type::kNameRefIs, r.ref);
    }
    return Deliver(fd, std::move(r), out, way);
  }

  bool AnswerNameText(int fd, std::uint32_t capacity) {
    Reply r;
    r.kind = Reply::Kind::kNameText;
    Bytes out;
    const Way way = PickWay();
    // The head of a text of fullLength units that fits capacity with its terminator.
    const std::uint32_t full = answers_.Pick(0, 1) == 0 ? answers_.Pick(0, 24) : answers_.Pick(0, 0xFFFFFFFF);
    const std::uint32_t fits = capacity == 0 ? 0 : std::min(full, capacity - 1);
    std::u16string units(std::min<std::uint32_t>(fits, fr::kMaxNameUnits), u'n');
    for (char16_t& u : units) u = static_cast<char16_t>(answers_.Pick(1, 0xFFFF));
    if (way == Way::kWrong) {
      switch (answers_.Pick(0, 3)) {
        case 0:  // more units than fit with the terminator: not terminated within the buffer
          units.resize(std::max<std::size_t>(capacity, 1) + answers_.Pick(0, 3), u'x');
          fr::EncodeNameTextAnswer(out, std::max<std::uint32_t>(full, units.size()), units);
          break;
        case 1:  // fewer units than the text has and the buffer takes
          if (!units.empty()) {
            units.pop_back();
            fr::EncodeNameTextAnswer(out, full, units);
          } else {
            fr::EncodeNameTextAnswer(out, full == 0 ? 1 : full, u"ab");
          }
          break;
        case 2:  // a terminator among the units
          units.insert(units.begin() + answers_.Pick(0, static_cast<std::uint32_t>(units.size())),
                       u'\0');
          fr::EncodeNameTextAnswer(out, std::max<std::uint32_t>(full, units.size()), units);
          break;
        default:
          Wrong(out, fr::Type::kNameTextIs);
          break;
      }
    } else {
      r.fullLength = full;
      r.units = units;
      fr::EncodeNameTextAnswer(out, full, units);
    }
    return Deliver(fd, std::move(r), out, way);
  }

  // A frame that does not answer a request whose answer is of type answer: bytes of no frame
  // type, a refusal, a frame of another type, a hello of another version.
  void Wrong(Bytes& out, fr::Type answer) {
    switch (answers_.Pick(0, 3)) {
      case 0:
        out = answers_.Bytes(answers_.Pick(1, 40));
        if (out.size() > 5) out[4] = 0x7F, out[5] = 0;  // no type of the protocol
        break;
      case 1:
        fr::EncodeRefused(out, static_cast<fr::Refusal>(answers_.Pick(0, 5)),
                          std::string(answers_.Pick(0, 8), 'r'));
        break;
      case 2:
        if (answer == fr::Type::kNameRefIs) {
          fr::EncodeAnswer(out, answers_.Pick(0, 13), {});
        } else {
          fr::EncodeWord(out, fr::Type::kNameRefIs, answers_.Pick(0, 5));
        }
        break;
      default:
        fr::EncodeHello(out, fr::Type::kHelloOk,
                        answer == fr::Type::kHelloOk
                            ? static_cast<std::uint16_t>(answers_.Pick(0, 1) ? fr::kVersion + 1 : 1)
                            : fr::kVersion);
        break;
    }
    if (out.empty()) out.push_back(0);
  }

  // Notes the reply, then sends it the chosen way; false when the connection ended.
  bool Deliver(int fd, Reply r, Bytes& out, Way way) {
    r.honest = way == Way::kHonest || way == Way::kHonestThenEnd;
    if (way == Way::kCut || way == Way::kEnd) {
      out.resize(way == Way::kEnd ? 0 : answers_.Pick(0, static_cast<std::uint32_t>(out.size() - 1)));
    } else if (way == Way::kHonestThenMore) {
      // Bytes after the answer: taken with it (the call fails) or before the next call (the
      // connection is replaced), as they happen to arrive.
      const Bytes more = answers_.Bytes(answers_.Pick(1, 12));
      out.insert(out.end(), more.begin(), more.end());
      if (more.empty()) out.push_back(0);
    }
    {
      std::lock_guard lock(mutex_);
      reply_ = std::move(r);
      if (way == Way::kHonestThenMore) reply_.kind = Reply::Kind::kNone;  // either outcome
    }
    return Send(fd, out, way != Way::kHonest && way != Way::kHonestThenMore);
  }

  // Sends out whole; with end, ends the connection after it (the transport reads to its end).
  static bool Send(int fd, const Bytes& out, bool end) {
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    if (end) ::shutdown(fd, SHUT_WR);
    return !end;
  }

  void Hang() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

  zxfuzz::Source& calls_;
  zxfuzz::Source& answers_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  Reply reply_;
};

// The calls take the input's head, the daemon its tail; the first byte says where they part.
void FuzzTransport(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t split = 1 + (size - 1) * data[0] / 255;
  zxfuzz::Source calls(data + 1, split - 1);
  zxfuzz::Source answers(data + split, size - split);
  Daemon daemon(calls, answers);
  // The daemon answers every request at once or ends the connection, so the timeout is
  // never what ends a call: a call that waited for it would be a finding of its own.
  auto agent =
      zxcomm::MakeUnixAgentOver("fuzz", std::chrono::seconds(20),
                                [&daemon](std::string& why) { return daemon.Connect(why); });
  std::vector<std::uint32_t> handles;
  constexpr std::uint8_t kCanary = 0xA5;
  constexpr char16_t kUnitCanary = 0xA5A5;
  for (int step = 0; step < 48 && !calls.Exhausted(); ++step) {
    switch (calls.Pick(0, 4)) {
      case 0:
        if (const std::uint32_t h = agent->Open(); h != 0) {
          Require(std::find(handles.begin(), handles.end(), h) == handles.end());
          handles.push_back(h);
        } else {
          // No handle: the connection failed, or this one holds as many as it may.
          Require(!agent->LastFailure().empty() ||
                  handles.size() >= zxcomm::frame::kMaxHandlesPerConnection);
        }
        break;
      case 1: {
        const std::uint32_t handle =
            handles.empty() || calls.Pick(0, 3) == 0
                ? calls.Pick(0, 4)
                : handles[calls.Pick(0, static_cast<std::uint32_t>(handles.size() - 1))];
        const Bytes request = calls.Bytes(calls.Pick(0, 40));
        const std::uint32_t capacity = calls.Pick(0, 96);
        Bytes response(capacity + 16, kCanary);
        std::uint32_t returned = 0xFFFFFFFF;
        const std::uint32_t status = agent->Command(
            handle, calls.Pick(0, 17), request.empty() ? nullptr : request.data(),
            static_cast<std::uint32_t>(request.size()), capacity == 0 ? nullptr : response.data(),
            capacity, &returned);
        Require(returned <= capacity);
        for (std::size_t i = returned; i < response.size(); ++i) Require(response[i] == kCanary);
        const Reply r = daemon.Take();
        if (r.kind == Reply::Kind::kCommand && r.honest) {
          Require(status == r.status && returned == r.delivered.size());
          Require(std::equal(r.delivered.begin(), r.delivered.end(), response.begin()));
        } else if (r.kind == Reply::Kind::kCommand) {
          Require(status == zxmgm::kStatusUnreachable && returned == 0);
          Require(!agent->LastFailure().empty());
        }
        break;
      }
      case 2:
        if (!handles.empty()) {
          const std::size_t at = calls.Pick(0, static_cast<std::uint32_t>(handles.size() - 1));
          agent->Close(handles[at]);
          handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 3: {
        std::u16string text(calls.Pick(0, 6), u'a');
        for (char16_t& u : text) u = static_cast<char16_t>(calls.Pick(1, 0xFFFF));
        const std::uint32_t ref = agent->NameRef(text.c_str());
        Require(text.empty() == (ref == 0));
        const Reply r = daemon.Take();
        if (r.kind == Reply::Kind::kNameRef) {
          Require(ref == (r.honest ? r.ref : 0xFFFFFFFFu));
        }
        break;
      }
      default: {
        const std::uint32_t capacity = calls.Pick(0, 20);
        std::u16string buffer(capacity + 4, kUnitCanary);
        const std::uint32_t ref = calls.Pick(0, 6);
        const std::uint32_t full =
            agent->NameText(ref, capacity == 0 ? nullptr : buffer.data(), capacity);
        // Whatever the daemon said, the text is terminated within the buffer and nothing
        // past the terminator is written.
        if (capacity > 0) {
          const std::size_t units = std::min<std::size_t>(full, capacity - 1);
          Require(buffer[units] == u'\0');
          for (std::size_t i = units + 1; i < buffer.size(); ++i) Require(buffer[i] == kUnitCanary);
        } else {
          for (char16_t u : buffer) Require(u == kUnitCanary);
        }
        const Reply r = daemon.Take();
        if (r.kind == Reply::Kind::kNameText && r.honest) {
          Require(full == r.fullLength);
          Require(capacity == 0 || std::equal(r.units.begin(), r.units.end(), buffer.begin()));
        } else if (r.kind == Reply::Kind::kNameText) {
          Require(full == 0 && (capacity == 0 || buffer[0] == u'\0'));
        }
        break;
      }
    }
    // The transport dropped its handles with a connection it lost.
    if (!agent->LastFailure().empty()) handles.clear();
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
