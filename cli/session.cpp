#include "session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "codes.h"
#include "io.h"

namespace zxcli {

Session::Session(zxstart::AgentChoice choice, std::string label)
    : label_(std::move(label)),
      embedded_(choice.embedded),
      clock_(std::move(choice.clock)),
      agent_(choice.TakeAgent()),
      installed_(*agent_) {}

CzxMgmServer& Session::Server() {
  if (!discovered_) {
    // A failed or outdated discovery leaves cards behind that a new Init would append to.
    server_.Reset();
    Check(server_.Init(), "discovery");
    discovered_ = true;
  }
  return server_;
}

CzxMgmCard& Session::Card(std::uint32_t card) {
  CzxMgmCard* found = nullptr;
  Check(Server().GetCard(card, &found), Where(card), Source::kCardLookup);
  return *found;
}

CzxMgmPort& Session::Port(std::uint32_t card, std::uint32_t port) {
  CzxMgmPort* found = nullptr;
  Check(Card(card).GetPort(port, &found), Where(card, port));
  return *found;
}

CzxMgmFrameRelay& Session::FrameRelay(std::uint32_t card, std::uint32_t port) {
  CzxMgmProtocol* protocol = nullptr;
  Check(Port(card, port).GetProtocol(&protocol), Where(card, port));
  auto* frameRelay = dynamic_cast<CzxMgmFrameRelay*>(protocol);
  if (frameRelay == nullptr) {
    throw Refusal(Where(card, port), fmt::format("not a frame relay port (protocol type {})",
                                                 protocol->GetdwProtocol()));
  }
  return *frameRelay;
}

CzxMgmFrameRelayCircuit& Session::Circuit(std::uint32_t card, std::uint32_t port,
                                          std::uint32_t dlci) {
  CzxMgmFrameRelayCircuit* found = nullptr;
  Check(FrameRelay(card, port).GetDlci(dlci, &found), Where(card, port, dlci));
  return *found;
}

void Session::Pause(double seconds) {
  if (clock_->Advance(seconds)) return;
  // In slices, so that Ctrl-C stops a watch within a moment rather than after its interval.
  using Seconds = std::chrono::duration<double>;
  const auto until =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
  while (!Interrupted()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

std::string Where(std::uint32_t card) { return fmt::format("card {}", card); }
std::string Where(std::uint32_t card, std::uint32_t port) {
  return fmt::format("card {} port {}", card, port);
}
std::string Where(std::uint32_t card, std::uint32_t port, std::uint32_t dlci) {
  return fmt::format("card {} port {} dlci {}", card, port, dlci);
}

}  // namespace zxcli
