// A SimAgent on a host description given as text, with a clock the test sets, and one open
// handle to send commands on.
#ifndef ZXMGM_TESTS_SIM_SIM_FIXTURE_H
#define ZXMGM_TESTS_SIM_SIM_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zxsim/sim.h>

#include "bytes.h"

namespace zxtest {

// What one command gave back: its status, the whole response buffer and the returned length.
struct Reply {
  std::uint32_t status = 0;
  Bytes bytes;
  std::uint32_t returned = 0;
};

class Sim {
 public:
  explicit Sim(const std::string& json, double start = 0) {
    auto clock = std::make_unique<zxsim::ManualClock>(start);
    clock_ = clock.get();
    agent_ =
        std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(json, "fixture.json"), std::move(clock));
    handle_ = agent_->Open();
  }

  zxsim::SimAgent& agent() { return *agent_; }
  zxsim::ManualClock& clock() { return *clock_; }
  std::uint32_t handle() const { return handle_; }

  // Sends command with request on the open handle into a buffer of responseLength bytes,
  // which starts filled with 0xEE so that untouched bytes show.
  Reply Send(std::uint32_t command, const Bytes& request, std::uint32_t responseLength) {
    return SendOn(handle_, command, request, responseLength);
  }
  Reply SendOn(std::uint32_t handle, std::uint32_t command, const Bytes& request,
               std::uint32_t responseLength) {
    Reply r;
    r.bytes.assign(responseLength, 0xEE);
    r.returned = 0xDEADBEEF;
    r.status = agent_->Command(handle, command, request.empty() ? nullptr : request.data(),
                               static_cast<std::uint32_t>(request.size()),
                               responseLength == 0 ? nullptr : r.bytes.data(), responseLength,
                               &r.returned);
    return r;
  }

 private:
  zxsim::ManualClock* clock_ = nullptr;
  std::unique_ptr<zxsim::SimAgent> agent_;
  std::uint32_t handle_ = 0;
};

inline std::uint32_t Word(const Bytes& b, std::size_t offset) {
  return static_cast<std::uint32_t>(b.at(offset)) |
         static_cast<std::uint32_t>(b.at(offset + 1)) << 8 |
         static_cast<std::uint32_t>(b.at(offset + 2)) << 16 |
         static_cast<std::uint32_t>(b.at(offset + 3)) << 24;
}
inline std::uint16_t Half(const Bytes& b, std::size_t offset) {
  return static_cast<std::uint16_t>(b.at(offset) | b.at(offset + 1) << 8);
}

// A trace request: card, port, name reference, seven parameters.
inline Bytes TraceRequest(std::uint32_t card, std::uint32_t port, std::uint32_t nameRef,
                          std::uint32_t param1 = 0) {
  return Le().U32s({card, port, nameRef, param1}).Pad(24);
}

}  // namespace zxtest

#endif
