// Plays a client of the agent daemon: the input is the byte stream of one connection, as raw
// chunks or as frames the harness encodes from the input's choices, so that the fuzzer gets past
// the hello and into the agent. Every answer must be one whole frame that the library's reader
// takes; a fault must answer a refusal; whatever the stream did, dropping the connection must
// leave the agent without an open handle.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zxsim/sim.h>

#include "agent_frame.h"
#include "peer.h"
#include "source.h"

namespace {

namespace fr = zxcomm::frame;
using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

// out must be exactly one frame that the library side accepts; returns it.
fr::Frame OneAnswer(const Bytes& out, fr::Reader& reader) {
  reader = fr::Reader(fr::Side::kLibrary);
  reader.Append(out.data(), out.size());
  fr::Frame f;
  Require(reader.Next(f) == fr::Reader::Status::kFrame);
  Require(reader.Pending() == 0);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zxfuzz::Source source(data, size);
  static const auto host = zxsim::DefaultHost();
  zxsim::SimAgent agent(host, std::make_unique<zxsim::ManualClock>(1000, 0.5));
  zxagentd::Peer peer;
  Bytes scratch;
  Bytes out;
  fr::Reader check(fr::Side::kLibrary);
  std::uint32_t lastHandle = 0;
  if (source.Pick(0, 1) == 1) {
    Bytes hello;
    fr::EncodeHello(hello, fr::Type::kHello);
    peer.Receive(hello.data(), hello.size());
  }
  for (int step = 0; step < 256 && !source.Exhausted(); ++step) {
    Bytes in;
    std::uint32_t capacity = UINT32_MAX;    // of the command encoded here, if one is
    std::vector<std::uint32_t> capacities;  // of the batch encoded here, if one is
    bool batch = false;
    switch (source.Pick(0, 8)) {
      case 0:
        in = source.Bytes(source.Pick(1, 64));
        break;
      case 1:
        // Mostly a fresh number; now and then one in use, or 0.
        lastHandle = source.Pick(0, 3) != 0 ? lastHandle + 1 : source.Pick(0, 3);
        fr::EncodeOpen(in, lastHandle);
        break;
      case 2: {
        const std::uint32_t handle = source.Pick(0, 1) ? lastHandle : source.Pick(0, 3);
        const std::uint32_t command = source.Pick(0, 17);
        capacity = source.Pick(0, 1) ? source.Pick(0, 256) : source.Pick(0, 70000);
        const Bytes request = source.Bytes(source.Pick(0, 48));
        fr::EncodeCommand(in, handle, command, capacity, request);
        break;
      }
      case 3:
        fr::EncodeWord(in, fr::Type::kClose, source.Pick(0, 1) ? lastHandle : source.Pick(0, 3));
        break;
      case 4: {
        std::u16string name(source.Pick(1, 8), u'a');
        for (char16_t& u : name) u = static_cast<char16_t>(source.Pick(1, 0x7F));
        fr::EncodeNameRef(in, name);
        break;
      }
      case 5:
        fr::EncodeNameText(in, source.Pick(0, 4),
                           source.Pick(0, 1) ? source.Pick(0, 8) : UINT32_MAX);
        break;
      case 6: {
        batch = true;
        const std::uint32_t handle = source.Pick(0, 1) ? lastHandle : source.Pick(0, 3);
        std::vector<Bytes> requests;
        std::uint32_t body = fr::kBatchHead;
        for (std::uint32_t n = source.Pick(0, 8); n > 0; --n) {
          capacities.push_back(source.Pick(0, 1) ? source.Pick(0, 256) : source.Pick(0, 70000));
          requests.push_back(source.Bytes(source.Pick(0, 24)));
          body += static_cast<std::uint32_t>(fr::BatchCommandBytes(requests.back().size()));
        }
        fr::EncodeBatchHead(in, handle, static_cast<std::uint32_t>(capacities.size()), body);
        for (std::size_t i = 0; i < capacities.size(); ++i) {
          fr::AppendBatchCommand(in, source.Pick(0, 17), capacities[i], requests[i]);
        }
        break;
      }
      case 7:
        fr::EncodeUptimeRequest(in);
        break;
      default: {
        // A frame's bytes cut short or spread over reads.
        Bytes whole;
        fr::EncodeOpen(whole, lastHandle + 1);
        in.assign(whole.begin(), whole.begin() + source.Pick(0, 11));
        break;
      }
    }
    peer.Receive(in.data(), in.size());
    for (;;) {
      out.clear();
      const zxagentd::Peer::Step s = peer.Next(agent, scratch, out);
      if (s == zxagentd::Peer::Step::kNeedMore) {
        Require(out.empty());
        break;
      }
      const fr::Frame f = OneAnswer(out, check);
      if (s == zxagentd::Peer::Step::kFault) {
        Require(f.type == fr::Type::kRefused && fr::DecodeRefused(f.body).has_value());
        Require(!peer.fault().empty());
        peer.Drop(agent);
        Require(agent.OpenHandles() == 0);
        return 0;
      }
      Require(f.type != fr::Type::kRefused);
      Require(peer.handles() <= zxagentd::kMaxHandlesPerConnection);
      // Only what the agent wrote travels back, never more than the buffer offered.
      if (f.type == fr::Type::kAnswer && capacity != UINT32_MAX) {
        Require(fr::CheckAnswer(f, capacity).has_value());
      }
      // A batch's answers: one for each command, each within its buffer.
      if (f.type == fr::Type::kBatchAnswer && batch) {
        Require(fr::CheckBatchAnswer(f, capacities).has_value());
      }
      if (f.type == fr::Type::kUptimeIs) Require(fr::CheckUptime(f).has_value());
      Require(agent.OpenHandles() == peer.handles());
    }
  }
  peer.Drop(agent);
  Require(agent.OpenHandles() == 0);
  return 0;
}
