// The unix: transport against a daemon played by the test: every answer that breaks the frame
// format is status 11 (or handle 0) with the connection ended, the caller's buffers untouched,
// and the next open connects again.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <zxmgm/zxcomm_factory.h>

#include "agent_frame.h"

namespace {

namespace fr = zxcomm::frame;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kHandle = 7;

Bytes Header(std::uint32_t length, std::uint16_t type) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(type));
  b.push_back(static_cast<std::uint8_t>(type >> 8));
  b.push_back(0);
  b.push_back(0);
  return b;
}

// A daemon that answers hello and open honestly and everything else as the test says. It
// serves one connection at a time and counts them, and how many the client ended.
class FakeDaemon {
 public:
  // The bytes answering a request; nullopt closes the connection without an answer.
  using Script = std::function<std::optional<Bytes>(const fr::Frame&)>;

  // refusal, when given, is sent to every connection at once, which then ends, as a daemon
  // refuses a peer it does not let in.
  explicit FakeDaemon(Script script, Bytes refusal = {})
      : script_(std::move(script)), refusal_(std::move(refusal)) {
    char dir[] = "/tmp/zxmgm-unix-agent-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/agent.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  int accepted() const { return accepted_; }
  int endedByClient() const { return endedByClient_; }
  // Frames answered so far, hello and open included; an answer counted here is in the
  // client's receive queue.
  int answered() const { return answered_; }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      if (!refusal_.empty()) {
        [[maybe_unused]] auto n = ::send(fd, refusal_.data(), refusal_.size(), MSG_NOSIGNAL);
      } else {
        Connection(fd);
      }
      ::close(fd);
    }
  }

  void Connection(int fd) {
    fr::Reader reader(fr::Side::kDaemon);
    std::uint8_t chunk[4096];
    for (;;) {
      fr::Frame f;
      const auto status = reader.Next(f);
      if (status == fr::Reader::Status::kFault) return;
      if (status == fr::Reader::Status::kNeedMore) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          if (n == 0 || errno == ECONNRESET) ++endedByClient_;
          return;
        }
        reader.Append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      Bytes out;
      if (f.type == fr::Type::kHello) {
        fr::EncodeHello(out, fr::Type::kHelloOk);
      } else if (f.type == fr::Type::kOpen) {
        fr::EncodeWord(out, fr::Type::kOpened, kHandle);
      } else {
        auto answer = script_(f);
        if (!answer) return;
        out = std::move(*answer);
      }
      if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
        // The client went while frames it sent before were still being answered.
        if (errno == EPIPE || errno == ECONNRESET) ++endedByClient_;
        return;
      }
      ++answered_;
    }
  }

  Script script_;
  Bytes refusal_;
  std::string dir_;
  std::string path_;
  int listen_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> endedByClient_{0};
  std::atomic<int> answered_{0};
};

Bytes AnswerFrame(std::uint32_t status, Bytes delivered) {
  Bytes out;
  fr::EncodeAnswer(out, status, delivered);
  return out;
}

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

TEST(UnixAgent, DeliversOnlyTheBytesTheDaemonSent) {
  FakeDaemon daemon([](const fr::Frame& f) -> std::optional<Bytes> {
    if (f.type == fr::Type::kClose) {
      Bytes out;
      fr::EncodeWord(out, fr::Type::kClosed, 0);
      return out;
    }
    const auto c = fr::DecodeCommand(f.body);
    // The request and the buffer's size arrive as the caller gave them.
    if (!c || c->command != 4 || c->responseCapacity != 16 || c->request.size() != 8 ||
        c->request[0] != 1 || c->request[4] != 2) {
      return AnswerFrame(99, {});
    }
    return AnswerFrame(4, {1, 2, 3});
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  ASSERT_EQ(agent->Open(), kHandle);
  const std::uint8_t request[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  std::uint8_t response[16];
  std::memset(response, 0xAA, sizeof response);
  std::uint32_t returned = 0;
  EXPECT_EQ(agent->Command(kHandle, 4, request, 8, response, 16, &returned), 4u);
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(response[2], 3);
  EXPECT_EQ(response[3], 0xAA);
  EXPECT_EQ(agent->Close(kHandle), 0u);
  // A closed handle, and one never opened, send nothing.
  EXPECT_EQ(agent->Command(kHandle, 4, request, 8, response, 16, &returned), 11u);
  EXPECT_EQ(agent->Command(8, 4, request, 8, response, 16, &returned), 11u);
  EXPECT_EQ(daemon.accepted(), 1);
}

struct BadAnswer {
  const char* name;
  std::function<std::optional<Bytes>()> answer;
  const char* says;  // in LastFailure(), after the socket's path
};

void PrintTo(const BadAnswer& bad, std::ostream* os) { *os << bad.name; }

class UnixAgentBadAnswer : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(UnixAgentBadAnswer, IsUnreachableAndEndsTheConnection) {
  const BadAnswer& bad = GetParam();
  FakeDaemon daemon([&](const fr::Frame&) { return bad.answer(); });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::milliseconds(300));
  ASSERT_EQ(agent->Open(), kHandle);
  std::uint8_t response[16];
  std::memset(response, 0xAA, sizeof response);
  std::uint32_t returned = 99;
  EXPECT_EQ(agent->Command(kHandle, 1, nullptr, 0, response, 16, &returned), 11u);
  EXPECT_EQ(returned, 0u);
  for (std::uint8_t b : response) ASSERT_EQ(b, 0xAA) << "the buffer was written";
  EXPECT_TRUE(WaitFor([&] { return daemon.endedByClient() == 1; })) << "connection kept";
  EXPECT_EQ(agent->LastFailure(), "unix:" + daemon.path() + ": " + bad.says);
  // The handle died with the connection; the next open connects again.
  EXPECT_EQ(agent->Command(kHandle, 1, nullptr, 0, response, 16, &returned), 11u);
  EXPECT_EQ(agent->Open(), kHandle);
  EXPECT_EQ(daemon.accepted(), 2);
  EXPECT_EQ(agent->LastFailure(), "") << "a connection made clears the failure";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnixAgentBadAnswer,
    ::testing::Values(
        BadAnswer{"MoreThanTheBuffer", [] { return std::optional(AnswerFrame(0, Bytes(17, 1))); },
                  "the daemon's answer to a command breaks the frame format"},
        BadAnswer{"WrongType",
                  [] {
                    Bytes out;
                    fr::EncodeWord(out, fr::Type::kClosed, 0);
                    return std::optional(out);
                  },
                  "the daemon's answer to a command breaks the frame format"},
        BadAnswer{"UnknownType", [] { return std::optional(Header(4, 0x42)); },
                  "the daemon's answer breaks the frame format: unknown frame type 66"},
        BadAnswer{"BodyBelowItsBound", [] { return std::optional(Header(2, 0x83)); },
                  "the daemon's answer breaks the frame format: frame type 131 of length 2 outside "
                  "4-67108868"},
        BadAnswer{"LengthBeyondItsBound",
                  [] { return std::optional(Header(fr::kMaxBody + 1, 0x83)); },
                  "the daemon's answer breaks the frame format: frame type 131 of length 67108869 "
                  "outside 4-67108868"},
        BadAnswer{"ReservedFieldSet",
                  [] {
                    Bytes out = AnswerFrame(0, {});
                    out[6] = 1;
                    return std::optional(out);
                  },
                  "the daemon's answer breaks the frame format: reserved header field 1"},
        BadAnswer{"ARequestsType",
                  [] {
                    Bytes out;
                    fr::EncodeOpen(out);
                    return std::optional(out);
                  },
                  "the daemon's answer breaks the frame format: unknown frame type 2"},
        BadAnswer{"Refused",
                  [] {
                    Bytes out;
                    fr::EncodeRefused(out, fr::Refusal::kMalformed, "no");
                    return std::optional(out);
                  },
                  "refused by the daemon: malformed frame (no)"},
        BadAnswer{"BytesAfterTheAnswer",
                  [] {
                    Bytes out = AnswerFrame(0, {1});
                    fr::EncodeAnswer(out, 0, {});
                    return std::optional(out);
                  },
                  "the daemon sent bytes after its answer"},
        BadAnswer{"Truncated",
                  [] {
                    Bytes out = AnswerFrame(0, {1, 2, 3});
                    out.resize(out.size() - 1);
                    return std::optional(out);
                  },
                  "no answer within 0.3 s"},
        BadAnswer{"NoAnswerWithinTheTimeout", [] { return std::optional(Bytes{}); },
                  "no answer within 0.3 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnixAgent, CloseDoesNotWaitButItsAnswerIsChecked) {
  std::atomic<int> closes{0};
  FakeDaemon daemon([&](const fr::Frame& f) -> std::optional<Bytes> {
    Bytes out;
    if (f.type == fr::Type::kClose) {
      // The first close is answered honestly, the second with a frame of the wrong type.
      if (++closes == 1) {
        fr::EncodeWord(out, fr::Type::kClosed, 0);
      } else {
        fr::EncodeAnswer(out, 0, {});
      }
      return out;
    }
    fr::EncodeAnswer(out, 0, {});
    return out;
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  ASSERT_EQ(agent->Open(), kHandle);
  EXPECT_EQ(agent->Close(kHandle), 0u);
  // The answer of the close is taken before the open's, whether it came already or not.
  ASSERT_EQ(agent->Open(), kHandle);
  EXPECT_EQ(agent->Command(kHandle, 1, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(agent->Close(kHandle), 0u);
  // hello, open, close, open, command, close: the malformed answer is there.
  ASSERT_TRUE(WaitFor([&] { return daemon.answered() == 6; }));
  // The open finds it, ends that connection and opens on a new one.
  EXPECT_EQ(agent->Open(), kHandle);
  EXPECT_EQ(daemon.endedByClient(), 1);
  EXPECT_EQ(daemon.accepted(), 2);
}

TEST(UnixAgent, NameTextLongerThanTheBufferIsRefused) {
  FakeDaemon daemon([](const fr::Frame&) {
    Bytes out;
    fr::EncodeNameTextAnswer(out, 5, u"abcde");
    return std::optional(out);
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  char16_t text[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(agent->NameText(3, text, 4), 0u);
  EXPECT_EQ(text[0], u'\0');
  EXPECT_TRUE(WaitFor([&] { return daemon.endedByClient() == 1; }));
}

TEST(UnixAgent, NoDaemonOpensNothing) {
  auto agent = zxcomm::MakeUnixAgent("/nonexistent/zxmgm/agent.sock", std::chrono::seconds(1));
  EXPECT_EQ(agent->LastFailure(), "");
  EXPECT_EQ(agent->Open(), 0u);
  EXPECT_EQ(agent->LastFailure(),
            "unix:/nonexistent/zxmgm/agent.sock: connect: No such file or directory");
  std::uint32_t returned = 5;
  EXPECT_EQ(agent->Command(1, 1, nullptr, 0, nullptr, 0, &returned), 11u);
  EXPECT_EQ(returned, 0u);
  // A name that cannot be registered is never the empty name 0.
  EXPECT_NE(agent->NameRef(u"x"), 0u);
}

TEST(UnixAgent, ARefusedConnectionSaysTheDaemonsReason) {
  Bytes refusal;
  fr::EncodeRefused(refusal, fr::Refusal::kTooManyClients, "128 clients are connected already");
  FakeDaemon daemon([](const fr::Frame&) { return std::nullopt; }, refusal);
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  EXPECT_EQ(agent->Open(), 0u);
  EXPECT_EQ(agent->LastFailure(), "unix:" + daemon.path() +
                                      ": refused by the daemon: too many clients (128 clients "
                                      "are connected already)");
}

TEST(AgentFactory, SpecsAndTheirRefusals) {
  std::string error;
  EXPECT_NE(zxcomm::MakeAgent("", "", &error), nullptr) << error;
  EXPECT_NE(zxcomm::MakeAgent("embedded", "", &error), nullptr) << error;
  EXPECT_NE(zxcomm::MakeAgent("unix:/run/x.sock", "", &error), nullptr) << error;
  struct Refused {
    const char* spec;
    const char* hostFile;
    const char* says;
  } cases[] = {
      {"unix:", "", "socket path"},
      {"unix:/x", "host.json", "embedded agent"},
      {"tcp:1.2.3.4", "", "unknown agent 'tcp:1.2.3.4' (known: embedded, "},
      {"embedded:x", "", "no argument"},
      {"embedded", "/nonexistent.json", "host description refused"},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_EQ(zxcomm::MakeAgent(c.spec, c.hostFile, &error), nullptr) << c.spec;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.spec << ": " << error;
  }
  EXPECT_FALSE(zxcomm::RegisterAgentScheme("unix", [](auto, auto&, auto) { return nullptr; }));
  EXPECT_TRUE(zxcomm::RegisterAgentScheme("test-null", [](std::string_view rest, auto&, auto e) {
    *e = "made from " + std::string(rest);
    return std::unique_ptr<zxcomm::Agent>();
  }));
  EXPECT_EQ(zxcomm::MakeAgent("test-null:abc", "", &error), nullptr);
  EXPECT_EQ(error, "made from abc");
}

TEST(AgentFactory, TimeoutSetting) {
  std::chrono::milliseconds t{};
  ::unsetenv("ZXMGM_AGENT_TIMEOUT");
  EXPECT_TRUE(zxcomm::AgentTimeoutFromEnvironment(t, nullptr));
  EXPECT_EQ(t, zxcomm::kDefaultAgentTimeout);
  ::setenv("ZXMGM_AGENT_TIMEOUT", "0.25", 1);
  EXPECT_TRUE(zxcomm::AgentTimeoutFromEnvironment(t, nullptr));
  EXPECT_EQ(t.count(), 250);
  for (const char* bad : {"0", "-1", "abc", "1s", "nan", "100000"}) {
    ::setenv("ZXMGM_AGENT_TIMEOUT", bad, 1);
    std::string error;
    EXPECT_FALSE(zxcomm::AgentTimeoutFromEnvironment(t, &error)) << bad;
    EXPECT_NE(error.find("ZXMGM_AGENT_TIMEOUT"), std::string::npos);
  }
  ::unsetenv("ZXMGM_AGENT_TIMEOUT");
}

}  // namespace
