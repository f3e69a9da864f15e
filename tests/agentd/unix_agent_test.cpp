// The unix: transport against a daemon played by the test: every answer that breaks the frame
// format is status 11 (or handle 0) with the connection ended, the caller's buffers untouched,
// and the next open connects again.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm_factory.h>

#include "agent_frame.h"
#ifdef ZXMGM_WITH_PEER
#include <zxsim/sim.h>

#include "peer.h"
#endif

namespace {

namespace fr = zxcomm::frame;
using Bytes = std::vector<std::uint8_t>;

Bytes Header(std::uint32_t length, std::uint16_t type) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(type));
  b.push_back(static_cast<std::uint8_t>(type >> 8));
  b.push_back(0);
  b.push_back(0);
  return b;
}

// A socket listening at DIR/agent.sock in a new directory dir (made from pattern, mkdtemp's).
int ListenInNewDirectory(std::string pattern, std::string& dir, std::string& path) {
  dir = ::mkdtemp(pattern.data());
  path = dir + "/agent.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A daemon that answers hello honestly, takes opens and closes without an answer, and answers
// everything else as the test says. It serves one connection at a time, counts them and how
// many the client ended, and keeps every frame it received.
class FakeDaemon {
 public:
  // The bytes answering a request; nullopt closes the connection without an answer.
  using Script = std::function<std::optional<Bytes>(const fr::Frame&)>;

  // refusal, when given, is sent to every connection at once, which then ends, as a daemon
  // refuses a peer it does not let in.
  explicit FakeDaemon(Script script, Bytes refusal = {})
      : script_(std::move(script)), refusal_(std::move(refusal)) {
    listen_ = ListenInNewDirectory("/tmp/zxmgm-unix-agent-XXXXXX", dir_, path_);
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
  // Frames answered so far, hello and open included: counted before the answer is sent, so
  // that a client that has read an answer always finds it counted.
  int answered() const { return answered_; }
  // The type of every frame received, with its first word when it is one word long.
  std::vector<std::pair<fr::Type, std::uint32_t>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Hands opens and closes to the script as well, as a daemon of the older protocol would.
  void AnswerAll() { answerAll_ = true; }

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
      {
        std::lock_guard lock(mutex_);
        received_.emplace_back(f.type, fr::DecodeWord(f.body).value_or(0));
      }
      Bytes out;
      if (f.type == fr::Type::kHello) {
        fr::EncodeHello(out, fr::Type::kHelloOk);
      } else if ((f.type == fr::Type::kOpen || f.type == fr::Type::kClose) && !answerAll_) {
        continue;
      } else {
        auto answer = script_(f);
        if (!answer) return;
        out = std::move(*answer);
      }
      ++answered_;
      if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
        --answered_;
        // The client went while frames it sent before were still being answered.
        if (errno == EPIPE || errno == ECONNRESET) ++endedByClient_;
        return;
      }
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
  std::atomic<bool> answerAll_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<fr::Type, std::uint32_t>> received_;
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
    const auto c = fr::DecodeCommand(f.body);
    // The request and the buffer's size arrive as the caller gave them.
    if (!c || c->command != 4 || c->responseCapacity != 16 || c->request.size() != 8 ||
        c->request[0] != 1 || c->request[4] != 2) {
      return AnswerFrame(99, {});
    }
    return AnswerFrame(4, {1, 2, 3});
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  const std::uint32_t handle = agent->Open();
  ASSERT_NE(handle, 0u);
  const std::uint8_t request[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  std::uint8_t response[16];
  std::memset(response, 0xAA, sizeof response);
  std::uint32_t returned = 0;
  EXPECT_EQ(agent->Command(handle, 4, request, 8, response, 16, &returned), 4u);
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(response[2], 3);
  EXPECT_EQ(response[3], 0xAA);
  EXPECT_EQ(agent->Close(handle), 0u);
  // A closed handle, and one never opened, send nothing.
  EXPECT_EQ(agent->Command(handle, 4, request, 8, response, 16, &returned), 11u);
  EXPECT_EQ(agent->Command(handle + 1, 4, request, 8, response, 16, &returned), 11u);
  EXPECT_EQ(daemon.accepted(), 1);
}

// Answers every command of a batch frame with status 0 and its first byte of request, repeated
// to fill the capacity (at most 4 bytes), or as extra says.
std::optional<Bytes> EchoBatch(const fr::Frame& f) {
  const auto batch = fr::DecodeBatch(f.body);
  if (!batch) return std::nullopt;
  Bytes body;
  std::vector<Bytes> answers;
  std::uint32_t size = fr::kBatchAnswerHead;
  for (const fr::BatchCommand& c : batch->commands) {
    answers.emplace_back(std::min<std::uint32_t>(c.responseCapacity, 4),
                         c.request.empty() ? 0 : c.request[0]);
    size += fr::kBatchAnswerEntryHead + static_cast<std::uint32_t>(answers.back().size());
  }
  Bytes out;
  fr::EncodeBatchAnswerHead(out, static_cast<std::uint32_t>(answers.size()), size);
  for (const Bytes& a : answers) fr::AppendBatchAnswer(out, 0, a);
  return out;
}

TEST(UnixAgent, ABatchTravelsInOneFrameEachWayWithinItsBounds) {
  FakeDaemon daemon([](const fr::Frame& f) -> std::optional<Bytes> {
    if (f.type == fr::Type::kBatch) return EchoBatch(f);
    return AnswerFrame(99, {});
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  const std::uint32_t handle = agent->Open();
  ASSERT_NE(handle, 0u);
  const std::uint8_t one[1] = {7}, two[2] = {9, 9};
  Bytes a(8, 0xAA), b(2, 0xAA), c(4, 0xAA);
  std::vector<ZxCommMgBatchEntry> entries = {
      {3, one, 1, a.data(), 8, 0, 0},
      {4, nullptr, 5, c.data(), 4, 0, 0},  // a null request with a length: refused here
      {4, two, 2, b.data(), 2, 0, 0},
  };
  EXPECT_EQ(agent->CommandBatch(handle, entries.data(), 3), 0u);
  EXPECT_EQ(entries[0].status, 0u);
  EXPECT_EQ(entries[0].returnedLength, 4u);
  EXPECT_EQ(a, (Bytes{7, 7, 7, 7, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(entries[1].status, 3u);
  EXPECT_EQ(c, Bytes(4, 0xAA));
  EXPECT_EQ(entries[2].returnedLength, 2u);
  EXPECT_EQ(b, (Bytes{9, 9}));
  // Answers that would pass one answer frame's bound go in a frame after it: two in all.
  // The buffers are as long as the answers the fake daemon gives (4 bytes), not as offered.
  std::uint8_t first[4], second[4];
  std::vector<ZxCommMgBatchEntry> large = {{3, one, 1, first, 40u << 20, 0, 0},
                                           {3, two, 2, second, 40u << 20, 0, 0}};
  EXPECT_EQ(agent->CommandBatch(handle, large.data(), 2), 0u);
  EXPECT_EQ(large[1].returnedLength, 4u);
  std::vector<fr::Type> batches;
  for (const auto& [type, word] : daemon.received()) {
    if (type == fr::Type::kBatch) batches.push_back(type);
  }
  EXPECT_EQ(batches.size(), 3u);
  EXPECT_EQ(daemon.accepted(), 1);
}

TEST(UnixAgent, ABatchAnswerThatBreaksTheFormatLosesTheRestOfTheBatch) {
  // One answer for two commands.
  FakeDaemon daemon([](const fr::Frame&) -> std::optional<Bytes> {
    Bytes out;
    fr::EncodeBatchAnswerHead(out, 1, fr::kBatchAnswerHead + fr::kBatchAnswerEntryHead);
    fr::AppendBatchAnswer(out, 0, {});
    return out;
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  const std::uint32_t handle = agent->Open();
  Bytes a(4, 0xAA);
  std::vector<ZxCommMgBatchEntry> entries = {{1, nullptr, 0, a.data(), 4, 5, 5},
                                             {1, nullptr, 0, a.data(), 4, 5, 5}};
  EXPECT_EQ(agent->CommandBatch(handle, entries.data(), 2), 11u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.status, 11u);
    EXPECT_EQ(e.returnedLength, 0u);
  }
  EXPECT_EQ(a, Bytes(4, 0xAA));
  EXPECT_NE(agent->LastFailure().find("batch breaks the frame format"), std::string::npos)
      << agent->LastFailure();
  // The handle went with the connection.
  EXPECT_EQ(agent->CommandBatch(handle, entries.data(), 2), 11u);
}

TEST(UnixAgent, TellsTheDaemonsUptime) {
  std::atomic<bool> known{true};
  FakeDaemon daemon([&](const fr::Frame& f) -> std::optional<Bytes> {
    if (f.type != fr::Type::kUptime) return AnswerFrame(99, {});
    Bytes out;
    fr::EncodeUptime(out, known ? std::optional<std::uint64_t>(18245'250000) : std::nullopt);
    return out;
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  EXPECT_EQ(agent->Uptime(), 18245.25);
  known = false;
  EXPECT_EQ(agent->Uptime(), std::nullopt);
  EXPECT_EQ(daemon.accepted(), 1);
}

#ifdef ZXMGM_WITH_PEER
// The daemon's side of the protocol (agentd's Peer) over the simulated agent, serving one
// connection, counting the frames it answers: the round trips.
class PeerDaemon {
 public:
  explicit PeerDaemon(std::shared_ptr<const zxsim::Host> host)
      : agent_(std::move(host), std::make_unique<zxsim::ManualClock>(100)) {
    listen_ = ListenInNewDirectory("/tmp/zxmgm-peer-XXXXXX", dir_, path_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PeerDaemon() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Frames answered after the hello.
  int roundTrips() const { return answered_ - 1; }
  std::uint64_t commands() const { return commands_; }

 private:
  void Serve() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    zxagentd::Peer peer;
    std::vector<std::uint8_t> scratch, out;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      peer.Receive(chunk.data(), static_cast<std::size_t>(n));
      zxagentd::Peer::Step step;
      while ((step = peer.Next(agent_, scratch, out)) == zxagentd::Peer::Step::kAnswered) {
        ++answered_;
      }
      // Counted before the answers leave: a client that has them finds them counted.
      commands_ = peer.commands();
      if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      out.clear();
      if (step == zxagentd::Peer::Step::kFault) break;
    }
    peer.Drop(agent_);
    ::close(fd);
  }

  zxsim::SimAgent agent_;
  std::string dir_, path_;
  int listen_ = -1;
  std::thread thread_;
  std::atomic<int> answered_{0};
  std::atomic<std::uint64_t> commands_{0};
};

// Records as one line each, for comparing two sweeps.
class LineSink : public zxmgm::SweepSink {
 public:
  void OnCard(const zxmgm::SweepCard& c) override { Add("card", &c.info, sizeof c.info); }
  void OnPort(const zxmgm::SweepPort& p) override {
    Add("port", &p.info, sizeof p.info);
    Add("stat", &p.stat, sizeof p.stat);
  }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& s) override { Add("fr", &s.info, sizeof s.info); }
  void OnCircuit(const zxmgm::SweepCircuit& c) override {
    Add("circuit", &c.brief, sizeof c.brief);
    Add("circuit stat", &c.stat, sizeof c.stat);
  }
  void OnFailure(const zxmgm::SweepFailure& f) override {
    lines.push_back("failure " + std::to_string(f.result.GetdwCode()));
  }
  void Add(const char* what, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    lines.push_back(std::string(what) + " " + std::string(b, b + n));
  }
  std::vector<std::string> lines;
};

TEST(UnixAgent, ASweepOverTheDaemonCostsAFewRoundTripsPerLevelNotOnePerCommand) {
  // large.json: 4 cards, 20 ports, 183 circuits, each card with circuits.
  const auto host = zxsim::LoadHostFile(std::string(ZXSIM_HOSTS_DIR) + "/large.json");
  LineSink embedded;
  {
    zxsim::SimAgent agent(host, std::make_unique<zxsim::ManualClock>(100));
    zxcomm::ScopedAgent installed(agent);
    ASSERT_EQ(zxmgm::Sweep(embedded).GetdwCode(), 0u);
  }
  PeerDaemon daemon(host);
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  LineSink over;
  {
    zxcomm::ScopedAgent installed(*agent);
    ASSERT_EQ(zxmgm::Sweep(over).GetdwCode(), 0u);
  }
  agent.reset();
  EXPECT_EQ(over.lines, embedded.lines);
  // The card list, the card records, the ports' reads and listings, and each card's circuit
  // statistics: 7 round trips for 1 + 4 + 2 x 20 + 12 + 183 commands.
  EXPECT_EQ(daemon.commands(), 240u);
  EXPECT_EQ(daemon.roundTrips(), 7);
}
#endif

struct BadAnswer {
  const char* name;
  std::function<std::optional<Bytes>()> answer;
  const char* says;         // in LastFailure(), after the socket's path
  bool daemonEnds = false;  // the daemon ends the connection, not the client
};

void PrintTo(const BadAnswer& bad, std::ostream* os) { *os << bad.name; }

class UnixAgentBadAnswer : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(UnixAgentBadAnswer, IsUnreachableAndEndsTheConnection) {
  const BadAnswer& bad = GetParam();
  FakeDaemon daemon([&](const fr::Frame&) { return bad.answer(); });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::milliseconds(300));
  const std::uint32_t handle = agent->Open();
  ASSERT_NE(handle, 0u);
  std::uint8_t response[16];
  std::memset(response, 0xAA, sizeof response);
  std::uint32_t returned = 99;
  EXPECT_EQ(agent->Command(handle, 1, nullptr, 0, response, 16, &returned), 11u);
  EXPECT_EQ(returned, 0u);
  for (std::uint8_t b : response) ASSERT_EQ(b, 0xAA) << "the buffer was written";
  if (!bad.daemonEnds) {
    EXPECT_TRUE(WaitFor([&] { return daemon.endedByClient() == 1; })) << "connection kept";
  }
  EXPECT_EQ(agent->LastFailure(), "unix:" + daemon.path() + ": " + bad.says);
  // The handle died with the connection; the next open connects again, under a new number.
  EXPECT_EQ(agent->Command(handle, 1, nullptr, 0, response, 16, &returned), 11u);
  const std::uint32_t next = agent->Open();
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, handle);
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
                    fr::EncodeWord(out, fr::Type::kNameRefIs, 0);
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
                    fr::EncodeOpen(out, 1);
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
                  "no answer within 0.3 s"},
        // The daemon gone after the open was taken: the command is unreachable, never busy.
        BadAnswer{"ConnectionEndedInsteadOfAnAnswer", [] { return std::optional<Bytes>(); },
                  "the daemon ended the connection", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnixAgent, OpensAndClosesCostNoRoundTrip) {
  FakeDaemon daemon([](const fr::Frame&) { return std::optional(AnswerFrame(0, {})); });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  const std::uint32_t first = agent->Open();
  const std::uint32_t second = agent->Open();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_NE(first, second);
  // A handle closed before any command on it never reaches the daemon.
  EXPECT_EQ(agent->Close(second), 0u);
  EXPECT_EQ(agent->Command(first, 1, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(agent->Close(first), 0u);
  const std::uint32_t third = agent->Open();
  EXPECT_NE(third, first);
  EXPECT_EQ(agent->Command(third, 1, nullptr, 0, nullptr, 0, nullptr), 0u);
  // The command frames carry the handle in their first word as well.
  using T = fr::Type;
  const std::vector<std::pair<fr::Type, std::uint32_t>> expected = {
      {T::kHello, 0},     {T::kOpen, first}, {T::kCommand, 0},
      {T::kClose, first}, {T::kOpen, third}, {T::kCommand, 0}};
  auto received = daemon.received();
  for (auto& r : received) {
    if (r.first == T::kCommand || r.first == T::kHello) r.second = 0;
  }
  EXPECT_EQ(received, expected);
  // Three answers in all: the hello's and the two commands' (counted just after each is sent).
  EXPECT_TRUE(WaitFor([&] { return daemon.answered() == 3; }));
  EXPECT_EQ(daemon.answered(), 3);
  EXPECT_EQ(daemon.accepted(), 1);
}

TEST(UnixAgent, SixtyFourHandlesAConnectionAndThe65thIsZero) {
  FakeDaemon daemon([](const fr::Frame&) { return std::optional(AnswerFrame(0, {})); });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  std::set<std::uint32_t> handles;
  for (std::size_t i = 0; i < fr::kMaxHandlesPerConnection; ++i) handles.insert(agent->Open());
  EXPECT_EQ(handles.size(), fr::kMaxHandlesPerConnection);
  EXPECT_EQ(handles.count(0), 0u);
  // The 65th gets none, and nothing reaches the daemon for it (the opens go with the next
  // command).
  EXPECT_EQ(agent->Open(), 0u);
  EXPECT_EQ(agent->Command(*handles.begin(), 1, nullptr, 0, nullptr, 0, nullptr), 0u);
  const auto received = daemon.received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const auto& r) { return r.first == fr::Type::kOpen; }),
            static_cast<long>(fr::kMaxHandlesPerConnection));
  // One closed makes room for one more.
  EXPECT_EQ(agent->Close(*handles.rbegin()), 0u);
  EXPECT_NE(agent->Open(), 0u);
  EXPECT_EQ(agent->Open(), 0u);
}

TEST(UnixAgent, AnAnswerNobodyAskedForEndsTheConnection) {
  // A daemon that answers an open (as the older protocol did) sends a frame nobody waits for:
  // whether it arrives alone or with the command's answer, the command is unreachable.
  FakeDaemon daemon([](const fr::Frame& f) {
    Bytes out;
    if (f.type == fr::Type::kOpen) {
      fr::EncodeWord(out, fr::Type::kNameRefIs, 1);
    } else {
      fr::EncodeAnswer(out, 0, {});
    }
    return std::optional(out);
  });
  daemon.AnswerAll();
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  const std::uint32_t handle = agent->Open();
  EXPECT_EQ(agent->Command(handle, 1, nullptr, 0, nullptr, 0, nullptr), 11u);
  EXPECT_TRUE(WaitFor([&] { return daemon.endedByClient() == 1; }));
  EXPECT_EQ(agent->LastFailure().rfind("unix:" + daemon.path() + ": the daemon", 0), 0u)
      << agent->LastFailure();
}

TEST(UnixAgent, ADaemonOfAnotherVersionIsNamedInTheFailure) {
  Bytes refusal;
  fr::EncodeRefused(refusal, fr::Refusal::kVersion,
                    "the client speaks protocol version 2, this daemon version 1");
  FakeDaemon old([](const fr::Frame&) { return std::nullopt; }, refusal);
  auto agent = zxcomm::MakeUnixAgent(old.path(), std::chrono::seconds(5));
  EXPECT_EQ(agent->Open(), 0u);
  EXPECT_EQ(agent->LastFailure(),
            "unix:" + old.path() +
                ": refused by the daemon: protocol version (the client speaks protocol version 2, "
                "this daemon version 1)");
}

TEST(UnixAgent, NameTextLongerThanTheBufferIsRefused) {
  // A buffer of 4 units holds 3 and the terminator: an answer of 4 units (the whole capacity)
  // would put the terminator past its end; one of 2 would leave a unit of the 3 unwritten.
  for (const std::u16string delivered : {u"abcde", u"abcd", u"ab"}) {
    FakeDaemon daemon([&](const fr::Frame&) {
      Bytes out;
      fr::EncodeNameTextAnswer(out, 5, delivered);
      return std::optional(out);
    });
    auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
    char16_t text[5] = {u'x', u'x', u'x', u'x', u'y'};
    EXPECT_EQ(agent->NameText(3, text, 4), 0u) << delivered.size() << " units";
    EXPECT_EQ(text[0], u'\0');
    EXPECT_EQ(text[1], u'x');
    EXPECT_EQ(text[4], u'y');
    EXPECT_TRUE(WaitFor([&] { return daemon.endedByClient() == 1; }));
  }
}

TEST(UnixAgent, NameAnswersGiveBackWhatTheDaemonSaidOrNothing) {
  // A buffer of 4 units: the head of the text that fits with its terminator, and the text's
  // whole length; a terminator among the units breaks the format. A reference is what the
  // daemon gave, never 0 (the empty text's alone).
  struct Case {
    const char* name;
    std::uint32_t fullLength;
    std::u16string delivered;
    std::uint32_t want;       // NameText's result
    std::u16string text;      // the buffer up to its terminator
    bool ends;                // the client ends the connection
  };
  const Case texts[] = {
      {"the head of a longer text", 9, u"abc", 9, u"abc", false},
      {"a text that fits", 2, u"ab", 2, u"ab", false},
      {"the empty text", 0, u"", 0, u"", false},
      {"a terminator among the units", 5, std::u16string(u"a\0b", 3), 0, u"", true},
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon([&](const fr::Frame& f) {
      const auto asked = fr::DecodeNameText(f.body);
      Bytes out;
      if (asked && asked->ref == 3 && asked->capacity == 4) {
        fr::EncodeNameTextAnswer(out, c.fullLength, c.delivered);
      } else {
        fr::EncodeAnswer(out, 99, {});
      }
      return std::optional(out);
    });
    auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
    char16_t text[6] = {u'x', u'x', u'x', u'x', u'y', u'y'};
    EXPECT_EQ(agent->NameText(3, text, 4), c.want);
    EXPECT_EQ(std::u16string(text), c.text);
    EXPECT_EQ(text[4], u'y') << "written past the buffer";
    if (c.ends) {
      EXPECT_TRUE(WaitFor([&] { return daemon.endedByClient() == 1; }));
    } else {
      EXPECT_EQ(agent->LastFailure(), "");
    }
  }
  for (const std::uint32_t given : {7u, 0u}) {
    FakeDaemon daemon([&](const fr::Frame&) {
      Bytes out;
      fr::EncodeWord(out, fr::Type::kNameRefIs, given);
      return std::optional(out);
    });
    auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
    EXPECT_EQ(agent->NameRef(u"trunk"), given == 0 ? 0xFFFFFFFFu : given) << given;
    EXPECT_EQ(agent->LastFailure().empty(), given != 0) << agent->LastFailure();
  }
}

TEST(UnixAgent, TheLongestNameIsSentOneUnitMoreIsNot) {
  FakeDaemon daemon([](const fr::Frame& f) {
    Bytes out;
    fr::EncodeWord(out, fr::Type::kNameRefIs, static_cast<std::uint32_t>(f.body.size() / 2));
    return std::optional(out);
  });
  auto agent = zxcomm::MakeUnixAgent(daemon.path(), std::chrono::seconds(5));
  const std::u16string longest(fr::kMaxNameUnits, u'n');
  EXPECT_EQ(agent->NameRef(longest.c_str()), 32768u);
  const std::u16string longer(fr::kMaxNameUnits + 1, u'n');
  EXPECT_EQ(agent->NameRef(longer.c_str()), 0xFFFFFFFFu) << "a reference the agent never gave";
  // Only the first reached the daemon.
  EXPECT_EQ(daemon.received().size(), 2u);  // the hello and the first name
  EXPECT_EQ(daemon.accepted(), 1);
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

namespace {

TEST(NameTable, BoundedAndAReleasedReferenceNamesNothing) {
  zxcomm::NameTable names;
  using T = zxcomm::NameTable;
  for (std::size_t i = 1; i <= T::kMaxNames; ++i) {
    std::u16string name(2, u'\0');
    name[0] = static_cast<char16_t>(0x100 + i / 60000);
    name[1] = static_cast<char16_t>(0x100 + i % 60000);
    ASSERT_EQ(names.Ref(name), i);
  }
  EXPECT_EQ(names.Ref(u"one more"), T::kFull);
  EXPECT_EQ(names.size(), T::kMaxNames);
  // A known text still has its reference; a released one names nothing and is not reused.
  const std::uint32_t first = names.Ref(names.Find(1)->c_str());
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(names.Erase(1));
  EXPECT_FALSE(names.Erase(1));
  EXPECT_EQ(names.Find(1), nullptr);
  EXPECT_EQ(names.Ref(u"one more"), T::kMaxNames + 1);

  // The units of all texts are bounded too.
  zxcomm::NameTable units;
  const std::u16string half(T::kMaxUnits / 2, u'a');
  EXPECT_EQ(units.Ref(half), 1u);
  EXPECT_EQ(units.Ref(std::u16string(T::kMaxUnits / 2, u'b')), 2u);
  EXPECT_EQ(units.Ref(u"c"), T::kFull);
  EXPECT_TRUE(units.Erase(2));
  EXPECT_EQ(units.Ref(u"c"), 3u);
  EXPECT_EQ(units.units(), half.size() + 1);
}

}  // namespace
