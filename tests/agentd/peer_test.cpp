// The daemon's side of one connection, driven frame by frame with agents of the test's: what
// travels back is only what the agent delivered within the buffer, and handles are shared
// fairly between the users of one agent.
#include "peer.h"

#include <cstring>
#include <string>

#include <zxmgm/zxcomm_protocol.h>

#include <gtest/gtest.h>

namespace {

namespace fr = zxcomm::frame;
using Bytes = std::vector<std::uint8_t>;
using zxagentd::HandleShare;
using zxagentd::Peer;

// Fills the response buffer with 0xAB and reports returned as told; counts what it is asked.
class TestAgent final : public zxcomm::Agent {
 public:
  std::uint32_t returned = 0;  // reported on every command
  std::uint32_t handlesLeft = 1000;
  int opens = 0;
  int closes = 0;
  int commands = 0;

  std::uint32_t Open() override {
    if (handlesLeft == 0) return 0;
    --handlesLeft;
    return static_cast<std::uint32_t>(100 + ++opens);
  }
  std::uint32_t Command(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void* response,
                        std::uint32_t responseLength, std::uint32_t* returnedLength) override {
    ++commands;
    if (response != nullptr) std::memset(response, 0xAB, responseLength);
    if (returnedLength != nullptr) *returnedLength = returned;
    return zxcomm::kStatusOk;
  }
  std::uint32_t Close(std::uint32_t) override {
    ++closes;
    ++handlesLeft;
    return 0;
  }
  std::uint32_t NameRef(const char16_t*) override { return 0; }
  std::uint32_t NameText(std::uint32_t, char16_t*, std::uint32_t) override { return 0; }
};

struct Answer {
  std::uint32_t status = 0xFFFFFFFF;
  Bytes delivered;
};

// One client connection: frames in, the answer of each command out.
class Client {
 public:
  Client(TestAgent& agent, HandleShare* share = nullptr) : agent_(agent) {
    peer_.SetShare(share);
    Bytes in;
    fr::EncodeHello(in, fr::Type::kHello);
    peer_.Receive(in.data(), in.size());
    Bytes out;
    EXPECT_EQ(peer_.Next(agent_, scratch_, out), Peer::Step::kAnswered);
  }
  ~Client() { peer_.Drop(agent_); }

  void Open(std::uint32_t handle) {
    Send([&](Bytes& in) { fr::EncodeOpen(in, handle); });
  }
  void Close(std::uint32_t handle) {
    Send([&](Bytes& in) { fr::EncodeWord(in, fr::Type::kClose, handle); });
  }
  // The answer to a command on handle with a response buffer of capacity bytes.
  Answer Command(std::uint32_t handle, std::uint32_t capacity, std::size_t room = SIZE_MAX) {
    Bytes in;
    fr::EncodeCommand(in, handle, zxcomm::kCmdCardList, capacity, {});
    peer_.Receive(in.data(), in.size());
    Bytes out;
    EXPECT_EQ(peer_.Next(agent_, scratch_, out, room), Peer::Step::kAnswered);
    fr::Reader reader(fr::Side::kLibrary);
    reader.Append(out.data(), out.size());
    fr::Frame f;
    EXPECT_EQ(reader.Next(f), fr::Reader::Status::kFrame);
    const auto answer = fr::DecodeAnswer(f.body);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    return {answer->status, Bytes(answer->delivered.begin(), answer->delivered.end())};
  }
  Peer& peer() { return peer_; }

 private:
  template <class Encode>
  void Send(Encode encode) {
    Bytes in;
    encode(in);
    peer_.Receive(in.data(), in.size());
    Bytes out;
    EXPECT_EQ(peer_.Next(agent_, scratch_, out), Peer::Step::kNeedMore);
    EXPECT_TRUE(out.empty());
  }

  TestAgent& agent_;
  Peer peer_;
  Bytes scratch_;
};

TEST(Peer, AnswersOnlyTheBytesWithinTheBufferWhateverLengthTheAgentReports) {
  struct Case {
    const char* name;
    std::uint32_t capacity;
    std::uint32_t reported;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"within the buffer", 64, 10, 10},
      {"past the buffer", 64, 64 + 4096, 64},
      {"past a large buffer", 128 * 1024, 0xFFFFFFFF, 128 * 1024},
      {"no buffer at all", 0, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAgent agent;
    agent.returned = c.reported;
    Client client(agent);
    client.Open(1);
    const Answer a = client.Command(1, c.capacity);
    EXPECT_EQ(a.status, zxcomm::kStatusOk);
    ASSERT_EQ(a.delivered.size(), c.delivered);
    for (std::uint8_t b : a.delivered) ASSERT_EQ(b, 0xAB);
  }
}

TEST(Peer, AUsersHandlesAreBoundedOverAllItsConnections) {
  TestAgent agent;
  HandleShare share;
  share.limit = 3;
  Client first(agent, &share);
  Client second(agent, &share);
  first.Open(1);
  first.Open(2);
  second.Open(1);
  EXPECT_EQ(first.peer().TakeNoHandle(), Peer::NoHandle::kNone);
  EXPECT_EQ(second.peer().TakeNoHandle(), Peer::NoHandle::kNone);
  // The fourth, on either connection, finds the share taken: "no handle free", not unreachable.
  second.Open(2);
  EXPECT_EQ(second.peer().TakeNoHandle(), Peer::NoHandle::kShare);
  EXPECT_EQ(agent.opens, 3);
  EXPECT_EQ(share.held, 3u);
  EXPECT_EQ(second.Command(2, 16).status, zxcomm::kStatusNoHandleFree);
  EXPECT_EQ(second.Command(1, 16).status, zxcomm::kStatusOk);
  // A handle never opened is still unreachable.
  EXPECT_EQ(second.Command(9, 16).status, zxcomm::kStatusUnreachable);
  EXPECT_EQ(agent.commands, 1);
  // One closed gives the share room again; the refused handle is closed like any other.
  first.Close(1);
  second.Close(2);
  second.Open(2);
  EXPECT_EQ(second.peer().TakeNoHandle(), Peer::NoHandle::kNone);
  EXPECT_EQ(second.Command(2, 16).status, zxcomm::kStatusOk);
  EXPECT_EQ(share.held, 3u);
  // A connection that ends gives its handles back to the share.
  EXPECT_EQ(first.peer().Drop(agent), 1u);
  EXPECT_EQ(share.held, 2u);
}

TEST(Peer, AnAgentWithoutAFreeHandleIsSaidSo) {
  TestAgent agent;
  agent.handlesLeft = 1;
  Client client(agent);
  client.Open(1);
  client.Open(2);
  EXPECT_EQ(client.peer().TakeNoHandle(), Peer::NoHandle::kAgent);
  EXPECT_EQ(client.Command(2, 16).status, zxcomm::kStatusNoHandleFree);
  EXPECT_EQ(client.Command(1, 16).status, zxcomm::kStatusOk);
}

TEST(Peer, ALargeAnswerWaitsWhileOthersHoldTheRoom) {
  TestAgent agent;
  agent.returned = 8;
  Client client(agent);
  client.Open(1);
  // Small buffers never wait; a large one waits (busy, the agent not asked) without room.
  EXPECT_EQ(client.Command(1, 1024, 0).status, zxcomm::kStatusOk);
  EXPECT_EQ(client.Command(1, 1024 * 1024, 1024).status, zxcomm::kStatusBusy);
  EXPECT_EQ(agent.commands, 1);
  EXPECT_EQ(client.Command(1, 1024 * 1024, 1024 * 1024).status, zxcomm::kStatusOk);
  EXPECT_EQ(agent.commands, 2);
}

}  // namespace
