// The unix: transport: the agent daemon's socket behind the five functions. One connection
// carries every call of this agent, one request and its answer at a time. Whatever goes wrong
// on the way (no daemon, a refusal, no answer within the timeout, a frame that breaks the
// format) ends the connection and reads as an agent that cannot be opened (handle 0) or is
// unreachable (status 11), never as busy: the retrying sender would repeat busy forever.
//
// Opens and closes cost no round trip: this side numbers its handles, an open travels in the
// same write as the first request that follows it, and a close is sent without waiting. The
// open sees a daemon that is gone (the end of its stream has arrived) or cannot be reached,
// and gives no handle then; a daemon lost after the open shows as status 11 on the command.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "agent_frame.h"
#include "unix_agent.h"
#include <zxmgm/zxcomm_factory.h>
#include <zxmgm/zxcomm_protocol.h>

namespace zxcomm {
namespace {

namespace fr = frame;
using Clock = std::chrono::steady_clock;

// The reference of a name the daemon was never given: a trace record naming it is refused by
// the agent as malformed, instead of starting a trace without its name.
constexpr std::uint32_t kUnregisteredName = 0xFFFFFFFF;
constexpr std::size_t kReceiveChunk = 64 * 1024;

std::string Seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

const char* RefusalName(std::uint32_t reason) {
  switch (static_cast<fr::Refusal>(reason)) {
    case fr::Refusal::kNotAllowed:
      return "not allowed";
    case fr::Refusal::kTooManyClients:
      return "too many clients";
    case fr::Refusal::kVersion:
      return "protocol version";
    case fr::Refusal::kMalformed:
      return "malformed frame";
  }
  return "unknown reason";
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

class UnixAgent final : public Agent {
 public:
  UnixAgent(std::string path, std::chrono::milliseconds timeout, UnixConnector connector = {})
      : path_(std::move(path)),
        timeout_(std::max(timeout, std::chrono::milliseconds(1))),
        connector_(std::move(connector)) {}
  ~UnixAgent() override { Disconnect(); }
  UnixAgent(const UnixAgent&) = delete;
  UnixAgent& operator=(const UnixAgent&) = delete;

  std::uint32_t Open() override {
    std::lock_guard lock(mutex_);
    if (!EnsureConnected() || handles_.size() >= fr::kMaxHandlesPerConnection) return 0;
    // A number this agent has not used lately: a handle from before a lost connection stays
    // dead instead of naming a new one.
    do {
      ++lastHandle_;
    } while (lastHandle_ == 0 || Holds(lastHandle_));
    handles_.push_back(lastHandle_);
    fr::EncodeOpen(unsentOpens_, lastHandle_);
    return lastHandle_;
  }

  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    if (returnedLength != nullptr) *returnedLength = 0;
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || !Holds(handle)) return kStatusUnreachable;
    return SendCommand(handle, command, request, requestLength, response, responseLength,
                       returnedLength);
  }

  // As many commands in each frame as its bounds allow: one round trip for a sweep's level on
  // any host this side has met. A command whose buffer alone fills an answer frame goes in a
  // command frame of its own.
  std::uint32_t CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override {
    // Until answered, an entry reads as lost: so it stays when the connection ends first.
    for (std::uint32_t i = 0; i < count; ++i) {
      entries[i].returnedLength = 0;
      entries[i].status = kStatusUnreachable;
    }
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || !Holds(handle)) return kStatusUnreachable;
    for (std::uint32_t next = 0; next < count;) {
      batched_.clear();
      capacities_.clear();
      std::uint64_t body = fr::kBatchHead;
      std::uint64_t capacities = 0;
      for (; next < count && batched_.size() < fr::kMaxBatchCommands; ++next) {
        ZxCommMgBatchEntry& e = entries[next];
        if ((e.request == nullptr && e.requestLength != 0) ||
            (e.response == nullptr && e.responseLength != 0) ||
            e.requestLength > fr::kMaxRequestBytes) {
          e.status = kStatusMalformed;
          continue;
        }
        const std::uint32_t capacity = std::min(e.responseLength, fr::kMaxResponseBytes);
        const bool fits =
            body + fr::BatchCommandBytes(e.requestLength) <= fr::kMaxBatchRequestBytes &&
            fr::BatchAnswerBytes(batched_.size() + 1, capacities + capacity) <= fr::kMaxBody;
        if (!fits && !batched_.empty()) break;
        if (!fits) {
          e.status = SendCommand(handle, e.command, e.request, e.requestLength, e.response,
                                 e.responseLength, &e.returnedLength);
          if (fd_ < 0) return kStatusUnreachable;
          continue;
        }
        batched_.push_back(next);
        capacities_.push_back(capacity);
        body += fr::BatchCommandBytes(e.requestLength);
        capacities += capacity;
      }
      if (batched_.empty()) continue;
      StartRequest();
      fr::EncodeBatchHead(out_, handle, static_cast<std::uint32_t>(batched_.size()),
                          static_cast<std::uint32_t>(body));
      for (const std::uint32_t i : batched_) {
        const ZxCommMgBatchEntry& e = entries[i];
        fr::AppendBatchCommand(out_, e.command, std::min(e.responseLength, fr::kMaxResponseBytes),
                               {static_cast<const std::uint8_t*>(e.request), e.requestLength});
      }
      fr::Frame f;
      if (!Exchange(f)) return kStatusUnreachable;
      const auto answers = fr::CheckBatchAnswer(f, capacities_);
      if (!answers) {
        Lost(f, "a batch");
        return kStatusUnreachable;
      }
      for (std::size_t k = 0; k < batched_.size(); ++k) {
        ZxCommMgBatchEntry& e = entries[batched_[k]];
        const fr::BatchAnswerEntry& a = (*answers)[k];
        if (!a.delivered.empty()) std::memcpy(e.response, a.delivered.data(), a.delivered.size());
        e.returnedLength = static_cast<std::uint32_t>(a.delivered.size());
        e.status = a.status;
      }
    }
    return kStatusOk;
  }

  // Asked of the daemon each time: its agent's clock is the one that counts.
  std::optional<double> Uptime() override {
    std::lock_guard lock(mutex_);
    if (!EnsureConnected()) return std::nullopt;
    StartRequest();
    fr::EncodeUptimeRequest(out_);
    fr::Frame f;
    if (!Exchange(f)) return std::nullopt;
    const auto uptime = fr::CheckUptime(f);
    if (!uptime) {
      Lost(f, "the uptime");
      return std::nullopt;
    }
    if (!*uptime) return std::nullopt;
    return static_cast<double>(**uptime) / 1e6;
  }

  // The result of a close carries no meaning for callers, and the daemon sends none: the
  // close leaves without a wait. A handle that never carried a command was never sent.
  std::uint32_t Close(std::uint32_t handle) override {
    std::lock_guard lock(mutex_);
    const auto it = std::find(handles_.begin(), handles_.end(), handle);
    if (fd_ < 0 || it == handles_.end()) return kStatusUnreachable;
    *it = handles_.back();
    handles_.pop_back();
    if (DropUnsentOpen(handle)) return kStatusOk;
    out_.clear();
    fr::EncodeWord(out_, fr::Type::kClose, handle);
    if (!Send(Clock::now() + timeout_)) return kStatusUnreachable;
    return kStatusOk;
  }

  std::uint32_t NameRef(const char16_t* text) override {
    if (text == nullptr || *text == u'\0') return 0;
    std::size_t units = 0;
    while (text[units] != u'\0' && units <= fr::kMaxNameUnits) ++units;
    if (units > fr::kMaxNameUnits) return kUnregisteredName;
    std::lock_guard lock(mutex_);
    if (!EnsureConnected()) return kUnregisteredName;
    StartRequest();
    fr::EncodeNameRef(out_, std::u16string_view(text, units));
    fr::Frame f;
    if (!Exchange(f)) return kUnregisteredName;
    const auto ref = fr::CheckWord(f, fr::Type::kNameRefIs);
    // 0 names the empty text alone: a daemon that gives it for this one broke the protocol.
    if (!ref || *ref == 0) {
      Lost(f, "a name reference");
      return kUnregisteredName;
    }
    return *ref;
  }

  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) override {
    if (buffer == nullptr) capacity = 0;
    const std::uint32_t empty = CopyNameText(std::u16string(), buffer, capacity);
    if (nameRef == 0) return empty;
    std::lock_guard lock(mutex_);
    if (!EnsureConnected()) return empty;
    const std::uint32_t asked = std::min(capacity, fr::kMaxNameUnits + 1);
    StartRequest();
    fr::EncodeNameText(out_, nameRef, asked);
    fr::Frame f;
    if (!Exchange(f)) return empty;
    const auto answer = fr::CheckNameTextAnswer(f, asked);
    if (!answer) {
      Lost(f, "a name text");
      return empty;
    }
    if (capacity > 0) {
      std::copy(answer->units.begin(), answer->units.end(), buffer);
      buffer[answer->units.size()] = u'\0';
    }
    return answer->fullLength;
  }

  std::string LastFailure() const override {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  // A command on a handle this connection holds.
  std::uint32_t SendCommand(std::uint32_t handle, std::uint32_t command, const void* request,
                            std::uint32_t requestLength, void* response,
                            std::uint32_t responseLength, std::uint32_t* returnedLength) {
    if ((request == nullptr && requestLength != 0) ||
        (response == nullptr && responseLength != 0) || requestLength > fr::kMaxRequestBytes) {
      return kStatusMalformed;
    }
    // A buffer beyond the bound is offered as the bound: an answer that needs more reads as a
    // short buffer, as it would on an agent with that much room.
    const std::uint32_t capacity = std::min(responseLength, fr::kMaxResponseBytes);
    StartRequest();
    fr::EncodeCommand(out_, handle, command, capacity,
                      {static_cast<const std::uint8_t*>(request), requestLength});
    fr::Frame f;
    if (!Exchange(f)) return kStatusUnreachable;
    const auto answer = fr::CheckAnswer(f, capacity);
    if (!answer) {
      Lost(f, "a command");
      return kStatusUnreachable;
    }
    if (!answer->delivered.empty()) {
      std::memcpy(response, answer->delivered.data(), answer->delivered.size());
    }
    if (returnedLength != nullptr) {
      *returnedLength = static_cast<std::uint32_t>(answer->delivered.size());
    }
    return answer->status;
  }

  // Ends the connection with why as the last failure; false, for the caller to return.
  bool Fail(const std::string& why) {
    failure_ = "unix:" + path_ + ": " + why;
    Disconnect();
    return false;
  }

  // The daemon closed the connection before the request was sent: a refusal it sent first
  // (a daemon refuses a connection at once, before the hello) is the reason; else why.
  bool Closed(const std::string& why) {
    if (receiveChunk_.empty()) receiveChunk_.resize(kReceiveChunk);
    for (;;) {
      fr::Frame f;
      const fr::Reader::Status status = reader_.Next(f);
      if (status == fr::Reader::Status::kFrame && f.type == fr::Type::kRefused) {
        return Lost(f, "the hello");
      }
      if (status != fr::Reader::Status::kNeedMore) break;
      const ssize_t n = ::recv(fd_, receiveChunk_.data(), receiveChunk_.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      reader_.Append(receiveChunk_.data(), static_cast<std::size_t>(n));
    }
    return Fail(why);
  }

  // Ends the connection over answer f, which does not answer the request (what): a refusal
  // says the daemon's reason, anything else that the daemon broke the format.
  bool Lost(const fr::Frame& f, const char* what) {
    if (f.type == fr::Type::kRefused) {
      if (const auto refused = fr::DecodeRefused(f.body)) {
        return Fail("refused by the daemon: " + std::string(RefusalName(refused->reason)) +
                    (refused->text.empty() ? "" : " (" + refused->text + ")"));
      }
    }
    return Fail(std::string("the daemon's answer to ") + what + " breaks the frame format");
  }

  bool Holds(std::uint32_t handle) const {
    return std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
  }

  // The request in out_ goes after the opens not sent yet, in the same write.
  void StartRequest() {
    out_.swap(unsentOpens_);
    unsentOpens_.clear();
  }

  // Takes handle's open back if it was not sent: every unsent frame is an open.
  bool DropUnsentOpen(std::uint32_t handle) {
    constexpr std::size_t kOpenFrame = fr::kHeaderSize + fr::kWord;
    for (std::size_t at = 0; at + kOpenFrame <= unsentOpens_.size(); at += kOpenFrame) {
      if (LoadU32(&unsentOpens_[at + fr::kHeaderSize]) == handle) {
        const auto first = unsentOpens_.begin() + static_cast<std::ptrdiff_t>(at);
        unsentOpens_.erase(first, first + kOpenFrame);
        return true;
      }
    }
    return false;
  }

  // A connection the daemon ended (it stopped, or restarted) is replaced before a call that
  // needs none of its handles. Nothing is due from the daemon here, so anything readable is
  // the end of the stream or bytes nobody asked for.
  bool EnsureConnected() {
    if (fd_ >= 0) {
      std::uint8_t byte;
      const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        Fail("the daemon ended the connection");
      } else if (n > 0) {
        Fail("the daemon sent bytes nobody asked for");
      }
    }
    return fd_ >= 0 || Connect();
  }

  bool Connect() {
    if (connector_) {
      std::string why;
      fd_ = connector_(why);
      if (fd_ < 0) return Fail(why);
    } else if (!ConnectToPath()) {
      return false;
    }
    // Sends wait at most the timeout; receives are bounded in Receive.
    const timeval tv = ToTimeval(timeout_);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return Fail(std::string("setsockopt: ") + std::strerror(errno));
    }
    out_.clear();
    fr::EncodeHello(out_, fr::Type::kHello);
    fr::Frame f;
    if (!Exchange(f)) return false;
    if (!fr::CheckHelloOk(f)) {
      if (f.type == fr::Type::kHelloOk) {
        if (const auto hello = fr::DecodeHello(f.body); hello && hello->magic == fr::kMagic) {
          return Fail("the daemon speaks protocol version " + std::to_string(hello->version) +
                      ", this library version " + std::to_string(fr::kVersion));
        }
      }
      return Lost(f, "the hello");
    }
    failure_.clear();
    return true;
  }

  // Connects to path_, with the timeout bounding connect(2) as well.
  bool ConnectToPath() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof(address.sun_path)) {
      return Fail("the socket path is empty or longer than " +
                  std::to_string(sizeof(address.sun_path) - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
    // Sends and connect wait at most the timeout.
    const timeval tv = ToTimeval(timeout_);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return Fail(std::string("setsockopt: ") + std::strerror(errno));
    }
    int rc;
    do {
      rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return Fail(std::string("connect: ") + (errno == EAGAIN
                                                  ? "the daemon's queue of new connections is full"
                                                  : std::strerror(errno)));
    }
    return true;
  }

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    handles_.clear();
    unsentOpens_.clear();
    reader_ = fr::Reader(fr::Side::kLibrary);
  }

  // Sends out_ and waits for one answer frame, which must be the only bytes the daemon sent;
  // the caller checks it against its request. False, with the connection ended, otherwise.
  bool Exchange(fr::Frame& answer) {
    const Clock::time_point deadline = Clock::now() + timeout_;
    if (!Send(deadline)) return false;
    if (!Receive(deadline, answer)) return false;
    if (reader_.Pending() != 0) return Fail("the daemon sent bytes after its answer");
    return true;
  }

  bool Send(Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < out_.size()) {
      const ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR && Clock::now() < deadline) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Fail("the daemon took no request within " + Seconds(timeout_));
      } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        return Closed(std::string("the daemon ended the connection (send: ") +
                      std::strerror(errno) + ")");
      } else {
        return Fail(std::string("send: ") + std::strerror(errno));
      }
    }
    return true;
  }

  bool Receive(Clock::time_point deadline, fr::Frame& answer) {
    if (receiveChunk_.empty()) receiveChunk_.resize(kReceiveChunk);
    for (;;) {
      switch (reader_.Next(answer)) {
        case fr::Reader::Status::kFrame:
          return true;
        case fr::Reader::Status::kFault:
          return Fail("the daemon's answer breaks the frame format: " + reader_.fault());
        case fr::Reader::Status::kNeedMore:
          break;
      }
      // The first wait is the whole timeout; an answer that comes in pieces gets what is left.
      // A poll for input, not a blocking receive: the daemon's reading of the request wakes
      // those asleep in a receive on this socket too (for room to write), and poll is woken
      // by what it waits for alone.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail("no answer within " + Seconds(timeout_));
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
      if (polled <= 0) continue;
      const ssize_t n = ::recv(fd_, receiveChunk_.data(), receiveChunk_.size(), MSG_DONTWAIT);
      if (n > 0) {
        reader_.Append(receiveChunk_.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        return Fail("the daemon ended the connection");
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(std::string("recv: ") + std::strerror(errno));
      }
    }
  }

  mutable std::mutex mutex_;
  const std::string path_;
  const std::chrono::milliseconds timeout_;
  const UnixConnector connector_;  // empty: connect(2) on path_
  int fd_ = -1;
  fr::Reader reader_{fr::Side::kLibrary};
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> receiveChunk_;
  std::vector<std::uint32_t> handles_;     // opened on the current connection
  std::uint32_t lastHandle_ = 0;           // the number of the latest open, on any connection
  std::vector<std::uint8_t> unsentOpens_;  // open frames that wait for the next request
  std::vector<std::uint32_t> batched_;     // the entries of the batch frame under way
  std::vector<std::uint32_t> capacities_;  // and the capacities they offer
  std::string failure_;                    // LastFailure(); cleared by a connection made
};

}  // namespace

std::unique_ptr<Agent> MakeUnixAgent(const std::string& path, std::chrono::milliseconds timeout) {
  return std::make_unique<UnixAgent>(path, timeout);
}

std::unique_ptr<Agent> MakeUnixAgentOver(std::string name, std::chrono::milliseconds timeout,
                                         UnixConnector connect) {
  return std::make_unique<UnixAgent>(std::move(name), timeout, std::move(connect));
}

}  // namespace zxcomm
